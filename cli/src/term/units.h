// Quantities as the terminal shows them: byte counts and spans of time.
#pragma once

#include <cstdint>
#include <string>

namespace korvel::cli::term {

/// Below 1024: the number and " B" ("1023 B"). Otherwise the count divided by 1024, and again
/// while the result is 1024 or more, at most eight times, with two decimals rounded after the
/// last division, a space, the binary prefix (Ki, Mi, Gi, Ti, Pi, Ei, Zi, Yi) and "B":
/// "1.50 KiB", "1024.00 KiB" for 1048575.
std::string format_bytes(std::uint64_t bytes);

/// A whole number and one unit letter, the largest unit that is reached: s, m (60 s), h (60 m),
/// d (24 h), w (7 d), y (365 d). "0s", "59s", "1m", "2h".
std::string format_duration(std::uint64_t seconds);

}  // namespace korvel::cli::term
