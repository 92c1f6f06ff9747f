/*
 * Unit tests for the repository layer: where cache directories go and how they are created, the
 * served index's two SQLite tables and the functions that insert, read, look up and delete their
 * rows, the check that a downloaded file is a usable index, and the localised text of each
 * RepoError kind. Most tests use the ServedIndex fixture, which opens a served repository in a
 * scratch directory. In that fixture, publish adds a package, and raw runs SQL directly so a test
 * can plant rows the library itself would never write. Results are compared as "name=value" dumps
 * of query rows, so column order, names and storage types are all part of what is checked.
 */
#include "src/repo/repo.h"

#include "tests/unit/repo/repo_test_support.h"
#include "tests/unit/support/cwd_guard.h"

namespace korvel::repo {
namespace {

using namespace repo_test;

TEST(CacheDirs, AreBelowRepoAndCreatedWithEveryParentWhenMissing) {
    const test::ScratchDir dir;
    // The umask fixes the expected mode: 0777 masked by 022 gives 0755. So a 0755 result shows
    // that the directory was created by these calls, with the usual creation mode.
    const test::UmaskGuard umask(022);
    const fs::path cache = dir / "cache";
    // repos_cache_dir both returns "<cache>/repo" and creates it. The mode check on the next line
    // fails with 0 if nothing was made.
    EXPECT_EQ(repos_cache_dir(cache), cache / "repo");
    EXPECT_EQ(mode_of(cache / "repo"), 0755u);
    EXPECT_EQ(repo_cache_dir(cache, "main"), cache / "repo" / "main");
    EXPECT_TRUE(fs::is_directory(cache / "repo" / "main"));
    EXPECT_EQ(mode_of(cache / "repo" / "main"), 0755u);
}

// A regular file sitting at "cache" makes creating "cache/repo" fail. Both functions still return
// the computed path and report nothing, so a caller cannot take the returned path as proof that
// the directory exists.
TEST(CacheDirs, AFailureToCreateIsIgnoredAndThePathStillGiven) {
    const test::ScratchDir dir;
    std::ofstream(dir / "cache") << "a file in the way";
    EXPECT_EQ(repos_cache_dir(dir / "cache"), dir / "cache" / "repo");
    EXPECT_EQ(repo_cache_dir(dir / "cache", "main"), dir / "cache" / "repo" / "main");
    EXPECT_FALSE(fs::exists(dir / "cache" / "repo"));
}

TEST_F(ServedIndex, OpeningCreatesBothTablesWithTheirColumnsAndKeepsRowsWhenRunAgain) {
    const auto columns = [&](std::string_view table) {
        return dump(served_.db.conn, "SELECT \"name\", \"type\", \"notnull\", \"pk\" FROM "
                                     "pragma_table_info('" + std::string(table) + "')");
    };
    // pk is each column's position in the primary key: 1, 2 and 3 make (pkg_name, pkg_version,
    // pkg_arch) a composite key, and 0 marks a column outside it. Every column is NOT NULL.
    EXPECT_EQ(columns("package"),
              "name=pkg_name\ntype=TEXT\nnotnull=1\npk=1\n"
              "name=pkg_version\ntype=TEXT\nnotnull=1\npk=2\n"
              "name=pkg_arch\ntype=TEXT\nnotnull=1\npk=3\n"
              "name=pkg_manifest\ntype=TEXT\nnotnull=1\npk=0\n"
              "name=download_size\ntype=INTEGER\nnotnull=1\npk=0\n"
              "name=installed_size\ntype=INTEGER\nnotnull=1\npk=0\n"
              "name=checksum\ntype=TEXT\nnotnull=1\npk=0\n");
    // The concept id is the INTEGER PRIMARY KEY. SQLite reports notnull=0 for it even though it is
    // the rowid.
    EXPECT_EQ(columns("concept"),
              "name=id\ntype=INTEGER\nnotnull=0\npk=1\n"
              "name=concept_ident\ntype=TEXT\nnotnull=1\npk=0\n"
              "name=provider\ntype=TEXT\nnotnull=1\npk=0\n");
    // The only index is SQLite's automatic one for package's composite key. The concept rowid key
    // needs none, so any extra index added to the schema would show up here.
    EXPECT_EQ(dump(served_.db.conn,
                   "SELECT \"name\" FROM \"sqlite_master\" WHERE \"type\" = 'index' ORDER BY 1"),
              "name=sqlite_autoindex_package_1\n");
    EXPECT_NE(dump(served_.db.conn, "SELECT \"sql\" FROM \"sqlite_master\" WHERE \"name\" = "
                                    "'concept'")
                  .find("AUTOINCREMENT"),
              std::string::npos);
    // The rows are written before reopening, so the table creation that open performs must leave
    // existing tables and their rows alone.
    publish({"a=1.0@x", {}, {}, {"so"}});
    auto again = ServedRepo::open(dir_.path());
    ASSERT_TRUE(again) << again.error().fmt();
    EXPECT_EQ(dump(again->db.conn, "SELECT \"pkg_name\" FROM \"package\""), "pkg_name=a\n");
    EXPECT_EQ(dump(again->db.conn, "SELECT \"provider\" FROM \"concept\""),
              "provider=a=1.0@x\n");
}

TEST_F(ServedIndex, InsertsWriteEveryColumnInOrder) {
    // A version with pre-release and build parts shows that the identity text is split into its
    // name, version and arch columns exactly as written.
    PackageDef def{"foo=1.0-rc.1+b@x86", {"bar (>=2)"}, {}, {"so@x86"}};
    publish(def);
    const RepoPackage package = test::repo_package_of(def);
    EXPECT_EQ(dump(served_.db.conn, "SELECT * FROM \"package\""),
              "pkg_name=foo\npkg_version=1.0-rc.1+b\npkg_arch=x86\npkg_manifest=" +
                  package.manifest.serialize() + "\ndownload_size=" +
                  std::to_string(package.download_size) + "\ninstalled_size=" +
                  std::to_string(package.installed_size) + "\nchecksum=" + package.checksum +
                  "\n");
    // id=1 is the first AUTOINCREMENT value. The concept is stored as its text "so@x86", and the
    // provider as the full identity text.
    EXPECT_EQ(dump(served_.db.conn, "SELECT * FROM \"concept\""),
              "id=1\nconcept_ident=so@x86\nprovider=foo=1.0-rc.1+b@x86\n");
}

TEST_F(ServedIndex, ASecondRowOfTheSameIdentityIsRefusedByItsKey) {
    publish({"a=1.0@x"});
    // Inserting the same (name, version, arch) a second time fails on the key instead of replacing
    // the row, so a caller that wants to replace a package must delete the old row first.
    auto again = insert_package(served_.db, test::repo_package_of({"a=1.0@x"}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().sqlite_code(), 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
}

// The planted row has the key 'a', 'x', 'y' but carries b's manifest. packages_by_name("a") still
// returns it, yet reports it as b=1.0@x. The key columns only select rows; the identity a caller
// sees comes from the manifest.
TEST_F(ServedIndex, RowsReadBackWithTheIndexNameAndTheManifestsIdentity) {
    publish({"a=2.0@x", {"b"}});
    publish({"a=1.0@x"});
    publish({"b=1.0@x"});
    // The key columns say otherwise; the manifest is what counts.
    raw("INSERT INTO \"package\" SELECT 'a', 'x', 'y', \"pkg_manifest\", 1, 2, 'c' FROM "
        "\"package\" WHERE \"pkg_name\" = 'b'");

    // While db.name is set, every package read back has it as repo. Resetting the name further
    // down gives packages with neither a repo nor a source.
    served_.db.name = "main";
    auto by_name = packages_by_name(served_.db, "a");
    ASSERT_TRUE(by_name) << by_name.error().fmt();
    // In the key's order, which the name query walks.
    EXPECT_EQ(sources_of(*by_name), (Texts{"main:a=1.0@x", "main:a=2.0@x", "main:b=1.0@x"}));
    // The whole RepoPackage must match what was published, including its dependency "b" and the
    // repo name, so no field is lost on the way through the table.
    EXPECT_EQ((*by_name)[1], ([] {
                  RepoPackage expected = test::repo_package_of({"a=2.0@x", {"b"}});
                  expected.repo = "main";
                  return expected;
              })());

    auto got = get_package(served_.db, must_ident("a=1.0@x"));
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(sources_of({*got}), Texts{"main:a=1.0@x"});
    served_.db.name.reset();
    auto unnamed = get_package(served_.db, must_ident("a=2.0@x"));
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->repo, std::nullopt);
    EXPECT_EQ(unnamed->source(), std::nullopt);

    // An absent identity is an error of kind NoRow, not an empty success. A caller tells "not
    // there" apart from other failures by that kind.
    auto missing = get_package(served_.db, must_ident("a=3.0@x"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(std::holds_alternative<DatabaseError::NoRow>(missing.error().kind()));
    // The version is matched as its stored text.
    raw("UPDATE \"package\" SET \"pkg_version\" = '1.00' WHERE \"pkg_version\" = '1.0' AND "
        "\"pkg_name\" = 'a'");
    // Once the stored version reads '1.00', looking up 1.0 finds nothing. The key is compared as
    // stored text, so versions spelled differently never match, even when they may order as equal.
    EXPECT_FALSE(get_package(served_.db, must_ident("a=1.0@x")));
}

TEST_F(ServedIndex, SourceIsTheRepositoryAndTheManifestsIdentity) {
    RepoPackage package = test::repo_package_of({"a=1.0@x"});
    EXPECT_EQ(package.source(), std::nullopt);
    package.repo = "main";
    // source() stays empty until repo is set. After that it pairs the repo name with the identity
    // taken from the manifest.
    EXPECT_EQ(package.source(), (std::pair{std::string("main"), must_ident("a=1.0@x")}));
}

// Each query hands package_from_row a row that breaks exactly one expectation: a missing column, a
// column of the wrong storage class, or manifest JSON that does not yield a valid identity. The
// error text names the column's position in that select and, for conversions, the parser's
// position. The locale guard keeps the wording fixed.
TEST_F(ServedIndex, RowsThatDoNotReadFailWithTheDatabaseLayersKinds) {
    const LocaleGuard english("en");
    publish({"a=1.0@x"});
    struct Case {
        std::string_view sql;
        std::string expected;
    };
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
    // Each case must fail as a whole query. query_all stops at the first row that does not
    // convert, and only one row exists here.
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
    // The concept is matched by its full text. "so@x" returns both providers in insertion order,
    // while the bare "so" returns only p's single row.
    auto rows = concept_providers(served_.db, Concept{"so", "x"});
    ASSERT_TRUE(rows) << rows.error().fmt();
    EXPECT_EQ(*rows, (std::vector<ConceptRow>{{Concept{"so", "x"}, must_ident("p=1.0@x")},
                                              {Concept{"so", "x"}, must_ident("q=2.0@y")}}));
    auto bare = concept_providers(served_.db, Concept{"so", std::nullopt});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->size(), 1u);

    // A provider text that does not parse as an identity makes the whole call fail with a
    // Conversion error, reported at index 0 with type Text, rather than skipping that row.
    raw("INSERT INTO \"concept\"(\"concept_ident\", \"provider\") VALUES('so@x', 'bad name=1@x')");
    auto broken = concept_providers(served_.db, Concept{"so", "x"});
    ASSERT_FALSE(broken);
    const auto* conversion = std::get_if<DatabaseError::Conversion>(&broken.error().kind());
    ASSERT_NE(conversion, nullptr) << broken.error().fmt();
    EXPECT_EQ(conversion->index, 0);
    EXPECT_EQ(conversion->type, ColumnType::Text);
}

// delete_package and delete_concepts only touch the given identity's rows. Deleting an identity
// that is already gone, or was never there, deletes zero rows and still succeeds.
TEST_F(ServedIndex, DeletesRemoveOnlyTheIdentitysRowsAndDeletingNothingSucceeds) {
    publish({"a=1.0@x", {}, {}, {"so"}});
    publish({"a=2.0@x", {}, {}, {"so"}});
    ASSERT_TRUE(delete_package(served_.db, must_ident("a=1.0@x")));
    ASSERT_TRUE(delete_concepts(served_.db, must_ident("a=1.0@x")));
    EXPECT_TRUE(delete_package(served_.db, must_ident("a=1.0@x")));
    EXPECT_TRUE(delete_concepts(served_.db, must_ident("zzz=1@x")));
    EXPECT_EQ(dump(served_.db.conn, "SELECT \"pkg_version\" FROM \"package\""),
              "pkg_version=2.0\n");
    EXPECT_EQ(dump(served_.db.conn, "SELECT \"provider\" FROM \"concept\""),
              "provider=a=2.0@x\n");
}

// A downloaded file takes a cached index's place only when it is one.
TEST(DownloadedIndexCheck, PassesAnIndexAndNamesTheFaultOfAnythingElse) {
    const LocaleGuard english("en");
    const test::ScratchDir dir;
    // sqlite_file builds a real SQLite file from the given SQL. plain_file writes raw bytes, for
    // files that are not databases at all.
    const auto sqlite_file = [&](const std::string& name, std::string_view sql) {
        auto conn =
            common::Connection::open(dir / name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        EXPECT_TRUE(conn && conn->execute_batch(sql)) << name;
        return dir / name;
    };
    const auto plain_file = [&](const std::string& name, const std::string& contents) {
        std::ofstream(dir / name, std::ios::binary) << contents;
        return dir / name;
    };
    ASSERT_TRUE(create_index(dir / "index.db"));
    struct Case {
        fs::path file;
        std::optional<std::string> refusal;
    };
    // The cases are: a created index, or kSchema with a row, passes; zeros and HTML are not
    // databases; an empty file opens as an empty database, so the first fault found is the missing
    // package table; a database with only package lacks concept; a view named concept is reported
    // as error code 11 (SQLITE_CORRUPT); and a missing file cannot be opened, with its path in the
    // text.
    const Case cases[] = {
        {dir / "index.db", std::nullopt},
        {sqlite_file("rows.db", std::string(kSchema) +
                                    "INSERT INTO \"concept\"(\"concept_ident\", \"provider\") "
                                    "VALUES('so', 'a=1@x');"),
         std::nullopt},
        {plain_file("zeros.db", std::string(100000, '\0')), "file is not a database"},
        {plain_file("text.db", "<html>moved</html>\n"), "file is not a database"},
        {plain_file("empty.db", ""), "no such table: package"},
        {sqlite_file("no-concept.db", "CREATE TABLE \"package\"(\"pkg_name\" TEXT);"),
         "no such table: concept"},
        {sqlite_file("view.db", "CREATE TABLE \"package\"(\"pkg_name\" TEXT);"
                                "CREATE VIEW \"concept\" AS SELECT 1 AS \"id\";"),
         "Error code 11: database disk image is malformed"},
        {dir / "missing.db", "unable to open database file: " + (dir / "missing.db").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        // refuse_unless_index returns nullopt for an index and otherwise the reason, prefixed with
        // "not a repository index: ". check_index agrees with it through ok().
        const auto refusal = refuse_unless_index(c.file);
        EXPECT_EQ(refusal, c.refusal ? std::optional("not a repository index: " + *c.refusal)
                                     : std::nullopt);
        EXPECT_EQ(check_index(c.file).ok(), !c.refusal);
    }
    // Only read: nothing was made beside the files, a missing one included.
    EXPECT_FALSE(fs::exists(dir / "missing.db"));
    EXPECT_FALSE(fs::exists(dir / "empty.db-journal"));

    // A relative name that an SQLite URI would read as "index.db" is the file of that name.
    const test::CwdGuard cwd(dir.path());
    // A valid "index.db" sits in this same directory. Getting "file is not a database" here
    // therefore proves that the check read the file literally named "file:index.db".
    plain_file("file:index.db", "no index");
    EXPECT_EQ(refuse_unless_index("file:index.db"),
              "not a repository index: file is not a database");
}

// Only the repository's own catalogue text changes between locales. The wrapped database message
// and the HTTP status text stay the same in all three.
TEST(RepoErrorText, EachVariantShowsItsCatalogueTextInTheCurrentLocale) {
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
        // Each kind is wrapped in a fresh RepoError, and fmt() is called while the guard is alive,
        // so the text follows the locale of that iteration.
        for (const auto& kind : kinds) shown.push_back(RepoError(kind).fmt());
        EXPECT_EQ(shown, texts) << locale;
    }
}

}  // namespace
}  // namespace korvel::repo
