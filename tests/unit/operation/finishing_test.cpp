/*
 * Tests how an Operation that was cut short is finished. plan_finishing weighs each step not
 * marked done against the local database and main's cached index. From that it builds a Finishing:
 * per-step actions, an optional Blocked point where work must stop, and fetches for cached
 * archives whose bytes do not match their row. stop_at moves that block, remaining_command gives
 * the command a user would run for what is left, Record stores the operation on disk, and
 * finish_interrupted drives everything through injected FinishingTools while reporting events. The
 * Finishing_ fixture writes database rows and cache files directly and renders each plan as text
 * lines, so every test compares whole plans.
 */
#include "src/operation/finishing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "src/common/checksum.h"
#include "src/common/overloaded.h"
#include "src/korvel.h"
#include "src/local/installation.h"
#include "src/remove.h"
#include "src/repo/served.h"
#include "tests/unit/operation/steps.h"
#include "tests/unit/support/handle.h"
#include "tests/unit/support/scratch_dir.h"
#include "tests/unit/support/values.h"

namespace korvel::operation {
namespace {

using namespace testing_steps;
using common::IoError;

// ---- What is left

class Finishing_ : public testing::Test {
protected:
    // Each test opens its handle on its own scratch root, so database rows and cache files never
    // carry over between tests.
    void SetUp() override { korvel_.emplace(test::open_handle_in(root_.path())); }

    Korvel& korvel() { return *korvel_; }

    void install(std::string_view id) {
        // Writes the installation rows only, with nothing unpacked. That is enough for a plan to
        // count the package as committed.
        ASSERT_TRUE(local::insert_installation(korvel().local_db, test::installation_of(id)));
    }

    // Where main's cache keeps the archive of id, whether or not the file exists. Tests use it for
    // archives they expect to be absent.
    fs::path cache_path(std::string_view id) {
        return repo::repo_cache_dir(korvel().cache_dir, "main") /
               repo::archive_file_name(ident(id));
    }

    // The row of `id` in main's cached index, with the checksum of the bytes "archive".
    void publish(std::string_view id) {
        const fs::path dir = repo::repo_cache_dir(korvel().cache_dir, "main");
        auto conn = repo::create_index(dir / "repo.db");
        ASSERT_TRUE(conn) << conn.error().fmt();
        repo::RepoDb index{std::nullopt, std::move(conn).value()};
        repo::RepoPackage row;
        row.manifest = test::installation_of(id).manifest;
        // This is the checksum of the bytes "archive", so only a cached file holding exactly those
        // bytes matches its row; "archivE" or "damaged" do not.
        row.checksum = "sha3-512:" + common::checksum::sha3_512_hex("archive").value();
        ASSERT_TRUE(repo::insert_package(index, row));
    }

    // The archive of `id` in main's cache as a whole download leaves it, with its row.
    fs::path cache(std::string_view id) {
        // The row is written before the file. A file with no row is judged gone, as the app case
        // of ACachedArchiveIsInstalledFromOnlyWhenItMatchesItsRow shows.
        publish(id);
        const fs::path archive = cache_path(id);
        write_file(archive, "archive");
        return archive;
    }

    // Each action as "kind step identity-or-archive", then each fetch as "fetch step archive".
    std::vector<std::string> actions(const Operation& operation) {
        // Plans with the fixture's identify, so given files read as identities_ says at the moment
        // of the call.
        auto finishing = plan_finishing(korvel(), operation, identify());
        EXPECT_TRUE(finishing);
        return texts(*finishing);
    }

    // Actions come first, then the blocked point if any, then fetches, so every expected vector
    // lists them in that order.
    static std::vector<std::string> texts(const Finishing& finishing) {
        std::vector<std::string> texts;
        for (const auto& action : finishing.actions) {
            texts.push_back(std::visit(
                common::Overloaded{
                    [](const InstallArchive& a) {
                        // " as id" is appended only when the install carries an expected identity,
                        // as given files identified before the cut do.
                        return "install " + std::to_string(a.step) + " " + a.archive.string() +
                               (a.expected && a.expected->ident
                                    ? " as " + a.expected->ident->fmt()
                                    : "");
                    },
                    [](const CompleteInstallation& a) {
                        return "complete " + std::to_string(a.step) + " " + a.ident.fmt();
                    },
                    [](const RemovePackage& a) {
                        return "remove " + std::to_string(a.step) + " " + a.ident.fmt();
                    },
                    [](const RemoveLeftovers& a) {
                        return "leftovers " + std::to_string(a.step) + " " + a.ident.fmt();
                    },
                },
                action));
        }
        if (const auto& blocked = finishing.blocked) {
            // Any reason other than the two named prints as "unknown", which is what the tests see
            // for given files that were never identified.
            const char* reason = blocked->reason == BlockedReason::ArchiveGone   ? "gone "
                                 : blocked->reason == BlockedReason::FileChanged ? "changed "
                                                                                 : "unknown ";
            texts.push_back(reason + std::to_string(blocked->step) + " " +
                            blocked->archive.string());
        }
        for (const auto& fetch : finishing.fetches) {
            texts.push_back("fetch " + std::to_string(fetch.step) + " " + fetch.archive.string());
        }
        return texts;
    }

    // Reads a package file as the identity `identities_` gives its path, if any.
    IdentifyFile identify() {
        // Captures this, so entries added to or erased from identities_ later in a test affect
        // every plan made after them.
        return [this](const fs::path& path) -> std::optional<PkgIdent> {
            const auto found = identities_.find(path);
            if (found == identities_.end()) return std::nullopt;
            return ident(found->second);
        };
    }

    test::ScratchDir root_;
    std::optional<Korvel> korvel_;
    // Path of a given file mapped to the id text its package reads as. A path absent here reads as
    // no package.
    std::map<fs::path, std::string> identities_;
};

TEST_F(Finishing_, EveryStepNotMarkedDoneIsWeighedByTheLocalDatabase) {
    Operation upgrade = upgrade_of_foo();
    // Cut in the removal of foo 1.0, still recorded: the rest as the command does it.
    install("foo=1.0@x");
    const std::string bar = cache("bar=1.0@x").string();
    const std::string foo = cache("foo=2.0@x").string();
    // With no mark and foo 1.0 still recorded, step 0 is a full removal, and both installs need
    // their whole cached archives.
    EXPECT_EQ(actions(upgrade), (std::vector<std::string>{"remove 0 foo=1.0@x",
                                                          "install 1 " + bar,
                                                          "install 2 " + foo}));
    // The same, its rows deleted: only its links file is left.
    ASSERT_TRUE(local::delete_installation(korvel().local_db, ident("foo=1.0@x")));
    // With foo's rows deleted, its removal counts as done except for the links file.
    EXPECT_EQ(actions(upgrade), (std::vector<std::string>{"leftovers 0 foo=1.0@x",
                                                          "install 1 " + bar,
                                                          "install 2 " + foo}));
    // A power cut took every mark while bar, and then foo, had committed.
    install("bar=1.0@x");
    // bar's rows exist, so its step only completes the installation and needs no archive.
    EXPECT_EQ(actions(upgrade), (std::vector<std::string>{"leftovers 0 foo=1.0@x",
                                                          "complete 1 bar=1.0@x",
                                                          "install 2 " + foo}));
    install("foo=2.0@x");
    EXPECT_EQ(actions(upgrade), (std::vector<std::string>{"leftovers 0 foo=1.0@x",
                                                          "complete 1 bar=1.0@x",
                                                          "complete 2 foo=2.0@x"}));
    // The marks that are there count.
    upgrade.done = 2;
    EXPECT_EQ(actions(upgrade), std::vector<std::string>{"complete 2 foo=2.0@x"});
    upgrade.done = 3;
    EXPECT_EQ(actions(upgrade), std::vector<std::string>{});
}

TEST_F(Finishing_, RemovalsWhoseRowsAreGoneAreDoneWhateverTheMarksSay) {
    install("c=1@x");
    install("d=1@x");
    // a and b went before the cut, which took their marks; c is named twice.
    const Operation removal{OperationKind::Remove,
                            {RemoveStep{ident("a=1@x")}, RemoveStep{ident("b=1@x")},
                             RemoveStep{ident("c=1@x")}, RemoveStep{ident("c=1@x")},
                             RemoveStep{ident("d=1@x")}},
                            0};
    // Absent rows for a and b mean leftovers. The first c is still recorded, so it is removed; the
    // second c is judged after that removal, so it only has leftovers. This shows that each step
    // sees the effect of the steps before it.
    EXPECT_EQ(actions(removal),
              (std::vector<std::string>{"leftovers 0 a=1@x", "leftovers 1 b=1@x",
                                        "remove 2 c=1@x", "leftovers 3 c=1@x",
                                        "remove 4 d=1@x"}));
}

TEST_F(Finishing_, ACachedArchiveIsInstalledFromOnlyWhenItMatchesItsRow) {
    const Operation planned{OperationKind::Install,
                            {cached("a=1@x", "a", true), cached("b=1@x", "b", true),
                             cached("c=1@x", "c", true), cached("app=1@x", "app", false)},
                            0};
    const std::string whole = cache("a=1@x").string();
    const fs::path damaged = cache("b=1@x");
    write_file(damaged, "archivE");  // the right name with the wrong bytes
    publish("c=1@x");                 // never downloaded, or lost whole
    const std::string missing = cache_path("c=1@x").string();
    // a's bytes match, so it installs from the cache. b has wrong bytes and c has no file; each
    // still plans an install from that path plus a fetch, with the fetches listed after the
    // actions. app has no row, so it is gone, and the plan blocks there.
    EXPECT_EQ(actions(planned),
              (std::vector<std::string>{"install 0 " + whole, "install 1 " + damaged.string(),
                                        "install 2 " + missing,
                                        "gone 3 " + cache_path("app=1@x").string(),
                                        "fetch 1 " + damaged.string(), "fetch 2 " + missing}));
    // No later command trusts the damaged one by its name.
    EXPECT_FALSE(fs::exists(damaged));

    // An archive whose row is gone from the index is not trusted either.
    write_file(cache_path("app=1@x"), "archive");
    // Even with the right bytes, an archive with no index row is reported gone and deleted.
    EXPECT_EQ(actions(planned).at(3), "gone 3 " + cache_path("app=1@x").string());
    EXPECT_FALSE(fs::exists(cache_path("app=1@x")));
}

TEST_F(Finishing_, AnUpgradeRemovesNothingMoreBeforeTheArchivesOfItsInstallsAreWhole) {
    install("foo=1.0@x");
    const fs::path bar = cache("bar=1.0@x");
    write_file(bar, "damaged");
    const fs::path foo = cache_path("foo=2.0@x");  // no row: it cannot be had
    // foo 2.0 cannot be had, so the block moves back to step 0. foo 1.0 is not removed while its
    // replacement is missing, and the whole upgrade is left to run again.
    EXPECT_EQ(actions(upgrade_of_foo()), std::vector<std::string>{"gone 0 " + foo.string()});
    EXPECT_EQ(remaining_command(upgrade_of_foo(), 0),
              (std::vector<std::string>{"upgrade", "foo"}));

    // foo's archive whole, bar's to be fetched: a fetch that fails stops before the removal.
    write_file(bar, "damaged");
    cache("foo=2.0@x");
    auto finishing = plan_finishing(korvel(), upgrade_of_foo(), identify());
    ASSERT_TRUE(finishing);
    EXPECT_EQ(texts(*finishing),
              (std::vector<std::string>{"remove 0 foo=1.0@x", "install 1 " + bar.string(),
                                        "install 2 " + foo.string(),
                                        "fetch 1 " + bar.string()}));
    const Blocked unfetched{1, bar, BlockedReason::ArchiveGone};
    Finishing stopped = *finishing;
    // A failed fetch for step 1 is applied as a block there. Because step 0 is an unfinished
    // removal before it, the block moves to step 0, and only that line remains.
    stop_at(stopped, upgrade_of_foo(), unfetched);
    EXPECT_EQ(texts(stopped), std::vector<std::string>{"gone 0 " + bar.string()});

    // With the removal done, only what follows it waits.
    ASSERT_TRUE(local::delete_installation(korvel().local_db, ident("foo=1.0@x")));
    finishing = plan_finishing(korvel(), upgrade_of_foo(), identify());
    ASSERT_TRUE(finishing);
    // Once foo 1.0's rows are gone, its leftovers step can still run, and the block stays at step
    // 1.
    stop_at(*finishing, upgrade_of_foo(), unfetched);
    EXPECT_EQ(texts(*finishing),
              (std::vector<std::string>{"leftovers 0 foo=1.0@x", "gone 1 " + bar.string()}));
}

// A given file whose package and file were recorded when it was read: the file at `path`
// as it is now, or some file when there is none.
InstallStep identified(const fs::path& path, std::string_view id) {
    InstallStep step = given(path);
    step.ident = ident(id);
    struct stat status {};
    // The file as it is now when it exists; otherwise kFile, so the step still records some file
    // identity.
    step.file = ::stat(path.c_str(), &status) == 0 ? FileIdentity::of(status) : kFile;
    return step;
}

TEST_F(Finishing_, StopsAtTheFirstArchiveThatIsGone) {
    const fs::path file = root_ / "given.pkg";
    write_file(file, "archive");
    const Operation files{OperationKind::Install,
                          {identified(file, "foo=1.0@x"), identified(root_ / "gone.pkg", "a=1@x")},
                          0};
    // The gone file stops the plan at its step, while the earlier file installs as its recorded
    // package.
    EXPECT_EQ(actions(files), (std::vector<std::string>{
                                  "install 0 " + file.string() + " as foo=1.0@x",
                                  "gone 1 " + (root_ / "gone.pkg").string()}));

    // A committed install needs no archive.
    Operation planned{OperationKind::Install,
                      {cached("bar=1.0@x", "bar", true), cached("app=1.0@x", "app", false)}, 0};
    install("bar=1.0@x");
    const std::string app = (repo::repo_cache_dir(korvel().cache_dir, "main") /
                             repo::archive_file_name(ident("app=1.0@x")))
                                .string();
    // bar's rows exist, so it completes with no archive. app has no row and no file, so it is gone
    // at its step.
    EXPECT_EQ(actions(planned),
              (std::vector<std::string>{"complete 0 bar=1.0@x", "gone 1 " + app}));
}

TEST_F(Finishing_, InstallsAGivenFileOnlyAsThePackageAndFileItRead) {
    const fs::path first = root_ / "first.pkg";
    const fs::path second = root_ / "second.pkg";
    write_file(first, "archive");
    write_file(second, "archive");
    InstallStep legacy = given(first);
    legacy.ident = ident("foo=1.0@x");  // as an earlier version recorded it: no file
    // Neither a file with no recorded package nor a package with no recorded file is enough to
    // install from, so each is unknown at step 0 and nothing follows.
    for (const InstallStep& step : {given(first), legacy}) {
        const Operation files{OperationKind::Install, {step, given(second)}, 0};
        EXPECT_EQ(actions(files), std::vector<std::string>{"unknown 0 " + first.string()});
    }
    // The first read and recorded, the second never reached.
    const Operation files{OperationKind::Install,
                          {identified(first, "foo=1.0@x"), given(second)}, 0};
    EXPECT_EQ(actions(files), (std::vector<std::string>{
                                  "install 0 " + first.string() + " as foo=1.0@x",
                                  "unknown 1 " + second.string()}));
    auto finishing = plan_finishing(korvel(), files, identify());
    ASSERT_TRUE(finishing);
    // The recorded file identity travels unchanged into the install action's expectation.
    EXPECT_EQ(std::get<InstallArchive>(finishing->actions.at(0)).expected->file,
              std::get<InstallStep>(files.steps[0]).file);
    // Another file in its place.
    ASSERT_EQ(::unlink(first.c_str()), 0);
    write_file(first, "another archive");
    EXPECT_EQ(actions(files), std::vector<std::string>{"changed 0 " + first.string()});
    // Committed: completed without its file, whatever was recorded of it.
    install("foo=1.0@x");
    const Operation committed{OperationKind::Install, {legacy}, 0};
    // With the rows already in the database, the step completes without touching any file, so the
    // missing file identity does not matter.
    EXPECT_EQ(actions(committed), std::vector<std::string>{"complete 0 foo=1.0@x"});
}

TEST_F(Finishing_, AGivenFileWhoseMarksWereLostIsDoneWhenItReadsAsAnInstalledPackage) {
    std::vector<Step> steps;
    for (const char* name : {"a", "b", "c"}) {
        const fs::path file = root_ / (std::string(name) + ".pkg");
        write_file(file, "archive");
        identities_[file] = std::string(name) + "=1@x";
        steps.emplace_back(given(file));
    }
    install("a=1@x");
    install("b=1@x");
    const Operation files{OperationKind::Install, steps, 0};
    // With every mark lost, a and b read as installed packages and complete. c reads as a package
    // that is not installed, so it is unknown and ends the plan.
    EXPECT_EQ(actions(files),
              (std::vector<std::string>{"complete 0 a=1@x", "complete 1 b=1@x",
                                        "unknown 2 " + (root_ / "c.pkg").string()}));
    // One that reads as no package, or as one not installed, is never installed unasked.
    identities_.erase(root_ / "a.pkg");
    // Once a reads as no package, the plan stops at step 0, even though b is installed.
    EXPECT_EQ(actions(files),
              std::vector<std::string>{"unknown 0 " + (root_ / "a.pkg").string()});
}

TEST_F(Finishing_, ARemovalTakesTheDirectoriesOfTheLinksItHadRemovedOnly) {
    const fs::path removed = root_ / "removed/sub/link";
    const fs::path kept = root_ / "kept/sub/file";
    const fs::path never_made = root_ / "never/sub/link";
    fs::create_directories(removed.parent_path());
    write_file(kept, "kept");
    fs::create_directories(never_made.parent_path());
    install("foo=1.0@x");
    Operation removal{OperationKind::Remove, {RemoveStep{ident("foo=1.0@x")}}, 0};
    std::get<RemoveStep>(removal.steps[0]).unlinked = {removed.string(), kept.string()};
    auto finishing = plan_finishing(korvel(), removal, identify());
    ASSERT_TRUE(finishing);
    const auto& remove = std::get<RemovePackage>(finishing->actions.at(0));
    // The links the step had recorded as unlinked pass into the removal action unchanged.
    EXPECT_EQ(remove.unlinked, (std::vector<std::string>{removed.string(), kept.string()}));

    // removed/sub is left empty and is taken together with removed. kept/sub still holds a file,
    // and never/sub was never listed, so both stay.
    remove::remove_directories_of_unlinked(remove.unlinked);
    EXPECT_FALSE(fs::exists(root_ / "removed"));
    EXPECT_EQ(read_file(kept), "kept");
    EXPECT_TRUE(fs::is_directory(never_made.parent_path()));
}

TEST_F(Finishing_, TheLinksARemovalGoesToRemoveAreKeptInItsRecord) {
    const fs::path state = root_ / "state";
    fs::create_directories(state);
    auto record = Record::create(
        state, Operation{OperationKind::Remove, {RemoveStep{ident("foo=1.0@x")}}, 0});
    ASSERT_TRUE(record) << record.error().fmt();
    record->link_unlinking(0, "/usr/bin/a b");
    record->link_unlinking(0, "relative/link");
    // Step 3 does not exist, so this link is not kept.
    record->link_unlinking(3, "/no/such/step");
    auto found = Record::find(state);
    ASSERT_TRUE(found && *found);
    // A relative link is stored as an absolute path against the current directory, and the space
    // in the first path survives the round trip.
    EXPECT_EQ(std::get<RemoveStep>((*found)->operation().steps[0]).unlinked,
              (std::vector<std::string>{"/usr/bin/a b",
                                        (fs::current_path() / "relative/link").string()}));
    // The record read back from disk equals the one in memory.
    EXPECT_EQ((*found)->operation(), record->operation());
}

TEST_F(Finishing_, InstallsWithTheRecordedSpecAndFlag) {
    cache("bar=1.0@x");
    auto finishing = plan_finishing(korvel(), upgrade_of_foo(), identify());
    ASSERT_TRUE(finishing);
    const auto& bar = std::get<InstallArchive>(finishing->actions.at(1));
    // bar's recorded spec and flags from upgrade_of_foo are passed into its install options.
    EXPECT_EQ(bar.options.pkgspec, spec("bar (>=1.0)"));
    EXPECT_TRUE(bar.options.auto_install);
    EXPECT_TRUE(bar.options.interactive);
}

TEST_F(Finishing_, CompletingAnInstallationMakesItsDefaultLinksAndRunsItsScripts) {
    const PkgIdent app = ident("app=1.0@x");
    install("app=1.0@x");
    const fs::path log = root_ / "configure.log";
    write_file(local::configure_file_path(korvel().state_dir, app, "10-log"),
               "#!/bin/sh\necho \"$ACTION\" >> '" + log.string() + "'\n");
    fs::permissions(local::configure_file_path(korvel().state_dir, app, "10-log"),
                    fs::perms::owner_all);
    const fs::path made = root_ / "usr/bin/app";
    const fs::path not_made = root_ / "usr/bin/other";
    write_file(korvel().links_file_path(app), R"({"from":"bin/app","to":")" +
                                                               made.string() +
                                                               R"(","default":true})"
                                                               "\n"
                                                               R"({"from":"bin/other","to":")" +
                                                               not_made.string() +
                                                               R"("})"
                                                               "\n");

    // Only the link marked default is made, pointing into the package's store directory. The
    // configure script sees ACTION as install, so the log gets one line.
    ASSERT_TRUE(install::complete_installation(korvel(), app, false));
    EXPECT_EQ(fs::read_symlink(made), korvel().store_dir(app) / "bin/app");
    EXPECT_FALSE(fs::exists(fs::symlink_status(not_made)));
    EXPECT_EQ(read_file(log), "install\n");

    ASSERT_TRUE(remove::remove_leftovers(korvel(), app));
    // Leftovers here include the links file.
    EXPECT_FALSE(fs::exists(korvel().links_file_path(app)));
}

// Each event as a line with what the command line prints it from.
std::string describe(const FinishingEvent& event) {
    const auto joined = [](const std::vector<std::string>& args) {
        std::string text;
        for (const auto& arg : args) text += " " + arg;
        return text;
    };
    return std::visit(
        common::Overloaded{
            [](const RecordDropped& dropped) { return "dropped: " + dropped.error.fmt(); },
            [&](const FinishingStarts& starts) {
                // blocked adds its step and archive. "run" is followed by each remaining argument
                // after a space, so an empty command ends the line at "run".
                std::string text = "starts " + std::string(kind_text(starts.kind));
                if (starts.blocked) {
                    text += " blocked " + std::to_string(starts.blocked->step) + " " +
                            starts.blocked->archive.string();
                }
                return text + " run" + joined(starts.remaining);
            },
            [&](const FinishingFailed& failed) {
                // A changed file prints its path; every other error prints through its own fmt.
                const std::string error = std::visit(
                    common::Overloaded{
                        [](const FileChanged& changed) { return "changed " + changed.path.string(); },
                        [](const auto& inner) { return inner.fmt(); },
                    },
                    failed.error);
                return "failed " + std::string(kind_text(failed.kind)) + ": " + error + " run" +
                       joined(failed.remaining);
            },
        },
        event);
}

TEST_F(Finishing_, FinishesWhatIsLeftTellingWhatHappenedAndDropsTheRecord) {
    const fs::path record = record_path(korvel().state_dir);
    std::vector<std::string> events;
    std::vector<fs::path> unpacked;
    std::vector<std::string> fetched;
    const FinishingTools tools{
        identify(),
        [&](common::FileDescriptor, const fs::path& path) -> Result<UnpackedPackage, IoError> {
            unpacked.push_back(path);
            // Unpacking fails, so the test sees which file was opened without anything being
            // installed.
            return Fail{IoError::custom("cut short")};
        },
        [&](const std::vector<PlanEntry>& entries) {
            for (const auto& entry : entries) fetched.push_back(entry.package.ident().fmt());
            // The fetch tool records what it was asked for and returns 0. Here that leaves bar's
            // step blocked at 0.
            return std::optional<std::size_t>(0);
        },
        [&](const FinishingEvent& event) { events.push_back(describe(event)); },
    };
    const auto finish = [&](const std::string& text) {
        write_file(record, text);
        finish_interrupted(korvel(), tools);
        // The record is removed after every call, whether the operation finished, failed, blocked
        // or was unreadable.
        EXPECT_FALSE(fs::exists(record));
    };
    // Text that is not a record is dropped with an error event, and no operation starts.
    finish("not a record\n");
    // Its rows went before the cut: its links file goes.
    const PkgIdent gone = ident("foo=1.0@x");
    write_file(korvel().links_file_path(gone), "");
    finish(format_record(Operation{OperationKind::Remove, {RemoveStep{gone}}, 0}));
    EXPECT_FALSE(fs::exists(korvel().links_file_path(gone)));
    // Still the file read: opened and unpacked, which fails here.
    const fs::path file = root_ / "a.pkg";
    write_file(file, "archive");
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    const FileIdentity read = FileIdentity::of(status);
    // An ident line names a step, its package and the file's device, inode, size and mtime in
    // seconds and nanoseconds. These match the file's current stat, so it is not judged changed
    // and goes on to be opened.
    finish(format_record(Operation{OperationKind::Install, {given(file)}, 0}) + "ident 0 a=1@x " +
           std::to_string(read.device) + " " + std::to_string(read.inode) + " " +
           std::to_string(read.size) + " " + std::to_string(read.mtime_seconds) + " " +
           std::to_string(read.mtime_nanoseconds) + "\n");
    finish(format_record(Operation{OperationKind::Install, {given(root_ / "gone.pkg")}, 0}));
    // An archive to download again that cannot be had stops before its step.
    publish("bar=1.0@x");
    finish(format_record(Operation{OperationKind::Install, {cached("bar=1.0@x", "bar", false)}, 0}));

    const std::string a = file.string();
    const std::string gone_file = (root_ / "gone.pkg").string();
    // The removal had nothing left to run, and the failed install points to the file. Each blocked
    // start names its step and archive together with the command that would do the rest.
    EXPECT_EQ(events,
              (std::vector<std::string>{
                  "dropped: damaged record of an interrupted operation: not a record of this program",
                  "starts remove run",
                  "starts install run",
                  "failed install: failed to open package file: cut short run install --file " + a,
                  "starts install blocked 0 " + gone_file + " run install --file " + gone_file,
                  "starts install blocked 0 " + cache_path("bar=1.0@x").string() + " run install bar",
              }));
    EXPECT_EQ(unpacked, std::vector<fs::path>{file});
    EXPECT_EQ(fetched, std::vector<std::string>{"bar=1.0@x"});
}

struct CommandCase {
    std::string name;
    Operation operation;
    // Index of the first step not yet done; remaining_command starts from it.
    std::size_t from;
    std::vector<std::string> command;
};

class RemainingCommand : public testing::TestWithParam<CommandCase> {};

TEST_P(RemainingCommand, DoesWhatIsLeft) {
    EXPECT_EQ(remaining_command(GetParam().operation, GetParam().from), GetParam().command);
}

// Each case's name becomes the test name suffix, so it must hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Every, RemainingCommand,
    testing::Values(
        CommandCase{"removals_left",
                    {OperationKind::Remove,
                     {RemoveStep{ident("a=1@x")}, RemoveStep{ident("b=1@x")}},
                     0},
                    1,
                    {"remove", "b=1@x"}},
        CommandCase{"files_left",
                    {OperationKind::Install, {given("/a.pkg"), given("/b c.pkg")}, 0},
                    0,
                    {"install", "--file", "/a.pkg", "/b c.pkg"}},
        CommandCase{"an_upgrade_with_removals_left_names_them", upgrade_of_foo(), 0,
                    {"upgrade", "foo"}},
        CommandCase{"an_upgrade_with_installs_left_names_the_packages_asked_for",
                    upgrade_of_foo(), 1, {"install", "foo @x"}},
        CommandCase{"planned_packages_and_files",
                    {OperationKind::Install,
                     {cached("bar=1.0@x", "bar", false), given("/a.pkg")},
                     0},
                    0,
                    {"install", "--file", "/a.pkg"}},
        CommandCase{"only_pulled_in_packages_left",
                    {OperationKind::Install, {cached("bar=1.0@x", "bar (>=1.0)", true)}, 0},
                    0,
                    {"install", "bar (>=1.0)"}}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace korvel::operation
