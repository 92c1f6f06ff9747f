// The remove subcommand: takes the named installed packages out of the system, one after the
// other, after showing them and getting a confirmation.
#pragma once

#include <vector>

#include "cli/src/command.h"
#include "cli/src/common/change_table.h"
#include "cli/src/error.h"
#include "src/common/result.h"
#include "src/local/installation.h"

namespace korvel::cli::remove {

/// Looks every item up first (each must match exactly one installed package; the first that
/// does not ends the command with nothing removed), fails when there are none, prints the
/// change table on standard output, asks for confirmation (default no; `yes` echoes "y"
/// instead), then removes the packages in command-line order, printing a numbered line for
/// each on standard output while the bar counts them on standard error. A declined
/// confirmation prints "Aborting." and succeeds. The first failed removal ends the command;
/// the packages removed before it stay removed.
Result<void, CliError> run(Cli cli);

/// One "remove" change per installation, in list order: its install spec and its identity.
std::vector<common::Change> collect_changes(const std::vector<Installation>& installations);

}  // namespace korvel::cli::remove
