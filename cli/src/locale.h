// Choosing the message locale from the environment.
#pragma once

#include <string_view>

namespace korvel::cli {

/// The locale tag for a `LANG` value: exactly "zh_CN.UTF-8" or "ja_JP.UTF-8" select Chinese or
/// Japanese; anything else, an unset variable included, English.
std::string_view locale_from_lang(const char* lang);

}  // namespace korvel::cli
