// The init-db subcommand: open the library handle and close it again.
#pragma once

#include "cli/src/command.h"
#include "cli/src/error.h"
#include "src/common/result.h"

namespace korvel::cli::init_db {

/// Opens the handle read-write, waiting for the lock (which creates the directories, the lock
/// file and "local.db" with its tables), and drops it at once. Prints nothing.
Result<void, CliError> run(Cli cli);

}  // namespace korvel::cli::init_db
