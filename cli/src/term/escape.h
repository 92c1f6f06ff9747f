// The byte that starts a terminal's escape sequences, in what it sends and what is sent to it.
#pragma once

namespace korvel::cli::term {

inline constexpr char kEscape = '\x1b';

}  // namespace korvel::cli::term
