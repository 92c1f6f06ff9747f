// Trimming of Unicode White_Space (the 25 code points of that property) at the ends of UTF-8 text,
// without copying.
#pragma once

#include <string_view>

namespace korvel::common {

/// `text` without White_Space characters at its start.
std::string_view trim_white_space_start(std::string_view text) noexcept;

/// `text` without White_Space characters at its end.
std::string_view trim_white_space_end(std::string_view text) noexcept;

/// `text` without White_Space characters at either end. Bytes that are not valid UTF-8 are
/// never taken for white space.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace korvel::common
