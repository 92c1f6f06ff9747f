// The yes/no question a command asks before it changes anything, and the decision to go on.
#pragma once

#include <ostream>
#include <string_view>

namespace korvel::cli::common {

/// Asks `prompt` with the answer `default_yes` on the terminal of standard error, keys read
/// from standard input when it is a terminal and else from "/dev/tty". No (false) at once when
/// standard error is no terminal, and on any failure.
bool confirm(std::string_view prompt, bool default_yes);

/// Whether a command goes on with its plan: yes at once when `yes` was given, the answer "y"
/// written on `echo` in the question's stead; otherwise the answer to `confirm`.
bool confirmed(bool yes, std::ostream& echo, std::string_view prompt, bool default_yes);

}  // namespace korvel::cli::common
