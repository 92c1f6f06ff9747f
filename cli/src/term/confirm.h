// A yes/no question answered with single keys.
#pragma once

#include <string_view>

namespace korvel::cli::term {

/// Writes `prompt`, a space and "[Y/n] " (default yes) or "[y/N] " (default no) to `out_fd`
/// and reads keys one at a time from the terminal `key_fd`: y/Y and n/N choose and redraw the
/// line with the choice as the default shown, Enter confirms the current choice, anything
/// else is ignored. The line is then replaced by `prompt`, a space and "yes" or "no" and a line
/// break. False when `key_fd` cannot be switched to single keys, at the end of input and on
/// any failure to read or write. The terminal is put back as found on every way out.
bool ask_yes_no(int key_fd, int out_fd, std::string_view prompt, bool default_yes);

}  // namespace korvel::cli::term
