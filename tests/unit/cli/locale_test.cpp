/*
 * Checks that locale_from_lang maps a LANG value to a catalogue locale. Only the exact strings
 * zh_CN.UTF-8 and ja_JP.UTF-8 pick another language; everything else falls back to en, an unset
 * value included.
 */
#include "cli/src/locale.h"

#include <gtest/gtest.h>

namespace korvel::cli {
namespace {

TEST(LocaleFromLang, OnlyTheTwoExactValuesSelectAnotherLanguage) {
    const std::pair<const char*, std::string_view> cases[] = {
        {"zh_CN.UTF-8", "zh-CN"}, {"ja_JP.UTF-8", "ja"},    {nullptr, "en"},
        {"", "en"},               {"zh_CN.utf8", "en"},     {"ja_JP", "en"},
        {"C.UTF-8", "en"},        {"ZH_CN.UTF-8", "en"},    {"zh_CN.UTF-8 ", "en"},
        {"en_US.UTF-8", "en"},    {"\xff\xfe", "en"},
    };
    for (const auto& [lang, expected] : cases) {
        SCOPED_TRACE(lang ? lang : "(unset)");
        EXPECT_EQ(locale_from_lang(lang), expected);
    }
}

}  // namespace
}  // namespace korvel::cli
