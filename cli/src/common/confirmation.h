// The yes/no question a command asks before it changes anything.
#pragma once

#include <string_view>

namespace korvel::cli::common {

/// Asks `prompt` with the answer `default_yes` on the terminal of standard error, keys read
/// from standard input when it is a terminal and else from "/dev/tty". No (false) at once when
/// standard error is no terminal, and on any failure.
bool confirm(std::string_view prompt, bool default_yes);

}  // namespace korvel::cli::common
