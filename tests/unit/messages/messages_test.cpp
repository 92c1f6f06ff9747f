/*
 * Tests message lookup. translate returns the exact text for a tag or nullopt. format_message, run
 * under a LocaleGuard per tag, falls back through shorter tags to English and finally to the key
 * itself. replace_placeholders fills %{name} slots, and next_fallback_candidate produces the
 * shorter tags. The catalogue is held against the checked copy through two helper checks, and
 * those helpers are in turn fed small tables with one planted fault each. EXPECT_NONFATAL_FAILURE
 * then shows that each helper reports its fault and names the offending key.
 */
#include "messages/messages.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/unit/messages/expected_library_messages.h"
#include "tests/unit/support/catalogue_checks.h"
#include "tests/unit/support/locale_guard.h"

namespace korvel::messages {
namespace {

using test::LocaleGuard;

// This covers texts only for keys in the copy. Keys the catalogue has beyond them are caught by
// the key comparison that follows.
TEST(LibraryCatalogue, EveryTextMatchesTheCheckedCopy) {
    for (const auto& expected : test::kExpectedLibraryMessages) {
        // Adds the key to any failure message, so a mismatch names its row.
        SCOPED_TRACE(expected.key);
        EXPECT_EQ(translate("en", expected.key), expected.en);
        EXPECT_EQ(translate("ja", expected.key), expected.ja);
        EXPECT_EQ(translate("zh-CN", expected.key), expected.zh_cn);
    }
}

TEST(LibraryCatalogue, HoldsExactlyTheKeysOfTheCheckedCopy) {
    // Set equality in both directions: a key on only one side fails, as
    // NoticeAKeyMissingOnEitherSide shows for b.Key and c.Key.
    test::expect_same_keys(catalogue_entries(), test::kExpectedLibraryMessages);
}

TEST(LibraryCatalogue, EveryLocaleNamesThePlaceholdersOfTheEnglishText) {
    // This runs over the real catalogue, not the copy, so a placeholder renamed in a translation
    // fails even when the copy repeats the same error.
    test::expect_same_placeholders_in_every_locale(catalogue_entries());
}

// Small tables with one fault each, to see that the checks notice it.
constexpr CatalogueEntry kTwoKeys[] = {
    {"a.Key", {"x %{error}", "y %{error}", "z %{error}"}},
    {"b.Key", {"x", "y", "z"}},
};
// The texts are empty, yet the passing call below still matches them against non-empty catalogue
// texts. This shows that expect_same_keys looks at keys alone.
constexpr test::ExpectedMessage kCopyWithoutB[] = {{"a.Key", "", "", ""}};
// Its first two rows match kTwoKeys exactly, which gives the passing case; all three rows leave
// c.Key without a counterpart.
constexpr test::ExpectedMessage kCopyWithC[] = {
    {"a.Key", "", "", ""}, {"b.Key", "", "", ""}, {"c.Key", "", "", ""}};
// The first entry renames path to file in ja. The second drops dst in zh-CN, while ja only
// reorders src and dst, which must not count as a fault.
constexpr CatalogueEntry kPlaceholderFaults[] = {
    {"ja.Renamed", {"x %{path}", "y %{file}", "z %{path}"}},
    {"zh.Missing", {"x %{src} %{dst}", "y %{dst} %{src}", "z %{src}"}},
};

TEST(CatalogueChecks, NoticeAKeyMissingOnEitherSide) {
    // This passes only if the check reports a non-fatal failure whose message contains the given
    // text, so the report has to name the key.
    EXPECT_NONFATAL_FAILURE(test::expect_same_keys(kTwoKeys, kCopyWithoutB), "b.Key");
    EXPECT_NONFATAL_FAILURE(test::expect_same_keys(kTwoKeys, kCopyWithC), "c.Key");
    // A call with no fault must stay silent, showing the check does not fail on everything.
    test::expect_same_keys(kTwoKeys, std::span(kCopyWithC).first(2));
}

TEST(CatalogueChecks, NoticeAPlaceholderThatOneLocaleNamesOtherwise) {
    // Each call gets a single entry, so each expected failure comes from exactly one fault, and
    // the message must name both key and locale.
    EXPECT_NONFATAL_FAILURE(
        test::expect_same_placeholders_in_every_locale(std::span(kPlaceholderFaults).first(1)),
        "ja.Renamed in ja");
    EXPECT_NONFATAL_FAILURE(
        test::expect_same_placeholders_in_every_locale(std::span(kPlaceholderFaults).last(1)),
        "zh.Missing in zh-CN");
    test::expect_same_placeholders_in_every_locale(kTwoKeys);
    // A repeated name counts once, and "%{open" has no closing brace, so it is no placeholder: the
    // set is {a, b}.
    EXPECT_EQ(test::placeholder_names("%{a} %{b} %{a} %{open"),
              (std::set<std::string_view>{"a", "b"}));
}

// This key has no row in the checked copy, yet it must give the installer's text in every locale.
// The English check keeps both lookups from matching as nullopt.
TEST(LibraryCatalogue, DependencyRingOfTheResolverSharesTheInstallerTexts) {
    for (std::string_view locale : {"en", "ja", "zh-CN"}) {
        EXPECT_EQ(translate(locale, "graph.GraphError.DependencyRing"),
                  translate(locale, "install.InstallError.DependencyRing"));
    }
    EXPECT_EQ(translate("en", "graph.GraphError.DependencyRing"), "dependency ring detected");
}

TEST(LibraryCatalogue, ExactLookupComparesTagsByteForByte) {
    // Tags are not normalised: EN and zh miss even though en and zh-CN exist, and a truncated key
    // misses too.
    EXPECT_EQ(translate("EN", "repo.RepoError.NoSuchRepo"), std::nullopt);
    EXPECT_EQ(translate("zh", "repo.RepoError.NoSuchRepo"), std::nullopt);
    EXPECT_EQ(translate("en", "repo.RepoError.NoSuchRep"), std::nullopt);
}

// Traces through the fallback: zh-CN-x-y drops its private-use part to reach zh-CN. zh-TW falls to
// zh, which has no texts, and then to English. en-US falls to en. EN has no dash, so it has no
// candidate and ends in English.
TEST(LibraryCatalogue, FallbackEndsWithEnglish) {
    struct Case {
        std::string_view locale;
        std::string_view expected;
    };
    const Case cases[] = {
        {"fr", "item not found: X"},
        {"zh-TW", "item not found: X"},
        {"en-US", "item not found: X"},
        {"EN", "item not found: X"},
        {"zh-CN-x-y", "找不到项目：X"},
        {"ja", "項目が見つかりません：X"},
        {"zh-CN", "找不到项目：X"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        LocaleGuard guard(c.locale);
        EXPECT_EQ(format_message("graph.GraphError.NotFound", {{"item", "X"}}), c.expected);
    }
}

TEST(LibraryCatalogue, KeyOfTheOtherCatalogueYieldsTheKeyItself) {
    for (std::string_view locale : {"en", "ja", "fr"}) {
        LocaleGuard guard(locale);
        // main.error belongs to another catalogue. In every tag, including the unknown fr, the
        // lookup ends by returning the key unchanged, and the arguments are ignored.
        EXPECT_EQ(format_message("main.error", {{"error", "x"}}), "main.error");
        EXPECT_EQ(format_message("no.such.Key"), "no.such.Key");
    }
}

TEST(LibraryCatalogue, ArgumentOrderDoesNotMatter) {
    LocaleGuard guard("ja");
    const std::string forward =
        format_message("common.CopyError", {{"src", "a"}, {"dst", "b"}, {"error", "e"}});
    const std::string backward =
        format_message("common.CopyError", {{"error", "e"}, {"dst", "b"}, {"src", "a"}});
    // Arguments are matched by name, not by position, so either order fills the same slots.
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(forward, "\"a\" から \"b\" へのコピーに失敗しました：e");
}

TEST(Placeholders, FillingTable) {
    struct Case {
        std::string_view text;
        std::initializer_list<MessageArg> args;
        std::string_view expected;
    };
    // Unknown names and an unclosed "%{x" stay as written, and the first of two x arguments wins.
    // A value that looks like a placeholder, such as "%{a}" given for b, is not scanned again, so
    // the result is "v %{a}".
    const Case cases[] = {
        {"a %{x} b", {{"x", "1"}}, "a 1 b"},
        {"%{x}%{y}", {{"y", "2"}, {"x", "1"}}, "12"},
        {"keep %{size}", {{"error", "e"}}, "keep %{size}"},
        {"%{a} %{b}", {{"b", "%{a}"}, {"a", "v"}}, "v %{a}"},
        {"first %{x}", {{"x", "1"}, {"x", "2"}}, "first 1"},
        {"no placeholders", {{"x", "1"}}, "no placeholders"},
        {"open %{x", {{"x", "1"}}, "open %{x"},
        {"", {{"x", "1"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(replace_placeholders(c.text, c.args), c.expected);
    }
}

TEST(Fallback, CandidatesAreCutAtTheLastDashAndLosePrivateUseMarkers) {
    // Each step cuts at the last dash, and a result ending in "-x" loses that too. For example,
    // zh-CN-x-y becomes zh-CN-x and then zh-CN, and a-x-x-b becomes a-x-x, then a-x, then a.
    EXPECT_EQ(next_fallback_candidate("zh-CN-x-y"), "zh-CN");
    EXPECT_EQ(next_fallback_candidate("zh-CN"), "zh");
    EXPECT_EQ(next_fallback_candidate("a-x-x-b"), "a");
    // The only dash is at the start, so the cut leaves an empty tag rather than no candidate.
    EXPECT_EQ(next_fallback_candidate("-x"), "");
    // With no dash there is no shorter tag, which ends the chain.
    EXPECT_EQ(next_fallback_candidate("en"), std::nullopt);
}

}  // namespace
}  // namespace korvel::messages
