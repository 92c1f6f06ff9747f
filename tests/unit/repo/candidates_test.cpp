#include "src/repo/candidates.h"

#include "tests/unit/repo/repo_test_support.h"

namespace korvel::repo {
namespace {

using namespace repo_test;

TEST(DedupCandidates, KeepsTheFirstOfEachRepositoryAndIdentityInOrder) {
    auto in = [](std::optional<std::string> repo, std::string ident, std::string checksum) {
        RepoPackage package = test::repo_package_of({std::move(ident)});
        package.repo = std::move(repo);
        package.checksum = std::move(checksum);
        return package;
    };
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
        auto dbs = open_repo_dbs(world_.korvel());
        Texts found = sources_of(find_candidates(dbs, must_spec(spec)));
        ::korvel::repo::CandidateSearch search(open_repo_dbs(world_.korvel()));
        EXPECT_EQ(sources_of(search.find_candidates(must_spec(spec))), found) << spec;
        EXPECT_EQ(sources_of(search.find_candidates(must_spec(spec))), found) << spec;
        return found;
    }
    void raw(const std::string& repo_name, std::string_view sql) {
        auto done = world_.index(repo_name).conn.execute_batch(sql);
        ASSERT_TRUE(done) << done.error().fmt();
    }

    PackageWorld world_;
};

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
    EXPECT_EQ(find("foo (>=2)"), (Texts{"main:foo=2.0@h", "main:bar=0.1@o"}));
    EXPECT_EQ(find("foo"), (Texts{"main:foo=1.0@h", "main:foo=2.0@h", "main:bar=0.1@o"}));
    EXPECT_EQ(find("foo=1.0@h"), (Texts{"main:foo=1.0@h"}));  // the concept "foo@h" has none
}

TEST_F(CandidateSearch, AnArchitectureSelectsNameMatchesAndTheConceptTextWithIt) {
    world_.publish("main", {"so=1.0@x"});
    world_.publish("main", {"so=1.0@y"});
    world_.publish("main", {"p=1.0@z", {}, {}, {"so@x"}});
    world_.publish("main", {"q=1.0@x", {}, {}, {"so"}});
    EXPECT_EQ(find("so @x"), (Texts{"main:so=1.0@x", "main:p=1.0@z"}));
    EXPECT_EQ(find("so"), (Texts{"main:so=1.0@x", "main:so=1.0@y", "main:q=1.0@x"}));
    EXPECT_EQ(find("so @w"), Texts{});
}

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
    const Texts without_p = {"main:foo=1.0@h", "other:q=1.0@h"};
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
        raw("main",
            "DELETE FROM \"concept\" WHERE \"id\" = (SELECT max(\"id\") FROM \"concept\")");
    }
}

// A concept table declared otherwise than the program declares it is asked through its
// statement, whatever it then matches.
TEST_F(CandidateSearch, AConceptColumnComparedWithoutRegardToCaseFindsWhatItsStatementFinds) {
    world_.publish("main", {"p=1.0@h"});
    world_.publish("main", {"q=1.0@h"});
    raw("main",
        "DROP TABLE \"concept\"; CREATE TABLE \"concept\"(\"id\" INTEGER PRIMARY KEY "
        "AUTOINCREMENT, \"concept_ident\" TEXT NOT NULL COLLATE NOCASE, \"provider\" TEXT NOT "
        "NULL); INSERT INTO \"concept\"(\"concept_ident\", \"provider\") VALUES('FOO', "
        "'q=1.0@h'), ('foo', 'p=1.0@h')");
    EXPECT_EQ(find("foo"), (Texts{"main:q=1.0@h", "main:p=1.0@h"}));
    EXPECT_EQ(find("Foo"), (Texts{"main:q=1.0@h", "main:p=1.0@h"}));
}

TEST_F(CandidateSearch, AProviderWithoutARowIsLeftOutAndTheOthersStay) {
    world_.publish("main", {"p=1.0@h", {}, {}, {"foo"}});
    raw("main",
        "INSERT INTO \"concept\"(\"concept_ident\", \"provider\") VALUES('foo', 'ghost=1.0@h')");
    world_.publish("main", {"q=1.0@h", {}, {}, {"foo"}});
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
    sqlite3* raw_writer = nullptr;
    ASSERT_EQ(sqlite3_open_v2(index.c_str(), &raw_writer, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> writer(raw_writer, sqlite3_close);
    const auto takes_the_file = [&] {
        const bool taken =
            sqlite3_exec(writer.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (taken) sqlite3_exec(writer.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return taken;
    };
    {
        ::korvel::repo::CandidateSearch search(open_repo_dbs(world_.korvel()));
        EXPECT_FALSE(takes_the_file());
        EXPECT_EQ(sources_of(search.find_candidates(must_spec("foo"))), Texts{"main:foo=1.0@h"});
        EXPECT_FALSE(takes_the_file());
    }
    EXPECT_TRUE(takes_the_file());
}

TEST_F(CandidateSearch, AnIndexThatIsNoDatabaseGivesNothingAndItsErrorReadsAsRepoError) {
    world_.publish("main", {"foo=1.0@h"});
    world_.configure("junk");
    const fs::path junk = repo_cache_dir(world_.korvel().cache_dir, "junk") / "repo.db";
    std::ofstream(junk) << std::string(4096, 'x');
    EXPECT_EQ(find("foo"), Texts{"main:foo=1.0@h"});

    auto conn = common::Connection::open(junk, 1 /* read-only */);
    ASSERT_TRUE(conn);
    RepoDb db{"junk", std::move(conn).value()};
    auto failed = packages_by_name(db, "foo");
    ASSERT_FALSE(failed);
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
        fs::remove(dir / "repo.db");
        {
            auto made = common::Connection::open(dir / "repo.db",
                                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
            ASSERT_TRUE(made);
            ASSERT_TRUE(made->execute_batch(c.schema)) << c.what;
        }
        auto cached = open_cached_index(dir, "views");
        ASSERT_FALSE(cached) << c.what;
        EXPECT_EQ(cached.error().sqlite_code(), SQLITE_CORRUPT) << c.what;
        auto cloned = open_index(dir / "repo.db", SQLITE_OPEN_READONLY);
        ASSERT_FALSE(cloned) << c.what;
        EXPECT_EQ(cloned.error().sqlite_code(), SQLITE_CORRUPT) << c.what;
        EXPECT_EQ(find("foo"), Texts{"main:foo=1.0@h"}) << c.what;
    }
}

}  // namespace
}  // namespace korvel::repo
