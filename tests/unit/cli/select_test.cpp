// The pieces of select that work without a terminal: reading links files, the list's labels,
// the absolute path and taking a link away, on real files in a scratch directory.
#include "cli/src/select.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "messages/runtime.h"
#include "tests/unit/support/cwd_guard.h"
#include "tests/unit/support/env_guard.h"
#include "tests/unit/support/locale_guard.h"
#include "tests/unit/support/scratch_dir.h"

namespace korvel::cli::select {
namespace {

namespace fs = std::filesystem;

// Writes the bytes exactly as given, in binary mode, so test files can hold CR LF endings and
// bytes that are not valid UTF-8.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary);
    file << bytes;
}

// Renders a description as from|to|default, or none when absent, so each case compares as one
// string.
std::string show(const std::optional<links::LinkDescription>& link) {
    if (!link) return "none";
    return link->from + "|" + link->to + "|" + (link->default_ ? "true" : "false");
}

// A line is read as either a JSON object with string from and to, an optional default and extra
// keys ignored, or a two-element array of from and to. Trailing whitespace is allowed. Trailing
// text, a second value, a duplicate key, a missing field, a non-string value, invalid UTF-8 or an
// empty line each yield none.
TEST(SelectParseLinkDescription, ReadsEitherFormAndRejectsTheRest) {
    struct Case {
        std::string line;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"from":"bin/a","to":"/usr/bin/a","default":true})", "bin/a|/usr/bin/a|true"},
        {R"({"to":"/b","from":"a","other":[1]})", "a|/b|false"},
        {R"(["a","/b"])", "a|/b|false"},
        {"{\"from\":\"a\",\"to\":\"/b\"} \t\r\n", "a|/b|false"},
        {R"({"from":"a","to":"/b"} x)", "none"},
        {R"({"from":"a","to":"/b"}{})", "none"},
        {R"({"from":"a"})", "none"},
        {R"({"from":"a","to":"/b","to":"/c"})", "none"},
        {R"({"from":1,"to":"/b"})", "none"},
        {"{\"from\":\"a\",\"to\":\"/b\xff\"}", "none"},
        {"", "none"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(show(parse_link_description(c.line)), c.expected) << c.line;
    }
}

// Throws when the file cannot be opened, so a case cannot mistake an unreadable file for a path
// that is not declared.
std::optional<links::LinkDescription> find_in(const fs::path& file, const fs::path& path) {
    auto reader = links::open_links_file(file);
    if (!reader) throw std::runtime_error(reader.error().fmt());
    return find_link_description(*reader, path);
}

// The file mixes blank, non-JSON and invalid UTF-8 lines with valid ones, and it has a CR LF
// ending and a last line with no newline. The bad line that names /usr/bin/tool is passed over,
// and of the two valid lines for that path the first wins.
TEST(SelectFindLinkDescription, GivesTheFirstLineDeclaringThePathPassingOverBadLines) {
    test::ScratchDir scratch;
    const fs::path file = scratch / "links";
    write_file(file,
               "\n"
               "not json\n"
               "{\"from\":\"\xff\",\"to\":\"/usr/bin/tool\"}\n"
               "{\"from\":\"bin/other\",\"to\":\"/usr/bin/other\"}\n"
               "{\"from\":\"bin/tool\",\"to\":\"/usr/bin/tool\",\"default\":true}\r\n"
               "{\"from\":\"bin/second\",\"to\":\"/usr/bin/tool\"}\n"
               "{\"from\":\"bin/dot\",\"to\":\"/usr/./bin/x\"}\n"
               "[\"bin/last\",\"/last\"]");
    struct Case {
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {"/usr/bin/tool", "bin/tool|/usr/bin/tool|true"},
        {"/usr/bin/other", "bin/other|/usr/bin/other|false"},
        {"/last", "bin/last|/last|false"},
        // Compared as text: nothing is normalised on either side.
        {"/usr/bin/x", "none"},
        {"/usr/./bin/x", "bin/dot|/usr/./bin/x|false"},
        {"/usr/bin/tool/", "none"},
        {"/usr//bin/tool", "none"},
        {"/nowhere", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(find_in(file, c.path)), c.expected) << c.path;
}

// The path holds a byte that is not valid UTF-8, and the file holds the replacement text for it.
// The match shows that the path is converted with replacement before the text comparison.
TEST(SelectFindLinkDescription, APathThatIsNotUtf8IsComparedWithItsReplacements) {
    test::ScratchDir scratch;
    const fs::path file = scratch / "links";
    write_file(file, "{\"from\":\"a\",\"to\":\"/x/\xef\xbf\xbd\"}\n");
    EXPECT_EQ(show(find_in(file, "/x/\xff")), "a|/x/\xef\xbf\xbd|false");
}

// The localised Disabled entry comes first, then each candidate's identity in order. The locale is
// read at each call, as the empty list under ja shows.
TEST(SelectLabels, DisabledFirstThenEachIdentityGreenWhenStandardOutputShowsColours) {
    const test::LocaleGuard locale("en");
    const std::vector<Candidate> candidates = {
        {*PkgIdent::from_str("foo=1.0@x86_64-tamrel-linux"), {"bin/a", "/a", false}},
        {*PkgIdent::from_str("bar=2:3.1-rc.1@aarch64-tamrel-linux"), {"bin/a", "/a", true}},
    };
    test::EnvGuard env;
    // With CLICOLOR_FORCE unset, the set NO_COLOR alone decides, so the plain result does not
    // depend on whether the test runs on a terminal.
    env.set("CLICOLOR_FORCE", std::nullopt);
    env.set("NO_COLOR", "1");
    EXPECT_EQ(collect_labels(candidates),
              (std::vector<std::string>{"Disabled", "foo=1.0@x86_64-tamrel-linux",
                                        "bar=2:3.1-rc.1@aarch64-tamrel-linux"}));
    env.set("CLICOLOR_FORCE", "1");
    EXPECT_EQ(collect_labels(candidates),
              (std::vector<std::string>{"Disabled", "\x1b[32mfoo=1.0@x86_64-tamrel-linux\x1b[0m",
                                        "\x1b[32mbar=2:3.1-rc.1@aarch64-tamrel-linux\x1b[0m"}));
    messages::set_current_locale("ja");
    EXPECT_EQ(collect_labels({}), (std::vector<std::string>{"無効"}));
}

// absolute_path only puts the working directory in front of a relative path and leaves . and ..
// parts as written; absolute paths come back unchanged. here is read after CwdGuard has moved into
// the scratch directory.
TEST(SelectAbsolutePath, RelativePathsJoinTheWorkingDirectoryAsWritten) {
    test::ScratchDir scratch;
    const test::CwdGuard cwd(scratch.path());
    const fs::path here = fs::current_path();
    struct Case {
        fs::path file;
        fs::path expected;
    };
    const Case cases[] = {
        {"/a/./b/../c", "/a/./b/../c"},
        {"/", "/"},
        {"x", here.native() + "/x"},
        {"./x/../y", here.native() + "/./x/../y"},
        {"../z", here.native() + "/../z"},
    };
    for (const auto& c : cases) {
        auto absolute = absolute_path(c.file);
        ASSERT_TRUE(absolute) << c.file;
        EXPECT_EQ(absolute->native(), c.expected.native());
    }
}

// Names the outcome of remove_link: success, or which of its three error alternatives came back,
// with the I/O error's text.
std::string outcome(const Result<void, RemoveLinkError>& removed) {
    if (removed) return "removed";
    if (std::holds_alternative<Missing>(removed.error())) return "missing";
    if (std::holds_alternative<NotALink>(removed.error())) return "not a link";
    return "error: " + std::get<korvel::common::IoError>(removed.error()).fmt();
}

// Each case builds a fresh tree holding a target file and a sibling file, then shapes the entry at
// the path. A dangling link counts as missing but stays. A regular file or a directory is refused
// and stays. A link to the file or to its directory is removed. The target and the sibling must
// survive every case.
TEST(SelectRemoveLink, RemovesOnlyALinkWhoseTargetExists) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& at, const fs::path& target)> make;
        std::string expected;
        bool left_in_place;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}, "missing", false},
        {"dangling link",
         [](const fs::path& at, const fs::path&) { fs::create_symlink("/no/such/target", at); },
         "missing", true},
        {"regular file", [](const fs::path& at, const fs::path&) { write_file(at, "mine"); },
         "not a link", true},
        {"directory", [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
         "not a link", true},
        {"link", [](const fs::path& at, const fs::path& target) { fs::create_symlink(target, at); },
         "removed", false},
        {"link to a directory",
         [](const fs::path& at, const fs::path& target) {
             // The link points at a directory, so removing it must unlink the link without
             // following it.
             fs::create_symlink(target.parent_path(), at);
         },
         "removed", false},
    };
    for (const auto& c : cases) {
        test::ScratchDir scratch;
        const fs::path target = scratch / "store/target";
        fs::create_directories(target.parent_path());
        write_file(target, "payload");
        const fs::path at = scratch / "keep/here";
        fs::create_directories(at.parent_path());
        // The sibling keeps the link's parent from being left empty, so only the link itself may
        // go.
        write_file(scratch / "keep/other", "");
        c.make(at, target);
        EXPECT_EQ(outcome(remove_link(at)), c.expected) << c.name;
        EXPECT_EQ(fs::symlink_status(at).type() != fs::file_type::not_found, c.left_in_place)
            << c.name;
        EXPECT_TRUE(fs::exists(target)) << c.name;
        EXPECT_TRUE(fs::exists(scratch / "keep/other")) << c.name;
    }
}

// After the link is removed, the emptied directories c and b go too, stopping at a because it
// still holds kept.
TEST(SelectRemoveLink, AncestorsLeftEmptyGoUpToTheFirstThatHoldsSomethingElse) {
    test::ScratchDir scratch;
    write_file(scratch / "target", "payload");
    fs::create_directories(scratch / "a/b/c");
    write_file(scratch / "a/kept", "");
    fs::create_symlink(scratch / "target", scratch / "a/b/c/link");
    EXPECT_EQ(outcome(remove_link(scratch / "a/b/c/link")), "removed");
    EXPECT_FALSE(fs::exists(scratch / "a/b"));
    EXPECT_TRUE(fs::exists(scratch / "a/kept"));
    EXPECT_TRUE(fs::exists(scratch / "target"));
}

}  // namespace
}  // namespace korvel::cli::select
