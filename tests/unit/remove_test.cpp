/*
 * Tests package removal against a real installed state in a scratch root: rows written through the
 * local database writers, a payload in the store, configure scripts and a links file. The
 * InstalledState class builds that state and lets a case compare the directory tree and table rows
 * before and after a call. The cases check that scripts run while the payload and links are still
 * in place, and that refusals change nothing. They also check that a failing script or an
 * unreadable links line does not stop the removal, and what state file and database failures leave
 * for a retry. Some cases drop root's rights so that file modes take effect.
 */
#include "src/remove.h"

#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "src/korvel.h"
#include "src/links.h"
#include "src/local/installation.h"
#include "tests/unit/support/env_guard.h"
#include "tests/unit/support/handle.h"
#include "tests/unit/support/locale_guard.h"
#include "tests/unit/support/scratch_dir.h"
#include "tests/unit/support/values.h"
#include "tests/unit/support/without_root.h"

namespace korvel::remove {
namespace {

namespace fs = std::filesystem;

using test::ident;
using test::spec;

// Creates the parent directories first. The stream is a temporary, so the bytes are written out
// when it is destroyed at the end of the statement.
void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// A shell word that stands for `text` exactly.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// "ok", or the error's display text.
std::string outcome(const Result<void, RemoveError>& result) {
    // Lets the cases compare success and each error as a single string.
    return result ? "ok" : result.error().fmt();
}

// What an installed package is made of in the test's state.
struct Package {
    // Identity text such as "tool=1.0@x86_64", parsed with test::ident.
    std::string ident;
    // Identities this package depends on; each becomes one dependency row.
    std::vector<std::string> depends_on = {};
    // Concept texts it provides, read with Concept::from_str, so "tool@x86_64" carries an
    // architecture.
    std::vector<std::string> provides = {};
};

// Everything below a directory, one line per entry in path order: the path, and for a link its
// text, for a file its bytes; a directory ends in "/".
std::vector<std::string> listing(const fs::path& root) {
    // Paths are made relative to the listed root so the lines do not carry the scratch directory.
    std::vector<std::string> lines;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string path = entry.path().lexically_relative(root).string();
        // Its rows are compared as rows.
        if (entry.path().filename() == "local.db") continue;
        // The symlink check comes first, because is_directory follows links and a link to a
        // directory would be listed as a directory.
        if (entry.is_symlink()) {
            lines.push_back(path + " -> " + fs::read_symlink(entry.path()).string());
        } else if (entry.is_directory()) {
            lines.push_back(path + "/");
        } else {
            lines.push_back(path + ": " + read_file(entry.path()));
        }
    }
    // Sorted because the directory iteration order is unspecified.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A handle on a profile inside a scratch root, and the installed state written through the
// library's own writers.
class InstalledState {
public:
    // Each InstalledState has its own scratch root and an open handle on it.
    InstalledState() {
        // Other users must pass through the scratch root where a test drops root's rights.
        fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
        // The handle lives in an optional so that without_root can drop it and open it again.
        korvel_.emplace(test::must_build(test::builder_in(root_.path())));
    }

    Korvel& korvel() { return *korvel_; }
    const fs::path& root() const { return root_.path(); }
    // Path helpers that take an identity text and ask the handle where that package's files go.
    fs::path store(std::string_view id) { return korvel().store_dir(ident(id)); }
    fs::path configure_dir(std::string_view id) {
        return local::configure_dir(korvel().state_dir, ident(id));
    }
    fs::path links_file(std::string_view id) {
        return korvel().links_file_path(ident(id));
    }

    // The package's rows, as the installer writes them, and its payload: "bin/tool" naming the
    // package, a "share/doc" directory and an empty links file.
    void install(const Package& package) {
        // The manifest takes name, version and architecture from the identity, and each provided
        // concept is parsed once and used both in the manifest and for the concept rows.
        const PkgIdent id = ident(package.ident);
        Installation record;
        record.manifest.name = id.name;
        record.manifest.version = id.version;
        record.manifest.arch = id.arch;
        for (const auto& text : package.provides) {
            record.manifest.provides.push_back(Concept::from_str(text));
        }
        record.install_pkgspec = spec(id.name);
        record.install_flags = {std::string(local::kAutoInstallFlag), ""};
        // Fixed install and update times and a fixed size; no case compares them.
        record.install_date = 1700000000;
        record.update_date = 1700000000;
        record.installed_size = 4096;
        auto& db = korvel().local_db;
        // An ASSERT here returns only from this method, so a failed insert skips the rest of the
        // install while the calling test goes on and reports the failure.
        ASSERT_TRUE(local::insert_installation(db, record));
        for (const auto& dependency : package.depends_on) {
            ASSERT_TRUE(local::insert_dependency(db, id, ident(dependency)));
        }
        for (const auto& provided : record.manifest.provides) {
            ASSERT_TRUE(local::insert_concept(db, provided, id));
        }
        // Each payload file names its package, so a script's log or a listing shows which store it
        // came from.
        write_file(store(package.ident) / "bin/tool", "tool of " + package.ident);
        write_file(store(package.ident) / "share/doc/README", "readme");
        write_file(links_file(package.ident), "");
    }

    // Appends `line` and a line end to the package's links file.
    void add_links_line(std::string_view id, const std::string& line) {
        // Opened in append mode, so lines add up in call order; the caller chooses whether the
        // line is valid JSON.
        std::ofstream(links_file(id), std::ios::binary | std::ios::app) << line << "\n";
    }

    // Declares the link in the package's links file and creates it on disk.
    void add_link(std::string_view id, const std::string& from, const fs::path& to) {
        // The declared line is a JSON object with "from" and "to"; the link itself comes from
        // links::create_link.
        add_links_line(id, R"({"from":")" + from + R"(","to":")" + to.string() + R"("})");
        // The third field is the default mark, left false here; the links-line cases set it true
        // to match "default":true.
        auto made =
            links::create_link(korvel(), ident(id), links::LinkDescription{from, to, false});
        ASSERT_TRUE(made) << made.error().fmt();
    }

    // A configure script of the package holding `text`.
    void add_script(std::string_view id, const std::string& name, const std::string& text,
                    fs::perms mode = fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec) {
        // Configure scripts live in the package's directory under the state directory; the file
        // name sets their order.
        const fs::path path = configure_dir(id) / name;
        write_file(path, text);
        // The mode is applied after writing, so the file's default mode does not matter. The
        // default mode lets anyone run the script, and cases pass other modes to make it fail.
        fs::permissions(path, mode);
    }

    // A script that records in the log the environment it got and what of the package it saw.
    void add_recording_script(std::string_view id, const std::string& name) {
        // The script appends to the log its own file name and ACTION, INTERACTIVE or the word
        // "unset", PREFIX, the contents of bin/tool under PREFIX, and where usr/bin/tool points.
        // Paths are single-quoted for the shell.
        add_script(id, name,
                   "#!/bin/sh\n{ printf '%s %s\\n' \"${0##*/}\" \"$ACTION\"\n"
                   "  printf 'interactive %s\\n' \"${INTERACTIVE-unset}\"\n"
                   "  printf 'prefix %s\\n' \"$PREFIX\"\n"
                   "  printf 'payload %s\\n' \"$(cat \"$PREFIX/bin/tool\")\"\n"
                   "  printf 'link %s\\n' \"$(readlink " +
                       quoted((root_ / "usr/bin/tool").string()) + ")\"\n} >> " +
                       quoted(log_.string()) + "\n");
    }

    // The package most cases remove: tool=1.0@x86_64 providing "editor", with a recording
    // script "script" and its link "usr/bin/tool".
    void install_tool() {
        install({"tool=1.0@x86_64", {}, {"editor"}});
        add_recording_script("tool=1.0@x86_64", "script");
        add_link("tool=1.0@x86_64", "bin/tool", root_ / "usr/bin/tool");
    }

    // Every row of the three tables, one text per row.
    std::vector<std::string> rows() {
        // One text per row: installation rows first, then dependency, then concept, each in the
        // order its query returns.
        std::vector<std::string> all;
        auto add = [&](std::string_view sql) {
            // Each query builds a single text column with ||, read as column 0.
            auto texts = korvel().local_db.query_all(sql, [](const common::Row& row) {
                return row.text(0);
            });
            // An ASSERT in this lambda returns only from the lambda, leaving rows from the other
            // tables in the result.
            ASSERT_TRUE(texts) << texts.error().fmt();
            all.insert(all.end(), texts->begin(), texts->end());
        };
        add(R"(SELECT 'installation ' || "pkg_name" || '=' || "pkg_version" || '@' || "pkg_arch"
               FROM "installation")");
        add(R"(SELECT 'dependency ' || "pkg_ident_a" || ' > ' || "pkg_ident_b" FROM "dependency")");
        add(R"(SELECT 'concept ' || "concept_ident" || ' < ' || "provider" FROM "concept")");
        return all;
    }

    void raw_sql(std::string_view sql) {
        // Runs SQL directly; cases use it to plant rows and triggers that make a removal step
        // fail.
        auto done = korvel().local_db.execute_batch(sql);
        ASSERT_TRUE(done) << done.error().fmt();
    }

    // Drops the handle, hands the scratch root to the unprivileged user and runs `body` there
    // on a handle of its own (two handles never hold the lock at once); the parent's handle is
    // opened again afterwards.
    bool without_root(const std::function<bool(Korvel&)>& body) {
        // The parent's handle is closed first, so the lock is free for the handle opened without
        // root.
        korvel_.reset();
        // False when the root cannot be handed over, which fails the caller's EXPECT_TRUE.
        if (!test::give_to_unprivileged_user(root_.path())) return false;
        // body runs only when the unprivileged handle opened; its result becomes the return value.
        const bool passed = test::run_without_root([&] {
            auto handle = test::builder_in(root_.path()).build();
            return handle && body(*handle);
        });
        // Reopened whether or not the body passed, so later checks in the test still have a
        // handle.
        korvel_.emplace(test::must_build(test::builder_in(root_.path())));
        return passed;
    }

protected:
    // Declared before log_, which is built from it in its default initializer; members are
    // constructed in declaration order.
    test::ScratchDir root_;
    // Empty only while without_root runs.
    std::optional<Korvel> korvel_;
    // Where recording scripts append. Refusal cases check that no log appears when no script ran.
    fs::path log_ = root_ / "log";
};

// Each TEST_F gets a fresh InstalledState, and so a fresh scratch root, as its base.
class RemovePackage : public ::testing::Test, protected InstalledState {};

TEST_F(RemovePackage, TakesOutScriptsLinksPayloadAndRowsOfThisPackageAlone) {
    // INTERACTIVE is unset, so the scripts log "unset"; the guard restores the environment
    // afterwards.
    test::EnvGuard env;
    env.set("INTERACTIVE", std::nullopt);
    install({"lib=1.0@x86_64"});
    // tool depends on lib and provides "editor" and the architecture-qualified "tool@x86_64";
    // other also provides "editor".
    install({"tool=1.0@x86_64", {"lib=1.0@x86_64"}, {"editor", "tool@x86_64"}});
    install({"other=2.0@x86_64", {}, {"editor"}});
    add_recording_script("tool=1.0@x86_64", "10-record");
    add_recording_script("tool=1.0@x86_64", "20-record");
    add_link("tool=1.0@x86_64", "bin/tool", root_ / "usr/bin/tool");
    add_link("tool=1.0@x86_64", "share/doc", root_ / "usr/share/doc/tool");
    // A shared place that the other package has taken over since.
    add_links_line("tool=1.0@x86_64",
                   R"({"from":"bin/tool","to":")" + (root_ / "usr/bin/edit").string() + R"("})");
    // other's link now occupies usr/bin/edit, which tool's links file also declares.
    add_link("other=2.0@x86_64", "bin/tool", root_ / "usr/bin/edit");

    // Protected while tool needs it.
    EXPECT_EQ(outcome(remove_package(korvel(), spec("lib"))),
              "some packages depends on the package to be removed");

    // With lib protected, tool is removed next.
    EXPECT_EQ(outcome(remove_package(korvel(), spec("tool"))), "ok");

    const std::string prefix = store("tool=1.0@x86_64").string();
    // Each script saw ACTION "remove", PREFIX set to tool's store, the payload still readable and
    // its link still in place, so scripts run before any files go.
    const std::string seen = "remove\ninteractive unset\nprefix " + prefix +
                             "\npayload tool of tool=1.0@x86_64\nlink " + prefix + "/bin/tool\n";
    // The scripts ran one after the other, 10-record first, each once.
    EXPECT_EQ(read_file(log_), "10-record " + seen + "20-record " + seen);
    EXPECT_FALSE(fs::exists(korvel().state_dir / "configure/tool=1.0@x86_64"));
    EXPECT_FALSE(fs::exists(store("tool=1.0@x86_64")));
    EXPECT_FALSE(fs::exists(korvel().state_dir / "links_files/tool=1.0@x86_64"));
    // Both of tool's links are gone, and nothing under usr/share is left. The usr/bin/edit line
    // that tool declared still holds other's link.
    EXPECT_EQ(listing(root_ / "usr"),
              (std::vector<std::string>{"bin/", "bin/edit -> " +
                                                        store("other=2.0@x86_64").string() +
                                                        "/bin/tool"}));
    // tool's installation row, its dependency row and both of its concept rows are gone; other's
    // editor row stays.
    EXPECT_EQ(rows(), (std::vector<std::string>{
                          "installation lib=1.0@x86_64",
                          "installation other=2.0@x86_64",
                          "concept editor < other=2.0@x86_64",
                      }));
    EXPECT_EQ(read_file(store("other=2.0@x86_64") / "bin/tool"), "tool of other=2.0@x86_64");
    EXPECT_TRUE(fs::exists(links_file("other=2.0@x86_64")));
    // lib's payload stays; removing tool does not cascade to what it depended on.
    EXPECT_TRUE(fs::exists(store("lib=1.0@x86_64")));

    // Its dependency rows went with tool.
    EXPECT_EQ(outcome(remove_package(korvel(), spec("lib"))), "ok");
    // Removing the dependent first is what allows lib to go.
    EXPECT_FALSE(fs::exists(store("lib=1.0@x86_64")));
}

TEST_F(RemovePackage, TheConfigureDirectoryGoesWithEverythingInIt) {
    install({"tool=1.0@x86_64"});
    add_script("tool=1.0@x86_64", "script", "#!/bin/sh\nexit 0\n");
    write_file(configure_dir("tool=1.0@x86_64") / "data/nested/file", "x");
    const fs::path dir = korvel().state_dir / "configure/tool=1.0@x86_64";
    ASSERT_TRUE(fs::exists(dir / "script"));
    EXPECT_EQ(outcome(remove_package(korvel(), spec("tool"))), "ok");
    EXPECT_FALSE(fs::exists(dir));
    // Only the package's own directory goes; the shared configure directory stays.
    EXPECT_TRUE(fs::exists(korvel().state_dir / "configure"));
}

TEST(RemovePackageRefusal, RunsAndChangesNothing) {
    const struct {
        const char* name;
        const char* spec;
        // prepare changes the state after install_tool so that the removal is refused or fails.
        std::function<void(InstalledState&)> prepare;
        std::string expected;
    } cases[] = {
        {"no match", "absent", [](InstalledState&) {}, "package not found"},
        {"no version matches", "tool (>=3)", [](InstalledState&) {}, "package not found"},
        {"two installed versions", "tool",
         [](InstalledState& s) { s.install({"tool=2.0@x86_64"}); }, "not unique package spec"},
        {"a second provider of the name", "tool",
         [](InstalledState& s) { s.install({"alt=1.0@x86_64", {}, {"tool"}}); },
         "not unique package spec"},
        {"a dependent", "tool",
         [](InstalledState& s) { s.install({"app=1.0@x86_64", {"tool=1.0@x86_64"}}); },
         "some packages depends on the package to be removed"},
        {"a lookup that fails", "tool",
         [](InstalledState& s) {
             // An installation row written by hand rather than by the writer, which makes looking
             // up "tool" fail with a database error.
             s.raw_sql(R"(INSERT INTO "installation" VALUES
                 (NULL, 'tool', '9', 'x86_64', '{}', 'tool', 0, 0, 0, ''))");
         },
         "local database error: "},
        {"a dependents query that fails", "tool",
         [](InstalledState& s) {
             // A dependent whose name the reader refuses, so the dependents query fails.
             s.raw_sql(R"(INSERT INTO "dependency"("pkg_ident_a", "pkg_ident_b")
                          VALUES('bad!=1.0@x86_64', 'tool=1.0@x86_64'))");
         },
         "local database error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own scratch root and handle.
        InstalledState state;
        state.install_tool();
        c.prepare(state);
        // Snapshots showing that a refusal touches neither files nor rows.
        const auto tree_before = listing(state.root());
        const auto rows_before = state.rows();

        const std::string got = outcome(remove_package(state.korvel(), spec(c.spec)));
        // Only the prefix is compared, because a database error appends the inner error's text.
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
        // A database error carries the inner error's text.
        EXPECT_GT(got.size(), c.expected.ends_with(": ") ? c.expected.size() : 0u) << got;

        // The tree, the rows and the missing log together show nothing was run or changed.
        EXPECT_EQ(listing(state.root()), tree_before);
        EXPECT_EQ(state.rows(), rows_before);
        // No log file means no script ran.
        EXPECT_FALSE(fs::exists(state.root() / "log"));
    }
}

TEST(FirstRefusedRemoval, WeighsEachRemovalAsTheOnesBeforeItLeaveTheDependents) {
    const struct {
        const char* name;
        std::vector<std::string> removals;
        // The index in removals of the first refused one and its error text, or nullopt when every
        // removal may go.
        std::optional<std::pair<std::size_t, std::string>> refused;
    } cases[] = {
        {"a dependent removed first", {"app=1.0@x86_64", "lib=1.0@x86_64"}, std::nullopt},
        {"a dependent removed after", {"lib=1.0@x86_64", "app=1.0@x86_64"},
         std::pair{0u, "some packages depends on the package to be removed"}},
        {"a dependent kept", {"app=1.0@x86_64", "base=1.0@x86_64"},
         std::pair{1u, "some packages depends on the package to be removed"}},
        {"one not installed", {"app=1.0@x86_64", "gone=1.0@x86_64"},
         std::pair{1u, "package not found"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstalledState state;
        // other needs base and app needs lib; nothing needs app or other.
        state.install({"base=1.0@x86_64"});
        state.install({"lib=1.0@x86_64"});
        state.install({"app=1.0@x86_64", {"lib=1.0@x86_64"}});
        state.install({"other=1.0@x86_64", {"base=1.0@x86_64"}});
        std::vector<PkgIdent> removals;
        for (const auto& text : c.removals) removals.push_back(ident(text));
        const auto tree_before = listing(state.root());
        const auto rows_before = state.rows();

        // Each removal is weighed as if the earlier ones in the list were already done. "app then
        // lib" is fine because lib's only dependent goes first. "lib then app" refuses index 0.
        // "app then base" refuses base at index 1 because other stays.
        auto refused = first_refused_removal(state.korvel(), removals);
        ASSERT_TRUE(refused) << refused.error().fmt();
        std::optional<std::pair<std::size_t, std::string>> got;
        // A successful call holds an optional pair, which is flattened to index and text for
        // comparison.
        if (*refused) got = std::pair{(*refused)->first, (*refused)->second.fmt()};
        EXPECT_EQ(got, c.refused);
        EXPECT_EQ(listing(state.root()), tree_before);
        EXPECT_EQ(state.rows(), rows_before);
    }
}

TEST_F(RemovePackage, AFailingScriptEndsTheScriptsButNotTheRemoval) {
    const struct {
        const char* name;
        std::string text;
        fs::perms mode;
    } cases[] = {
        {"an exit status of 3", "#!/bin/sh\nexit 3\n", fs::perms::owner_all},
        {"a signal", "#!/bin/sh\nkill -KILL $$\n", fs::perms::owner_all},
        {"no executable bit", "#!/bin/sh\nexit 0\n", fs::perms::owner_read},
        {"a missing interpreter", "#!/nonexistent/sh\nexit 0\n", fs::perms::owner_all},
    };
    // Each case installs a new version, tool=1.0, tool=1.1 and so on.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The package name stays "tool", and each case ends with no rows left, so only one tool is
        // installed at a time.
        const std::string id = "tool=1." + std::to_string(index++) + "@x86_64";
        install({id});
        add_recording_script(id, "1-before");
        add_script(id, "2-fails", c.text, c.mode);
        add_script(id, "3-after", "#!/bin/sh\ntouch " + quoted((root_ / "after").string()) + "\n");
        add_link(id, "bin/tool", root_ / "usr/bin/tool");
        // Clears the previous case's log so the prefix check sees only this case.
        fs::remove(log_);

        // The removal still succeeds whichever way the second script fails.
        EXPECT_EQ(outcome(remove_package(korvel(), spec(id))), "ok");

        // 16 characters: the first line the first script logged, so that script ran.
        EXPECT_EQ(read_file(log_).substr(0, 16), "1-before remove\n");
        // The script after the failing one never ran.
        EXPECT_FALSE(fs::exists(root_ / "after"));
        EXPECT_FALSE(fs::exists(korvel().state_dir / "configure" / id));
        // usr is gone entirely, so removing the link also took the directories it left empty.
        EXPECT_FALSE(fs::exists(root_ / "usr"));
        EXPECT_FALSE(fs::exists(store(id)));
        EXPECT_FALSE(fs::exists(korvel().state_dir / "links_files" / id));
        EXPECT_EQ(rows(), std::vector<std::string>{});
    }
}

// Lines that do not read as a link declaration are skipped, and the lines after them are still
// handled.
TEST_F(RemovePackage, LinksThatAreNotThisPackagesOrDoNotReadAreLeft) {
    install({"tool=1.0@x86_64"});
    install({"other=1.0@x86_64"});
    const fs::path bin = root_ / "usr/bin";
    add_link("tool=1.0@x86_64", "bin/tool", bin / "first");
    // An empty line, broken JSON and bytes that are not valid text are all skipped.
    add_links_line("tool=1.0@x86_64", "");
    add_links_line("tool=1.0@x86_64", "{not json");
    add_links_line("tool=1.0@x86_64", "\xff\xfe");
    // Marked default or not, with a key the reader skips, with "\r\n", in the array form.
    add_link("tool=1.0@x86_64", "bin/tool", bin / "second");
    // The "\r" before the appended line end makes this a "\r\n" line.
    add_links_line("tool=1.0@x86_64", R"({"from":"bin/tool","to":")" + (bin / "third").string() +
                                          R"(","default":true,"extra":1})" + "\r");
    // Created with the default mark, matching the line's "default":true.
    ASSERT_TRUE(links::create_link(korvel(), ident("tool=1.0@x86_64"),
                                   {"bin/tool", (bin / "third").string(), true}));
    // The same declaration in array form: from, then to.
    add_links_line("tool=1.0@x86_64", R"(["bin/tool",")" + (bin / "fourth").string() + R"("])");
    ASSERT_TRUE(links::create_link(korvel(), ident("tool=1.0@x86_64"),
                                   {"bin/tool", (bin / "fourth").string(), false}));
    // Left: a link whose target the payload no longer has, a file where a link was declared,
    // a link into another package, and a declared link that was never made.
    add_link("tool=1.0@x86_64", "bin/gone", bin / "dangling");
    // A regular file sits where this line declares a link.
    add_links_line("tool=1.0@x86_64",
                   R"({"from":"bin/tool","to":")" + (bin / "a-file").string() + R"("})");
    // The file's content is checked later to show it was left alone.
    write_file(bin / "a-file", "kept");
    add_links_line("tool=1.0@x86_64",
                   R"({"from":"bin/tool","to":")" + (bin / "taken").string() + R"("})");
    add_link("other=1.0@x86_64", "bin/tool", bin / "taken");
    add_links_line("tool=1.0@x86_64",
                   R"({"from":"bin/tool","to":")" + (bin / "never").string() + R"("})");
    // The last line needs no line end.
    std::ofstream(links_file("tool=1.0@x86_64"), std::ios::binary | std::ios::app)
        << R"({"from":"bin/tool","to":")" + (bin / "last").string() + R"("})";
    ASSERT_TRUE(links::create_link(korvel(), ident("tool=1.0@x86_64"),
                                   {"bin/tool", (bin / "last").string(), false}));

    EXPECT_EQ(outcome(remove_package(korvel(), spec("tool"))), "ok");

    // The five links into tool's store that were declared and made are gone, first, second, third,
    // fourth and last among them. The dangling link, the file and the link into other's store
    // stay, and the never-made link did not appear.
    EXPECT_EQ(listing(bin), (std::vector<std::string>{
                                "a-file: kept",
                                "dangling -> " + store("tool=1.0@x86_64").string() + "/bin/gone",
                                "taken -> " + store("other=1.0@x86_64").string() + "/bin/tool",
                            }));
    EXPECT_FALSE(fs::exists(store("tool=1.0@x86_64")));
    EXPECT_EQ(rows(), std::vector<std::string>{"installation other=1.0@x86_64"});
}

TEST_F(RemovePackage, WithoutALinksFileTheRestIsRemoved) {
    install({"tool=1.0@x86_64", {}, {"editor"}});
    add_recording_script("tool=1.0@x86_64", "script");
    // Without the links file the removal finds no declarations.
    fs::remove(links_file("tool=1.0@x86_64"));
    // A link on disk that only the missing file declared stays.
    ASSERT_TRUE(links::create_link(korvel(), ident("tool=1.0@x86_64"),
                                   {"bin/tool", (root_ / "usr/bin/tool").string(), true}));

    EXPECT_EQ(outcome(remove_package(korvel(), spec("tool"))), "ok");

    // 14 characters: "script remove" and its line end, so the script still ran.
    EXPECT_EQ(read_file(log_).substr(0, 14), "script remove\n");
    EXPECT_FALSE(fs::exists(store("tool=1.0@x86_64")));
    EXPECT_FALSE(fs::exists(korvel().state_dir / "configure/tool=1.0@x86_64"));
    EXPECT_FALSE(fs::exists(korvel().state_dir / "links_files/tool=1.0@x86_64"));
    // Only the missing file declared this link, so it stays.
    EXPECT_TRUE(fs::is_symlink(root_ / "usr/bin/tool"));
    EXPECT_EQ(rows(), std::vector<std::string>{});
}

TEST_F(RemovePackage, ReadOnlyDirectoriesOfThePayloadGoToo) {
    install({"tool=1.0@x86_64"});
    write_file(store("tool=1.0@x86_64") / "share/doc/deep/file", "x");
    // The empty entry names the store directory itself, so every directory of the payload ends up
    // read-only.
    for (const char* dir : {"share/doc/deep", "share/doc", "share", "bin", ""}) {
        fs::permissions(store("tool=1.0@x86_64") / dir,
                        fs::perms::owner_read | fs::perms::owner_exec);
    }
    // Without root's rights, so that the modes bind.
    EXPECT_TRUE(without_root([](Korvel& handle) {
        // The removal runs on the unprivileged handle opened inside without_root.
        return remove_package(handle, spec("tool")).ok();
    }));
    // The store is gone even though every directory in it was read-only for the user who removed
    // it.
    EXPECT_FALSE(fs::exists(store("tool=1.0@x86_64")));
    EXPECT_EQ(rows(), std::vector<std::string>{});
}

TEST(RemovePackageFiles, AStoreDirectoryThatCannotGoKeepsThePackageRecorded) {
    const struct {
        const char* name;
        // Run without root's rights, on the handle opened there.
        std::function<void(Korvel&)> prepare;
        // The error text the removal must return.
        std::string expected;
        // Whether the store directory is still there afterwards.
        bool store_stays;
        // A link goes only while its target exists.
        bool link_stays;
    } cases[] = {
        {"a store root that cannot be written",
         [](Korvel& handle) {
             // The store directory's contents can go, the directory itself cannot.
             fs::permissions(handle.profile.pkg_dir, fs::perms::owner_read | fs::perms::owner_exec);
         },
         "failed to remove package files: Permission denied (os error 13)", true, false},
    };
    // Each case starts from install_tool: one recording script and one link.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstalledState state;
        state.install_tool();
        const auto rows_before = state.rows();

        // Both prepare and the removal run unprivileged on the child's handle.
        EXPECT_TRUE(state.without_root([&](Korvel& handle) {
            c.prepare(handle);
            return outcome(remove_package(handle, spec("tool"))) == c.expected;
        }));

        Korvel& korvel = state.korvel();
        // Gives pkg_dir its owner rights back before the checks.
        fs::permissions(korvel.profile.pkg_dir, fs::perms::owner_all);
        // The scripts ran and the configure directory went before the store directory failed to
        // go.
        EXPECT_EQ(read_file(state.root() / "log").substr(0, 14), "script remove\n");
        EXPECT_FALSE(fs::exists(korvel.state_dir / "configure/tool=1.0@x86_64"));
        EXPECT_EQ(fs::is_symlink(state.root() / "usr/bin/tool"), c.link_stays);
        const fs::path store = korvel.store_dir(ident("tool=1.0@x86_64"));
        EXPECT_EQ(fs::exists(store), c.store_stays);
        if (c.store_stays) {
            // The store's contents went; only the directory itself stayed.
            EXPECT_TRUE(fs::is_empty(store));
        }
        // The rows and the links file are kept, so the package stays recorded.
        EXPECT_EQ(state.rows(), rows_before);
        EXPECT_TRUE(fs::exists(korvel.state_dir / "links_files/tool=1.0@x86_64"));
    }
}

// What a removal killed after its store directory, or part of it, went leaves behind: running
// the removal again finishes it.
TEST(RemovePackageFiles, AStoreDirectoryGoneWhollyOrInPartCountsAsRemoved) {
    const struct {
        const char* name;
        // Takes away part or all of the store before the removal runs.
        std::function<void(const fs::path&)> remove_part;
    } cases[] = {
        {"gone wholly", [](const fs::path& store) { fs::remove_all(store); }},
        {"gone in part, what is left read-only",
         [](const fs::path& store) {
             fs::remove_all(store / "bin");
             fs::remove(store / "share/doc/README");
             // Read-only leftovers, which take effect because the removal runs without root.
             fs::permissions(store / "share/doc", fs::perms::owner_read | fs::perms::owner_exec);
             fs::permissions(store / "share", fs::perms::owner_read | fs::perms::owner_exec);
         }},
        {"nothing left but the empty directory",
         [](const fs::path& store) {
             fs::remove_all(store / "bin");
             fs::remove_all(store / "share");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstalledState state;
        state.install_tool();
        // Applied with root's rights, before the handle is handed over.
        c.remove_part(state.store("tool=1.0@x86_64"));

        // Without root's rights, so that read-only modes bind.
        EXPECT_TRUE(state.without_root([](Korvel& handle) {
            // The removal must report success whatever part of the store is already gone.
            return outcome(remove_package(handle, spec("tool"))) == "ok";
        }));
        // Store, rows and links file are all gone, as after a removal that completed at the first
        // try.
        EXPECT_FALSE(fs::exists(state.store("tool=1.0@x86_64")));
        EXPECT_EQ(state.rows(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(state.korvel().state_dir / "links_files/tool=1.0@x86_64"));
    }
}

TEST_F(RemovePackage, AFailedDeleteKeepsEveryRowAndARetryFinishesTheRemoval) {
    // A trigger on each table in turn aborts any DELETE on it.
    for (const char* table : {"installation", "concept", "dependency"}) {
        SCOPED_TRACE(table);
        // A fresh state for each table; the fixture's own state is not used here.
        InstalledState state;
        // tool has a dependency row and a concept row, so each table holds a row to delete.
        state.install({"tool=1.0@x86_64", {"lib=1.0@x86_64"}, {"editor"}});
        const auto rows_before = state.rows();
        // SQLite's RAISE(ABORT) fails the statement with the message "kept".
        state.raw_sql(std::string("CREATE TRIGGER \"refuse\" BEFORE DELETE ON \"") + table +
                      "\" BEGIN SELECT RAISE(ABORT, 'kept'); END");

        const std::string got = outcome(remove_package(state.korvel(), spec("tool")));
        // 22 characters: the "local database error: " prefix.
        EXPECT_EQ(got.substr(0, 22), "local database error: ") << got;
        // The trigger's message reaches the error text.
        EXPECT_NE(got.find("kept"), std::string::npos) << got;

        // The rows deleted before the failing one came back with the rollback.
        EXPECT_EQ(state.rows(), rows_before);
        // No transaction is left open after the failure.
        EXPECT_FALSE(state.korvel().local_db.in_transaction());
        // The files go before the rows: the store is already gone while every row remains, and the
        // links file stays.
        EXPECT_FALSE(fs::exists(state.korvel().store_dir(ident("tool=1.0@x86_64"))));
        EXPECT_TRUE(fs::exists(state.korvel().state_dir / "links_files/tool=1.0@x86_64"));

        // With the trigger dropped, the retry succeeds on a state whose store is already gone.
        state.raw_sql("DROP TRIGGER \"refuse\"");
        EXPECT_EQ(outcome(remove_package(state.korvel(), spec("tool"))), "ok");
        EXPECT_EQ(state.rows(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(state.korvel().state_dir / "links_files/tool=1.0@x86_64"));
    }
}

TEST(RemoveError, TakesItsTextsFromTheCatalogue) {
    // Inner errors whose fmt text must follow the catalogue text unchanged in both languages.
    const DatabaseError database_error = DatabaseError::no_row();
    const common::IoError io_error = common::IoError::from_code(EACCES);
    const struct {
        RemoveError error;
        std::string english;
        std::string japanese;
    } cases[] = {
        {RemoveError(RemoveError::NotFound{}), "package not found", "パッケージが見つかりません"},
        {RemoveError(RemoveError::NotUniquePkgSpec{}), "not unique package spec",
         "パッケージ指定が一意ではありません"},
        {RemoveError(RemoveError::RemoveFiles{io_error}),
         "failed to remove package files: " + io_error.fmt(),
         "パッケージファイルの削除に失敗しました：" + io_error.fmt()},
        {RemoveError(RemoveError::HasDependents{}),
         "some packages depends on the package to be removed",
         "削除対象のパッケージに依存するパッケージが存在します"},
        {RemoveError(RemoveError::Database{database_error}),
         "local database error: " + database_error.fmt(),
         "ローカルデータベースエラー：" + database_error.fmt()},
    };
    // Each error is formatted under English and then under Japanese.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.english);
        {
            // Its own block ends the English guard before the Japanese one is made.
            const test::LocaleGuard locale("en-US");
            EXPECT_EQ(c.error.fmt(), c.english);
        }
        const test::LocaleGuard locale("ja");
        EXPECT_EQ(c.error.fmt(), c.japanese);
    }
}

}  // namespace
}  // namespace korvel::remove
