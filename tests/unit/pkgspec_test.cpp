/*
 * Tests how package specs, identities and concepts are read from text, written back, compared,
 * hashed, serialized to JSON and digested. Table cases fix how the reader handles spaces,
 * parentheses, the "=" and "@" separators, and which error it reports first. A separate table
 * lists texts the spec reader refuses because their written form would read as a different spec.
 * Property tests run generated values and hostile texts through fmt and from_str and require every
 * accepted spec to read back equal, with an equal hash. The identity digest is checked against a
 * run of the openssl command on the identity text.
 */
#include "src/pkgspec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <unordered_set>

#include <unistd.h>

#include "src/common/checksum.h"
#include "src/common/white_space.h"
#include "tests/unit/support/locale_guard.h"
#include "tests/unit/support/value_generator.h"

namespace korvel {
namespace {

using Kind = VersionError::Kind;
using R = VersionReq;

// Shorthand that takes the parsed version through value(); the cases pass it only texts they
// expect to parse.
Version v(std::string_view text) { return Version::from_str(text).value(); }

// Builds a spec in field order: name, requirement, architecture. A nullopt architecture means no
// "@" was given, which is not the same as an empty one ("foo" versus "foo@" below).
PkgSpec spec(std::string name, VersionReq requirement, std::optional<std::string> arch) {
    return PkgSpec{std::move(name), std::move(requirement), std::move(arch)};
}

TEST(PkgSpecFromStr, ReadsTheEdgeCases) {
    struct Case {
        std::string_view text;
        PkgSpec expected;
    };
    // Shared requirements for the table: Any is what a spec without parentheses reads as, and
    // at_least is the single ">=1.0" item.
    const R any{R::Any{}};
    const R at_least{R::GreaterEq{v("1.0")}};
    // Each text with the spec it must read as. The identity form "foo=1.0" gives an Exact
    // requirement and an empty, not absent, architecture. Everything after "@" is the
    // architecture, so "foo@arm (>=1.0)" keeps the parentheses in it. An unclosed "(>=1.0" still
    // reads, while text after ")" that does not begin with "@" is dropped together with any "@"
    // after it. A bare version in parentheses, "(1.2)", reads as Compatible. In "a=1@x=2" the
    // characters after the second "=" join the version, giving "12".
    const Case cases[] = {
        {"foo", spec("foo", any, std::nullopt)},
        {"foo=1.0@arm", spec("foo", R{R::Exact{v("1.0")}}, "arm")},
        {"foo = 1.0 @ arm", spec("foo", R{R::Exact{v("1.0")}}, "arm")},
        {"foo=1.0", spec("foo", R{R::Exact{v("1.0")}}, "")},
        {"foo@arm=1.0", spec("foo", R{R::Exact{v("1.0")}}, "arm")},
        {"foo (>=1.0) @arm", spec("foo", at_least, "arm")},
        {"foo(>=1.0)@arm", spec("foo", at_least, "arm")},
        {"foo @arm", spec("foo", any, "arm")},
        {"foo@", spec("foo", any, "")},
        {"foo (>=1.0, <=2.0)",
         spec("foo", R{R::All{{at_least, R{R::LessEq{v("2.0")}}}}}, std::nullopt)},
        {"foo (>=1.0", spec("foo", at_least, std::nullopt)},
        {"foo (>=1.0) bar", spec("foo", at_least, std::nullopt)},
        {"foo (>=1.0)bar@arm", spec("foo", at_least, std::nullopt)},
        {"foo (>=1.0)   @ a (b) @c ", spec("foo", at_least, " a (b) @c")},
        {"foo@arm (>=1.0)", spec("foo", any, "arm (>=1.0)")},
        {"", spec("", any, std::nullopt)},
        {" \t\xe3\x80\x80 ", spec("", any, std::nullopt)},
        {"\xc2\xa0 foo \xe2\x80\x83", spec("foo", any, std::nullopt)},
        {"f+o-o.b_a`r\tx\xc3\xa9", spec("f+o-o.b_a`r\tx\xc3\xa9", any, std::nullopt)},
        {"(1.2)", spec("", R{R::Compatible{v("1.2")}}, std::nullopt)},
        {"foo (+a@b)", spec("foo", R{R::Build{"a@b"}}, std::nullopt)},
        {"a=1@x=2", spec("a", R{R::Exact{v("12")}}, "x")},
        // Near the texts refused below, but their written texts read back.
        {"foo @a (>=1.0)", spec("foo", any, "a (>=1.0)")},
        {"foo (*) @a=b", spec("foo", any, "a=b")},
        {"virt=1.0+a(b@x", spec("virt", R{R::Exact{v("1.0+a(b")}}, "x")},
        {"virt=1.0+a b@x", spec("virt", R{R::Exact{v("1.0+a b")}}, "x")},
        {"virt=1.0-a(.1@x", spec("virt", R{R::Exact{v("1.0-a(.1")}}, "x")},
    };
    // Every case must parse; on failure the error text and the escaped input are shown.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        auto read = PkgSpec::from_str(c.text);
        ASSERT_TRUE(read.ok()) << read.error().fmt();
        EXPECT_EQ(*read, c.expected);
    }
}

// Each malformed text must fail with exactly the listed error, so the order of the checks is fixed
// as well as their outcome.
TEST(PkgSpecFromStr, ReportsTheFirstFault) {
    struct Case {
        std::string_view text;
        PkgSpecError expected;
    };
    // The name is checked first, so "foo bar=1@x" fails as a name even though its tail looks like
    // an identity. Inside parentheses a space before the operator, an empty list and a trailing
    // comma all fail as ParseMain, while "~1.0-rc" fails in the prerelease part and "a:1" in the
    // namespace part.
    const Case cases[] = {
        {"foo bar", PkgSpecError::pkgname()},
        {"foo/bar", PkgSpecError::pkgname()},
        {"foo:1", PkgSpecError::pkgname()},
        {"foo! (x)", PkgSpecError::pkgname()},  // the name is checked before the requirement
        {"foo bar=1@x", PkgSpecError::pkgname()},
        {"foo ( >=1.0 )", PkgSpecError::version({Kind::ParseMain})},
        {"foo (", PkgSpecError::version({Kind::ParseMain})},
        {"foo ()", PkgSpecError::version({Kind::ParseMain})},
        {"foo (~1.0-rc)", PkgSpecError::version({Kind::ParsePrerelease})},
        {"foo (a:1)", PkgSpecError::version({Kind::ParseNamespace})},
        {"foo (>=1.0,)", PkgSpecError::version({Kind::ParseMain})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = PkgSpec::from_str(c.text);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), c.expected);
    }
}

// The spec reader accepts these texts as parses but refuses them because writing the result and
// reading it again would not give the same spec.
TEST(PkgSpecFromStr, RefusesSpecsWhoseWrittenTextDoesNotReadBack) {
    struct Case {
        std::string_view text;
        PkgSpec read_as;           // what the text reads as before the check
        std::string_view written;  // that spec's written text
        Kind expected;
    };
    const R any{R::Any{}};
    const auto exact = [](std::string_view version) { return R{R::Exact{v(version)}}; };
    // read_as is what the text parses to before the round-trip check, and written is that spec's
    // fmt text, which the case shows to be unreadable or to read differently.
    const Case cases[] = {
        // A "," splits the requirement of the written text into a list.
        {"virt=1.0+a,b@x", spec("virt", exact("1.0+a,b"), "x"), "virt (=1.0+a,b) @x",
         Kind::ParseMain},
        {"virt=1.0-a,b.1@x", spec("virt", exact("1.0-a,b.1"), "x"), "virt (=1.0-a,b.1) @x",
         Kind::ParsePrerelease},
        // The written text reads as another spec: a list.
        {"virt=1.0+a,2@x", spec("virt", exact("1.0+a,2"), "x"), "virt (=1.0+a,2) @x",
         Kind::ParseMain},
        {"virt = 1.0+a, ~2", spec("virt", exact("1.0+a, ~2"), ""), "virt (=1.0+a, ~2) @",
         Kind::ParseMain},
        // A ")" ends the requirement of the written text early.
        {"virt=1.0+a)b@x", spec("virt", exact("1.0+a)b"), "x"), "virt (=1.0+a)b) @x",
         Kind::ParseMain},
        {"virt=1.0-a)b.1@x", spec("virt", exact("1.0-a)b.1"), "x"), "virt (=1.0-a)b.1) @x",
         Kind::ParsePrerelease},
        {"virt=1.0+)@x", spec("virt", exact("1.0+)"), "x"), "virt (=1.0+)) @x", Kind::ParseMain},
        // No requirement and an architecture with "=": the written text reads as an identity.
        {"foo (*) @a=1", spec("foo", any, "a=1"), "foo @a=1", Kind::ParseMain},
        {"foo(*)@x=2:1-rc.1", spec("foo", any, "x=2:1-rc.1"), "foo @x=2:1-rc.1",
         Kind::ParseMain},
        {"(*)@=0", spec("", any, "=0"), " @=0", Kind::ParseMain},
    };
    // Four checks per case: the text is refused with the listed version error kind; read_as writes
    // exactly as written; the written text either fails or reads as another spec; and where the
    // text is also an identity, that identity's exact spec equals read_as.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = PkgSpec::from_str(c.text);
        // If the text is wrongly accepted, the accepted spec's written form is printed.
        ASSERT_FALSE(read.ok()) << read->fmt();
        EXPECT_EQ(read.error(), PkgSpecError::version({c.expected}));

        // Asserted so that a wrong written text stops the case before the read-back check rests on
        // it.
        ASSERT_EQ(c.read_as.fmt(), c.written);
        auto read_back = PkgSpec::from_str(c.written);
        EXPECT_FALSE(read_back.ok() && *read_back == c.read_as);
        // Shows the refusal comes from the round-trip rule: the identity reader takes the same
        // text and yields read_as.
        if (auto ident = PkgIdent::from_str(c.text)) {
            EXPECT_EQ(spec(ident->name, R{R::Exact{ident->version}}, ident->arch), c.read_as);
        }
    }
}

// In the identity reader each character goes to the part that the last "=" or "@" opened.
TEST(PkgIdentFromStr, SpreadsCharactersOverTheCurrentPart) {
    struct Case {
        std::string_view text;
        PkgIdent expected;
    };
    // Trace "a@x=1@y=.2": "a" is the name, "@" opens the architecture ("x"), "=" the version
    // ("1"), "@" the architecture again ("xy"), "=" the version again ("1.2"). White space at the
    // edge of each part is trimmed, including the non-ASCII bytes in the third case. An empty
    // architecture is kept as "".
    const Case cases[] = {
        {"foo=1.0@arm", {"foo", v("1.0"), "arm"}},
        {"foo = 1.0 @ arm", {"foo", v("1.0"), "arm"}},
        {"\xe3\x80\x80" "foo\xc2\xa0=\t1.0\n@arm\xe2\x80\x83", {"foo", v("1.0"), "arm"}},
        {"foo=1.0", {"foo", v("1.0"), ""}},
        {"foo=1.0@", {"foo", v("1.0"), ""}},
        {"@arm=1.0", {"", v("1.0"), "arm"}},
        {"a=1@x=2", {"a", v("12"), "x"}},
        {"a@x=1@y=.2", {"a", v("1.2"), "xy"}},
        {"a=0:1-a:b.1@x", {"a", v("0:1-a:b.1"), "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        auto read = PkgIdent::from_str(c.text);
        ASSERT_TRUE(read.ok()) << read.error().fmt();
        EXPECT_EQ(*read, c.expected);
    }

    // "foo" and "foo@arm" have no "=", so the missing version fails as ParseMain. "foo(=1@x" fails
    // on the name, because unlike the spec reader the identity reader does not end the name at
    // "(".
    const std::pair<std::string_view, PkgSpecError> failures[] = {
        {"foo", PkgSpecError::version({Kind::ParseMain})},
        {"foo@arm", PkgSpecError::version({Kind::ParseMain})},
        {"foo bar=1@x", PkgSpecError::pkgname()},
        {"foo(=1@x", PkgSpecError::pkgname()},
        {"foo=1.0-rc@x", PkgSpecError::version({Kind::ParsePrerelease})},
        {"foo=v1@x", PkgSpecError::version({Kind::ParseMain})},
    };
    for (const auto& [text, expected] : failures) {
        SCOPED_TRACE(text);
        auto read = PkgIdent::from_str(text);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), expected);
    }
}

// A name error's text stays English under the Japanese locale, while a version error's text comes
// from the version error and is translated.
TEST(PkgSpecError, ShowsPlainEnglishOrTheVersionText) {
    test::LocaleGuard guard("ja");
    EXPECT_EQ(PkgSpecError::pkgname().fmt(), "invalid package name");
    // This text fails in the prerelease part, as in the first-fault table.
    EXPECT_EQ(PkgSpec::from_str("foo (~1.0-rc)").error().fmt(), "無効なプレリリースバージョンです");
    EXPECT_TRUE(PkgSpecError::pkgname().is_pkgname());
    EXPECT_EQ(PkgSpecError::version({Kind::ParseMain}).version_error()->kind, Kind::ParseMain);
}

// Compares the name predicate with a fixed set of forbidden byte values, then checks the spec
// reader agrees for the ASCII ones.
TEST(PkgName, ForbidsExactlyTheThirtyCharacters) {
    const std::unordered_set<int> forbidden = {0x0A, 0x0D, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25,
                                               0x26, 0x27, 0x28, 0x29, 0x2A, 0x2C, 0x2F, 0x3A,
                                               0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x5B, 0x5C,
                                               0x5D, 0x5E, 0x7B, 0x7D, 0x7C, 0x7E};
    // Guards the list itself, so a dropped or doubled entry fails here rather than loosening the
    // check.
    ASSERT_EQ(forbidden.size(), 30u);
    // Every byte value from 0 to 255, high bytes included, goes through the predicate.
    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        const char c = static_cast<char>(byte);
        EXPECT_EQ(pkgspec::is_forbidden_name_char(c), forbidden.count(byte) == 1);
        // Through the spec reader, except "(" and "@", which end the name there.
        if (byte == '(' || byte == '@' || byte >= 0x80) continue;
        // The byte is placed between two letters so that trimming at the edges of the text cannot
        // hide it.
        const std::string name = std::string("a") + c + "b";
        auto read = PkgSpec::from_str(name);
        if (forbidden.count(byte)) {
            ASSERT_FALSE(read.ok());
            EXPECT_TRUE(read.error().is_pkgname());
        } else {
            ASSERT_TRUE(read.ok());
            EXPECT_EQ(read->name, name);
        }
    }
    // Multi-byte sequences, a tab and a control byte are all allowed in a name.
    EXPECT_TRUE(pkgspec::is_valid_name("\xe6\x97\xa5\xf0\x9f\x98\x80\t\x01"));
}

TEST(TextForms, WriteTheDocumentedShapes) {
    // Written forms: Compatible is written with "~", an Any requirement is left out, the
    // architecture follows " @" even when empty or holding spaces, and a list is joined with ", ".
    EXPECT_EQ(spec("foo", R{R::Compatible{v("1.2")}}, std::nullopt).fmt(), "foo (~1.2)");
    EXPECT_EQ(spec("foo", R{R::Any{}}, "arm").fmt(), "foo @arm");
    EXPECT_EQ(spec("foo", R{R::Any{}}, "").fmt(), "foo @");
    EXPECT_EQ(spec("foo", R{R::All{{R{R::Any{}}, R{R::Exact{v("1")}}}}}, "a b").fmt(),
              "foo (*, =1) @a b");
    // An identity is written as name=version@arch, with the version in its normal form, so the
    // leading zero of "01.0" is gone.
    EXPECT_EQ((PkgIdent{"foo", v("01.0"), ""}).fmt(), "foo=1.0@");
    EXPECT_EQ((PkgIdent{"foo", v("2:1.0-rc.1+b"), "arm"}).fmt(), "foo=2:1.0-rc.1+b@arm");
    EXPECT_EQ((PkgIdent{"foo", v("0:1+x:y"), "arm"}).fmt(), "foo=0:1+x:y@arm");
    EXPECT_EQ((Concept{"lib", std::nullopt}).fmt(), "lib");
    EXPECT_EQ((Concept{"lib", ""}).fmt(), "lib@");
    EXPECT_EQ((Concept{"lib", "arm"}).fmt(), "lib@arm");
}

// Concept::from_str trims nothing and splits only at the first "@"; without an "@" the
// architecture is nullopt.
TEST(ConceptFromStr, SplitsAtTheFirstAtSign) {
    EXPECT_EQ(Concept::from_str("lib@arm"), (Concept{"lib", "arm"}));
    EXPECT_EQ(Concept::from_str("lib@"), (Concept{"lib", ""}));
    EXPECT_EQ(Concept::from_str("a@b@c"), (Concept{"a", "b@c"}));
    EXPECT_EQ(Concept::from_str(" lib (x) "), (Concept{" lib (x) ", std::nullopt}));
    EXPECT_EQ(Concept::from_str(""), (Concept{"", std::nullopt}));
}

// Runs one type's deserialize over a single JSON document; used for PkgSpec and Concept.
template <class Value>
Result<Value, common::JsonError> read_json(std::string_view document) {
    common::JsonReader reader(document);
    return Value::deserialize(reader);
}

TEST(Json, SpecsAndConceptsAreStrings) {
    const PkgSpec foo = spec("foo", R{R::GreaterEq{v("1.0")}}, "arm");
    const Concept lib{"lib", ""};
    std::string out;
    foo.serialize(out);
    lib.serialize(out);
    spec("a\"b", R{R::Any{}}, std::nullopt).serialize(out);
    // Values are serialized as JSON strings back to back, and the quote inside the last name is
    // escaped.
    EXPECT_EQ(out, "\"foo (>=1.0) @arm\"\"lib@\"\"a\\\"b\"");

    // Reading accepts the compact spec form and the leading zero, and yields the same value as the
    // spec built above.
    EXPECT_EQ(read_json<PkgSpec>("\"foo(>=01.0)@arm\"").value(), foo);
    // A spec error is reported at the reader's position, column 10 here: one leading space, two
    // quotes and seven characters, so the column of the closing quote.
    EXPECT_EQ(read_json<PkgSpec>(" \"foo bar\"").error().fmt(),
              "invalid package name at line 1 column 10");
    // A value that is not a string is refused by type before any spec parsing.
    EXPECT_EQ(read_json<PkgSpec>("5").error().message,
              "invalid type: integer `5`, expected a string");
    {
        test::LocaleGuard guard("zh-CN");
        // Under the Chinese locale a version error's message is translated. spec_de_error still
        // gives the English name error, positioned at column 2 after reading the two-character
        // empty string.
        EXPECT_EQ(read_json<PkgSpec>("\"foo (x)\"").error().message, "无效的版本号");
        common::JsonReader reader("\"\"");
        ASSERT_TRUE(reader.read_string().ok());
        EXPECT_EQ(pkgspec::spec_de_error(reader, PkgSpecError::pkgname()).fmt(),
                  "invalid package name at line 1 column 2");
    }

    EXPECT_EQ(read_json<Concept>("\"lib@\"").value(), lib);
    // Only "@" splits a concept, so "=", "(" and a space stay in its name.
    EXPECT_EQ(read_json<Concept>("\"a b=(@\"").value(), (Concept{"a b=(", ""}));
    EXPECT_EQ(read_json<Concept>("null").error().message,
              "invalid type: null, expected a string");
    EXPECT_EQ(read_json<Concept>("1.5").error().message,
              "invalid type: floating point `1.5`, expected a string");
}

TEST(Equality, HashesAgreeWithEquality) {
    // Five identity texts give three values: the spaces and the leading zero of the second text
    // vanish on reading, and the empty architecture of the last one makes it distinct. The count
    // of 3 fixes how Version equality treats the "0:" and ".0" variants.
    const std::unordered_set<PkgIdent> idents = {
        PkgIdent::from_str("foo=1.0@x").value(), PkgIdent::from_str("foo = 01.0 @x").value(),
        PkgIdent::from_str("foo=0:1.0@x").value(), PkgIdent::from_str("foo=1.0.0@x").value(),
        PkgIdent::from_str("foo=1.0@").value()};
    EXPECT_EQ(idents.size(), 3u);

    // Six texts give four values: "foo" and " foo " are equal, "foo@" differs by its empty
    // architecture, "(1.0)" reads as Compatible and so equals "(~01.0)", and "(=1.0)" is Exact.
    const std::unordered_set<PkgSpec> specs = {
        PkgSpec::from_str("foo").value(), PkgSpec::from_str(" foo ").value(),
        PkgSpec::from_str("foo@").value(), PkgSpec::from_str("foo (1.0)").value(),
        PkgSpec::from_str("foo (~01.0)").value(), PkgSpec::from_str("foo (=1.0)").value()};
    EXPECT_EQ(specs.size(), 4u);

    // "a" has no architecture and "a@" has an empty one; the duplicate "a@" collapses.
    const std::unordered_set<Concept> concepts = {Concept::from_str("a"), Concept::from_str("a@"),
                                                  Concept::from_str("a@")};
    EXPECT_EQ(concepts.size(), 2u);
}

// The digest computed by a separate program from the identity text written to a file.
std::string openssl_sha3_224(const std::string& bytes) {
    // The process id in the file name keeps concurrent test processes from sharing the file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("korvel-digest-" + std::to_string(::getpid()) + ".txt");
    {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    // With -r, openssl prints the digest first, then a space and the file name.
    const std::string command = "openssl dgst -sha3-224 -r '" + path.string() + "'";
    // pclose is the deleter, so the pipe is closed on every path out of the function.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string output;
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) output += buffer;
    std::filesystem::remove(path);
    // Keeps the text before the first space; with no space, find gives npos and the whole output
    // is returned.
    return output.substr(0, output.find(' '));
}

TEST(PkgIdentDigest, IsTheSha3224OfTheIdentityText) {
    // Includes a non-ASCII name, a version with ":", "-" and "+" parts and an empty architecture,
    // and an identity with empty name and architecture.
    const PkgIdent idents[] = {
        {"foo", v("1.0"), "aarch64-tamrel-linux"},
        {"l\xc3\xa9gume", v("3:2.1-rc.4+b:1"), ""},
        {"", v("0"), ""},
    };
    for (const auto& ident : idents) {
        SCOPED_TRACE(ident.fmt());
        const std::string digest = ident.digest();
        EXPECT_EQ(digest, openssl_sha3_224(ident.fmt()));
        // 56 lowercase hex digits, since SHA3-224 gives 28 bytes and each byte is written as two
        // hex digits.
        EXPECT_EQ(digest.size(), 56u);
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    // The empty identity writes as "=0@", so this links digest to fmt without running the external
    // command.
    EXPECT_EQ((PkgIdent{"", v("0"), ""}).digest(), common::checksum::sha3_224_hex("=0@").value());
}

// Architectures for specs: no "=", and (checked below) not ending in white space.
const std::vector<std::string_view> kArchAlphabet = {"a", "6", "-", "_", " ", "(", ")", "@",
                                                     "\xc3\xa9", ":", ","};
// Identity parts: no "=" or "@"; the edges are kept free of white space below.
const std::vector<std::string_view> kIdentAlphabet = {"a", "6", "-", "_", " ", "(", ")", ":",
                                                      ",", ".", "+", "\xc3\xa9"};
// Texts inside a requirement: no ",", no ")" and no white space.
const std::vector<std::string_view> kRequirementAlphabet = {"a", "9", "-", ":", "+", ".", "(",
                                                            "@", "=", "\xc3\xa9"};

// The readers trim white space at the edges of each part, so a generated part with edge blanks
// would not read back equal.
std::string without_edge_white_space(std::string text) {
    return std::string(common::trim_white_space(text));
}

TEST(PkgIdentExactSpec, MatchesExactlyTheIdentity) {
    for (const auto* text : {"foo=1.0.0@x86_64", "foo=1.0.0-rc.1@", "bar=0.2.0@aarch64"}) {
        const PkgIdent ident = *PkgIdent::from_str(text);
        // exact_spec copies the name, wraps the version in an Exact requirement and always sets an
        // architecture, even an empty one.
        const PkgSpec exact = ident.exact_spec();
        EXPECT_EQ(exact.name, ident.name);
        EXPECT_EQ(exact.version_req, VersionReq{VersionReq::Exact{ident.version}});
        // An empty identity architecture becomes a present empty one, which writes as " @" and
        // reads back.
        EXPECT_EQ(exact.arch, std::optional<std::string>(ident.arch));
        EXPECT_EQ(*PkgSpec::from_str(exact.fmt()), exact) << text;
    }
}

TEST(PkgSpecMatches, TakesTheNameTheRequirementAndAnArchitectureOnlyWhenGiven) {
    struct Case {
        const char* spec;
        const char* ident;
        bool matches;
    };
    // A spec without an architecture matches any architecture, even an empty one. "foo @" holds an
    // empty architecture and matches only an empty one. The requirement is checked against the
    // version.
    const Case cases[] = {
        {"foo", "foo=1.0.0@x86_64", true},
        {"foo", "foo=1.0.0@", true},
        {"foo (>=1.0.0)", "foo=1.2.0@x86_64", true},
        {"foo (>=1.0.0)", "foo=0.9.0@x86_64", false},
        {"foo @x86_64", "foo=1.0.0@x86_64", true},
        {"foo @aarch64", "foo=1.0.0@x86_64", false},
        {"foo @", "foo=1.0.0@", true},
        {"foo @", "foo=1.0.0@x86_64", false},
        {"bar", "foo=1.0.0@x86_64", false},
    };
    for (const auto& c : cases) {
        const PkgSpec spec = *PkgSpec::from_str(c.spec);
        const PkgIdent ident = *PkgIdent::from_str(c.ident);
        EXPECT_EQ(spec.matches(ident.name, ident.version, ident.arch), c.matches)
            << c.spec << " against " << c.ident;
    }
}

TEST(PkgSpecProperty, WrittenTextsReadBack) {
    test::ValueGenerator generate(0x5eed5eedULL);
    for (int i = 0; i < 3000; ++i) {
        // Every generated spec starts without an architecture, and the chance call decides whether
        // it gets one.
        PkgSpec original{generate.name(), generate.requirement(kRequirementAlphabet), std::nullopt};
        if (generate.chance(60)) {
            const std::string arch = generate.text(kArchAlphabet, 8);
            // Only the end is trimmed, since the reader trims trailing white space of an
            // architecture but keeps leading blanks, as " a (b) @c" in the first table shows.
            original.arch = std::string(common::trim_white_space_end(arch));
        }
        const std::string text = original.fmt();
        SCOPED_TRACE(testing::PrintToString(text));
        auto read = PkgSpec::from_str(text);
        ASSERT_TRUE(read.ok()) << read.error().fmt();
        EXPECT_EQ(*read, original);
        // Equal values must hash equally, or the sets in the equality test would miscount.
        EXPECT_EQ(std::hash<PkgSpec>{}(*read), std::hash<PkgSpec>{}(original));
    }
}

TEST(PkgIdentProperty, WrittenTextsReadBackAsIdentitiesAndExactSpecs) {
    test::ValueGenerator generate(77);
    for (int i = 0; i < 3000; ++i) {
        Version version = generate.version(kIdentAlphabet, kIdentAlphabet);
        // The build part is trimmed at both edges so the generated version reads back equal.
        if (version.build) *version.build = without_edge_white_space(*version.build);
        // The architecture is trimmed at both edges as well, since the identity reader trims each
        // part.
        const PkgIdent original{generate.name(), std::move(version),
                                without_edge_white_space(generate.text(kIdentAlphabet, 8))};
        const std::string text = original.fmt();
        SCOPED_TRACE(testing::PrintToString(text));
        auto read = PkgIdent::from_str(text);
        ASSERT_TRUE(read.ok()) << read.error().fmt();
        // The identity must read back equal, and its hash must match too.
        EXPECT_EQ(*read, original);
        EXPECT_EQ(std::hash<PkgIdent>{}(*read), std::hash<PkgIdent>{}(original));
    }
}

// Characters that a spec text cannot carry everywhere: separators, closing parentheses,
// commas and white space the readers trim.
const std::vector<std::string_view> kHostileAlphabet = {
    "a", "9", "-", ":", "+", ".", "(", ")", ",", "@", "=", " ", "\t", "\xc2\xa0"};
// The same for architectures, with pieces that make an "=" start a version.
const std::vector<std::string_view> kHostileArchAlphabet = {
    "a", "9", "=1", ".0", "-rc.1", "(", ")", ",", "@", "=", " ", "\t", "\xc2\xa0"};

// Counts what the spec reader made of the texts handed to `check`.
struct ReadBackTally {
    // How many texts from_str accepted and refused; the property test requires both counts to be
    // large.
    int accepted = 0;
    int refused = 0;

    // An accepted spec's written text must read back to an equal spec.
    void check(const std::string& text) {
        SCOPED_TRACE(testing::PrintToString(text));
        // A refused text only counts; no read-back is owed for it.
        auto read = PkgSpec::from_str(text);
        if (!read) {
            ++refused;
            return;
        }
        ++accepted;
        // An accepted spec's fmt text must itself be accepted and read to the same spec.
        const std::string written = read->fmt();
        SCOPED_TRACE(testing::PrintToString(written));
        auto read_back = PkgSpec::from_str(written);
        ASSERT_TRUE(read_back.ok()) << read_back.error().fmt();
        EXPECT_EQ(*read_back, *read);
    }
};

// Other texts of `spec` than its written text: with its requirement written out even when it
// is "*", and, for an exact requirement, the identity text.
std::vector<std::string> other_texts(const PkgSpec& spec) {
    // Always writes the requirement in parentheses, even Any, which fmt leaves out.
    std::vector<std::string> texts{spec.name + " (" + spec.version_req.fmt() + ")"};
    if (spec.arch) texts[0] += " @" + *spec.arch;
    // Only an Exact requirement has an identity form. A missing architecture is written as empty,
    // so that text reads with an empty architecture instead of none, and the tally's check still
    // works because it compares with what was read.
    if (const auto* exact = std::get_if<R::Exact>(&spec.version_req.value)) {
        texts.push_back(PkgIdent{spec.name, exact->version, spec.arch.value_or("")}.fmt());
    }
    return texts;
}

TEST(PkgSpecProperty, EveryAcceptedSpecReadsBackFromItsWrittenText) {
    test::ValueGenerator generate(0x4b6f7276ULL);
    ReadBackTally values;
    ReadBackTally texts;
    for (int i = 0; i < 20000; ++i) {
        // Specs from characters that break separators, lists and trimming, so many of their texts
        // are refused.
        const PkgSpec value = generate.spec(kHostileAlphabet, kHostileArchAlphabet);
        values.check(value.fmt());
        // The same spec through each of its alternative texts.
        for (const std::string& text : other_texts(value)) values.check(text);
        // A free spec text, which need not be valid at all.
        texts.check(generate.spec_text(16));
    }
    // Both kinds reach both outcomes, so the property is not checked on a narrow sample.
    EXPECT_GT(values.accepted, 1000);
    EXPECT_GT(values.refused, 1000);
    EXPECT_GT(texts.accepted, 1000);
    EXPECT_GT(texts.refused, 1000);
}

// Whether the spec reader took an identity text as its exact spec, which it must do exactly
// when that spec's written text reads back; nothing for a text that is no identity.
std::optional<bool> check_identity_text(const std::string& text) {
    // A text that is not an identity gives nullopt and is left out of the counts.
    auto ident = PkgIdent::from_str(text);
    if (!ident) return std::nullopt;
    SCOPED_TRACE(testing::PrintToString(text));
    // The identity's exact spec, with the architecture always present, as exact_spec builds it.
    const PkgSpec exact = spec(ident->name, R{R::Exact{ident->version}}, ident->arch);
    auto exact_read_back = PkgSpec::from_str(exact.fmt());
    // Whether that spec survives its own written text: either the read fails or it reads as
    // something else.
    const bool reads_back = exact_read_back && *exact_read_back == exact;
    auto read = PkgSpec::from_str(text);
    // The spec reader must take the identity text exactly when the exact spec round-trips, and
    // then take it as that spec.
    EXPECT_EQ(read.ok(), reads_back);
    if (read) {
        EXPECT_EQ(*read, exact);
    }
    return read.ok();
}

TEST(PkgSpecProperty, IdentityTextsAreRefusedOnlyWhenTheirSpecDoesNotReadBack) {
    test::ValueGenerator generate(0x1d3417ULL);
    std::map<bool, int> taken;
    for (int i = 0; i < 20000; ++i) {
        const Version version = generate.version(kIdentAlphabet, kIdentAlphabet);
        const PkgIdent ident{generate.name(), version,
                             without_edge_white_space(generate.text(kIdentAlphabet, 8))};
        // A well-formed identity text and a free text; the free one counts only when it also
        // parses as an identity.
        for (const std::string& text : {ident.fmt(), generate.spec_text(16)}) {
            if (auto accepted = check_identity_text(text)) ++taken[*accepted];
        }
    }
    // Both outcomes must occur often, so the rule is checked in both directions.
    EXPECT_GT(taken[true], 1000);
    EXPECT_GT(taken[false], 1000);
}

TEST(ConceptProperty, WrittenTextsReadBack) {
    test::ValueGenerator generate(99);
    // Names with a space, "=", "(" and a non-ASCII character, none of which splits a concept.
    const std::vector<std::string_view> name_alphabet = {"a", " ", "=", "(", "\xc3\xa9"};
    for (int i = 0; i < 500; ++i) {
        // Nothing is trimmed: Concept::from_str keeps edge blanks, as the " lib (x) " case shows.
        Concept original{generate.text(name_alphabet, 6), std::nullopt};
        if (generate.chance(50)) original.arch = generate.text(kArchAlphabet, 6);
        // The written text must read back as the same concept, with or without an architecture.
        EXPECT_EQ(Concept::from_str(original.fmt()), original);
    }
}

}  // namespace
}  // namespace korvel
