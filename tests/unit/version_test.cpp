/*
 * Tests reading, writing, ordering and hashing of `Version`, `Prerelease` and `VersionReq`, the
 * error texts they give in several locales, and their JSON form. Table tests read a text, compare
 * the fields, write the canonical text and read that back. Property tests use a seeded
 * `ValueGenerator` and check the library against `reference_text` and `reference_key`, which
 * rebuild the text form and the order from the fields alone. The helpers `parsed` and `parsed_req`
 * let a case go on after a bad text, so one wrong row doesn't hide the others.
 */
#include "src/version.h"

#include <gtest/gtest.h>

#include <sstream>
#include <tuple>
#include <unordered_set>

#include "tests/unit/support/locale_guard.h"
#include "tests/unit/support/value_generator.h"

namespace korvel {
namespace {

using Kind = VersionError::Kind;

// On a text that fails, records a non-fatal failure that names the text and returns a default
// `Version`, so the caller's comparisons fail too instead of aborting the test.
Version parsed(std::string_view text) {
    auto version = Version::from_str(text);
    EXPECT_TRUE(version.ok()) << "text: " << text;
    return version.ok() ? *version : Version{};
}

// Same as `parsed`, for requirements: a failed read is recorded and a default `VersionReq` is
// returned.
VersionReq parsed_req(std::string_view text) {
    auto requirement = VersionReq::from_str(text);
    EXPECT_TRUE(requirement.ok()) << "text: " << text;
    return requirement.ok() ? *requirement : VersionReq{};
}

// Each row is checked three ways: the fields read, the canonical text written, and that canonical
// text read back. For example, "01.002" gives numbers {1, 2} and writes "1.2", and "0:1.0" drops
// the zero namespace.
TEST(VersionFromStr, ReadsFieldsAndWritesCanonicalText) {
    struct Case {
        std::string_view text;
        Version expected;
        std::string_view canonical;
    };
    // Rows follow the aggregate order namespace, numbers, prerelease, build. An empty build `""`
    // differs from an absent one `{}`, so "1.0+" keeps its "+".
    const Case cases[] = {
        {"1", {0, {1}, {}, {}}, "1"},
        {"01.002", {0, {1, 2}, {}, {}}, "1.2"},
        {"0:1.0", {0, {1, 0}, {}, {}}, "1.0"},
        {"+2:1", {2, {1}, {}, {}}, "2:1"},
        {"1.0-rc.1+b-2", {0, {1, 0}, Prerelease{"rc", 1}, "b-2"}, "1.0-rc.1+b-2"},
        {"1.0-rc-x.01", {0, {1, 0}, Prerelease{"rc-x", 1}, {}}, "1.0-rc-x.1"},
        {"1.0-.3", {0, {1, 0}, Prerelease{"", 3}, {}}, "1.0-.3"},
        {"1.0+", {0, {1, 0}, {}, ""}, "1.0+"},
        {"1.0+a+b", {0, {1, 0}, {}, "a+b"}, "1.0+a+b"},
        {"4294967295", {0, {4294967295u}, {}, {}}, "4294967295"},
        {"0004294967295.0", {0, {4294967295u, 0}, {}, {}}, "4294967295.0"},
        {"4294967295:1.2.3.4", {4294967295u, {1, 2, 3, 4}, {}, {}}, "4294967295:1.2.3.4"},
        {"7:1-rc.2+x-y.z", {7, {1}, Prerelease{"rc", 2}, "x-y.z"}, "7:1-rc.2+x-y.z"},
        {"1-\xc3\xa9.2", {0, {1}, Prerelease{"\xc3\xa9", 2}, {}}, "1-\xc3\xa9.2"},
        // A ":" in the tag or the build keeps an explicit namespace, even 0, so it reads back.
        {"0:1.0-a:b.1", {0, {1, 0}, Prerelease{"a:b", 1}, {}}, "0:1.0-a:b.1"},
        {"00:1+x:y", {0, {1}, {}, "x:y"}, "0:1+x:y"},
        {"3:1-a:b.2+c:d", {3, {1}, Prerelease{"a:b", 2}, "c:d"}, "3:1-a:b.2+c:d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto version = Version::from_str(c.text);
        ASSERT_TRUE(version.ok());
        EXPECT_EQ(*version, c.expected);
        EXPECT_EQ(version->fmt(), c.canonical);
        // The canonical text must give back the same fields, not just a version that writes the
        // same text.
        EXPECT_EQ(Version::from_str(c.canonical).value(), c.expected);
    }
}

// Some rows are wrong in more than one step, and the kind reported shows which step runs first.
// "a:x.y-rc" names the namespace, and "x.y-rc" names the prerelease ahead of the numbers.
// "1.0-rc.+1" shows the build is split off at "+" before the prerelease is read.
TEST(VersionFromStr, ReportsTheFirstFaultInStepOrder) {
    struct Case {
        std::string_view text;
        Kind expected;
    };
    // Overflow is reported by the step that holds the number: "4294967296" is one past the 32-bit
    // maximum and fails as `ParseMain`, but it fails as `ParseNamespace` before a ":".
    const Case cases[] = {
        {":1", Kind::ParseNamespace},
        {"a:1", Kind::ParseNamespace},
        {"-1:2", Kind::ParseNamespace},
        {"++1:2", Kind::ParseNamespace},
        {"4294967296:1", Kind::ParseNamespace},
        {"1.0+a:b", Kind::ParseNamespace},  // the ":" is searched in the whole text first
        {"1.0-a:b.1", Kind::ParseNamespace},
        {"a:x.y-rc", Kind::ParseNamespace},  // wrong everywhere: the namespace is named
        {"1:", Kind::ParseMain},
        {"1..0", Kind::ParseMain},
        {"1.", Kind::ParseMain},
        {".1", Kind::ParseMain},
        {"v1.0", Kind::ParseMain},
        {"", Kind::ParseMain},
        {"4294967296", Kind::ParseMain},
        {" 1.0", Kind::ParseMain},
        {"1.0 ", Kind::ParseMain},
        {"1:2:3", Kind::ParseMain},  // only the first ":" separates
        {"+1", Kind::ParseMain},     // the "+" starts the build, leaving no numbers
        {"1.0-rc", Kind::ParsePrerelease},
        {"1.0-rc.", Kind::ParsePrerelease},
        {"1.0-rc.1.2", Kind::ParsePrerelease},
        {"1.0-rc.+1", Kind::ParsePrerelease},  // the build takes "1", leaving "rc."
        {"1.0-rc.4294967296", Kind::ParsePrerelease},
        {"1.0-rc.-1", Kind::ParsePrerelease},
        {"x.y-rc", Kind::ParsePrerelease},  // prerelease and numbers wrong: prerelease named
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto version = Version::from_str(c.text);
        ASSERT_FALSE(version.ok());
        EXPECT_EQ(version.error().kind, c.expected);
    }
}

// The tag may hold "-" and ":", and the number after the first dot drops its leading zeros:
// "a-b:c.007" gives tag "a-b:c" and number 7.
TEST(PrereleaseFromStr, SplitsAtTheFirstDot) {
    EXPECT_EQ(Prerelease::from_str("rc.1").value(), (Prerelease{"rc", 1}));
    EXPECT_EQ(Prerelease::from_str("a-b:c.007").value(), (Prerelease{"a-b:c", 7}));
    EXPECT_EQ(Prerelease::from_str(".0").value(), (Prerelease{"", 0}));
    EXPECT_EQ(Prerelease::from_str("rc.1").value().fmt(), "rc.1");
    // These fail for a missing dot, an empty number, a second dot, a non-digit number and empty
    // input, and each is reported as `ParsePrerelease`.
    for (std::string_view text : {"rc", "rc.", "rc.1.2", "rc.x", ""}) {
        SCOPED_TRACE(text);
        auto prerelease = Prerelease::from_str(text);
        ASSERT_FALSE(prerelease.ok());
        EXPECT_EQ(prerelease.error().kind, Kind::ParsePrerelease);
    }
}

// Namespace outranks the numbers ("9.9" < "1:0.1"). A prerelease sorts below the bare version, and
// any build, even an empty one, sorts above it. Tags compare before prerelease numbers, and
// prerelease numbers compare as integers (rc.2 < rc.10).
TEST(VersionOrder, ChainsAscendStrictly) {
    const std::vector<std::vector<std::string_view>> chains = {
        {"9.9", "1:0.1"},
        {"1.0-rc.1", "1.0", "1.0+", "1.0+a", "1.0+ab", "1.0+b"},
        {"1.0-alpha.9", "1.0-beta.1"},
        {"1.0-rc.2", "1.0-rc.10"},
        {"1.0-rc.5", "1.0-rcx.1"},
        {"1.0-z.1", "1.0-\xc3\xa9.1"},  // tags compare as unsigned bytes
        {"1", "1.0", "1.0.0", "1.1", "2", "4294967295", "1:0"},
        {"1.0-rc.1+z", "1.0-rc.2"},
    };
    // Every pair in a chain is checked, not just neighbours, and in both directions. So the order
    // holds across each chain and `cmp` reverses when its arguments swap.
    for (const auto& chain : chains) {
        for (std::size_t i = 0; i < chain.size(); ++i) {
            for (std::size_t j = i + 1; j < chain.size(); ++j) {
                SCOPED_TRACE(std::string(chain[i]) + " < " + std::string(chain[j]));
                const Version low = parsed(chain[i]);
                const Version high = parsed(chain[j]);
                EXPECT_EQ(Version::cmp(low, high), std::strong_ordering::less);
                EXPECT_EQ(Version::cmp(high, low), std::strong_ordering::greater);
                EXPECT_NE(low, high);
            }
        }
    }
}

// Pairs that differ only in zero namespace or leading zeros must be equal under `==` and `cmp` and
// must hash alike. Without equal hashes, unordered containers would keep both.
TEST(VersionOrder, EqualTextsGiveEqualVersionsAndHashes) {
    const std::pair<std::string_view, std::string_view> equal[] = {
        {"0:1.0", "1.0"}, {"01.2", "1.2"}, {"+0:1-rc.01", "1-rc.1"}, {"1+", "0:1+"}};
    for (const auto& [a, b] : equal) {
        SCOPED_TRACE(std::string(a) + " == " + std::string(b));
        EXPECT_EQ(parsed(a), parsed(b));
        EXPECT_EQ(Version::cmp(parsed(a), parsed(b)), std::strong_ordering::equal);
        EXPECT_EQ(std::hash<Version>{}(parsed(a)), std::hash<Version>{}(parsed(b)));
    }
    // Trailing zero numbers count: "1" has one number and "1.0" has two.
    EXPECT_NE(parsed("1"), parsed("1.0"));
    // "1.0" and "0:01.00" collapse into one element, while "1.0+" stays apart because of its empty
    // build, giving 2.
    const std::unordered_set<Version> set = {parsed("1.0"), parsed("0:01.00"), parsed("1.0+")};
    EXPECT_EQ(set.size(), 2u);
}

TEST(VersionError, ShowsTheCatalogueTextOfTheCurrentLocale) {
    const std::tuple<Kind, std::string_view, std::string_view> cases[] = {
        {Kind::ParseNamespace, "invalid version namespace", "無効なバージョン名前空間です"},
        {Kind::ParseMain, "invalid version number", "無効なバージョン番号です"},
        {Kind::ParsePrerelease, "invalid version prerelease", "無効なプレリリースバージョンです"},
    };
    // Each guard lives in its own braces, so it is destroyed before the next guard is made.
    for (const auto& [kind, english, japanese] : cases) {
        const VersionError error{kind};
        {
            test::LocaleGuard guard("en");
            EXPECT_EQ(error.fmt(), english);
        }
        {
            test::LocaleGuard guard("ja");
            EXPECT_EQ(error.fmt(), japanese);
        }
    }
    // A third locale is checked with one kind only.
    test::LocaleGuard guard("zh-CN");
    EXPECT_EQ(VersionError{Kind::ParseMain}.fmt(), "无效的版本号");
}

// Each row checks the fields read, the written form, that form read back, and matching. A bare
// version reads as `Compatible` and writes with "~". Its rows keep the namespace and first number:
// "1.2" accepts "1.0" and "1.99" but refuses "0.9", "2.0" and "1:1.2". ">=1.0" refuses "1.0-rc.1"
// and "<=1.0" refuses "1.0+x", following the version order. A list writes its pieces joined by ",
// ".
TEST(VersionReqFromStr, ReadsWritesAndMatches) {
    struct Case {
        std::string_view text;
        VersionReq expected;
        std::string_view text_form;
        std::vector<std::string_view> accepts;
        std::vector<std::string_view> refuses;
    };
    using Req = VersionReq;
    // A `Build` piece keeps everything after "+", spaces included, and only accepts a build equal
    // to that text, so "+abc" refuses both "abc d" and "ab".
    const Case cases[] = {
        {"1.2", Req{Req::Compatible{parsed("1.2")}}, "~1.2",
         {"1.0", "1.2", "1.99", "1.2-rc.1", "1.0+x"}, {"2.0", "0.9", "1:1.2"}},
        {"~1:3", Req{Req::Compatible{parsed("1:3")}}, "~1:3", {"1:3.9", "1:3-a.1"}, {"3", "2:3"}},
        {">=1.0", Req{Req::GreaterEq{parsed("1.0")}}, ">=1.0", {"1.0", "1.0+x", "2.0"}, {"1.0-rc.1"}},
        {"<=1.0", Req{Req::LessEq{parsed("1.0")}}, "<=1.0", {"1.0", "1.0-rc.1", "0.9"},
         {"1.0+x", "1.0.0"}},
        {"=1.0", Req{Req::Exact{parsed("1.0")}}, "=1.0", {"1.0", "0:1.0"}, {"1.0+x", "1.0.0", "1"}},
        {"=0:1-a:b.1", Req{Req::Exact{parsed("0:1-a:b.1")}}, "=0:1-a:b.1", {"0:1-a:b.1"}, {"1"}},
        {"+abc", Req{Req::Build{"abc"}}, "+abc", {"2.0+abc"}, {"2.0", "2.0+abcd", "2.0+ab"}},
        {"+", Req{Req::Build{""}}, "+", {"1.0+"}, {"1.0"}},
        {"+ x(", Req{Req::Build{" x("}}, "+ x(", {"1+ x("}, {"1+x("}},
        {"*", Req{Req::Any{}}, "*", {"1", "0:0-.0+"}, {}},
        {">=1.0,<=2.0", Req{Req::All{{Req{Req::GreaterEq{parsed("1.0")}}, Req{Req::LessEq{parsed("2.0")}}}}},
         ">=1.0, <=2.0", {"1.5", "1.0", "2.0"}, {"2.1", "0.9"}},
        {"*,=1", Req{Req::All{{Req{Req::Any{}}, Req{Req::Exact{parsed("1")}}}}}, "*, =1", {"1"}, {"1.0"}},
        {"1, +x", Req{Req::All{{Req{Req::Compatible{parsed("1")}}, Req{Req::Build{"x"}}}}}, "~1, +x",
         {"1.5+x"}, {"1.5+y", "2+x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto requirement = VersionReq::from_str(c.text);
        ASSERT_TRUE(requirement.ok());
        EXPECT_EQ(*requirement, c.expected);
        EXPECT_EQ(requirement->fmt(), c.text_form);
        EXPECT_EQ(VersionReq::from_str(c.text_form).value(), c.expected);
        for (auto text : c.accepts) EXPECT_TRUE(requirement->matches(parsed(text))) << text;
        for (auto text : c.refuses) EXPECT_FALSE(requirement->matches(parsed(text))) << text;
    }
}

// The rows show that trimming happens only around pieces of a text holding ",": " * ,=1" reads,
// but a lone " *" fails.
TEST(VersionReqFromStr, TrimsUnicodeWhiteSpaceOfListPiecesOnly) {
    const VersionReq expected = parsed_req(">=1.0,<=2.0");
    EXPECT_EQ(parsed_req(" >=1.0 , <=2.0 "), expected);
    // U+00A0, U+3000, U+2003 and U+0085 are White_Space; U+200B (zero width space) is not.
    EXPECT_EQ(parsed_req("\xc2\xa0>=1.0\t,\xe3\x80\x80<=2.0\xe2\x80\x83\xc2\x85"), expected);
    // U+200B is not trimmed, so it stays in the first piece and that piece fails as a version
    // number.
    auto not_trimmed = VersionReq::from_str("\xe2\x80\x8b>=1.0,<=2.0");
    ASSERT_FALSE(not_trimmed.ok());
    EXPECT_EQ(not_trimmed.error().kind, Kind::ParseMain);
    EXPECT_EQ(parsed_req(" * ,=1"), parsed_req("*,=1"));
    EXPECT_FALSE(VersionReq::from_str(" *").ok());
}

// Pieces are read left to right and the first failing one gives the error. So "~1.0-rc, a:1" and
// "a:1, ~1.0-rc" report different kinds. Strict "<" and ">" are not operators, and no space may
// follow an operator.
TEST(VersionReqFromStr, FailsWithTheFirstPieceError) {
    struct Case {
        std::string_view text;
        Kind expected;
    };
    const Case cases[] = {
        {"", Kind::ParseMain},        {",", Kind::ParseMain},      {">=1.0,", Kind::ParseMain},
        {"=", Kind::ParseMain},       {"~", Kind::ParseMain},      {"<1.0", Kind::ParseMain},
        {">1.0", Kind::ParseMain},    {"==1", Kind::ParseMain},    {" *", Kind::ParseMain},
        {" 1.0", Kind::ParseMain},    {">= 1.0", Kind::ParseMain}, {"<=", Kind::ParseMain},
        {"~1.0-rc", Kind::ParsePrerelease},
        {"~1.0-rc, a:1", Kind::ParsePrerelease},
        {"a:1, ~1.0-rc", Kind::ParseNamespace},
        {"=1, >=x", Kind::ParseMain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto requirement = VersionReq::from_str(c.text);
        ASSERT_FALSE(requirement.ok());
        EXPECT_EQ(requirement.error().kind, c.expected);
    }
}

// Reads one document holding a version with the JSON reader.
Result<Version, common::JsonError> read_json_version(std::string_view document) {
    common::JsonReader reader(document);
    auto version = Version::deserialize(reader);
    // A failed read already has the return type, so its error goes back unchanged.
    if (!version) return version;
    // Even when a version was read, the document fails if `finish` refuses what remains of it.
    if (auto rest = reader.finish(); !rest) return Fail{std::move(rest).error()};
    return version;
}

// `serialize` appends to `out`, as the kept "[" shows. It writes the canonical text as a JSON
// string with inner quotes escaped, adding no separator between values.
TEST(VersionJson, IsAStringOfTheCanonicalText) {
    std::string out = "[";
    parsed("01.2-rc.03").serialize(out);
    parsed("0:1+\"x\"").serialize(out);
    EXPECT_EQ(out, "[\"1.2-rc.3\"\"1+\\\"x\\\"\"");
    // White space around the JSON string is accepted, and the zero namespace is dropped as in
    // `from_str`.
    EXPECT_EQ(read_json_version(" \"0:1.2-rc.3\" ").value(), parsed("1.2-rc.3"));
    // The JSON escape is decoded before the version is read, so the tag holds ":" and the
    // namespace stays explicit.
    EXPECT_EQ(read_json_version("\"0:1-a\\u003ab.1\"").value(), parsed("0:1-a:b.1"));

    const std::pair<std::string_view, std::string_view> faults[] = {
        {"\"1.0-rc\"", "invalid version prerelease at line 1 column 8"},
        {"\n \"x\"", "invalid version number at line 2 column 4"},
        {"null", "invalid type: null, expected a string at line 1 column 4"},
        {"1", "invalid type: integer `1`, expected a string at line 1 column 1"},
    };
    for (const auto& [document, message] : faults) {
        SCOPED_TRACE(document);
        auto read = read_json_version(document);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().fmt(), message);
    }
    // `message` holds the text without the line and column that `fmt` adds.
    EXPECT_EQ(read_json_version("[\"1\"]").error().message,
              "invalid type: sequence, expected a string");
}

TEST(VersionJson, ReaderErrorTakesTheTextOfTheCurrentLocale) {
    test::LocaleGuard guard("ja");
    common::JsonReader reader("\"a:1\"");
    // `read_string` must consume the string first so that the reader stands at a position
    // `version_de_error` can report.
    ASSERT_TRUE(reader.read_string().ok());
    EXPECT_EQ(version::version_de_error(reader, VersionError{Kind::ParseNamespace}).message,
              "無効なバージョン名前空間です");
    EXPECT_EQ(read_json_version("\"x\"").error().message, "無効なバージョン番号です");
}

// The text form written out independently of the library, as the canonical form says, with
// the namespace written when it is not 0 or when the tag or build holds ":".
std::string reference_text(const Version& v) {
    std::ostringstream out;
    // The namespace must be written when a ":" appears later. Otherwise "1.0-a:b.1" would be read
    // with "1.0-a" as its namespace and fail, as the fault table shows.
    const bool colon = (v.prerelease && v.prerelease->tag.find(':') != std::string::npos) ||
                       (v.build && v.build->find(':') != std::string::npos);
    if (v.namespace_ != 0 || colon) out << v.namespace_ << ':';
    for (std::size_t i = 0; i < v.numbers.size(); ++i) out << (i ? "." : "") << v.numbers[i];
    if (v.prerelease) out << '-' << v.prerelease->tag << '.' << v.prerelease->number;
    if (v.build) out << '+' << *v.build;
    return out.str();
}

// The order rebuilt from tuples: an absent prerelease maps above every present one.
auto reference_key(const Version& v) {
    // The tuple fields compare in this order. Numbers compare as vectors, so {1} < {1, 0}. The
    // flag is false for a present prerelease, so "1.0-rc.1" < "1.0". The build is an optional, and
    // an absent value sorts before "", which sorts before "a".
    return std::make_tuple(v.namespace_, v.numbers, !v.prerelease.has_value(),
                           v.prerelease ? v.prerelease->tag : std::string(),
                           v.prerelease ? v.prerelease->number : 0u, v.build);
}

// The tag alphabet holds ":" and " " to exercise the explicit-namespace rule and untrimmed text.
// The build alphabet may also hold "." and "+", since the build runs to the end of the text.
const std::vector<std::string_view> kTagAlphabet = {"a", "Z", "0", "-",
                                                    ":", " ", "\xc3\xa9", "\x01"};
const std::vector<std::string_view> kBuildAlphabet = {"a", "0", ".", "+", "-", ":", ",", " ",
                                                      "@", "=", ")", "\xe6\x97\xa5"};

TEST(VersionProperty, WrittenTextsReadBackAndOrderAgreesWithFields) {
    // A fixed seed makes every run draw the same 4000 versions.
    test::ValueGenerator generate(0x6b6f7276656cULL);
    std::vector<Version> versions;
    for (int i = 0; i < 4000; ++i) {
        const Version version = generate.version(kTagAlphabet, kBuildAlphabet);
        const std::string text = version.fmt();
        SCOPED_TRACE(text);
        EXPECT_EQ(text, reference_text(version));
        auto read = Version::from_str(text);
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(*read, version);
        EXPECT_EQ(read->fmt(), text);
        versions.push_back(version);
    }
    // Only neighbouring versions are compared. On indexes not divisible by 7, `c` is `b`, so
    // `cmp(a, c) == 0` must agree with `==` for distinct values too.
    for (std::size_t i = 0; i + 1 < versions.size(); ++i) {
        const Version& a = versions[i];
        const Version& b = versions[i + 1];
        const Version& c = versions[i % 7 == 0 ? i : i + 1];  // sometimes the same value
        // `reference_key` compares the same fields with the standard tuple and vector order, so
        // `cmp` must give exactly the same result.
        EXPECT_EQ(Version::cmp(a, b), reference_key(a) <=> reference_key(b));
        EXPECT_EQ(Version::cmp(a, c) == 0, a == c);
        if (a == c) {
            EXPECT_EQ(std::hash<Version>{}(a), std::hash<Version>{}(c));
        }
    }
}

TEST(VersionReqProperty, WrittenTextsReadBackAndAcceptTheirOwnVersions) {
    // List pieces are trimmed and split at ",", so texts inside requirements avoid both.
    const std::vector<std::string_view> alphabet = {"a", "9", "-", ":", "+", ".", "(", "\xc3\xa9"};
    test::ValueGenerator generate(20240601);
    for (int i = 0; i < 3000; ++i) {
        const VersionReq requirement = generate.requirement(alphabet);
        const std::string text = requirement.fmt();
        SCOPED_TRACE(text);
        auto read = VersionReq::from_str(text);
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(*read, requirement);
        EXPECT_EQ(std::hash<VersionReq>{}(*read), std::hash<VersionReq>{}(requirement));
        // Only the kinds that carry a version are checked. Each must accept its own version, since
        // the version equals itself, lies within `<=v` and `>=v`, and is compatible with itself.
        // `Any`, `Build` and lists are skipped.
        std::visit(
            [](const auto& r) {
                using T = std::decay_t<decltype(r)>;
                if constexpr (std::is_same_v<T, VersionReq::LessEq> ||
                              std::is_same_v<T, VersionReq::GreaterEq> ||
                              std::is_same_v<T, VersionReq::Exact> ||
                              std::is_same_v<T, VersionReq::Compatible>) {
                    EXPECT_TRUE(VersionReq{r}.matches(r.version));
                }
            },
            requirement.value);
    }
}

}  // namespace
}  // namespace korvel
