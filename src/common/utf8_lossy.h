// Bytes as UTF-8 text: whether they are well-formed, and a lossy conversion that shows each
// ill-formed part as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace korvel::common {

/// Whether `bytes` are well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
bool is_utf8(std::string_view bytes);

/// `bytes` with every maximal ill-formed part replaced by U+FFFD ("\xEF\xBF\xBD"), as the
/// Unicode Standard recommends; well-formed text comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

}  // namespace korvel::common
