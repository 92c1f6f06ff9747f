/*
 * Unit tests for the repository layer: the served repository's SQLite index and its archive files,
 * what opening a served directory recovers or drops, mirroring a damaged archive, removing
 * duplicate candidates, searching for candidates across configured repositories, and localised
 * error texts. The file-level helpers turn results into comparable text: permission bits,
 * "repo:identity" lists, sorted copies, and "name=value" dumps of query rows. ServedIndex opens a
 * ServedRepo in a scratch directory and publishes packages with an archive file beside their rows.
 * ServedAddition adds a hand-unpacked package and its archive for add_package. CandidateSearch
 * drives a PackageWorld of configured repositories and checks every search through both the free
 * function and a CandidateSearch object.
 */
#include "src/repo/repo.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/common/checksum.h"
#include "src/common/file.h"
#include "src/common/lock.h"
#include "src/korvel.h"
#include "tests/unit/support/locale_guard.h"
#include "tests/unit/support/package_world.h"
#include "tests/unit/support/scratch_dir.h"
#include "tests/unit/support/umask_guard.h"

namespace korvel::repo {
namespace {

namespace fs = std::filesystem;

using common::Row;
using test::LocaleGuard;
using test::must_ident;
using test::must_spec;
using test::PackageDef;
using test::PackageWorld;

using Texts = std::vector<std::string>;

// Only the permission bits are kept (07777 covers setuid, setgid, sticky and rwx), and the
// file-type bits are dropped. It returns 0 when stat fails, so a missing path never equals an
// expected mode.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// "repo:identity" for each package, in order.
Texts sources_of(const std::vector<RepoPackage>& packages) {
    Texts texts;
    for (const auto& package : packages) {
        // A package without a repo shows "-" before the colon. The identity comes from ident(),
        // which reads the manifest, as in "main:a=1.0@x".
        texts.push_back(package.repo.value_or("-") + ":" + package.ident().fmt());
    }
    return texts;
}

Texts sorted(Texts texts) {
    // The copy is sorted, so callers can compare results whose order is not defined.
    std::sort(texts.begin(), texts.end());
    return texts;
}

// Every column of every row of `sql`, as "name=value" lines.
std::string dump(common::Connection& db, std::string_view sql) {
    // Each row becomes one "name=value\n" line per column. Integers go through int64(), and every
    // other type through text(). A column whose type or text cannot be read fails that row, and
    // with it the whole dump.
    auto rows = db.query_all(sql, [](const Row& row) -> Result<std::string, DatabaseError> {
        std::string out;
        for (int i = 0; i < row.column_count(); ++i) {
            auto type = row.column_type(i);
            if (!type) return Fail{type.error()};
            // Integers are converted explicitly so they print as decimal. text() is used only for
            // the other storage classes.
            auto text = *type == ColumnType::Integer
                            ? Result<std::string, DatabaseError>(std::to_string(*row.int64(i)))
                            : row.text(i);
            if (!text) return Fail{text.error()};
            out += std::string(row.column_name(i)) + "=" + *text + "\n";
        }
        return out;
    });
    // On failure the dump is the error's text itself. A comparison then shows the database message
    // instead of an empty string, and nothing throws.
    if (!rows) return rows.error().fmt();
    std::string all;
    for (const auto& row : *rows) all += row;
    return all;
}

TEST(CacheDirs, AreBelowRepoAndCreatedWithEveryParentWhenMissing) {
    const test::ScratchDir dir;
    // Under umask 022, the 0755 checks can only pass if these calls created the directories with
    // the usual 0777 mode.
    const test::UmaskGuard umask(022);
    const fs::path cache = dir / "cache";
    EXPECT_EQ(repos_cache_dir(cache), cache / "repo");
    EXPECT_EQ(mode_of(cache / "repo"), 0755u);
    EXPECT_EQ(repo_cache_dir(cache, "main"), cache / "repo" / "main");
    EXPECT_TRUE(fs::is_directory(cache / "repo" / "main"));
    EXPECT_EQ(mode_of(cache / "repo" / "main"), 0755u);
}

TEST(CacheDirs, AFailureToCreateIsIgnoredAndThePathStillGiven) {
    const test::ScratchDir dir;
    // A regular file occupies "cache", so nothing can be created beneath it. Both functions still
    // return the computed path and report no failure.
    std::ofstream(dir / "cache") << "a file in the way";
    EXPECT_EQ(repos_cache_dir(dir / "cache"), dir / "cache" / "repo");
    EXPECT_EQ(repo_cache_dir(dir / "cache", "main"), dir / "cache" / "repo" / "main");
    EXPECT_FALSE(fs::exists(dir / "cache" / "repo"));
}

// dir_ is declared before served_, so the scratch directory exists before the constructor opens
// the repository in it. It is also destroyed after served_, so the index closes before its
// directory goes away.
class ServedIndex : public ::testing::Test {
protected:
    // test::must fails the test at once if the open fails, so every test body can use served_
    // directly.
    ServedIndex() : served_(test::must(ServedRepo::open(dir_.path()))) {}

    // publish stores the package row, then one concept row for each entry of manifest.provides in
    // order, then an archive file holding "archive of <ident>". This gives the removal tests a
    // file to find.
    void publish(const PackageDef& def) {
        const RepoPackage package = test::repo_package_of(def);
        ASSERT_TRUE(insert_package(served_.db, package));
        for (const auto& provided : package.manifest.provides) {
            ASSERT_TRUE(insert_concept(served_.db, provided, package.ident()));
        }
        // The archive name is the identity text plus ".pkg", the name that remove_package,
        // add_package and the opening recovery all act on in these tests.
        std::ofstream(dir_ / (def.ident + ".pkg")) << "archive of " << def.ident;
    }

    // raw runs SQL with none of the library's checks, so tests can plant rows the library would
    // refuse to write.
    void raw(std::string_view sql) {
        auto done = served_.db.conn.execute_batch(sql);
        ASSERT_TRUE(done) << done.error().fmt();
    }

    test::ScratchDir dir_;
    ServedRepo served_;
};

TEST_F(ServedIndex, OpeningCreatesBothTablesWithTheirColumnsAndKeepsRowsWhenRunAgain) {
    const auto columns = [&](std::string_view table) {
        return dump(served_.db.conn, "SELECT \"name\", \"type\", \"notnull\", \"pk\" FROM "
                                     "pragma_table_info('" + std::string(table) + "')");
    };
    // pk gives each column's position in the primary key. 1, 2 and 3 form the composite (pkg_name,
    // pkg_version, pkg_arch) key, and all seven columns are NOT NULL.
    EXPECT_EQ(columns("package"),
              "name=pkg_name\ntype=TEXT\nnotnull=1\npk=1\n"
              "name=pkg_version\ntype=TEXT\nnotnull=1\npk=2\n"
              "name=pkg_arch\ntype=TEXT\nnotnull=1\npk=3\n"
              "name=pkg_manifest\ntype=TEXT\nnotnull=1\npk=0\n"
              "name=download_size\ntype=INTEGER\nnotnull=1\npk=0\n"
              "name=installed_size\ntype=INTEGER\nnotnull=1\npk=0\n"
              "name=checksum\ntype=TEXT\nnotnull=1\npk=0\n");
    EXPECT_EQ(columns("concept"),
              "name=id\ntype=INTEGER\nnotnull=0\npk=1\n"
              "name=concept_ident\ntype=TEXT\nnotnull=1\npk=0\n"
              "name=provider\ntype=TEXT\nnotnull=1\npk=0\n");
    // Only the package key's automatic index exists. An index added to the schema would change
    // this dump.
    EXPECT_EQ(dump(served_.db.conn,
                   "SELECT \"name\" FROM \"sqlite_master\" WHERE \"type\" = 'index' ORDER BY 1"),
              "name=sqlite_autoindex_package_1\n");
    EXPECT_NE(dump(served_.db.conn, "SELECT \"sql\" FROM \"sqlite_master\" WHERE \"name\" = "
                                    "'concept'")
                  .find("AUTOINCREMENT"),
              std::string::npos);
    // Rows are present before the second open, so the table creation that open performs must keep
    // existing tables and their rows.
    publish({"a=1.0@x", {}, {}, {"so"}});
    auto again = ServedRepo::open(dir_.path());
    ASSERT_TRUE(again) << again.error().fmt();
    EXPECT_EQ(dump(again->db.conn, "SELECT \"pkg_name\" FROM \"package\""), "pkg_name=a\n");
    EXPECT_EQ(dump(again->db.conn, "SELECT \"provider\" FROM \"concept\""),
              "provider=a=1.0@x\n");
}

TEST_F(ServedIndex, InsertsWriteEveryColumnInOrder) {
    // The version text "1.0-rc.1+b" lands in pkg_version unchanged, and the arch goes into its own
    // column.
    PackageDef def{"foo=1.0-rc.1+b@x86", {"bar (>=2)"}, {}, {"so@x86"}};
    publish(def);
    const RepoPackage package = test::repo_package_of(def);
    EXPECT_EQ(dump(served_.db.conn, "SELECT * FROM \"package\""),
              "pkg_name=foo\npkg_version=1.0-rc.1+b\npkg_arch=x86\npkg_manifest=" +
                  package.manifest.serialize() + "\ndownload_size=" +
                  std::to_string(package.download_size) + "\ninstalled_size=" +
                  std::to_string(package.installed_size) + "\nchecksum=" + package.checksum +
                  "\n");
    // The first concept gets id 1. The provider is the full identity text, with its version and
    // arch.
    EXPECT_EQ(dump(served_.db.conn, "SELECT * FROM \"concept\""),
              "id=1\nconcept_ident=so@x86\nprovider=foo=1.0-rc.1+b@x86\n");
}

TEST_F(ServedIndex, ASecondRowOfTheSameIdentityIsRefusedByItsKey) {
    publish({"a=1.0@x"});
    // A second insert of the same identity is refused by the composite key. insert_package never
    // replaces an existing row.
    auto again = insert_package(served_.db, test::repo_package_of({"a=1.0@x"}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().sqlite_code(), 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
}

TEST_F(ServedIndex, RowsReadBackWithTheIndexNameAndTheManifestsIdentity) {
    publish({"a=2.0@x", {"b"}});
    publish({"a=1.0@x"});
    publish({"b=1.0@x"});
    // The key columns say otherwise; the manifest is what counts.
    raw("INSERT INTO \"package\" SELECT 'a', 'x', 'y', \"pkg_manifest\", 1, 2, 'c' FROM "
        "\"package\" WHERE \"pkg_name\" = 'b'");

    served_.db.name = "main";
    auto by_name = packages_by_name(served_.db, "a");
    ASSERT_TRUE(by_name) << by_name.error().fmt();
    // In the key's order, which the name query walks.
    EXPECT_EQ(sources_of(*by_name), (Texts{"main:a=1.0@x", "main:a=2.0@x", "main:b=1.0@x"}));
    // Element 1 must equal the published a=2.0@x in every field, including its dependency "b",
    // once repo is set to the index name.
    EXPECT_EQ((*by_name)[1], ([] {
                  RepoPackage expected = test::repo_package_of({"a=2.0@x", {"b"}});
                  expected.repo = "main";
                  return expected;
              })());

    auto got = get_package(served_.db, must_ident("a=1.0@x"));
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(sources_of({*got}), Texts{"main:a=1.0@x"});
    // Without a name on the db, packages carry no repo, and source() is empty as a result.
    served_.db.name.reset();
    auto unnamed = get_package(served_.db, must_ident("a=2.0@x"));
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->repo, std::nullopt);
    EXPECT_EQ(unnamed->source(), std::nullopt);

    auto missing = get_package(served_.db, must_ident("a=3.0@x"));
    ASSERT_FALSE(missing);
    // A missing identity gives the NoRow kind, which callers can tell apart from real database
    // faults.
    EXPECT_TRUE(std::holds_alternative<DatabaseError::NoRow>(missing.error().kind()));
    // The version is matched as its stored text.
    raw("UPDATE \"package\" SET \"pkg_version\" = '1.00' WHERE \"pkg_version\" = '1.0' AND "
        "\"pkg_name\" = 'a'");
    // A lookup for '1.0' does not find the stored '1.00', because versions are matched by their
    // stored text.
    EXPECT_FALSE(get_package(served_.db, must_ident("a=1.0@x")));
}

TEST_F(ServedIndex, SourceIsTheRepositoryAndTheManifestsIdentity) {
    RepoPackage package = test::repo_package_of({"a=1.0@x"});
    EXPECT_EQ(package.source(), std::nullopt);
    package.repo = "main";
    // source() pairs the repo with the manifest's identity, and is present only once repo has a
    // value.
    EXPECT_EQ(package.source(), (std::pair{std::string("main"), must_ident("a=1.0@x")}));
}

TEST_F(ServedIndex, RowsThatDoNotReadFailWithTheDatabaseLayersKinds) {
    const LocaleGuard english("en");
    publish({"a=1.0@x"});
    struct Case {
        std::string_view sql;
        std::string expected;
    };
    // The index in each message is the column's position in that select. download_size is at 1 in
    // the second case, checksum at 3 in the third, and pkg_manifest at 0 for both conversion
    // errors, which also give the parser's line and column.
    const Case cases[] = {
        {"SELECT \"pkg_manifest\", \"installed_size\", \"checksum\" FROM \"package\"",
         "Invalid column name: download_size"},
        {"SELECT \"pkg_manifest\", 'x' AS \"download_size\", \"installed_size\", \"checksum\" "
         "FROM \"package\"",
         "Invalid column type Text at index: 1, name: download_size"},
        {"SELECT \"pkg_manifest\", \"download_size\", \"installed_size\", 7 AS \"checksum\" FROM "
         "\"package\"",
         "Invalid column type Integer at index: 3, name: checksum"},
        {"SELECT '{}' AS \"pkg_manifest\", \"download_size\", \"installed_size\", \"checksum\" "
         "FROM \"package\"",
         "Conversion error from type Text at index: 0, missing field `name` at line 1 column 2"},
        {"SELECT '{\"name\":\"a\",\"version\":\"1.0\",\"arch\":\"../x\"}' AS \"pkg_manifest\", "
         "\"download_size\", \"installed_size\", \"checksum\" FROM \"package\"",
         "Conversion error from type Text at index: 0, invalid package identity: the arch holds "
         "`/` at line 1 column 42"},
    };
    for (const auto& c : cases) {
        auto rows = served_.db.conn.query_all(
            c.sql, [](const Row& row) { return package_from_row(std::nullopt, row); });
        ASSERT_FALSE(rows) << c.sql;
        EXPECT_EQ(rows.error().fmt(), c.expected) << c.sql;
    }
}

TEST_F(ServedIndex, ConceptProvidersReadBothColumnsAndFailOnAProviderThatIsNoIdentity) {
    // p provides both "so@x" and the bare "so"; q provides only "so@x".
    publish({"p=1.0@x", {}, {}, {"so@x", "so"}});
    publish({"q=2.0@y", {}, {}, {"so@x"}});
    auto rows = concept_providers(served_.db, Concept{"so", "x"});
    ASSERT_TRUE(rows) << rows.error().fmt();
    EXPECT_EQ(*rows, (std::vector<ConceptRow>{{Concept{"so", "x"}, must_ident("p=1.0@x")},
                                              {Concept{"so", "x"}, must_ident("q=2.0@y")}}));
    // The bare concept matches only rows whose text is exactly "so", so p's single row is all that
    // comes back.
    auto bare = concept_providers(served_.db, Concept{"so", std::nullopt});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->size(), 1u);

    // One unparsable provider makes the whole call fail, at index 0 with type Text, rather than
    // leaving out just that row.
    raw("INSERT INTO \"concept\"(\"concept_ident\", \"provider\") VALUES('so@x', 'bad name=1@x')");
    auto broken = concept_providers(served_.db, Concept{"so", "x"});
    ASSERT_FALSE(broken);
    const auto* conversion = std::get_if<DatabaseError::Conversion>(&broken.error().kind());
    ASSERT_NE(conversion, nullptr) << broken.error().fmt();
    EXPECT_EQ(conversion->index, 0);
    EXPECT_EQ(conversion->type, ColumnType::Text);
}

TEST_F(ServedIndex, DeletesRemoveOnlyTheIdentitysRowsAndDeletingNothingSucceeds) {
    publish({"a=1.0@x", {}, {}, {"so"}});
    publish({"a=2.0@x", {}, {}, {"so"}});
    ASSERT_TRUE(delete_package(served_.db, must_ident("a=1.0@x")));
    ASSERT_TRUE(delete_concepts(served_.db, must_ident("a=1.0@x")));
    // A repeated delete of an identity that is gone, and a delete of one never stored, both
    // succeed, since deleting zero rows is no error.
    EXPECT_TRUE(delete_package(served_.db, must_ident("a=1.0@x")));
    EXPECT_TRUE(delete_concepts(served_.db, must_ident("zzz=1@x")));
    EXPECT_EQ(dump(served_.db.conn, "SELECT \"pkg_version\" FROM \"package\""),
              "pkg_version=2.0\n");
    EXPECT_EQ(dump(served_.db.conn, "SELECT \"provider\" FROM \"concept\""),
              "provider=a=2.0@x\n");
}

// remove_package deletes only the named identity's archive and its package and concept rows. b's
// archive and rows stay.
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

// An archive that is already gone does not stop the removal: the rows are still deleted and the
// call succeeds.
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

// With neither rows nor an archive, removal fails with the operating system's error for the
// missing file (errno 2). Both tables and b's archive stay exactly as they were.
TEST_F(ServedIndex, RemovingAnIdentityWithNeitherRowsNorArchiveFailsAndChangesNothing) {
    publish({"b=1.0@x", {}, {}, {"so"}});
    const std::string before = dump(served_.db.conn, "SELECT * FROM \"package\"") +
                               dump(served_.db.conn, "SELECT * FROM \"concept\"");
    auto removed = served_.remove_package(must_ident("a=1.0@x"));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().fmt(), "No such file or directory (os error 2)");
    EXPECT_EQ(dump(served_.db.conn, "SELECT * FROM \"package\"") +
                  dump(served_.db.conn, "SELECT * FROM \"concept\""),
              before);
    EXPECT_TRUE(fs::exists(dir_ / "b=1.0@x.pkg"));
}

// The rows are absent, but the archive exists, so removal succeeds and unlinks the archive. Of the
// four combinations, only "neither exists" fails.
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
    // The arch "/../sub/victim" makes the archive name "a=1.0@/../sub/victim.pkg". Joined to dir_,
    // this lexically names dir_/sub/victim.pkg.
    const PkgIdent outside = must_ident("a=1.0@/../sub/victim");
    ASSERT_EQ(outside.fmt() + ".pkg", "a=1.0@/../sub/victim.pkg");
    publish({"a=1.0@x"});
    // remove_package fails for this identity. The file outside the repository survives, and the
    // unrelated a=1.0@x row is untouched.
    auto removed = served_.remove_package(outside);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(fs::exists(dir_ / "sub" / "victim.pkg"));
    EXPECT_EQ(dump(served_.db.conn, "SELECT \"pkg_name\" FROM \"package\""), "pkg_name=a\n");
}

// A package unpacked by hand into "unpacked", with its archive "given.pkg" beside it (the
// library copies the archive as bytes; it never reads it).
class ServedAddition : public ServedIndex {
protected:
    // bundle/file holds 10 bytes, the installed_size that later checks expect.
    ServedAddition() {
        fs::create_directories(unpacked_.dir / "bundle");
        std::ofstream(unpacked_.dir / "bundle" / "file") << std::string(10, 'p');
    }

    // The archive is truncated and rewritten each time, and given mode 0640, so a test can tell
    // whether the served copy keeps the source's mode.
    void give_archive(std::string_view bytes) {
        std::ofstream(unpacked_.file, std::ios::trunc) << bytes;
        ::chmod(unpacked_.file.c_str(), 0640);
    }

    // The manifest comes from the definition, while the archive and unpacked directory are always
    // this fixture's.
    Result<void, ServedRepoError> add(const PackageDef& def) {
        return served_.add_package(unpacked_, test::manifest_of(def));
    }

    // Every entry of the served directory with its bytes (the index left out), then every row.
    std::string state() {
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

    // The checksum is sha3-512 over an open descriptor. value() throws if it cannot be computed,
    // which fails the test.
    std::string checksum_of(const fs::path& path) {
        const common::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        return common::checksum::file_checksum(file, "sha3-512").value();
    }

    const test::ScratchDir sources_;
    // sources_ is declared just before this member, so its path already exists when this
    // initializer runs.
    UnpackedPackage unpacked_{sources_ / "given.pkg", sources_ / "unpacked"};
};

// download_size 13 is the length of "archive bytes", and installed_size 10 is bundle/file. The
// concept rows follow the provides order. No ".staged" entry may survive a successful add.
TEST_F(ServedAddition, CopiesTheArchiveWithItsModeAndWritesItsRows) {
    give_archive("archive bytes");
    auto added = add({"a=1.0@x", {}, {}, {"so", "lib@x"}});
    ASSERT_TRUE(added) << added.error().fmt();
    const fs::path archive = dir_ / "a=1.0@x.pkg";
    EXPECT_EQ(mode_of(archive), 0640u);
    const RepoPackage row = test::must(get_package(served_.db, must_ident("a=1.0@x")));
    EXPECT_EQ(row.checksum, checksum_of(archive));
    EXPECT_EQ(row.download_size, 13);
    EXPECT_EQ(row.installed_size, 10);
    EXPECT_EQ(dump(served_.db.conn, "SELECT \"concept_ident\", \"provider\" FROM \"concept\""),
              "concept_ident=so\nprovider=a=1.0@x\nconcept_ident=lib@x\nprovider=a=1.0@x\n");
    EXPECT_EQ(state().find(".staged"), std::string::npos) << state();
}

// Adding the same identity again replaces the archive bytes and the package row. It also replaces
// the concept rows, so the old "so" is gone and only "fresh" remains.
TEST_F(ServedAddition, AddingAnIdentityAgainReplacesItsArchiveAndAllItsRows) {
    give_archive("old");
    ASSERT_TRUE(add({"a=1.0@x", {}, {}, {"so"}}));
    give_archive("newer");
    ASSERT_TRUE(add({"a=1.0@x", {}, {}, {"fresh"}}));
    EXPECT_EQ(state(), "a=1.0@x.pkg: newer\n" +
                           dump(served_.db.conn, "SELECT * FROM \"package\"") +
                           "concept_ident=fresh\nprovider=a=1.0@x\n");
    EXPECT_EQ(test::must(get_package(served_.db, must_ident("a=1.0@x"))).checksum,
              checksum_of(dir_ / "a=1.0@x.pkg"));
}

// The row outlives its deleted archive. A new add must still succeed, and the row's checksum must
// then match the new copy.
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

// Each case breaks the unpacked package in one way that the checks refuse, and each refusal must
// leave the archive, the rows and the directory listing as they were before, with no staged file
// left behind.
TEST_F(ServedAddition, APackageTheChecksRefuseLeavesTheServedIdentityAsItWas) {
    give_archive("old");
    ASSERT_TRUE(add({"a=1.0@x", {}, {}, {"so"}}));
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
        // Every case gets a fresh unpacked directory but reuses the same archive path. The archive
        // holds "would replace", so any copy that slipped through would show up in state().
        const UnpackedPackage package{sources_ / "given.pkg", fresh / "unpacked"};
        fs::create_directories(package.dir / "bundle");
        spoil(package.dir);
        give_archive("would replace");
        auto added = served_.add_package(package, test::manifest_of({"a=1.0@x", {}, {}, {"new"}}));
        ASSERT_FALSE(added) << what;
        EXPECT_EQ(added.error().fmt(), text) << what;
        EXPECT_EQ(state(), before) << what;
    }
}

// The source archive is the served file itself. The add must keep its bytes ("served") and still
// rewrite the rows, so that only the new concept remains.
TEST_F(ServedAddition, TheDirectorysOwnCopyStaysAndGetsItsRowsAnew) {
    give_archive("served");
    ASSERT_TRUE(add({"a=1.0@x", {}, {}, {"old"}}));
    const UnpackedPackage own{dir_ / "a=1.0@x.pkg", unpacked_.dir};
    auto added = served_.add_package(own, test::manifest_of({"a=1.0@x", {}, {}, {"new"}}));
    ASSERT_TRUE(added) << added.error().fmt();
    // The first line of state() is the served archive's entry.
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
    // a's row is rewritten so its checksum matches the staged file. Opening then treats that copy
    // as committed and renames it over the old archive.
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

    auto again = ServedRepo::open(dir_.path());
    ASSERT_TRUE(again) << again.error().fmt();
    // After reopening, a's archive holds the committed bytes. b keeps "old", because its staged
    // file does not match b's row, and that staged file is dropped along with c's orphan. The
    // ".tmp" files are left alone.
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
    // The lock is taken on the staged file itself, with no waiting, so a failure here means the
    // file is already locked.
    auto lock = common::lock_file(staged, /*no_wait=*/true);
    ASSERT_TRUE(lock) << lock.error().fmt();
    // Holding the lock in an optional lets reset() release it partway through the test.
    std::optional<common::LockFile> holder(std::move(lock).value());

    auto beside = ServedRepo::open(dir_.path());
    ASSERT_TRUE(beside) << beside.error().fmt();
    // While the lock is held, opening leaves the staged file in place next to the served archive.
    EXPECT_EQ(state().substr(0, state().find("pkg_name=")),
              "a=1.0@x.pkg: old\na=1.0@x.pkg.staged: being written\n");

    holder.reset();  // the run is gone: what it left is dropped
    auto after = ServedRepo::open(dir_.path());
    ASSERT_TRUE(after) << after.error().fmt();
    // Once the lock is free, the staged file is dropped, since its bytes do not match a's row.
    EXPECT_EQ(state().substr(0, state().find("pkg_name=")), "a=1.0@x.pkg: old\n");
}

TEST_F(ServedAddition, MirroringFetchesOnlyAnArchiveItsRowLacksWhileHoldingTheIdentity) {
    give_archive("served");
    ASSERT_TRUE(add({"a=1.0@x"}));
    const std::string checksum = checksum_of(dir_ / "a=1.0@x.pkg");
    Texts fetches;
    // The callback records the checksum it was asked for, and whether a staged file for a exists
    // at that moment. It writes nothing, so the damaged archive stays as it is.
    const ArchiveDownload download = [&](const std::string& wanted) {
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
    // After damage, exactly one fetch is asked for, using the row's checksum, while a staged file
    // for the identity is present.
    EXPECT_EQ(fetches, Texts{"the row's checksum, held"});
    // The damaged archive remains, because the callback wrote nothing. The staged file is gone
    // once mirror_archive returns.
    EXPECT_EQ(state().substr(0, state().find("pkg_name=")), "a=1.0@x.pkg: damaged\n");
}

TEST(ServedRepoOpen, AnIndexHoldingATriggerIsRefusedBeforeAnythingIsWritten) {
    const test::ScratchDir dir;
    {
        auto index = common::Connection::open(dir / "repo.db",
                                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(index);
        // The trigger inserts into package after each insert on package, so any write to that
        // table would run it.
        ASSERT_TRUE(index->execute_batch(
            "CREATE TABLE \"package\"(\"x\");"
            "CREATE TRIGGER \"grow\" AFTER INSERT ON \"package\" BEGIN "
            "INSERT INTO \"package\" VALUES(1); END;"));
    }
    std::ofstream(dir / "a=1.0@x.pkg.staged") << "left";
    auto served = ServedRepo::open(dir.path());
    // The refusal names the index file and the trigger.
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().fmt(), "\"" + (dir / "repo.db").string() +
                                        "\" holds a trigger (\"grow\"), which any write to the "
                                        "index would run; repo-admin writes to no such index");
    auto index = common::Connection::open(dir / "repo.db", SQLITE_OPEN_READONLY);
    ASSERT_TRUE(index);
    // The schema still holds only the trigger and the table, so open created no tables before
    // refusing.
    EXPECT_EQ(dump(*index, "SELECT \"name\" FROM \"sqlite_schema\" ORDER BY 1"),
              "name=grow\nname=package\n");
    // The staged file is still there, so the refusal comes before any cleanup of staged files.
    EXPECT_TRUE(fs::exists(dir / "a=1.0@x.pkg.staged"));
}

// Changes the working directory for one test.
class WorkingDirGuard {
public:
    // The current directory is saved first and restored in the destructor. Copying is deleted so
    // the directory is restored exactly once.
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
    // Both names look like SQLite URIs: a "file:" prefix, query parameters, and a percent escape.
    for (const std::string name : {"file:served?mode=ro", "file:served?mode=memory&x=%41"}) {
        fs::create_directories(dir / name);
        {
            const WorkingDirGuard in_scratch(dir.path());
            // The relative name is opened from inside the scratch directory. The index must be
            // created as "repo.db" inside a directory of exactly that name.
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
    // Opening by absolute path finds the row inserted through the relative name, so both names
    // reached the same file.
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
    // Open does not create the served directory; a missing one is an error.
    EXPECT_FALSE(ServedRepo::open(dir / "missing"));
}

TEST(DedupCandidates, KeepsTheFirstOfEachRepositoryAndIdentityInOrder) {
    auto in = [](std::optional<std::string> repo, std::string ident, std::string checksum) {
        RepoPackage package = test::repo_package_of({std::move(ident)});
        package.repo = std::move(repo);
        package.checksum = std::move(checksum);
        return package;
    };
    // "1" is kept; "2" is kept because its repo differs; "3" is a new identity; "4" repeats "1"
    // and is dropped; "5" differs in arch and is kept; "6" is the first without a repo; "7" is
    // dropped after "6".
    const auto kept = dedup_candidates({in("a", "p=1@x", "1"), in("b", "p=1@x", "2"),
                                        in("a", "q=1@x", "3"), in("a", "p=1@x", "4"),
                                        in("b", "p=1@y", "5"), in(std::nullopt, "p=1@x", "6"),
                                        in(std::nullopt, "r=1@x", "7")});
    Texts checksums;
    for (const auto& package : kept) checksums.push_back(package.checksum);
    // Without a repository the key is absent alike for all of them.
    EXPECT_EQ(checksums, (Texts{"1", "2", "3", "5", "6"}));
}

// The candidate search over real cached indexes of configured repositories.
class CandidateSearch : public ::testing::Test {
protected:
    // Also checks that a plan's search over indexes opened once gives the same.
    Texts find(std::string_view spec) {
        // Each call opens the indexes afresh. The same spec is run through the free function and
        // twice through one CandidateSearch object, so a second search on that object must give
        // the same list as the first.
        auto dbs = open_repo_dbs(world_.korvel());
        Texts found = sources_of(find_candidates(dbs, must_spec(spec)));
        ::korvel::repo::CandidateSearch search(open_repo_dbs(world_.korvel()));
        EXPECT_EQ(sources_of(search.find_candidates(must_spec(spec))), found) << spec;
        EXPECT_EQ(sources_of(search.find_candidates(must_spec(spec))), found) << spec;
        return found;
    }
    void raw(const std::string& repo_name, std::string_view sql) {
        // This writes straight into one repository's cached index, bypassing the library.
        auto done = world_.index(repo_name).conn.execute_batch(sql);
        ASSERT_TRUE(done) << done.error().fmt();
    }

    PackageWorld world_;
};

// A configured repository that has never been synchronised gets its cache directory created, but
// has no index, so it is absent from the map. The opened db carries its repository's name.
TEST_F(CandidateSearch, ARepositoryNeverSynchronisedHasItsDirectoryCreatedAndGivesNothing) {
    world_.publish("main", {"foo=1.0@h"});
    world_.configure("never");
    const fs::path never_dir = world_.korvel().cache_dir / "repo" / "never";
    ASSERT_FALSE(fs::exists(never_dir));
    auto dbs = open_repo_dbs(world_.korvel());
    EXPECT_TRUE(fs::is_directory(never_dir));
    EXPECT_FALSE(fs::exists(never_dir / "repo.db"));
    EXPECT_EQ(dbs.count("never"), 0u);
    ASSERT_EQ(dbs.count("main"), 1u);
    EXPECT_EQ(dbs.at("main").name, "main");
    EXPECT_EQ(find("foo"), Texts{"main:foo=1.0@h"});
}

TEST_F(CandidateSearch, TheRequirementFiltersNameMatchesButNotProviders) {
    world_.publish("main", {"foo=1.0@h"});
    world_.publish("main", {"foo=2.0@h"});
    world_.publish("main", {"bar=0.1@o", {}, {}, {"foo"}});
    // The version requirement filters name matches only, so foo 1.0 is dropped. bar provides "foo"
    // and stays whatever its version. Name matches come before providers.
    EXPECT_EQ(find("foo (>=2)"), (Texts{"main:foo=2.0@h", "main:bar=0.1@o"}));
    EXPECT_EQ(find("foo"), (Texts{"main:foo=1.0@h", "main:foo=2.0@h", "main:bar=0.1@o"}));
    EXPECT_EQ(find("foo=1.0@h"), (Texts{"main:foo=1.0@h"}));  // the concept "foo@h" has none
}

// "so @x" gives name matches with arch x plus providers of the concept "so@x", so q, which
// provides the bare "so", is left out. "so" gives every arch of the name plus providers of the
// bare "so". "@w" matches nothing.
TEST_F(CandidateSearch, AnArchitectureSelectsNameMatchesAndTheConceptTextWithIt) {
    world_.publish("main", {"so=1.0@x"});
    world_.publish("main", {"so=1.0@y"});
    world_.publish("main", {"p=1.0@z", {}, {}, {"so@x"}});
    world_.publish("main", {"q=1.0@x", {}, {}, {"so"}});
    EXPECT_EQ(find("so @x"), (Texts{"main:so=1.0@x", "main:p=1.0@z"}));
    EXPECT_EQ(find("so"), (Texts{"main:so=1.0@x", "main:so=1.0@y", "main:q=1.0@x"}));
    EXPECT_EQ(find("so @w"), Texts{});
}

// foo provides "foo" itself, so it would come up both as a name match and as a provider. It is
// listed once, at its name match, ahead of p.
TEST_F(CandidateSearch, APackageProvidingItsOwnNameIsListedOnceAtItsNameMatch) {
    world_.publish("main", {"p=1.0@h", {}, {}, {"foo"}});
    world_.publish("main", {"foo=1.0@h", {}, {}, {"foo"}});
    EXPECT_EQ(find("foo"), (Texts{"main:foo=1.0@h", "main:p=1.0@h"}));
}

TEST_F(CandidateSearch, TheSameIdentityInTwoRepositoriesIsListedOncePerRepository) {
    world_.publish("a", {"foo=1.0@h"});
    world_.publish("b", {"foo=1.0@h"});
    // The repositories' order is not defined; each comes once, with its own name.
    EXPECT_EQ(sorted(find("foo")), (Texts{"a:foo=1.0@h", "b:foo=1.0@h"}));
}

// The bad provider text fails main's provider query as a whole, so p is lost too. main's name
// match and other's provider q remain.
TEST_F(CandidateSearch, ABadProviderTextDropsThatRepositorysProvidersOnly) {
    world_.publish("main", {"foo=1.0@h"});
    world_.publish("main", {"p=1.0@h", {}, {}, {"foo"}});
    world_.publish("other", {"q=1.0@h", {}, {}, {"foo"}});
    raw("main", "INSERT INTO \"concept\"(\"concept_ident\", \"provider\") VALUES('foo', 'x y')");
    EXPECT_EQ(find("foo"), (Texts{"main:foo=1.0@h", "other:q=1.0@h"}));
}

// Values of a storage class other than UTF-8 text, in either column of a concept row: a read
// of the table gives what the statement gives for them (the helper compares both).
TEST_F(CandidateSearch, AConceptRowWhoseValuesAreNoTextGivesWhatItsStatementGives) {
    struct Case {
        std::string_view concept_sql, provider_sql;
        Texts expected;
    };
    // without_p is the result whenever the planted row adds nothing: main's name match plus
    // other's provider.
    const Texts without_p = {"main:foo=1.0@h", "other:q=1.0@h"};
    // Only the case where both columns are text adds p. Values of other storage classes add
    // nothing in either column.
    const Case cases[] = {
        {"'foo'", "'p=1.0@h'", {"main:foo=1.0@h", "main:p=1.0@h", "other:q=1.0@h"}},
        {"'foo'", "X'703D312E304068'", without_p},  // the bytes of "p=1.0@h" as a blob
        {"'foo'", "7", without_p},
        {"'foo'", "CAST(X'FF' AS TEXT)", without_p},
        {"X'666F6F'", "'p=1.0@h'", without_p},  // the key "foo" as a blob matches no text
        {"CAST(X'FF' AS TEXT)", "'p=1.0@h'", without_p},
    };
    world_.publish("main", {"foo=1.0@h"});
    world_.publish("main", {"p=1.0@h"});
    world_.publish("other", {"q=1.0@h", {}, {}, {"foo"}});
    for (const auto& c : cases) {
        raw("main", "INSERT INTO \"concept\"(\"concept_ident\", \"provider\") VALUES(" +
                        std::string(c.concept_sql) + ", " + std::string(c.provider_sql) + ")");
        EXPECT_EQ(find("foo"), c.expected) << c.concept_sql << " " << c.provider_sql;
        // The row just planted is deleted, so each case starts from the same tables.
        raw("main",
            "DELETE FROM \"concept\" WHERE \"id\" = (SELECT max(\"id\") FROM \"concept\")");
    }
}

// A concept table declared otherwise than the program declares it is asked through its
// statement, whatever it then matches.
TEST_F(CandidateSearch, AConceptColumnComparedWithoutRegardToCaseFindsWhatItsStatementFinds) {
    world_.publish("main", {"p=1.0@h"});
    world_.publish("main", {"q=1.0@h"});
    // The rebuilt concept table compares concept_ident with NOCASE. 'FOO' and 'foo' then both
    // match, with q first, in insertion order.
    raw("main",
        "DROP TABLE \"concept\"; CREATE TABLE \"concept\"(\"id\" INTEGER PRIMARY KEY "
        "AUTOINCREMENT, \"concept_ident\" TEXT NOT NULL COLLATE NOCASE, \"provider\" TEXT NOT "
        "NULL); INSERT INTO \"concept\"(\"concept_ident\", \"provider\") VALUES('FOO', "
        "'q=1.0@h'), ('foo', 'p=1.0@h')");
    EXPECT_EQ(find("foo"), (Texts{"main:q=1.0@h", "main:p=1.0@h"}));
    // "Foo" finds the same two rows, which shows the table's own collation decides the match.
    EXPECT_EQ(find("Foo"), (Texts{"main:q=1.0@h", "main:p=1.0@h"}));
}

TEST_F(CandidateSearch, AProviderWithoutARowIsLeftOutAndTheOthersStay) {
    world_.publish("main", {"p=1.0@h", {}, {}, {"foo"}});
    // ghost has a concept row but no package row.
    raw("main",
        "INSERT INTO \"concept\"(\"concept_ident\", \"provider\") VALUES('foo', 'ghost=1.0@h')");
    world_.publish("main", {"q=1.0@h", {}, {}, {"foo"}});
    // A provider with no package row is skipped, and the providers on either side of it keep their
    // order.
    EXPECT_EQ(find("foo"), (Texts{"main:p=1.0@h", "main:q=1.0@h"}));
}

// Rows an index may hold that the manifest reader refuses: the search treats them as rows
// that cannot be read and goes on.
TEST_F(CandidateSearch, ARowTheManifestReaderRefusesOnlyRemovesCandidates) {
    struct Case {
        std::string what;
        std::string manifest;
    };
    const Case cases[] = {
        {"an arch with a path", R"j({"name":"foo","version":"1.0","arch":"../../etc"})j"},
        {"a version with a path", R"j({"name":"foo","version":"1.0+a/b","arch":"h"})j"},
        {"a dependency that does not read",
         R"j({"name":"foo","version":"1.0","arch":"h","dependencies":["bad (>=x)"]})j"},
        {"a dependency whose text does not read back",
         R"j({"name":"foo","version":"1.0","arch":"h","dependencies":["virt=1.0+a,b@x"]})j"},
        {"not JSON", R"j({"name":"foo",)j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new world, so one hostile row cannot affect the next.
        PackageWorld world;
        world.publish("a", {"foo=2.0@h"});
        world.publish("a", {"p=1.0@h", {}, {}, {"foo"}});
        world.publish("b", {"foo=3.0@h"});
        world.publish("b", {"q=1.0@h", {}, {}, {"foo"}});
        // The hostile row, also as a provider of the concept "foo".
        const std::string insert =
            "INSERT INTO \"package\" VALUES('foo', '9', 'h', '" + c.manifest +
            "', 1, 1, 'c'); INSERT INTO \"concept\"(\"concept_ident\", \"provider\") "
            "VALUES('foo', 'foo=9@h');";
        ASSERT_TRUE(world.index("b").conn.execute_batch(insert));
        auto dbs = open_repo_dbs(world.korvel());
        const Texts found = sources_of(find_candidates(dbs, must_spec("foo")));
        // Repository b's name query fails whole; its good provider still comes back.
        EXPECT_EQ(sorted(found), (Texts{"a:foo=2.0@h", "a:p=1.0@h", "b:q=1.0@h"}));
    }
}

// A plan's search reads each index inside one read: while it lives no writer can take the
// file (a write would be refused at once, without waiting), and once it ends one can.
TEST_F(CandidateSearch, APlansSearchHoldsEachIndexsReadUntilItEnds) {
    world_.publish("main", {"foo=1.0@h"});
    const fs::path index = repo_cache_dir(world_.korvel().cache_dir, "main") / "repo.db";
    // The writer is a separate raw SQLite handle with no busy handler set, so a lock it cannot
    // take fails at once instead of waiting.
    sqlite3* raw_writer = nullptr;
    ASSERT_EQ(sqlite3_open_v2(index.c_str(), &raw_writer, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> writer(raw_writer, sqlite3_close);
    // The probe rolls back immediately after a successful BEGIN EXCLUSIVE, so the probe itself
    // never keeps the lock.
    const auto takes_the_file = [&] {
        const bool taken =
            sqlite3_exec(writer.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (taken) sqlite3_exec(writer.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return taken;
    };
    {
        ::korvel::repo::CandidateSearch search(open_repo_dbs(world_.korvel()));
        // A live CandidateSearch already blocks an exclusive writer before its first search, and
        // it still does after that search.
        EXPECT_FALSE(takes_the_file());
        EXPECT_EQ(sources_of(search.find_candidates(must_spec("foo"))), Texts{"main:foo=1.0@h"});
        EXPECT_FALSE(takes_the_file());
    }
    // Once the search object is destroyed, its read has ended and the writer gets the file.
    EXPECT_TRUE(takes_the_file());
}

TEST_F(CandidateSearch, AnIndexThatIsNoDatabaseGivesNothingAndItsErrorReadsAsRepoError) {
    world_.publish("main", {"foo=1.0@h"});
    world_.configure("junk");
    const fs::path junk = repo_cache_dir(world_.korvel().cache_dir, "junk") / "repo.db";
    // The junk index is 4096 bytes of 'x', which is no SQLite database. The search skips it and
    // still returns main's package.
    std::ofstream(junk) << std::string(4096, 'x');
    EXPECT_EQ(find("foo"), Texts{"main:foo=1.0@h"});

    auto conn = common::Connection::open(junk, 1 /* read-only */);
    ASSERT_TRUE(conn);
    RepoDb db{"junk", std::move(conn).value()};
    auto failed = packages_by_name(db, "foo");
    ASSERT_FALSE(failed);
    // Wrapping the database error in RepoError::Database adds the localised prefix to SQLite's own
    // message.
    const RepoError error(RepoError::Database{failed.error()});
    const LocaleGuard english("en");
    EXPECT_EQ(error.fmt(), "repository database error: file is not a database");
}

// A downloaded index may hold views in place of its tables; a recursive one made every read
// of the repository's rows run for ever. Such an index does not open, and the search goes on
// with the other repositories.
TEST_F(CandidateSearch, AnIndexWhoseTablesAreViewsDoesNotOpenAndGivesNothing) {
    constexpr std::string_view kEndless =
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) ";
    const std::string package_view =
        std::string("CREATE VIEW \"package\" AS ") + std::string(kEndless) +
        "SELECT 'foo' AS pkg_name, '1.0' AS pkg_version, 'h' AS pkg_arch, '' AS pkg_manifest, "
        "0 AS download_size, 0 AS installed_size, '' AS checksum FROM n WHERE x < 0;";
    // The view is named "CONCEPT" in upper case. It still takes the place of the concept table,
    // because SQLite matches names without regard to case.
    const std::string concept_view = std::string("CREATE VIEW \"CONCEPT\" AS ") +
                                     std::string(kEndless) +
                                     "SELECT x AS id, 'foo' AS concept_ident, 'foo=1.0@h' AS "
                                     "provider FROM n WHERE x < 0;";
    const std::string concept_table =
        "CREATE TABLE \"concept\"(\"id\" INTEGER PRIMARY KEY, \"concept_ident\" TEXT, "
        "\"provider\" TEXT);";
    const std::string package_table =
        "CREATE TABLE \"package\"(\"pkg_name\" TEXT, \"pkg_version\" TEXT, \"pkg_arch\" "
        "TEXT, \"pkg_manifest\" TEXT, \"download_size\" INTEGER, \"installed_size\" "
        "INTEGER, \"checksum\" TEXT);";
    const struct {
        std::string_view what;
        std::string schema;
    } cases[] = {
        {"a view as package", package_view + concept_table},
        {"a view as concept, named in other case", package_table + concept_view},
    };
    world_.publish("main", {"foo=1.0@h"});
    world_.configure("views");
    const fs::path dir = repo_cache_dir(world_.korvel().cache_dir, "views");
    for (const auto& c : cases) {
        // Each case starts from a new file, so the two schemas never mix.
        fs::remove(dir / "repo.db");
        {
            auto made = common::Connection::open(dir / "repo.db",
                                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
            ASSERT_TRUE(made);
            ASSERT_TRUE(made->execute_batch(c.schema)) << c.what;
        }
        // Both the cached-index open and the plain open refuse with SQLITE_CORRUPT, before any
        // query could read a view.
        auto cached = open_cached_index(dir, "views");
        ASSERT_FALSE(cached) << c.what;
        EXPECT_EQ(cached.error().sqlite_code(), SQLITE_CORRUPT) << c.what;
        auto cloned = open_index(dir / "repo.db", SQLITE_OPEN_READONLY);
        ASSERT_FALSE(cloned) << c.what;
        EXPECT_EQ(cloned.error().sqlite_code(), SQLITE_CORRUPT) << c.what;
        // A repository whose index will not open contributes nothing, and main's package is still
        // found.
        EXPECT_EQ(find("foo"), Texts{"main:foo=1.0@h"}) << c.what;
    }
}

TEST(RepoErrorText, EachVariantShowsItsCatalogueTextInTheCurrentLocale) {
    // There is one kind per RepoError variant, including a wrapped database error and a wrapped
    // HTTP 404 download error.
    const RepoError::Kind kinds[] = {
        RepoError::NoSuchRepo{},
        RepoError::NoSuchPackage{},
        RepoError::Database{DatabaseError::no_row()},
        RepoError::Download{download::DownloadError{download::DownloadError::Http{{404, ""}}}},
        RepoError::AllTriesFailed{},
    };
    const std::pair<std::string_view, Texts> expected[] = {
        {"en",
         {"no such repository", "no such package", "repository database error: Query returned no rows",
          "http status: 404", "all tries failed"}},
        {"ja",
         {"指定されたリポジトリが存在しません", "指定されたパッケージが存在しません",
          "リポジトリデータベースエラー：Query returned no rows", "http status: 404",
          "すべての試行に失敗しました"}},
        {"zh-CN",
         {"找不到仓库", "找不到包", "软件包仓库数据库错误：Query returned no rows",
          "http status: 404", "所有尝试均失败"}},
    };
    for (const auto& [locale, texts] : expected) {
        const LocaleGuard guard(locale);
        Texts shown;
        // The text is built while the guard is alive, so each pass shows that locale's catalogue.
        // The wrapped SQLite message and the HTTP status stay untranslated.
        for (const auto& kind : kinds) shown.push_back(RepoError(kind).fmt());
        EXPECT_EQ(shown, texts) << locale;
    }
}

}  // namespace
}  // namespace korvel::repo
