// The program entry: locale, command line, change of root, dispatch and outcome.
#pragma once

#include "cli/src/command.h"
#include "cli/src/error.h"
#include "src/common/result.h"

namespace korvel::cli {

/// Runs the program on the process's arguments and environment and returns its exit status:
/// 0 on success or help, 1 when the subcommand or the change of root failed, 2 for a usage
/// error or no argument at all.
int main(int argc, char** argv);

/// Runs the chosen subcommand's handler.
Result<void, CliError> dispatch(Command command);

}  // namespace korvel::cli
