/*
 * Maps a LANG value to a message locale tag by exact string comparison, defaulting to English.
 */
#include "cli/src/locale.h"

namespace korvel::cli {

std::string_view locale_from_lang(const char* lang) {
    if (lang == nullptr) return "en";
    const std::string_view value = lang;
    if (value == "zh_CN.UTF-8") return "zh-CN";
    if (value == "ja_JP.UTF-8") return "ja";
    return "en";
}

}  // namespace korvel::cli
