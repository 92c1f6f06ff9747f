// Reading the command line: the definition of the program's option and subcommands, help, and
// usage errors. The parser's own texts are English in every locale.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <variant>

#include "cli/src/command.h"

namespace korvel::cli {

/// The parser ended the program: help or a usage error was printed; the exit status to use.
struct ParseExit {
    int status;
};

/// Reads `args` (the program name first). Help (-h, --help, the help subcommand) goes to `out`
/// with status 0; no argument at all prints the help to `err` with status 2; every usage error
/// (no subcommand, unknown subcommand or option, a value missing, surplus or refused, a
/// repeated --chroot) goes to `err` with status 2.
std::variant<Cli, ParseExit> parse_command_line(std::span<const std::string> args,
                                                std::ostream& out, std::ostream& err);

}  // namespace korvel::cli
