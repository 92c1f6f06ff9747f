/*
 * Checks the CLI message catalogue against a checked copy of every text in three locales, and
 * checks how format_message picks a locale and fills placeholders. format_message takes no locale,
 * so each case sets the current locale it reads through a LocaleGuard.
 */
#include "cli/messages/messages.h"

#include <gtest/gtest.h>

#include "tests/unit/cli/messages/expected_cli_messages.h"
#include "tests/unit/support/catalogue_checks.h"
#include "tests/unit/support/locale_guard.h"

namespace korvel::cli::messages {
namespace {

using test::LocaleGuard;

TEST(CliCatalogue, EveryTextMatchesTheCheckedCopy) {
    for (const auto& expected : test::kExpectedCliMessages) {
        SCOPED_TRACE(expected.key);
        EXPECT_EQ(translate("en", expected.key), expected.en);
        EXPECT_EQ(translate("ja", expected.key), expected.ja);
        EXPECT_EQ(translate("zh-CN", expected.key), expected.zh_cn);
    }
}

TEST(CliCatalogue, HoldsExactlyTheKeysOfTheCheckedCopy) {
    test::expect_same_keys(catalogue_entries(), test::kExpectedCliMessages);
}

TEST(CliCatalogue, EveryLocaleNamesThePlaceholdersOfTheEnglishText) {
    test::expect_same_placeholders_in_every_locale(catalogue_entries());
}

TEST(CliCatalogue, MainErrorInEachLocale) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"en", "error: boom"}, {"ja", "エラー：boom"}, {"zh-CN", "错误：boom"}};
    for (const auto& [locale, expected] : cases) {
        LocaleGuard guard(locale);
        EXPECT_EQ(format_message("main.error", {{"error", "boom"}}), expected);
    }
}

// An unknown or wrongly cased locale makes format_message give back the key itself, not the
// English text. A tag that begins with a known locale and adds more subtags, such as en-US or
// zh-CN-x-y, is still served in that locale.
TEST(CliCatalogue, FallbackMakesNoAttemptInEnglish) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"zh-TW", "install.aborting"},
        {"fr", "install.aborting"},
        {"EN", "install.aborting"},
        {"en-US", "Aborting."},
        {"zh-CN-x-y", "中止。"},
    };
    for (const auto& [locale, expected] : cases) {
        SCOPED_TRACE(locale);
        LocaleGuard guard(locale);
        EXPECT_EQ(format_message("install.aborting"), expected);
    }
}

// Keys of the library's own catalogue are not in this one, so they come back unchanged, with or
// without arguments.
TEST(CliCatalogue, KeyOfTheLibraryCatalogueYieldsTheKeyItself) {
    for (std::string_view locale : {"en", "ja", "zh-CN"}) {
        LocaleGuard guard(locale);
        EXPECT_EQ(format_message("common.CopyError"), "common.CopyError");
        EXPECT_EQ(format_message("common.CopyError", {{"src", "a"}}), "common.CopyError");
    }
}

// Placeholders are replaced in one pass over the template. A value that itself contains %{path} is
// not expanded again, whichever order the arguments come in. A placeholder with no matching
// argument stays as written, and an argument with no placeholder is ignored.
TEST(CliCatalogue, PlaceholdersAreFilledOnceInAnyOrder) {
    LocaleGuard guard("en");
    const std::string path_first =
        format_message("clean.warn_remove_file", {{"path", "/p"}, {"error", "%{path}"}});
    const std::string error_first =
        format_message("clean.warn_remove_file", {{"error", "%{path}"}, {"path", "/p"}});
    EXPECT_EQ(path_first, error_first);
    EXPECT_EQ(path_first, "warning: failed to remove file \"/p\": %{path}");
    EXPECT_EQ(format_message("install.download_size", {{"error", "x"}}),
              "Download size: %{size}");
}

}  // namespace
}  // namespace korvel::cli::messages
