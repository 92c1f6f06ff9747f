/*
 * Tests reading repository definitions from TOML. read_repo_file turns one text into a map from
 * name to RepoEntry, or an error. load_repos walks a directory, merges the maps of the regular
 * files it reads, and leaves out any file that fails. describe renders a map as one line, so each
 * expected result is a string. The tests cover all-or-nothing loading of a file, which files a
 * walk reads, which file wins when names repeat, unreadable entries, missing directories, and the
 * RepoEntry accessors.
 */
#include "src/config/repo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "src/common/tree.h"
#include "tests/unit/support/scratch_dir.h"
#include "tests/unit/support/without_root.h"

namespace korvel::config::repo {
namespace {

using test::ScratchDir;

// "name=url[href]" or "name=urls[href,href]" for each repository, in map order.
std::string describe(const std::map<std::string, RepoEntry>& repos) {
    std::string text;
    for (const auto& [name, entry] : repos) {
        if (!text.empty()) text += ' ';
        text += name + (entry.has_url_list() ? "=urls[" : "=url[");
        for (std::size_t i = 0; i < entry.urls().size(); ++i) {
            text += (i == 0 ? "" : ",") + entry.urls()[i].href();
        }
        text += ']';
    }
    return text;
}

void write_file(const std::filesystem::path& path, std::string_view text) {
    // Parent directories are created first, so nested paths such as "sub/deeper/..." can be
    // written in one call. The temporary stream is flushed and closed at the end of the statement.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

struct FileCase {
    std::string_view what;
    std::string_view toml;
    // The repositories the file gives, or "fault: " and the start of the fault's text.
    std::string_view expected;
};

// For a fault, only the start of the error text is compared after "fault: ", and "fault: " on its
// own accepts any error. The case with both keys shows that one bad repository makes the whole
// file fail, including the good table before it.
const FileCase kFileCases[] = {
    {"empty file", "", ""},
    {"comments only", "# nothing here\n\n  # still nothing\n", ""},
    {"one url, written in capitals", "[main]\nurl = \"HTTP://Example.COM\"\n",
     "main=url[http://example.com/]"},
    {"url list in order", "[main]\nurls = [\"http://b/x/\", \"https://a/\"]\n",
     "main=urls[http://b/x/,https://a/]"},
    {"empty url list", "[main]\nurls = []\n", "main=urls[]"},
    {"host of a symbol, as browsers take it", "[main]\nurl = \"https://\u2603/r/\"\n",
     "main=url[https://xn--n3h/r/]"},
    {"inline table and dotted keys", "main = { url = \"http://m/\" }\nextra.url = \"http://e/\"\n",
     "extra=url[http://e/] main=url[http://m/]"},
    {"other keys ignored", "[main]\nurl = \"http://m/\"\npriority = 3\nname = [1, {a = 2}]\n",
     "main=url[http://m/]"},
    {"any scheme the parser takes", "[mail]\nurl = \"mailto:someone@example.com\"\n",
     "mail=url[mailto:someone@example.com]"},
    {"both keys in a second repository spoil the first",
     "[main]\nurl = \"http://m/\"\n[both]\nurl = \"http://b/\"\nurls = [\"http://c/\"]\n",
     "fault: cannot specify both `url` and `urls`"},
    {"neither key", "[main]\npriority = 1\n", "fault: no url specified"},
    {"keys match in lower case only", "[main]\nURL = \"http://m/\"\n", "fault: no url specified"},
    {"url without a scheme", "[main]\nurl = \"example.com/repo/\"\n",
     "fault: relative URL without a base"},
    {"url that does not parse in a list", "[main]\nurls = [\"http://m/\", \"http://[::1/\"]\n",
     "fault: invalid IPv6 address"},
    {"top-level url outside any table", "url = \"http://m/\"\n",
     "fault: invalid type: string, expected struct RepoEntry"},
    {"repository as a number", "main = 3\n", "fault: invalid type: integer"},
    {"repository as a short array", "main = [\"http://m/\"]\n",
     "fault: invalid length 1, expected struct RepoEntry with 2 elements"},
    {"url as a number", "[main]\nurl = 80\n", "fault: invalid type: integer, expected a URL"},
    {"urls as a string", "[main]\nurls = \"http://m/\"\n",
     "fault: invalid type: string, expected a sequence"},
    {"urls holding a number", "[main]\nurls = [\"http://m/\", 1]\n", "fault: invalid type"},
    {"a key twice", "[main]\nurl = \"http://m/\"\nurl = \"http://n/\"\n", "fault: "},
    {"a table twice", "[main]\nurl = \"http://m/\"\n[main]\nurls = []\n", "fault: "},
    {"not TOML", "[main\nurl = \"http://m/\"\n", "fault: "},
    {"not UTF-8 in a string", "[main]\nurl = \"http://m/\xff\"\n", "fault: "},
    {"not UTF-8 in a comment", "# caf\xe9\n[main]\nurl = \"http://m/\"\n", "fault: "},
    {"empty name", "[\"\"]\nurl = \"http://m/\"\n", "fault: invalid repository name"},
    {"name \".\"", "[\".\"]\nurl = \"http://m/\"\n", "fault: invalid repository name"},
    {"name \"..\"", "[\"..\"]\nurl = \"http://m/\"\n", "fault: invalid repository name"},
    {"name with a slash", "[\"a/b\"]\nurl = \"http://m/\"\n", "fault: invalid repository name"},
    {"name with NUL", "[\"a\\u0000b\"]\nurl = \"http://m/\"\n", "fault: invalid repository name"},
};

TEST(RepoFiles, EachFileLoadsWholeOrNotAtAll) {
    for (const auto& c : kFileCases) {
        SCOPED_TRACE(c.what);
        auto read = read_repo_file(c.toml);
        const bool fault_expected = c.expected.starts_with("fault: ");
        if (fault_expected) {
            // The message is only built when the read unexpectedly succeeds, so *read is only
            // dereferenced when it holds a map.
            ASSERT_FALSE(read) << describe(*read);
            EXPECT_TRUE(read.error().fmt().starts_with(c.expected.substr(7))) << read.error().fmt();
        } else {
            ASSERT_TRUE(read) << read.error().fmt();
            EXPECT_EQ(describe(*read), c.expected);
        }

        // Loaded from a directory, a faulty file drops only itself.
        ScratchDir scratch;
        // The same text is loaded again, this time as one file of a directory next to a known good
        // file, to check that a faulty file takes only itself out.
        write_file(scratch / "repos.d/case.toml", c.toml);
        write_file(scratch / "repos.d/zz-good.toml", "[good]\nurl = \"http://g/\"\n");
        const std::string good = "good=url[http://g/]";
        // A file that fails or gives nothing leaves only the good repository. Otherwise the file's
        // own map plus the good entry is expected, built from read, which succeeded in that case.
        std::string expected = fault_expected || c.expected.empty() ? good : "";
        if (expected.empty()) {
            auto repos = *read;
            repos.insert_or_assign("good", RepoEntry::from_url(*common::Url::parse("http://g/")));
            expected = describe(repos);
        }
        EXPECT_EQ(describe(load_repos(scratch / "repos.d")), expected);
    }
}

TEST(RepoFiles, EveryRegularFileAtAnyDepthIsRead) {
    ScratchDir scratch;
    const auto dir = scratch / "repos.d";
    // A backup suffix, a leading dot, no extension and nested directories are all read: regular
    // files are not filtered by name.
    write_file(dir / "main.toml~", "[backup]\nurl = \"http://b/\"\n");
    write_file(dir / ".hidden", "[hidden]\nurl = \"http://h/\"\n");
    write_file(dir / "no-extension", "[plain]\nurl = \"http://p/\"\n");
    write_file(dir / "sub/deeper/.dot.toml", "[deep]\nurl = \"http://d/\"\n");
    write_file(dir / "sub/x.toml~", "[subbackup]\nurl = \"http://s/\"\n");
    // Links are neither read nor followed, whether to a file or to a directory.
    write_file(scratch / "outside/linked.toml", "[linked]\nurl = \"http://l/\"\n");
    // Neither link's target may appear, so "linked" is missing from the expected list.
    std::filesystem::create_symlink(scratch / "outside/linked.toml", dir / "link.toml");
    std::filesystem::create_symlink(scratch / "outside", dir / "linked-dir");
    EXPECT_EQ(describe(load_repos(dir)),
              "backup=url[http://b/] deep=url[http://d/] hidden=url[http://h/] "
              "plain=url[http://p/] subbackup=url[http://s/]");
}

TEST(RepoFiles, TheFileMetLaterInTheWalkWins) {
    ScratchDir scratch;
    const auto dir = scratch / "repos.d";
    const std::map<std::filesystem::path, std::string> hosts = {
        {"a.toml", "a"}, {"b.toml", "b"}, {"sub/c.toml", "c"}, {"d", "d"}, {".e", "e"}};
    // Each file defines "main" and also one repository of its own, giving five distinct names plus
    // main, which is the 6 checked below.
    for (const auto& [path, host] : hosts) {
        write_file(dir / path, "[main]\nurl = \"http://" + host + "/\"\n[" + host +
                                   "]\nurls = []\n");
    }
    // Whichever file the listing gives last holds the entry that stands.
    std::filesystem::path last;
    auto walk = common::walk_dir(dir);
    ASSERT_TRUE(walk);
    // Walking the directory again with walk_dir finds the last regular file in listing order,
    // which the test takes to be the order load_repos meets the files.
    while (auto item = walk->next()) {
        ASSERT_TRUE(item->ok());
        if (item->value().is_regular_file()) last = item->value().relative_path;
    }
    auto repos = load_repos(dir);
    EXPECT_EQ(repos.size(), 6u);
    // main's host names the file it came from, so it must be the host of the last file.
    EXPECT_EQ(repos.at("main").urls().at(0).host(), hosts.at(last));
}

TEST(RepoFiles, UnlistableSubDirectoryIsLeftOutAndTheRestLoads) {
    ScratchDir scratch;
    ::chmod(scratch.path().c_str(), 0755);
    const auto dir = scratch / "repos.d";
    write_file(dir / "locked/hidden.toml", "[hidden]\nurl = \"http://h/\"\n");
    write_file(dir / "open/seen.toml", "[seen]\nurl = \"http://s/\"\n");
    write_file(dir / "unreadable.toml", "[unreadable]\nurl = \"http://u/\"\n");
    ::chmod((dir / "locked").c_str(), 0000);
    ::chmod((dir / "unreadable.toml").c_str(), 0000);
    // The run drops root because root ignores permission bits. Both the locked directory and the
    // unreadable file are left out, while "open/seen.toml" still loads.
    EXPECT_TRUE(test::run_without_root(
        [&] { return describe(load_repos(dir)) == "seen=url[http://s/]"; }));
}

TEST(RepoFiles, MissingOrUnusableDirectoryGivesNoRepositories) {
    ScratchDir scratch;
    // A missing path gives an empty map and no error.
    EXPECT_TRUE(load_repos(scratch / "missing").empty());
    write_file(scratch / "a-file", "[main]\nurl = \"http://m/\"\n");
    // A path that is a regular file and not a directory also gives an empty map; the file's own
    // repository is not read.
    EXPECT_TRUE(load_repos(scratch / "a-file").empty());
}

TEST(RepoEntries, UrlsGivesTheListOrTheOneUrl) {
    auto a = *common::Url::parse("http://a/");
    auto b = *common::Url::parse("http://b/");
    // A single url gives a one-element urls(), sets url(), and reports no list.
    auto single = RepoEntry::from_url(a);
    EXPECT_EQ(single.urls(), std::vector<common::Url>{a});
    EXPECT_EQ(single.url(), a);
    EXPECT_FALSE(single.has_url_list());
    // A list keeps its order and leaves url() empty. An empty list gives empty urls().
    auto list = RepoEntry::from_urls({b, a});
    EXPECT_EQ(list.urls(), (std::vector<common::Url>{b, a}));
    EXPECT_EQ(list.url(), std::nullopt);
    EXPECT_TRUE(RepoEntry::from_urls({}).urls().empty());
}

}  // namespace
}  // namespace korvel::config::repo
