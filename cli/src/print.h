// The print subcommand: one configuration value named by a dotted key, for scripts.
#pragma once

#include <string>
#include <string_view>

#include "cli/src/command.h"
#include "cli/src/error.h"
#include "src/common/result.h"

namespace korvel::cli::print {

/// Prints the value of `cli.key` and a line break on standard output: "profile.host_arch" the
/// host architecture, "package.prefix." and a spec the store directory of the first installed
/// package matching the spec. Opens the handle read-only, and only for those two families.
Result<void, CliError> run(Cli cli);

/// "unknown key KEY to print".
CliError unknown_key_error(std::string_view key);

}  // namespace korvel::cli::print
