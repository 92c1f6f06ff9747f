/*
 * Tests for the links module: reading one link description from JSON text, reading a links file
 * line by line through a reader, and creating or removing symlinks that point into a package's
 * store directory. The helpers turn every parsed item into "from|to|default" or "error: TEXT", so
 * each expectation is a plain string or vector comparison. The LinksFile fixture gives each test a
 * fresh scratch path. The Links fixture builds a handle rooted in a scratch directory with two
 * package identities. Tests that change the umask or the working directory hold a guard for the
 * length of each case.
 */
#include "src/links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/korvel.h"
#include "src/local/installation.h"
#include "tests/unit/support/cwd_guard.h"
#include "tests/unit/support/handle.h"
#include "tests/unit/support/scratch_dir.h"
#include "tests/unit/support/umask_guard.h"

namespace korvel::links {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Throws on a malformed literal, so a typo in a test's identity stops the test instead of
// dereferencing an empty result.
PkgIdent ident(std::string_view text) {
    auto parsed = PkgIdent::from_str(text);
    if (!parsed) throw std::runtime_error("bad identity in test: " + std::string(text));
    return *parsed;
}

// Binary mode keeps "\r\n" pairs and non-UTF-8 bytes exactly as written, which the line-splitting
// tests depend on.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary);
    file << bytes;
}

// Binary mode, so the bytes come back exactly as stored; the tests use it to check that a file was
// left unchanged.
std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// An item as text: "from|to|default" for a description, "error: TEXT" for an error.
std::string show(const LinksItem& item) {
    if (!item) return "error: " + item.error().fmt();
    return item->from + "|" + item->to + "|" + (item->default_ ? "true" : "false");
}

// Every item of the file, read to its end, followed by "end" and what one more call gives.
std::vector<std::string> read_all(const fs::path& path) {
    // An open failure becomes a one-element vector, so it shows up as a mismatch against the
    // expected list rather than as a crash.
    auto reader = open_links_file(path);
    if (!reader) return {"open failed: " + reader.error().fmt()};
    std::vector<std::string> items;
    while (auto item = reader->next()) items.push_back(show(*item));
    items.push_back("end");
    // One more call after the end checks that the reader stays finished instead of restarting or
    // yielding another item.
    items.push_back(reader->next() ? "item after the end" : "end");
    return items;
}

// Wraps the single parsed description in a LinksItem, so a line read here is formatted by the same
// show() as a line read from a file.
std::string read_one(std::string_view line) {
    auto link = LinkDescription::deserialize(line);
    if (!link) return "error: " + link.error().fmt();
    return show(LinksItem(std::move(link).value()));
}

struct Case {
    std::string_view text;
    std::string_view expected;
};

TEST(LinkDescription, ReadsBothJsonFormsAndRefusesEveryFaultWithItsPosition) {
    // The array form is [from, to, default], and default may be left out; the object form takes
    // its keys in any order, ignores unknown keys whatever their value, and treats a missing
    // default as false. Leading and trailing spaces, tabs and "\r" are accepted. Columns count
    // bytes from 1: in ["a"] the length fault is reported at column 5, the closing bracket, while
    // empty input reports column 0.
    const Case cases[] = {
        {R"({"from":"bin/a","to":"/usr/bin/a","default":true})", "bin/a|/usr/bin/a|true"},
        {R"({"to":"/b","from":"a"})", "a|/b|false"},
        {R"({"from":"a","x":[1,{"y":null}],"to":"/b","default":false})", "a|/b|false"},
        {R"(["bin/a","/usr/bin/a"])", "bin/a|/usr/bin/a|false"},
        {R"(["bin/a","/usr/bin/a",true])", "bin/a|/usr/bin/a|true"},
        {"  {\"from\":\"a\",\"to\":\"b\"} \t \r", "a|b|false"},
        {R"(["a"])",
         "error: invalid length 1, expected struct LinkDescription with 3 elements at line 1 "
         "column 5"},
        {R"(["a","b",true,1])", "error: trailing characters at line 1 column 15"},
        {R"({"from":"a","to":"b","from":"c"})", "error: duplicate field `from` at line 1 column 27"},
        {R"({"from":"a","default":true,"default":true})",
         "error: duplicate field `default` at line 1 column 36"},
        // Any key twice, one the description uses or not; one nested inside an unknown
        // key's value is another object's.
        {R"({"x":1,"x":2,"from":"a","to":"/b"})", "error: duplicate field `x` at line 1 column 10"},
        {R"({"from":"a","to":"/b","x":{"x":1},"x":[]})",
         "error: duplicate field `x` at line 1 column 37"},
        {R"({"x":1,"y":2,"from":"a","to":"/b","z":{"x":1,"y":2}})", "a|/b|false"},
        {R"({"from":"a"})", "error: missing field `to` at line 1 column 12"},
        {R"({"to":"a"})", "error: missing field `from` at line 1 column 10"},
        {R"({"from":1,"to":"b"})",
         "error: invalid type: integer `1`, expected a string at line 1 column 9"},
        {R"({"from":"a","to":"b","default":"yes"})",
         "error: invalid type: string \"yes\", expected a boolean at line 1 column 36"},
        {R"({"from":"a","to":"b","default":null})",
         "error: invalid type: null, expected a boolean at line 1 column 35"},
        {R"({"from":"a","to":"b"} x)", "error: trailing characters at line 1 column 23"},
        {R"({"from":"a","to":"b"}{})", "error: trailing characters at line 1 column 22"},
        {R"("a")", "error: invalid type: string \"a\", expected struct LinkDescription at line 1 "
                   "column 3"},
        {"", "error: EOF while parsing a value at line 1 column 0"},
    };
    // SCOPED_TRACE attaches the input text to any failure, since every case shares the one EXPECT
    // below.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_one(c.text), c.expected);
    }
}

// The path is named but not created, so each test decides whether it becomes a file, a directory
// or nothing.
class LinksFile : public ::testing::Test {
protected:
    test::ScratchDir dir_;
    fs::path path_ = dir_ / "links";
};

// The six lines give five items: the trailing "\r" of the first line is dropped, the empty line
// and the cut-off object become error items, the line starting with bytes 0xff 0xfe produces no
// item at all, and the last line is read even though it has no newline.
TEST_F(LinksFile, GivesOneItemPerLinePassingOverLinesThatAreNotText) {
    write_file(path_,
               "{\"from\":\"a\",\"to\":\"/x/a\",\"default\":true}\r\n"
               "\n"
               "{\"from\":\r\n"
               "\xff\xfe{\"from\":\"bad\",\"to\":\"/bad\"}\n"
               "[\"b\",\"/x/b\"]\n"
               "{\"from\":\"c\",\"to\":\"/x/c\",\"extra\":{}}");
    EXPECT_EQ(read_all(path_), (std::vector<std::string>{
                                   "a|/x/a|true",
                                   "error: EOF while parsing a value at line 1 column 0",
                                   "error: EOF while parsing a value at line 1 column 8",
                                   "b|/x/b|false",
                                   "c|/x/c|false",
                                   "end",
                                   "end",
                               }));
}

// An empty file gives no items; a lone "\n" gives one error item for its empty line, while a
// newline that ends a line of content does not start another one. A stray "\xc3" byte, alone on a
// line at the start or at the end, yields nothing.
TEST_F(LinksFile, EndsOnlyAtTheEndOfTheFile) {
    const Case cases[] = {
        {"", "end"},
        {"\n", "error: EOF while parsing a value at line 1 column 0|end"},
        {"[\"a\",\"b\"]\n", "a|b|false|end"},
        {"[\"a\",\"b\"]", "a|b|false|end"},
        {"[\"a\",\"b\"]\r", "a|b|false|end"},
        {"\xc3\n[\"a\",\"b\"]\n\xc3", "a|b|false|end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(path_, c.text);
        std::string joined;
        // Joins the items with "|" so each case compares as one string; the expected text gains
        // "|end" for the second "end" that read_all records.
        for (const auto& item : read_all(path_)) joined += (joined.empty() ? "" : "|") + item;
        EXPECT_EQ(joined, std::string(c.expected) + "|end");
    }
}

// Lines longer than the buffer, and a "\r\n" split between two fills of it.
TEST_F(LinksFile, ReadsLinesAcrossTheBufferBoundary) {
    // The prefix is 6 bytes and the suffix 2, so the first line is kBufferSize - 1 bytes long
    // before its "\r", and the "\r" fills the first read exactly.
    const std::string prefix = R"(["a",")";
    const std::string suffix = R"("])";
    const std::size_t buffer = LinksReader::kBufferSize;
    // The first line's "\r" is the last byte of the first fill, its "\n" the first of the next.
    const std::string first_to(buffer - 1 - prefix.size() - suffix.size(), 'f');
    // Three full buffers long, so the reader has to keep growing the line over several fills
    // rather than cut it at the buffer size.
    const std::string long_to(3 * buffer, 'l');
    write_file(path_, prefix + first_to + suffix + "\r\n" + prefix + long_to + suffix + "\n" +
                          R"(["c","d"])");
    EXPECT_EQ(read_all(path_), (std::vector<std::string>{
                                   "a|" + first_to + "|false",
                                   "a|" + long_to + "|false",
                                   "c|d|false",
                                   "end",
                                   "end",
                               }));
}

TEST_F(LinksFile, ARepeatingReadErrorEndsTheFile) {
    // A directory opens read-only but every read of it fails (EISDIR).
    fs::create_directory(path_);
    // Opening succeeds, but the failing reads yield no error item; the reader just ends, and stays
    // ended on the extra call.
    EXPECT_EQ(read_all(path_), (std::vector<std::string>{"end", "end"}));
}

TEST_F(LinksFile, OpeningAMissingFileFailsWithTheSystemsError) {
    auto reader = open_links_file(path_);
    ASSERT_FALSE(reader);
    // The error keeps the errno value, here ENOENT for a path that does not exist yet.
    EXPECT_EQ(reader.error().code, ENOENT);
}

// Uses lstat, so a symlink's own mode is read rather than its target's; the mask keeps the setuid,
// setgid and sticky bits too. A failed call returns 0, which matches none of the expected modes.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

// symlink_status does not follow the link, so a dangling link still counts.
bool is_link(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }

// The error_code overload turns a missing path or a non-link into a marker text instead of
// throwing.
std::string link_text(const fs::path& path) {
    std::error_code error;
    const fs::path text = fs::read_symlink(path, error);
    return error ? "(no link)" : text.string();
}

class Links : public ::testing::Test {
protected:
    fs::path store_dir(const PkgIdent& of) const { return korvel_.store_dir(of); }

    // Makes `relative` inside the store directory of `of`, as a directory.
    void make_in_store(const PkgIdent& of, const fs::path& relative) {
        fs::create_directories(store_dir(of) / relative);
    }

    test::ScratchDir root_;
    // root_ is declared before korvel_, so the scratch directory exists by the time the handle is
    // built inside it.
    Korvel korvel_ = test::must_build(test::builder_in(root_.path()));
    PkgIdent ours_ = ident("tool=1.0@x86_64");
    PkgIdent theirs_ = ident("other-tool=2.0@x86_64");
};

TEST_F(Links, TheStoreDirectoryIsTheStoreRootJoinedWithTheDigest) {
    // The store directory uses the identity's digest, not its text.
    EXPECT_EQ(korvel_.store_dir(ours_), root_ / "pkg" / ours_.digest());
}

// links_file_path creates the links_files directory as a side effect, which is why it must not
// exist before the call. The file is named by the identity's text, not its digest, and is not
// itself created.
TEST_F(Links, TheLinksFilePathIsTheInstallationsFileInLinksFiles) {
    const fs::path links_files = korvel_.state_dir / "links_files";
    ASSERT_FALSE(fs::exists(links_files));
    EXPECT_EQ(korvel_.links_file_path(ours_), links_files / "tool=1.0@x86_64");
    EXPECT_TRUE(fs::is_directory(links_files));
    EXPECT_EQ(korvel_.links_file_path(ours_),
              local::links_file_path(korvel_.state_dir, ours_));
}

TEST_F(Links, CreatingMakesMissingParentsWithTheUmaskApplied) {
    const struct {
        mode_t umask;
        mode_t expected;
    } cases[] = {{022, 0755}, {077, 0700}, {0, 0777}, {027, 0750}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.umask);
        const test::UmaskGuard umask(c.umask);
        const fs::path top = root_ / ("top" + std::to_string(round++));
        const fs::path to = top / "b/c/tool";
        // The link text is the absolute store path joined with from; nothing at that target needs
        // to exist.
        ASSERT_TRUE(create_link(korvel_, ours_, {"bin/tool", to.string(), true}));
        EXPECT_EQ(link_text(to), (store_dir(ours_) / "bin/tool").string());
        // Every created level is checked, not only the deepest one.
        for (const auto& dir : {top, top / "b", top / "b/c"}) EXPECT_EQ(mode_of(dir), c.expected);
    }
}

TEST_F(Links, CreatingJoinsTheTargetTheUsualWay) {
    // std::filesystem joining rules apply: an absolute from replaces the store directory, and an
    // empty from appends only a separator.
    const Case cases[] = {
        {"bin/tool", "bin/tool"},
        {"/etc/elsewhere", ""},  // replaces the store directory
        {"", ""},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const fs::path to = root_ / ("link" + std::to_string(round++));
        ASSERT_TRUE(create_link(korvel_, ours_, {std::string(c.text), to.string(), false}));
        EXPECT_EQ(link_text(to), (store_dir(ours_) / c.text).string());
    }
    EXPECT_EQ(link_text(root_ / "link1"), "/etc/elsewhere");
}

// Both the relative link path and its missing parents resolve from the working directory, yet the
// link text stays absolute.
TEST_F(Links, CreatingARelativeLinkCountsFromTheWorkingDirectory) {
    const test::CwdGuard cwd(root_.path());
    ASSERT_TRUE(create_link(korvel_, ours_, {"bin/tool", "here", false}));
    ASSERT_TRUE(create_link(korvel_, ours_, {"bin/tool", "sub/dir/there", false}));
    EXPECT_EQ(link_text(root_ / "here"), (store_dir(ours_) / "bin/tool").string());
    EXPECT_EQ(link_text(root_ / "sub/dir/there"), (store_dir(ours_) / "bin/tool").string());
}

// A regular file and an existing symlink both give EEXIST; neither is replaced, even though these
// calls ask for a default link.
TEST_F(Links, CreatingLeavesAnExistingFileOrLinkAsItWas) {
    const fs::path file = root_ / "file";
    const fs::path link = root_ / "link";
    write_file(file, "keep");
    fs::create_symlink("/somewhere/else", link);
    for (const auto& to : {file, link}) {
        SCOPED_TRACE(to);
        auto created = create_link(korvel_, ours_, {"bin/tool", to.string(), true});
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().code, EEXIST);
    }
    EXPECT_FALSE(is_link(file));
    EXPECT_EQ(read_file(file), "keep");
    EXPECT_EQ(link_text(link), "/somewhere/else");
}

// Empty, root-only and NUL-bearing paths are refused before any filesystem work; a parent path
// that runs through a regular file fails with the system's ENOTDIR text.
TEST_F(Links, CreatingFailsWhereNoParentOrAFileInTheWayIs) {
    write_file(root_ / "plain", "x");
    const struct {
        std::string to;
        std::string expected;
    } cases[] = {
        {"", "invalid input parameter"},
        {"/", "invalid input parameter"},
        {"//", "invalid input parameter"},
        {(root_ / "nul").string() + "\0/x"s, "invalid input parameter"},
        {(root_ / "plain/sub/link").string(), "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        auto created = create_link(korvel_, ours_, {"bin/tool", c.to, true});
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().fmt(), c.expected);
    }
    // Nothing appears at the part before the NUL, so the path is not quietly cut short at that
    // byte.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "nul")));
}

TEST_F(Links, RemovingOursTakesTheLinkAndEveryParentThatBecomesEmpty) {
    // The target is made as a directory so the link resolves; the last check confirms that removal
    // leaves the store untouched.
    make_in_store(ours_, "bin/tool");
    fs::create_directory(root_ / "a");
    write_file(root_ / "a/other", "stays");
    const fs::path to = root_ / "a/b/c/tool";
    ASSERT_TRUE(create_link(korvel_, ours_, {"bin/tool", to.string(), true}));

    // Removal deletes the link, then the empty c and b; a is kept because it still holds the file
    // other.
    ASSERT_TRUE(remove_link(korvel_, ours_, {"bin/tool", to.string(), true}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(to)));
    EXPECT_FALSE(fs::exists(root_ / "a/b"));
    EXPECT_EQ(read_file(root_ / "a/other"), "stays");
    EXPECT_TRUE(fs::is_directory(store_dir(ours_) / "bin/tool"));
}

// The working directory itself is the limit: x/y and x go, root_ stays even though it is left
// empty.
TEST_F(Links, RemovingARelativeLinkTakesItsEmptyParentsBelowTheWorkingDirectory) {
    make_in_store(ours_, "bin/tool");
    const test::CwdGuard cwd(root_.path());
    ASSERT_TRUE(create_link(korvel_, ours_, {"bin/tool", "x/y/tool", true}));
    ASSERT_TRUE(remove_link(korvel_, ours_, {"bin/tool", "x/y/tool", true}));
    EXPECT_FALSE(fs::exists(root_ / "x"));
    EXPECT_TRUE(fs::is_directory(root_.path()));
}

// The link text as another writer might have spelled the same target, and whether it is ours.
TEST_F(Links, RemovingComparesTheLinkTextComponentByComponent) {
    make_in_store(ours_, "share/data");
    make_in_store(theirs_, "share/data");
    const std::string store = store_dir(ours_).string();
    const std::string store_root = (root_ / "pkg").string();
    // A text counts as ours when it names the store path joined with from after dropping empty and
    // "." components, a trailing slash and a doubled leading slash. ".." is not resolved, so
    // x/../data does not match; neither do a relative text, another package's store path, or a
    // parent of the target.
    const struct {
        std::string text;
        bool ours;
    } cases[] = {
        {store + "/share/data", true},
        {store + "//share///data", true},
        {store + "/share/data/", true},
        {store + "/./share/./data", true},
        {"/" + store + "/share/data", true},
        {store + "/share/x/../data", false},
        {store_root + "/./" + ours_.digest() + "/share/data", true},
        {store_dir(theirs_).string() + "/share/data", false},
        {"share/data", false},
        {store + "/share", false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case gets its own parent directory, so a successful removal can delete that parent
        // without touching the other cases.
        const fs::path to = root_ / ("links" + std::to_string(round++)) / "data";
        fs::create_directories(to.parent_path());
        fs::create_symlink(c.text, to);
        auto removed = remove_link(korvel_, ours_, {"share/data", to.string(), false});
        EXPECT_EQ(removed.ok(), c.ours);
        if (c.ours) {
            EXPECT_FALSE(fs::exists(to.parent_path()));
        } else {
            // A text that is not ours fails with "invalid data" and the link stays exactly as
            // written.
            EXPECT_EQ(removed.error().fmt(), "invalid data");
            EXPECT_EQ(link_text(to), c.text);
        }
    }
}

// A regular file fails with EINVAL and a missing path with ENOENT. A link whose text does match
// but whose target does not exist also fails, with a different text, and is kept.
TEST_F(Links, RemovingLeavesWhatIsNotOurLink) {
    make_in_store(ours_, "bin/tool");
    write_file(root_ / "file", "keep");
    fs::create_symlink((store_dir(ours_) / "bin/missing").string(), root_ / "dangling");
    const struct {
        std::string name;
        std::string from;
        std::string expected;
    } cases[] = {
        {"file", "bin/tool", "Invalid argument (os error 22)"},
        {"nothing", "bin/tool", "No such file or directory (os error 2)"},
        {"dangling", "bin/missing", "entity not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto removed = remove_link(korvel_, ours_, {c.from, (root_ / c.name).string(), true});
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().fmt(), c.expected);
    }
    EXPECT_EQ(read_file(root_ / "file"), "keep");
    EXPECT_EQ(link_text(root_ / "dangling"), (store_dir(ours_) / "bin/missing").string());
}

}  // namespace
}  // namespace korvel::links
