// The reconfigure subcommand: runs an installed package's configure scripts once more.
#pragma once

#include "cli/src/command.h"
#include "cli/src/error.h"
#include "src/common/result.h"

namespace korvel::cli::reconfigure {

/// Runs the configure scripts of the one installed package that `cli.pkgspec` names with
/// `ACTION`=configure, all of them in byte order of their names or only `cli.item`, with
/// `INTERACTIVE`=1 unless `cli.non_interactive`; the store's lock is held meanwhile. Prints
/// nothing itself: the scripts use the terminal directly.
Result<void, CliError> run(Cli cli);

}  // namespace korvel::cli::reconfigure
