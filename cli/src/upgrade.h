// The upgrade subcommand: replaces installed packages by the newer ones the repositories
// offer, every old version taken out before any new one goes in.
#pragma once

#include <vector>

#include "cli/src/command.h"
#include "cli/src/common/change_table.h"
#include "cli/src/error.h"
#include "src/common/result.h"
#include "src/graph.h"
#include "src/pkgspec.h"

namespace korvel::cli::upgrade {

/// Plans the upgrade of the installed packages matching `cli.items` (every installed package
/// when there is none), shows the change table and the sizes of what is to be installed, asks
/// for confirmation unless `cli.yes`, downloads every new archive, then removes every old
/// version and installs every new package, one numbered line per step above one bar. The
/// first failure ends the command; nothing done before it is undone.
Result<void, CliError> run(Cli cli);

/// The rows of the change table: the installs in plan order, then the removals in plan order,
/// each removal under the bare name of its package.
std::vector<common::Change> plan_changes(const UpgradePlan& plan);

}  // namespace korvel::cli::upgrade
