/*
 * Tests PkgManifest's JSON reader and writer and UnpackedPackage's reading of an unpacked package
 * directory. Reader cases compare the exact error text with its line and column. They run under a
 * fixed English locale through LocaleGuard, since version messages follow the current locale. The
 * writer test checks the compact output and that it reads back to an equal record. The
 * UnpackedPackage tests build the manifest file, the bundle tree, _links and configure, including
 * symbolic links, in a ScratchDir and check what each accessor reports.
 */
#include "src/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/unit/support/locale_guard.h"
#include "tests/unit/support/scratch_dir.h"

namespace korvel {
namespace {

using namespace std::string_literals;
using test::LocaleGuard;

// "ok", or the reader's message with its position.
std::string read_result(std::string_view text) {
    // Returns "ok" on success, otherwise the formatted error, which ends with " at line L column
    // C".
    auto manifest = PkgManifest::deserialize(text);
    return manifest ? "ok" : manifest.error().fmt();
}

// On failure it records a test failure and returns a default-constructed manifest, so the calling
// test can go on and report more.
PkgManifest read_ok(std::string_view text) {
    auto manifest = PkgManifest::deserialize(text);
    EXPECT_TRUE(manifest) << manifest.error().fmt();
    return manifest ? *manifest : PkgManifest{};
}

// Gives depth opening brackets followed by as many closing ones; nested_arrays(3) is "[[[]]]".
std::string nested_arrays(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

constexpr std::string_view kMinimal = R"({"name":"a","version":"1.0","arch":"x"})";

// In the recursion case, the prefix before the arrays is 46 characters long, so the 128th '[' sits
// at column 46 + 128 = 174. That bracket opens the 129th level, counting the outer object.
TEST(PkgManifestReader, AcceptsOrRefusesEachDocumentWithTheMessageAndPosition) {
    // English is fixed because version faults are reported in the current locale's language.
    const LocaleGuard english("en");
    struct Case {
        std::string text;
        std::string expected;
    };
    // Positions point at the character where the reader stopped. For example,
    // {"name":"a","version":"1.0"} is 28 characters long, so the missing arch is reported at its
    // closing brace, column 28.
    const Case cases[] = {
        {std::string(kMinimal), "ok"},
        {" \r\n\t" + std::string(kMinimal) + "\n ", "ok"},
        // Unknown keys, whatever their values hold, are skipped whole.
        {R"({"x":{"y":[1,{"z":null}]},"name":"a","version":"1.0","arch":"x","more":[[[]]],"Name":5})",
         "ok"},
        {R"(["a","1.0","x"])", "ok"},
        {R"(["a","1.0","x","d",["m"],["b"],["c"],["p"]])", "ok"},
        // Required keys, checked in the order name, version, arch, at the closing brace.
        {R"({"name":"a","version":"1.0"})", "missing field `arch` at line 1 column 28"},
        {R"({"version":"1.0"})", "missing field `name` at line 1 column 17"},
        {R"({"Name":"a","version":"1.0","arch":"x"})", "missing field `name` at line 1 column 39"},
        {"{\n  \"name\": \"a\",\n  \"version\": \"1.0\"\n}\n",
         "missing field `arch` at line 4 column 1"},
        {"{}", "missing field `name` at line 1 column 2"},
        // A repeated key, even with an equal value; white space after it counts as read.
        {R"({"name":"a","version":"1.0","version":"1.0","arch":"x"})",
         "duplicate field `version` at line 1 column 37"},
        {"{\"name\":\"a\",\"name\" \n :\"b\"}", "duplicate field `name` at line 2 column 1"},
        // Types: null is a value of the wrong type, never an absent key.
        {R"({"name":"a","version":"1.0","arch":"x","description":null})",
         "invalid type: null, expected a string at line 1 column 57"},
        {R"({"name":7})", "invalid type: integer `7`, expected a string at line 1 column 9"},
        {R"({"name":"a","version":null})",
         "invalid type: null, expected a string at line 1 column 26"},
        {R"({"name":"a","version":"1.0","arch":"x","maintainers":"bob"})",
         "invalid type: string \"bob\", expected a sequence at line 1 column 58"},
        {R"({"name":"a","version":"1.0","arch":"x","maintainers":[true]})",
         "invalid type: boolean `true`, expected a string at line 1 column 58"},
        {R"({"name":"a","version":"1.0","arch":"x","provides":[1]})",
         "invalid type: integer `1`, expected a string at line 1 column 52"},
        {R"({"name":"a","version":"1.0","arch":"x","dependencies":{}})",
         "invalid type: map, expected a sequence at line 1 column 55"},
        {R"({"name":["a"]})", "invalid type: sequence, expected a string at line 1 column 9"},
        // A control character is positioned alike in a skipped value and in a read one.
        {"{\"x\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        {"{\"name\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        // Parse failures of versions and specs, positioned right after their string.
        {R"({"name":"a","version":"1.0-rc","arch":"x"})",
         "invalid version prerelease at line 1 column 30"},
        {R"({"name":"a","version":"1.0","arch":"x","dependencies":["foo bar"]})",
         "invalid package name at line 1 column 64"},
        {R"j({"name":"a","version":"1.0","arch":"x","recommendations":["foo (>=x)"]})j",
         "invalid version number at line 1 column 69"},
        // Specs whose written texts would not read back, so the manifest would not either.
        {R"({"name":"a","version":"1.0","arch":"x","dependencies":["virt=1.0+a,b@x"]})",
         "invalid version number at line 1 column 71"},
        {R"({"name":"a","version":"1.0","arch":"x","dependencies":["c","virt=1.0-a,b.1@x"]})",
         "invalid version prerelease at line 1 column 77"},
        {R"({"name":"a","version":"1.0","arch":"x","recommendations":["virt=1.0+a)b@x"]})",
         "invalid version number at line 1 column 74"},
        {R"j({"name":"a","version":"1.0","arch":"x","recommendations":["foo (*) @a=1"]})j",
         "invalid version number at line 1 column 72"},
        // The array form: three to eight values.
        {R"(["a","1.0"])",
         "invalid length 2, expected struct PkgManifest with 8 elements at line 1 column 11"},
        {"[]", "invalid length 0, expected struct PkgManifest with 8 elements at line 1 column 2"},
        {R"(["a","1.0","x","",[],[],[],[],9])", "trailing characters at line 1 column 31"},
        {R"(["a",1,"x"])", "invalid type: integer `1`, expected a string at line 1 column 6"},
        // Other documents.
        {"5", "invalid type: integer `5`, expected struct PkgManifest at line 1 column 1"},
        {"null", "invalid type: null, expected struct PkgManifest at line 1 column 4"},
        {R"("x")", "invalid type: string \"x\", expected struct PkgManifest at line 1 column 3"},
        {"", "EOF while parsing a value at line 1 column 0"},
        // The parser's own faults.
        {std::string(kMinimal) + " x", "trailing characters at line 1 column 41"},
        {R"({"name":"a",})", "trailing comma at line 1 column 13"},
        {R"({"name":"a" "version":"1.0"})", "expected `,` or `}` at line 1 column 13"},
        {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
        {"{\"name\":\"a\xff\",\"version\":\"1.0\",\"arch\":\"x\"}",
         "invalid unicode code point at line 1 column 12"},
        // Nesting: 128 levels in all are read, 129 refused.
        {R"({"name":"a","version":"1.0","arch":"x","deep":)" + nested_arrays(127) + "}", "ok"},
        {R"({"name":"a","version":"1.0","arch":"x","deep":)" + nested_arrays(128) + "}",
         "recursion limit exceeded at line 1 column 174"},
    };
    // SCOPED_TRACE prints the document of any failing case next to the mismatch.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_result(c.text), c.expected);
    }
}

TEST(PkgManifestReader, ReadsFieldsAndDefaults) {
    // A minimal manifest leaves the description empty and the four lists empty. Serializing still
    // writes all eight keys in a fixed order.
    const PkgManifest minimal = read_ok(kMinimal);
    EXPECT_EQ(minimal.name, "a");
    EXPECT_EQ(minimal.version.fmt(), "1.0");
    EXPECT_EQ(minimal.arch, "x");
    EXPECT_EQ(minimal.description, "");
    EXPECT_TRUE(minimal.maintainers.empty());
    EXPECT_TRUE(minimal.dependencies.empty());
    EXPECT_TRUE(minimal.recommendations.empty());
    EXPECT_TRUE(minimal.provides.empty());
    EXPECT_EQ(minimal.serialize(),
              R"({"name":"a","version":"1.0","arch":"x","description":"","maintainers":[],)"
              R"("dependencies":[],"recommendations":[],"provides":[]})");

    // The keys come in reverse order to show that order does not matter. The version "01.2" is
    // normalized and formats as "1.2".
    const PkgManifest full = read_ok(
        R"j({"provides":["lib@","so"],"recommendations":["c@arm"],"dependencies":["b (>=1.0)"],)j"
        R"("maintainers":["M <m@x>"],"description":"d","arch":"x","version":"01.2","name":"a"})");
    EXPECT_EQ(full.version.fmt(), "1.2");
    EXPECT_EQ(full.description, "d");
    ASSERT_EQ(full.maintainers.size(), 1u);
    EXPECT_EQ(full.maintainers[0], "M <m@x>");
    ASSERT_EQ(full.dependencies.size(), 1u);
    EXPECT_EQ(full.dependencies[0].fmt(), "b (>=1.0)");
    ASSERT_EQ(full.recommendations.size(), 1u);
    // The recommendation "c@arm" is written back with a space before the arch part.
    EXPECT_EQ(full.recommendations[0].fmt(), "c @arm");
    // A concept is never refused: "lib@" has an empty present arch.
    ASSERT_EQ(full.provides.size(), 2u);
    EXPECT_EQ(full.provides[0], (Concept{"lib", std::string()}));
    // A provided concept without any "@" has no arch at all, which is distinct from the empty arch
    // of "lib@".
    EXPECT_EQ(full.provides[1], (Concept{"so", std::nullopt}));

    // The array form gives the same record.
    EXPECT_EQ(read_ok(R"j(["a","1.2","x","d",["M <m@x>"],["b (>=1.0)"],["c@arm"],["lib@","so"]])j"),
              full);
}

TEST(PkgManifestReader, VersionFaultsAreShownInTheLocaleCurrentWhenReading) {
    // Under the Japanese locale, the version fault's text is localized while the " at line …
    // column …" suffix stays in English.
    const LocaleGuard japanese("ja");
    EXPECT_EQ(read_result(R"({"name":"a","version":"1.0-rc","arch":"x"})"),
              "無効なプレリリースバージョンです at line 1 column 30");
}

TEST(PkgManifestReader, RefusesIdentitiesThatAreUnsafeOrDoNotReadBack) {
    const LocaleGuard english("en");
    const auto manifest_json = [](std::string_view name, std::string_view version,
                                  std::string_view arch) {
        return R"({"name":")" + std::string(name) + R"(","version":")" + std::string(version) +
               R"(","arch":")" + std::string(arch) + R"("})";
    };
    struct Case {
        std::string text;
        std::string expected;
    };
    // Identity errors are reported after the whole object has been read. The first document is 41
    // characters long, and its error sits at column 41, its closing brace.
    const Case cases[] = {
        {manifest_json("a/b", "1.0", "x"),
         "invalid package identity: the name holds a forbidden character at line 1 column 41"},
        {manifest_json("a\\u0000", "1.0", "x"),
         "invalid package identity: the name holds NUL at line 1 column 45"},
        {manifest_json("a", "1.0", "x=1"),
         "invalid package identity: the arch holds `=` at line 1 column 41"},
        {manifest_json("a", "1.0", "x@y"),
         "invalid package identity: the arch holds `@` at line 1 column 41"},
        {manifest_json("a", "1.0", "../x"),
         "invalid package identity: the arch holds `/` at line 1 column 42"},
        {manifest_json("a", "1.0", "x "),
         "invalid package identity: the arch begins or ends with white space at line 1 column 40"},
        {manifest_json("a", "1.0+a\\u0000b", "x"),
         "invalid package identity: the version holds NUL at line 1 column 48"},
        {manifest_json("a", "1.0+a/b", "x"),
         "invalid package identity: the version holds `/` at line 1 column 43"},
        {manifest_json("a", "1.0+b\\t", "x"),
         "invalid package identity: the version begins or ends with white space at line 1 "
         "column 43"},
        // The identity text reads back, but the exact spec "a (=1.0+x)y) @x" does not.
        {manifest_json("a", "1.0+x)y", "x"),
         "invalid package identity: the exact spec text does not read back at line 1 column 43"},
        // The array form is checked alike, at its closing bracket.
        {R"(["a b","1.0","x"])",
         "invalid package identity: the name holds a forbidden character at line 1 column 17"},
        // A namespace 0 written out keeps a ":" of the build readable.
        {manifest_json("a", "0:1.0+a:b", "x"), "ok"},
        {manifest_json("a", "1.0+a(b", "x"), "ok"},
        {manifest_json("a", "1.0+a(b)", "x"),
         "invalid package identity: the exact spec text does not read back at line 1 column 44"},
        {manifest_json("", "1.0", ""), "ok"},
    };
    // Each case must give exactly its expected text, with "ok" for documents that are accepted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_result(c.text), c.expected);
    }
}

TEST(PkgManifestWriter, WritesAllKeysCompactlyAndReadsBack) {
    PkgManifest manifest = read_ok(kMinimal);
    manifest.name = "na\xc3\xafve";
    manifest.description = "line\n\"quoted\" \\ tab\t\x01 /";
    manifest.maintainers = {"A <a@x>", ""};
    manifest.dependencies = {*PkgSpec::from_str("b (>=1.0, <=2.0) @arm"),
                             *PkgSpec::from_str("c")};
    // The exact spec "d=1.0@x" is written in its long form "d (=1.0) @x".
    manifest.recommendations = {*PkgSpec::from_str("d=1.0@x")};
    manifest.provides = {Concept::from_str("so@"), Concept::from_str("lib")};
    const std::string written = manifest.serialize();
    EXPECT_EQ(written,
              "{\"name\":\"na\xc3\xafve\",\"version\":\"1.0\",\"arch\":\"x\","
              R"("description":"line\n\"quoted\" \\ tab\t\u0001 /",)"
              R"("maintainers":["A <a@x>",""],)"
              R"("dependencies":["b (>=1.0, <=2.0) @arm","c"],)"
              R"("recommendations":["d (=1.0) @x"],"provides":["so@","lib"]})");
    // Reading the written text must give back a manifest equal to the one that was serialized.
    EXPECT_EQ(read_ok(written), manifest);
}

TEST(PkgManifest, VisitFieldComparesKeysExactly) {
    // visit_field matches keys exactly, so a different case or a trailing space gives no field;
    // expecting is the type name shown in "expected …" messages.
    EXPECT_EQ(PkgManifest::visit_field("name"), PkgManifest::Field::Name);
    EXPECT_EQ(PkgManifest::visit_field("provides"), PkgManifest::Field::Provides);
    EXPECT_EQ(PkgManifest::visit_field("Name"), std::nullopt);
    EXPECT_EQ(PkgManifest::visit_field("name "), std::nullopt);
    EXPECT_EQ(PkgManifest::expecting, "struct PkgManifest");
}

void write_file(const std::filesystem::path& path, std::string_view contents) {
    // Binary mode writes the bytes unchanged, with no newline translation.
    std::ofstream out(path, std::ios::binary);
    out << contents;
}

TEST(UnpackedPackage, ReadsTheManifestFileWhole) {
    const test::ScratchDir dir;
    const UnpackedPackage package{dir / "a.pkg", dir.path()};
    // Larger than the first read buffer.
    const std::string description(5000, 'd');
    // The closing brace follows the description directly, so only the three required keys and the
    // long description are present.
    write_file(dir / "PkgManifest.json",
               R"({"name":"a","version":"1.0","arch":"x","description":")" + description +
                   "\"}");
    auto manifest = package.read_manifest();
    ASSERT_TRUE(manifest) << manifest.error().fmt();
    EXPECT_EQ(manifest->description, description);
}

TEST(UnpackedPackage, ManifestFailuresAreAllOfKindManifest) {
    const LocaleGuard english("en");
    const test::ScratchDir dir;
    const UnpackedPackage package{dir / "a.pkg", dir.path()};
    // Expects a failure of kind Manifest and returns its text; if reading unexpectedly succeeds,
    // it returns an empty string after recording the failure.
    const auto failure = [&] {
        auto manifest = package.read_manifest();
        EXPECT_FALSE(manifest);
        if (manifest) return std::string();
        EXPECT_EQ(manifest.error().kind, ReadPackageError::Kind::Manifest);
        return manifest.error().fmt();
    };
    // With no manifest file, the error is the system's "not found" error, 2.
    EXPECT_EQ(failure(), "failed to read package manifest: No such file or directory (os error 2)");
    write_file(dir / "PkgManifest.json", R"({"name":"a","version":"1.0"})");
    EXPECT_EQ(failure(), "failed to read package manifest: missing field `arch` at line 1 column 28");
    std::filesystem::remove(dir / "PkgManifest.json");
    std::filesystem::create_directory(dir / "PkgManifest.json");
    // A directory in the manifest's place gives error 21.
    EXPECT_EQ(failure(), "failed to read package manifest: Is a directory (os error 21)");
    // A link, to a valid manifest or to a file of the system, is not followed.
    std::filesystem::remove(dir / "PkgManifest.json");
    write_file(dir / "elsewhere.json", R"({"name":"a","version":"1.0","arch":"x"})");
    // The relative link to a valid manifest and the absolute link to /dev/null both give error 40,
    // so the outcome does not depend on what the link points at.
    for (const char* target : {"elsewhere.json", "/dev/null"}) {
        std::filesystem::remove(dir / "PkgManifest.json");
        std::filesystem::create_symlink(target, dir / "PkgManifest.json");
        EXPECT_EQ(failure(),
                  "failed to read package manifest: Too many levels of symbolic links (os error 40)")
            << target;
    }
}

TEST(UnpackedPackage, BundleSizeCountsTheTreeAndReportsAMissingBundle) {
    const test::ScratchDir dir;
    const UnpackedPackage package{dir / "a.pkg", dir.path()};
    // Without a bundle directory, bundle_size fails with kind Bundle.
    auto missing = package.bundle_size();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ReadPackageError::Kind::Bundle);
    EXPECT_EQ(missing.error().fmt(),
              "failed to read package bundle: No such file or directory (os error 2)");

    std::filesystem::create_directories(dir / "bundle" / "sub");
    write_file(dir / "bundle" / "one", std::string(100, 'x'));
    write_file(dir / "bundle" / "sub" / "two", std::string(23, 'y'));
    struct stat sub {};
    ASSERT_EQ(::stat((dir / "bundle" / "sub").c_str(), &sub), 0);
    auto size = package.bundle_size();
    ASSERT_TRUE(size) << size.error().fmt();
    // The expected size is the two files' 100 + 23 bytes plus the stat size of the sub directory;
    // the bundle directory's own size is not added.
    EXPECT_EQ(*size, 123u + static_cast<std::uint64_t>(sub.st_size));
}

TEST(UnpackedPackage, LinksFileIsPresentWhenItsStatusCanBeHadWithoutFollowingALink) {
    const test::ScratchDir dir;
    const UnpackedPackage package{dir / "a.pkg", dir.path()};
    // With no _links entry at all, links_file reports none.
    EXPECT_EQ(package.links_file(), std::nullopt);
    // The link points at nothing, yet it is still reported, since only the entry itself is looked
    // at.
    std::filesystem::create_symlink(dir / "nowhere", dir / "_links");
    EXPECT_EQ(package.links_file(), dir / "_links");  // a link is there, whatever it points at
    std::filesystem::remove(dir / "_links");
    std::filesystem::create_directory(dir / "_links");
    EXPECT_EQ(package.links_file(), dir / "_links");  // a directory still counts
    std::filesystem::remove(dir / "_links");
    write_file(dir / "_links", "");
    EXPECT_EQ(package.links_file(), dir / "_links");
}

TEST(UnpackedPackage, CheckedContentsGiveTheBundleSizeTheLinksFileAndTheScripts) {
    const test::ScratchDir dir;
    const UnpackedPackage package{dir / "a.pkg", dir.path()};
    std::filesystem::create_directories(dir / "bundle");
    write_file(dir / "bundle" / "one", std::string(100, 'x'));
    // A bundle alone is enough: the size is counted, there is no links file, and no configure
    // entries are listed.
    auto bare = package.check_contents();
    ASSERT_TRUE(bare) << bare.error().fmt();
    EXPECT_EQ(bare->bundle_size, 100u);
    EXPECT_EQ(bare->links_file, std::nullopt);
    EXPECT_TRUE(bare->configure_entries.empty());

    // An empty _links file and one configure script now appear; configure_entries lists the names
    // found in the configure directory.
    write_file(dir / "_links", "");
    std::filesystem::create_directories(dir / "configure");
    write_file(dir / "configure" / "post", "#!/bin/sh\n");
    auto full = package.check_contents();
    ASSERT_TRUE(full) << full.error().fmt();
    EXPECT_EQ(full->links_file, dir / "_links");
    EXPECT_EQ(full->configure_entries, std::vector<std::string>{"post"});

    // A "configure" that is a link is not listed: nothing of what it points at is taken.
    std::filesystem::remove_all(dir / "configure");
    // The link points at the bundle, which holds "one", yet no entry is listed; a configure link
    // is not followed.
    std::filesystem::create_directory_symlink(dir / "bundle", dir / "configure");
    auto linked = package.check_contents();
    ASSERT_TRUE(linked) << linked.error().fmt();
    EXPECT_TRUE(linked->configure_entries.empty());
}

TEST(ReadPackageError, ShowsItsPlainEnglishTextBeforeTheSystemError) {
    const auto text = [](ReadPackageError::Kind kind) {
        // Error code 13 is used for every kind, so only the plain-English prefix differs; each
        // prefix comes before the system message and its number.
        return ReadPackageError{kind, common::IoError::from_code(13)}.fmt();
    };
    EXPECT_EQ(text(ReadPackageError::Kind::Open),
              "failed to open package file: Permission denied (os error 13)");
    EXPECT_EQ(text(ReadPackageError::Kind::Manifest),
              "failed to read package manifest: Permission denied (os error 13)");
    EXPECT_EQ(text(ReadPackageError::Kind::Bundle),
              "failed to read package bundle: Permission denied (os error 13)");
    EXPECT_EQ(text(ReadPackageError::Kind::Links),
              "invalid package links file: Permission denied (os error 13)");
    EXPECT_EQ(text(ReadPackageError::Kind::Configure),
              "invalid package configure script: Permission denied (os error 13)");
}

}  // namespace
}  // namespace korvel
