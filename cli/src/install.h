// The install subcommand: package archives named on the command line installed as they are,
// or package specs planned against the repositories, confirmed, downloaded and installed.
#pragma once

#include <vector>

#include "cli/src/command.h"
#include "cli/src/common/change_table.h"
#include "cli/src/common/downloads.h"
#include "cli/src/error.h"
#include "src/common/result.h"

namespace korvel::cli::install {

/// Opens the handle and installs the items: with `file` each item is an archive path,
/// installed in order with nothing printed; otherwise each item is a spec, and the plan is
/// shown, confirmed (`yes` answers for the user), downloaded and installed in plan order.
/// The first failure ends the command; what was installed before it stays.
Result<void, CliError> run(Cli cli);

/// One "install" row per pending package, in list order: the entry's spec and the identity of
/// the chosen package.
std::vector<common::Change> collect_changes(const std::vector<common::PendingInstall>& pending);

}  // namespace korvel::cli::install
