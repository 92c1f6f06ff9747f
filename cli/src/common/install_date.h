// The installation date as the commands show it: local time with the zone's offset.
#pragma once

#include <cstdint>
#include <string>

namespace korvel::cli::common {

/// The local date and time of `seconds` after the epoch with the zone's offset:
/// "1970-01-01 09:00:00 +09:00", the offset's seconds only when it has any, a year outside
/// 0 to 9999 with its sign and at least four digits. "?" when the UTC date's year lies outside
/// -262143 to 262142.
std::string format_install_date(std::int64_t seconds);

}  // namespace korvel::cli::common
