/*
 * Tests of the served repository. They cover removing and adding packages, what opening a
 * directory drops or finishes from runs that were cut short, mirroring one archive, and
 * ClonedIndex holding and publishing a fetched index. Most tests compare state() or dump() text
 * taken before and after a call. That text holds every file with its bytes and every row, so a
 * leftover file, a lost row or a changed byte shows up as a string difference. ServedAddition adds
 * a hand-made unpacked package and archive to the ServedIndex fixture.
 */
#include "src/repo/served.h"

#include "tests/unit/repo/repo_test_support.h"

namespace korvel::repo {
namespace {

using namespace repo_test;

// Both packages provide "so", but only a's concept rows go. This shows removal works by provider
// identity and not by concept name; "so@x", provided only by a, goes too.
TEST_F(ServedIndex, RemovingAPackageDeletesItsArchiveThenItsRows) {
    publish({"a=1.0@x", {}, {}, {"so", "so@x"}});
    publish({"b=1.0@x", {}, {}, {"so"}});
    auto removed = served_.remove_package(must_ident("a=1.0@x"));
    ASSERT_TRUE(removed) << removed.error().fmt();
    EXPECT_FALSE(fs::exists(dir_ / "a=1.0@x.pkg"));
    EXPECT_TRUE(fs::exists(dir_ / "b=1.0@x.pkg"));
    EXPECT_EQ(dump(served_.db.conn, "SELECT \"pkg_name\" FROM \"package\""), "pkg_name=b\n");
    EXPECT_EQ(dump(served_.db.conn, "SELECT \"provider\" FROM \"concept\""),
              "provider=b=1.0@x\n");
}

// Rows without an archive still count as a package to remove, and the missing file is not an
// error.
TEST_F(ServedIndex, RemovingAnIdentityWhoseArchiveIsGoneRemovesItsRows) {
    publish({"a=1.0@x", {}, {}, {"so"}});
    publish({"b=1.0@x", {}, {}, {"so"}});
    fs::remove(dir_ / "a=1.0@x.pkg");
    auto removed = served_.remove_package(must_ident("a=1.0@x"));
    ASSERT_TRUE(removed) << removed.error().fmt();
    EXPECT_EQ(dump(served_.db.conn, "SELECT \"pkg_name\" FROM \"package\""), "pkg_name=b\n");
    EXPECT_EQ(dump(served_.db.conn, "SELECT \"provider\" FROM \"concept\""),
              "provider=b=1.0@x\n");
}

// With neither a row nor an archive, removal fails. The full-column dumps of both tables must
// match the ones taken before the call.
TEST_F(ServedIndex, RemovingAnIdentityWithNeitherRowsNorArchiveFailsAndChangesNothing) {
    publish({"b=1.0@x", {}, {}, {"so"}});
    const std::string before = dump(served_.db.conn, "SELECT * FROM \"package\"") +
                               dump(served_.db.conn, "SELECT * FROM \"concept\"");
    auto removed = served_.remove_package(must_ident("a=1.0@x"));
    ASSERT_FALSE(removed);
    // This is the formatted OS error for a missing file, errno 2.
    EXPECT_EQ(removed.error().fmt(), "No such file or directory (os error 2)");
    EXPECT_EQ(dump(served_.db.conn, "SELECT * FROM \"package\"") +
                  dump(served_.db.conn, "SELECT * FROM \"concept\""),
              before);
    EXPECT_TRUE(fs::exists(dir_ / "b=1.0@x.pkg"));
}

TEST_F(ServedIndex, RemovingAnArchiveWhoseRowsAreGoneRemovesTheArchive) {
    // What a removal killed between its commit and the unlink leaves.
    std::ofstream(dir_ / "a=1.0@x.pkg") << "left over";
    auto removed = served_.remove_package(must_ident("a=1.0@x"));
    ASSERT_TRUE(removed) << removed.error().fmt();
    EXPECT_FALSE(fs::exists(dir_ / "a=1.0@x.pkg"));
}

TEST_F(ServedIndex, AnIdentityThatIsNoFileNameRemovesNothingAnywhere) {
    // The architecture of an identity read from a command line may hold "/".
    fs::create_directories(dir_ / "sub");
    std::ofstream(dir_ / "sub" / "victim.pkg") << "not the repository's";
    // fmt keeps the "/" and "..", which the ASSERT below confirms. Lexically, the file name is
    // then "sub/victim.pkg" inside the served directory.
    const PkgIdent outside = must_ident("a=1.0@/../sub/victim");
    ASSERT_EQ(outside.fmt() + ".pkg", "a=1.0@/../sub/victim.pkg");
    publish({"a=1.0@x"});
    // Both the file under "sub" and the unrelated row of a=1.0@x must survive the refusal.
    auto removed = served_.remove_package(outside);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(fs::exists(dir_ / "sub" / "victim.pkg"));
    EXPECT_EQ(dump(served_.db.conn, "SELECT \"pkg_name\" FROM \"package\""), "pkg_name=a\n");
}

// A package unpacked by hand into "unpacked", with its archive "given.pkg" beside it (the
// library copies the archive as bytes; it never reads it).
class ServedAddition : public ServedIndex {
protected:
    // The bundle holds one file of 10 bytes, which is the installed_size expected after an
    // addition.
    ServedAddition() {
        fs::create_directories(unpacked_.dir / "bundle");
        std::ofstream(unpacked_.dir / "bundle" / "file") << std::string(10, 'p');
    }

    // Truncates and rewrites the same archive path each time, then sets mode 0640 so a test can
    // check that the copy keeps it. The chmod result is not checked.
    void give_archive(std::string_view bytes) {
        std::ofstream(unpacked_.file, std::ios::trunc) << bytes;
        ::chmod(unpacked_.file.c_str(), 0640);
    }

    Result<void, ServedRepoError> add(const PackageDef& def) {
        return served_.add_package(unpacked_, test::manifest_of(def));
    }

    // Every entry of the served directory with its bytes (the index left out), then every row.
    std::string state() {
        // Entries are sorted so the text does not depend on directory order. repo.db is skipped
        // because its bytes change with every write. A symlink is read through, so it shows its
        // target's bytes.
        std::string all;
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            entries.push_back(entry.path());
        }
        std::sort(entries.begin(), entries.end());
        for (const auto& path : entries) {
            if (path.filename() == "repo.db") continue;
            std::ifstream in(path);
            all += path.filename().string() + ": " +
                   std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
        }
        return all + dump(served_.db.conn, "SELECT * FROM \"package\"") +
               dump(served_.db.conn, "SELECT \"concept_ident\", \"provider\" FROM \"concept\"");
    }

    // Computes the sha3-512 checksum of the file on disk, for comparison with the checksum column
    // of a package row.
    std::string checksum_of(const fs::path& path) {
        const common::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        return common::checksum::file_checksum(file, "sha3-512").value();
    }

    const test::ScratchDir sources_;
    // The archive and the unpacked tree live in sources_, outside the served directory. sources_
    // is declared first so it exists when these paths are built.
    UnpackedPackage unpacked_{sources_ / "given.pkg", sources_ / "unpacked"};
};

TEST_F(ServedAddition, CopiesTheArchiveWithItsModeAndWritesItsRows) {
    give_archive("archive bytes");
    auto added = add({"a=1.0@x", {}, {}, {"so", "lib@x"}});
    ASSERT_TRUE(added) << added.error().fmt();
    const fs::path archive = dir_ / "a=1.0@x.pkg";
    EXPECT_EQ(mode_of(archive), 0640u);
    const RepoPackage row = test::must(get_package(served_.db, must_ident("a=1.0@x")));
    EXPECT_EQ(row.checksum, checksum_of(archive));
    // "archive bytes" is 13 bytes long.
    EXPECT_EQ(row.download_size, 13);
    EXPECT_EQ(row.installed_size, 10);
    // Concept rows come back in the order of provides: "so" first, then "lib@x".
    EXPECT_EQ(dump(served_.db.conn, "SELECT \"concept_ident\", \"provider\" FROM \"concept\""),
              "concept_ident=so\nprovider=a=1.0@x\nconcept_ident=lib@x\nprovider=a=1.0@x\n");
    // A successful addition leaves no ".staged" file behind, neither in the file listing nor in
    // any row text.
    EXPECT_EQ(state().find(".staged"), std::string::npos) << state();
}

TEST_F(ServedAddition, AddingAnIdentityAgainReplacesItsArchiveAndAllItsRows) {
    give_archive("old");
    ASSERT_TRUE(add({"a=1.0@x", {}, {}, {"so"}}));
    give_archive("newer");
    ASSERT_TRUE(add({"a=1.0@x", {}, {}, {"fresh"}}));
    // Only "newer" and only the concept "fresh" remain, so the second add replaced the old archive
    // and deleted the old "so" row.
    EXPECT_EQ(state(), "a=1.0@x.pkg: newer\n" +
                           dump(served_.db.conn, "SELECT * FROM \"package\"") +
                           "concept_ident=fresh\nprovider=a=1.0@x\n");
    EXPECT_EQ(test::must(get_package(served_.db, must_ident("a=1.0@x"))).checksum,
              checksum_of(dir_ / "a=1.0@x.pkg"));
}

// The row survives but its archive is deleted; a second add must succeed and leave a row matching
// the new copy.
TEST_F(ServedAddition, AnIdentityWhoseArchiveIsGoneIsServedAnew) {
    give_archive("old");
    ASSERT_TRUE(add({"a=1.0@x"}));
    fs::remove(dir_ / "a=1.0@x.pkg");
    give_archive("again");
    auto added = add({"a=1.0@x"});
    ASSERT_TRUE(added) << added.error().fmt();
    EXPECT_EQ(test::must(get_package(served_.db, must_ident("a=1.0@x"))).checksum,
              checksum_of(dir_ / "a=1.0@x.pkg"));
}

TEST_F(ServedAddition, APackageTheChecksRefuseLeavesTheServedIdentityAsItWas) {
    give_archive("old");
    ASSERT_TRUE(add({"a=1.0@x", {}, {}, {"so"}}));
    // Every refused case below must leave exactly this text: the "old" archive and the rows of the
    // first add.
    const std::string before = state();
    const struct {
        const char* what;
        std::function<void(const fs::path&)> spoil;
        std::string text;
    } cases[] = {
        {"bundle a link", [](const fs::path& dir) {
             fs::rename(dir / "bundle", dir / "real");
             fs::create_directory_symlink("real", dir / "bundle");
         }, "failed to read package bundle: \"bundle\" is a symbolic link, not a directory"},
        {"_links a directory", [](const fs::path& dir) { fs::create_directory(dir / "_links"); },
         "invalid package links file: \"_links\" is not a regular file"},
        {"configure entry a link", [](const fs::path& dir) {
             fs::create_directories(dir / "configure");
             fs::create_symlink("/bin/true", dir / "configure" / "run");
         }, "invalid package configure script: \"configure/run\" is a symbolic link, not a "
            "regular file"},
    };
    for (const auto& [what, spoil, text] : cases) {
        const test::ScratchDir fresh;
        // A fresh directory per case keeps one case's spoiling out of the next. The archive path
        // is the shared sources_/given.pkg, which give_archive rewrites.
        const UnpackedPackage package{sources_ / "given.pkg", fresh / "unpacked"};
        fs::create_directories(package.dir / "bundle");
        spoil(package.dir);
        // Gives the rejected addition a different archive to copy, so an early copy would show in
        // state().
        give_archive("would replace");
        auto added = served_.add_package(package, test::manifest_of({"a=1.0@x", {}, {}, {"new"}}));
        ASSERT_FALSE(added) << what;
        EXPECT_EQ(added.error().fmt(), text) << what;
        EXPECT_EQ(state(), before) << what;
    }
}

// The archive offered is the served copy itself. Its bytes stay "served", while the rows are
// replaced, leaving only the "new" concept.
TEST_F(ServedAddition, TheDirectorysOwnCopyStaysAndGetsItsRowsAnew) {
    give_archive("served");
    ASSERT_TRUE(add({"a=1.0@x", {}, {}, {"old"}}));
    const UnpackedPackage own{dir_ / "a=1.0@x.pkg", unpacked_.dir};
    auto added = served_.add_package(own, test::manifest_of({"a=1.0@x", {}, {}, {"new"}}));
    ASSERT_TRUE(added) << added.error().fmt();
    EXPECT_EQ(state().substr(0, state().find('\n')), "a=1.0@x.pkg: served");
    EXPECT_EQ(dump(served_.db.conn, "SELECT \"concept_ident\" FROM \"concept\""),
              "concept_ident=new\n");
}

TEST_F(ServedAddition, OpeningFinishesACommittedCopyAndDropsEveryOtherStagedFile) {
    give_archive("old");
    ASSERT_TRUE(add({"a=1.0@x"}));
    ASSERT_TRUE(add({"b=1.0@x"}));
    // a: killed between the commit and the rename, so its row describes the copy.
    std::ofstream(dir_ / "a=1.0@x.pkg.staged") << "committed";
    // Rewrites a's row, by delete and insert, so its checksum is that of the staged bytes, as a
    // committed row would be.
    RepoPackage committed = test::must(get_package(served_.db, must_ident("a=1.0@x")));
    committed.checksum = checksum_of(dir_ / "a=1.0@x.pkg.staged");
    ASSERT_TRUE(delete_package(served_.db, must_ident("a=1.0@x")));
    ASSERT_TRUE(insert_package(served_.db, committed));
    // b: killed before the commit; c: no row at all.
    std::ofstream(dir_ / "b=1.0@x.pkg.staged") << "half";
    std::ofstream(dir_ / "c=1.0@x.pkg.staged") << "orphan";
    // No run makes a link, nor leaves a download for anyone but the next download.
    fs::create_symlink(dir_ / "a=1.0@x.pkg", dir_ / "b=2.0@x.pkg.staged");
    std::ofstream(dir_ / "d=1.0@x.pkg.tmp") << "partial";
    std::ofstream(dir_ / "notes.tmp") << "not an archive's";

    // A second open of the same directory while served_ is still open. The cleanup it runs is
    // checked through served_'s connection and the files.
    auto again = ServedRepo::open(dir_.path());
    ASSERT_TRUE(again) << again.error().fmt();
    EXPECT_EQ(state().substr(0, state().find("pkg_name=")),
              "a=1.0@x.pkg: committed\nb=1.0@x.pkg: old\nb=2.0@x.pkg.staged: committed\n"
              "d=1.0@x.pkg.tmp: partial\nnotes.tmp: not an archive's\n");
    EXPECT_TRUE(fs::is_symlink(dir_ / "b=2.0@x.pkg.staged"));
}

TEST_F(ServedAddition, OpeningLeavesAStagedFileThatALiveRunHoldsUntilItsLockIsFree) {
    give_archive("old");
    ASSERT_TRUE(add({"a=1.0@x"}));
    const fs::path staged = dir_ / "a=1.0@x.pkg.staged";
    std::ofstream(staged) << "being written";
    // Takes the staged file's lock without waiting, standing in for a run that is still writing
    // the file.
    auto lock = common::lock_file(staged, /*no_wait=*/true);
    ASSERT_TRUE(lock) << lock.error().fmt();
    // Kept in an optional so reset() can release the lock partway through the test.
    std::optional<common::LockFile> holder(std::move(lock).value());

    auto beside = ServedRepo::open(dir_.path());
    ASSERT_TRUE(beside) << beside.error().fmt();
    EXPECT_EQ(state().substr(0, state().find("pkg_name=")),
              "a=1.0@x.pkg: old\na=1.0@x.pkg.staged: being written\n");

    holder.reset();  // the run is gone: what it left is dropped
    auto after = ServedRepo::open(dir_.path());
    ASSERT_TRUE(after) << after.error().fmt();
    EXPECT_EQ(state().substr(0, state().find("pkg_name=")), "a=1.0@x.pkg: old\n");
}

TEST_F(ServedAddition, MirroringFetchesOnlyAnArchiveItsRowLacksWhileHoldingTheIdentity) {
    give_archive("served");
    ASSERT_TRUE(add({"a=1.0@x"}));
    const std::string checksum = checksum_of(dir_ / "a=1.0@x.pkg");
    Texts fetches;
    // Records the checksum each fetch asks for and whether a.pkg.staged exists during the fetch.
    // It writes nothing, so no fetch changes the archive.
    const ArchiveDownload download = [&](const RepoPackage& row) {
        const std::string& wanted = row.checksum;
        const bool held = fs::exists(dir_ / "a=1.0@x.pkg.staged");
        fetches.push_back((wanted == checksum ? "the row's checksum" : wanted) +
                          (held ? ", held" : ", not held"));
        return Result<void, download::DownloadError>{};
    };
    // The archive there has its row's checksum; b has no row at all.
    ASSERT_TRUE(mirror_archive(served_.db, dir_.path(), must_ident("a=1.0@x"), download));
    ASSERT_TRUE(mirror_archive(served_.db, dir_.path(), must_ident("b=1.0@x"), download));
    EXPECT_EQ(fetches, Texts{});

    std::ofstream(dir_ / "a=1.0@x.pkg", std::ios::trunc) << "damaged";
    auto mirrored = mirror_archive(served_.db, dir_.path(), must_ident("a=1.0@x"), download);
    ASSERT_TRUE(mirrored) << mirrored.error().fmt();
    EXPECT_EQ(fetches, Texts{"the row's checksum, held"});
    // The fetch wrote nothing, so the damaged archive stays as it was and no staged file is left.
    EXPECT_EQ(state().substr(0, state().find("pkg_name=")), "a=1.0@x.pkg: damaged\n");
}

TEST(ServedRepoOpen, AnIndexHoldingATriggerIsRefusedBeforeAnythingIsWritten) {
    const test::ScratchDir dir;
    {
        auto index = common::Connection::open(dir / "repo.db",
                                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(index);
        // The trigger inserts into "package" after any insert on it.
        ASSERT_TRUE(index->execute_batch(
            "CREATE TABLE \"package\"(\"x\");"
            "CREATE TRIGGER \"grow\" AFTER INSERT ON \"package\" BEGIN "
            "INSERT INTO \"package\" VALUES(1); END;"));
    }
    std::ofstream(dir / "a=1.0@x.pkg.staged") << "left";
    auto served = ServedRepo::open(dir.path());
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().fmt(), "\"" + (dir / "repo.db").string() +
                                        "\" holds a trigger (\"grow\"), which any write to the "
                                        "index would run; repo-admin writes to no such index");
    auto index = common::Connection::open(dir / "repo.db", SQLITE_OPEN_READONLY);
    ASSERT_TRUE(index);
    // Both schema entries are still there, and open added no tables, so the refusal came before
    // any write.
    EXPECT_EQ(dump(*index, "SELECT \"name\" FROM \"sqlite_schema\" ORDER BY 1"),
              "name=grow\nname=package\n");
    // Staged-file cleanup did not run either.
    EXPECT_TRUE(fs::exists(dir / "a=1.0@x.pkg.staged"));
}

// Changes the working directory for one test.
class WorkingDirGuard {
public:
    // Saves the current directory and switches to `dir`. The destructor switches back to the saved
    // one.
    explicit WorkingDirGuard(const fs::path& dir) : saved_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~WorkingDirGuard() { fs::current_path(saved_); }
    WorkingDirGuard(const WorkingDirGuard&) = delete;
    WorkingDirGuard& operator=(const WorkingDirGuard&) = delete;

private:
    fs::path saved_;
};

TEST(ServedRepoOpen, APathThatLooksLikeAUriIsAFilePath) {
    const test::ScratchDir dir;
    // Names are given relative to the working directory, so open receives exactly this text and
    // not an absolute path.
    for (const std::string name : {"file:served?mode=ro", "file:served?mode=memory&x=%41"}) {
        fs::create_directories(dir / name);
        {
            // The guard's scope ends before the check below. served is declared after the guard,
            // so it is destroyed first, while the working directory is still the scratch one.
            const WorkingDirGuard in_scratch(dir.path());
            auto served = ServedRepo::open(name);
            ASSERT_TRUE(served) << served.error().fmt();
            ASSERT_TRUE(insert_package(served->db, test::repo_package_of({"a=1.0@x"})));
        }
        EXPECT_TRUE(fs::is_regular_file(dir / name / "repo.db")) << name;
    }
    // Nothing was made under another name, such as "served".
    Texts entries;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        entries.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(sorted(entries), (Texts{"file:served?mode=memory&x=%41", "file:served?mode=ro"}));
    // Reopening by absolute path sees the row inserted through the relative name, so both names
    // reach the same repo.db.
    auto absolute = ServedRepo::open(dir / "file:served?mode=ro");
    ASSERT_TRUE(absolute);
    EXPECT_EQ(dump(absolute->db.conn, "SELECT \"pkg_name\" FROM \"package\""), "pkg_name=a\n");
}

TEST(ServedRepoOpen, WhatAKilledBuildOfANewIndexLeftIsBuiltAnewOrDropped) {
    const test::ScratchDir dir;
    const auto entries = [&] {
        Texts names;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            names.push_back(entry.path().filename().string());
        }
        return sorted(names);
    };
    // Killed while building the index: no index yet, and a staged file with its journal.
    std::ofstream(dir / "repo.db.staged") << std::string(4096, 'x');
    std::ofstream(dir / "repo.db.staged-journal") << std::string(512, 'j');
    {
        auto served = ServedRepo::open(dir.path());
        ASSERT_TRUE(served) << served.error().fmt();
        ASSERT_TRUE(insert_package(served->db, test::repo_package_of({"a=1.0@x"})));
    }
    EXPECT_EQ(entries(), Texts{"repo.db"});
    // A cut that kept the publication but lost the removal of the build's journal.
    std::ofstream(dir / "repo.db.staged-journal") << std::string(512, 'j');
    ASSERT_TRUE(ServedRepo::open(dir.path()));
    EXPECT_EQ(entries(), Texts{"repo.db"});
    // Killed once an index was there (one a clone fetched, say): the staged file goes.
    std::ofstream(dir / "repo.db.staged") << "left";
    auto served = ServedRepo::open(dir.path());
    ASSERT_TRUE(served) << served.error().fmt();
    EXPECT_EQ(dump(served->db.conn, "SELECT \"pkg_name\" FROM \"package\""), "pkg_name=a\n");
    EXPECT_EQ(entries(), Texts{"repo.db"});
}

TEST(ServedRepoOpen, AMissingDirectoryFails) {
    const test::ScratchDir dir;
    // Opening does not create a missing directory.
    EXPECT_FALSE(ServedRepo::open(dir / "missing"));
}

// Lists only the file names, sorted, with no bytes.
Texts entries_of(const fs::path& dir) {
    Texts names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return sorted(names);
}

TEST(ClonedIndex, IsHeldOnlyInADirectoryWithoutAnIndexAndTakesTheNameOnlyWhenPublished) {
    const test::ScratchDir dir;
    auto cloned = ClonedIndex::hold(dir.path());
    ASSERT_TRUE(cloned) << cloned.error().fmt();
    // In a directory without an index, hold returns a clone held at "repo.db.cloning".
    ASSERT_TRUE(cloned->has_value());
    EXPECT_EQ((*cloned)->path(), dir / "repo.db.cloning");
    std::ofstream((*cloned)->path()) << "fetched";
    EXPECT_FALSE((*cloned)->superseded());
    auto published = (*cloned)->publish();
    ASSERT_TRUE(published) << published.error().fmt();
    EXPECT_TRUE(*published);
    EXPECT_EQ(entries_of(dir.path()), Texts{"repo.db"});

    // Another clone into the directory goes on from that index.
    auto again = ClonedIndex::hold(dir.path());
    ASSERT_TRUE(again) << again.error().fmt();
    // Once repo.db exists, hold succeeds but returns an empty optional, so there is nothing to
    // fetch into.
    EXPECT_FALSE(again->has_value());
}

TEST(ClonedIndex, AnIndexMadeBesideItSupersedesItAndIsKept) {
    const test::ScratchDir dir;
    auto cloned = ClonedIndex::hold(dir.path());
    ASSERT_TRUE(cloned && cloned->has_value());
    std::ofstream((*cloned)->path()) << "fetched";
    // Opening creates repo.db beside the held clone file and keeps that file because a clone holds
    // it.
    auto beside = ServedRepo::open(dir.path());
    ASSERT_TRUE(beside) << beside.error().fmt();
    // The clone works from its fetched index still: it is left to the clone.
    EXPECT_EQ(entries_of(dir.path()), (Texts{"repo.db", "repo.db.cloning"}));
    EXPECT_TRUE((*cloned)->superseded());

    auto published = (*cloned)->publish();
    ASSERT_TRUE(published) << published.error().fmt();
    // publish returns false and drops the clone's file. The index made beside it is kept, with its
    // zero packages.
    EXPECT_FALSE(*published);
    EXPECT_EQ(entries_of(dir.path()), Texts{"repo.db"});
    EXPECT_EQ(dump(beside->db.conn, "SELECT count(*) AS n FROM \"package\""), "n=0\n");
}

TEST(ClonedIndex, WhatNoCloneHoldsIsDroppedOnceTheDirectoryHasAnIndex) {
    // Runs once with no index, where open creates one, and once with an index already there.
    for (const bool index_there : {false, true}) {
        const test::ScratchDir dir;
        if (index_there) {
            ASSERT_TRUE(ServedRepo::open(dir.path()));
        }
        std::ofstream(dir / "repo.db.cloning") << "what a killed clone fetched";
        std::ofstream(dir / "repo.db.cloning.tmp") << "partial";
        auto served = ServedRepo::open(dir.path());
        ASSERT_TRUE(served) << served.error().fmt();
        // The partial download is left for the download that continues it.
        EXPECT_EQ(entries_of(dir.path()), (Texts{"repo.db", "repo.db.cloning.tmp"}))
            << index_there;
    }
}

TEST_F(ServedAddition, AClonesFetchedIndexThatIsSupersededFetchesNothing) {
    give_archive("served");
    ASSERT_TRUE(add({"a=1.0@x"}));
    std::ofstream(dir_ / "a=1.0@x.pkg", std::ios::trunc) << "damaged";
    // Held before the directory had its index, as a clone into it is.
    fs::rename(dir_ / "repo.db", dir_ / "repo.db.aside");
    auto cloned = ClonedIndex::hold(dir_.path());
    ASSERT_TRUE(cloned && cloned->has_value());
    fs::rename(dir_ / "repo.db.aside", dir_ / "repo.db");

    bool downloaded = false;
    const ArchiveDownload download = [&](const RepoPackage&) {
        downloaded = true;
        return Result<void, download::DownloadError>{};
    };
    auto mirrored = mirror_archive(served_.db, dir_.path(), must_ident("a=1.0@x"), download,
                                   &**cloned);
    ASSERT_TRUE(mirrored) << mirrored.error().fmt();
    EXPECT_EQ(*mirrored, Mirrored::Superseded);
    EXPECT_FALSE(downloaded);
    EXPECT_FALSE(fs::exists(dir_ / "a=1.0@x.pkg.staged"));
}

}  // namespace
}  // namespace korvel::repo
