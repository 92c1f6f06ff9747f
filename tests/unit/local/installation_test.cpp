/*
 * Tests for the local installation database: inserting and reading installation rows, the concept
 * and dependency tables, the install-flag text, the per-installation paths under the state
 * directory, and find_installed over a full handle. installation() builds a small record from
 * identity text. InstallationRecords opens a fresh database file for each test, and raw() writes
 * rows the library would not, so that reading errors can be checked. FindInstalled inserts through
 * the handle's own connection, so its lookups see the same rows.
 */
#include "src/local/installation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/korvel.h"
#include "src/local.h"
#include "tests/unit/support/locale_guard.h"
#include "tests/unit/support/scratch_dir.h"
#include "tests/unit/support/handle.h"
#include "tests/unit/support/values.h"

namespace korvel::local {
namespace {

using common::Connection;
using common::Row;
using test::LocaleGuard;

using test::ident;
using test::spec;

// An installation of NAME=VERSION@ARCH providing `provides`, installed by the spec NAME.
Installation installation(std::string_view identity, std::vector<std::string> provides = {}) {
    const PkgIdent id = ident(identity);
    Installation record;
    record.manifest.name = id.name;
    record.manifest.version = id.version;
    record.manifest.arch = id.arch;
    // Each provided text becomes a Concept; the result is used directly, with no error check.
    for (const auto& text : provides) record.manifest.provides.push_back(Concept::from_str(text));
    record.install_pkgspec = spec(id.name);
    // Fixed dates and size make two records built from the same identity compare equal.
    record.install_date = 1700000000;
    record.update_date = 1700000000;
    record.installed_size = 4096;
    return record;
}

std::vector<std::string> idents_of(const std::vector<Installation>& installations) {
    std::vector<std::string> texts;
    for (const auto& record : installations) texts.push_back(record.ident().fmt());
    return texts;
}

class InstallationRecords : public ::testing::Test {
protected:
    // dir_ is declared before db_, so the scratch directory exists when the database file is
    // opened in it.
    InstallationRecords() : db_(must_open(dir_ / "local.db")) {}

    // Throws because gtest's ASSERT macros can only be used in functions that return void, and
    // this one returns the connection.
    static Connection must_open(const std::filesystem::path& path) {
        auto connection = open(path);
        if (!connection) throw std::runtime_error(connection.error().fmt());
        return std::move(connection).value();
    }

    // Inserts the installation with its concept rows, as the installer does.
    void install(const Installation& record) {
        ASSERT_TRUE(insert_installation(db_, record));
        for (const auto& provided : record.manifest.provides) {
            ASSERT_TRUE(insert_concept(db_, provided, record.ident()));
        }
    }

    // Runs a statement that the library never runs, to set up rows it would not write.
    void raw(std::string_view sql) {
        auto done = db_.execute_batch(sql);
        ASSERT_TRUE(done) << done.error().fmt();
    }

    // Reads every row through installation_from_row and keeps only the outcome, so tests can
    // compare reading failures by their text.
    std::string installations_error(std::string_view sql) {
        auto rows = db_.query_all(sql, installation_from_row);
        return rows ? "ok" : rows.error().fmt();
    }

    test::ScratchDir dir_;
    Connection db_;
};

// Formatting adds a space after every flag and parsing splits at every space, keeping the empty
// pieces, so the two do not round-trip: "auto-install " reads back as {"auto-install", ""}, "" as
// {""}, and two spaces as three empty flags.
TEST(InstallFlags, TextIsEachFlagFollowedByASpaceAndSplitsAtEverySpace) {
    EXPECT_EQ(format_install_flags({}), "");
    EXPECT_EQ(format_install_flags({"auto-install"}), "auto-install ");
    EXPECT_EQ(format_install_flags({"a", "b"}), "a b ");
    using Flags = std::vector<std::string>;
    EXPECT_EQ(parse_install_flags(""), Flags{""});
    EXPECT_EQ(parse_install_flags("auto-install "), (Flags{"auto-install", ""}));
    EXPECT_EQ(parse_install_flags("a b"), (Flags{"a", "b"}));
    EXPECT_EQ(parse_install_flags("  "), (Flags{"", "", ""}));
}

TEST_F(InstallationRecords, InsertWritesEveryColumnAndReadsBack) {
    Installation record = installation("foo=1.0-rc.1+b@x86", {"so@x86"});
    record.manifest.description = "with \"quotes\"";
    record.manifest.dependencies = {spec("bar (>=2)")};
    record.install_pkgspec = spec("foo (>=1.0) @x86");
    record.install_flags = {std::string(kAutoInstallFlag)};
    record.install_date = 1;
    record.update_date = 2;
    record.installed_size = 3;
    install(record);

    auto columns = db_.query_single(
        "SELECT * FROM \"installation\"", [](const Row& row) -> Result<std::string, DatabaseError> {
            std::string out;
            // Integer columns are printed through int64 and all others read as text; a failure
            // from either becomes the whole query's error.
            for (int i = 0; i < row.column_count(); ++i) {
                auto type = row.column_type(i);
                if (!type) return Fail{type.error()};
                auto text = *type == ColumnType::Integer ? Result<std::string, DatabaseError>(
                                                               std::to_string(*row.int64(i)))
                                                         : row.text(i);
                if (!text) return Fail{text.error()};
                out += std::string(row.column_name(i)) + "=" + *text + "\n";
            }
            return out;
        });
    ASSERT_TRUE(columns) << columns.error().fmt();
    // The first row gets id 1, the manifest is stored as its serialized text, and the flags as the
    // formatted text with its trailing space.
    EXPECT_EQ(*columns,
              "id=1\npkg_name=foo\npkg_version=1.0-rc.1+b\npkg_arch=x86\npkg_manifest=" +
                  record.manifest.serialize() +
                  "\ninstall_pkgspec=foo (>=1.0) @x86\ninstall_date=1\nupdate_date=2\n"
                  "installed_size=3\ninstall_flags=auto-install \n");

    auto all = all_installations(db_);
    ASSERT_TRUE(all) << all.error().fmt();
    ASSERT_EQ(all->size(), 1u);
    Installation expected = record;
    expected.install_flags = {"auto-install", ""};  // the trailing space reads as an empty flag
    EXPECT_EQ((*all)[0], expected);
}

TEST_F(InstallationRecords, ListQueriesKeepInsertionOrderAndMatchNamesExactly) {
    // Two rows share the name a=1.0 in different case ("A") and a differs by arch, so the by-name
    // query shows both exact-case matching and no arch filtering.
    for (const auto* id : {"a=2.0@x", "b=1.0@x", "a=1.0@x", "A=1.0@x", "a=3.0@y"}) {
        install(installation(id));
    }
    auto all = all_installations(db_);
    ASSERT_TRUE(all) << all.error().fmt();
    EXPECT_EQ(idents_of(*all),
              (std::vector<std::string>{"a=2.0@x", "b=1.0@x", "a=1.0@x", "A=1.0@x", "a=3.0@y"}));
    auto named = installations_by_name(db_, "a");
    ASSERT_TRUE(named) << named.error().fmt();
    EXPECT_EQ(idents_of(*named), (std::vector<std::string>{"a=2.0@x", "a=1.0@x", "a=3.0@y"}));
}

TEST_F(InstallationRecords, GetInstallationWantsExactlyOneRow) {
    auto none = get_installation(db_, ident("a=1.0@x"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().fmt(), "Query returned no rows");

    install(installation("a=1.0@x"));
    install(installation("a=1.0.0@x"));
    // The a=1.0.0 row is not counted as a second match for a=1.0.
    auto one = get_installation(db_, ident("a=1.0@x"));
    ASSERT_TRUE(one) << one.error().fmt();
    EXPECT_EQ(one->ident().fmt(), "a=1.0@x");

    // A second row with the same identity makes the lookup fail instead of picking one.
    install(installation("a=1.0@x"));
    auto two = get_installation(db_, ident("a=1.0@x"));
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().fmt(), "Query returned more than one row");
}

TEST_F(InstallationRecords, RowsThatDoNotReadFailWithTheirColumnAndCause) {
    const LocaleGuard english("en");
    const std::string good_manifest = installation("a=1.0@x").manifest.serialize();
    // Deletes first so the table holds only this case's row; the date and flags are spliced in as
    // SQL expressions, so '' is an empty string and X'41' a blob.
    const auto insert_row = [&](std::string_view manifest, std::string_view pkgspec,
                                std::string_view date, std::string_view flags) {
        raw("DELETE FROM \"installation\"; INSERT INTO \"installation\"(\"pkg_name\", "
            "\"pkg_version\", \"pkg_arch\", \"pkg_manifest\", \"install_pkgspec\", "
            "\"install_date\", \"update_date\", \"installed_size\", \"install_flags\") VALUES('a', "
            "'1.0', 'x', '" +
            std::string(manifest) + "', '" + std::string(pkgspec) + "', " + std::string(date) +
            ", 0, 0, " + std::string(flags) + ")");
    };
    constexpr std::string_view kSelectAll = "SELECT * FROM \"installation\"";

    struct Case {
        std::string manifest, pkgspec, date, flags, expected;
    };
    // The date and flags indexes follow the SELECT * column order: id is 0, install_date 6 and
    // install_flags 9. A manifest or pkgspec that fails to parse reports index 0.
    const Case cases[] = {
        {"{}", "a", "0", "''",
         "Conversion error from type Text at index: 0, missing field `name` at line 1 column 2"},
        {good_manifest, "a b", "0", "''",
         "Conversion error from type Text at index: 0, invalid package name"},
        {good_manifest, "a (~1.0-rc)", "0", "''",
         "Conversion error from type Text at index: 0, invalid version prerelease"},
        {good_manifest, "a", "'soon'", "''",
         "Invalid column type Text at index: 6, name: install_date"},
        {good_manifest, "a", "0", "X'41'",
         "Invalid column type Blob at index: 9, name: install_flags"},
        // The manifest is read first, so its fault is the one reported.
        {"[]", "a b", "'soon'", "X'41'",
         "Conversion error from type Text at index: 0, invalid length 0, expected struct "
         "PkgManifest with 8 elements at line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        insert_row(c.manifest, c.pkgspec, c.date, c.flags);
        EXPECT_EQ(installations_error(kSelectAll), c.expected);
    }
    insert_row(good_manifest, "a", "0", "''");
    // A selection without install_date fails on that column by name, after the manifest and
    // pkgspec columns it does include have been read.
    EXPECT_EQ(installations_error("SELECT \"pkg_manifest\", \"install_pkgspec\" FROM \"installation\""),
              "Invalid column name: install_date");
    // The same row reads correctly once every column is selected, so the failure above came from
    // the missing column alone.
    EXPECT_EQ(installations_error(kSelectAll), "ok");
}

TEST_F(InstallationRecords, DependencyQueryListsTheDependentsOfAPackage) {
    ASSERT_TRUE(insert_dependency(db_, ident("app=1.0@x"), ident("lib=2.0@x")));
    ASSERT_TRUE(insert_dependency(db_, ident("app=1.0@x"), ident("zlib=1.0@x")));
    ASSERT_TRUE(insert_dependency(db_, ident("tool=0.1@x"), ident("lib=2.0@x")));
    const auto dependents = [&](std::string_view of) {
        // The first column is the one matched against the identity and the second the one
        // returned, so matching pkg_ident_b and returning pkg_ident_a lists who depends on the
        // package, in insertion order.
        auto found = dependency_idents(db_, DependencyColumn::PkgIdentB,
                                       DependencyColumn::PkgIdentA, ident(of));
        std::vector<std::string> texts;
        if (!found) return std::vector<std::string>{found.error().fmt()};
        for (const auto& id : *found) texts.push_back(id.fmt());
        return texts;
    };
    EXPECT_EQ(dependents("lib=2.0@x"), (std::vector<std::string>{"app=1.0@x", "tool=0.1@x"}));
    // app never appears in pkg_ident_b, so nothing depends on it.
    EXPECT_EQ(dependents("app=1.0@x"), std::vector<std::string>{});
    auto needed = dependency_idents(db_, DependencyColumn::PkgIdentA, DependencyColumn::PkgIdentB,
                                    ident("app=1.0@x"));
    ASSERT_TRUE(needed) << needed.error().fmt();
    EXPECT_EQ(needed->size(), 2u);

    raw("INSERT INTO \"dependency\"(\"pkg_ident_a\", \"pkg_ident_b\") VALUES('bad ident', "
        "'lib=2.0@x')");
    // One returned value that is not a valid identity fails the whole query, not only that row.
    EXPECT_EQ(dependents("lib=2.0@x"),
              std::vector<std::string>{
                  "Conversion error from type Text at index: 0, invalid package name"});
    EXPECT_EQ(dependency_column_name(DependencyColumn::PkgIdentA), "pkg_ident_a");
    EXPECT_EQ(dependency_column_name(DependencyColumn::PkgIdentB), "pkg_ident_b");
}

TEST_F(InstallationRecords, DeletesReportWhetherTheyDeletedAnything) {
    const Installation record = installation("a=1.0@x", {"so", "so@x"});
    install(record);
    ASSERT_TRUE(insert_dependency(db_, record.ident(), ident("b=1.0@x")));
    const PkgIdent id = record.ident();
    // Each delete reports true when it removed rows and false when there were none left, so a
    // repeat call gives false.
    EXPECT_EQ(*delete_dependencies(db_, id), true);
    EXPECT_EQ(*delete_dependencies(db_, id), false);
    EXPECT_EQ(*delete_concepts(db_, id), true);
    EXPECT_EQ(*delete_concepts(db_, id), false);
    EXPECT_EQ(*delete_installation(db_, id), true);
    EXPECT_EQ(*delete_installation(db_, id), false);
    EXPECT_TRUE(all_installations(db_)->empty());
}

TEST_F(InstallationRecords, ConceptProvidersMatchTheConceptTextExactly) {
    install(installation("p=1.0@x", {"so@arm", "so"}));
    install(installation("q=1.0@x", {"so@arm"}));
    const auto providers = [&](std::string_view concept_text) {
        auto found = concept_providers(db_, Concept::from_str(concept_text));
        std::vector<std::string> texts;
        if (!found) return std::vector<std::string>{found.error().fmt()};
        for (const auto& [provider, provided] : *found) {
            texts.push_back(provider.fmt() + " " + provided.fmt());
        }
        return texts;
    };
    // Concept text is compared exactly: "so" does not match "so@arm", and "so@" matches neither.
    // Each result pairs the provider with the concept it provided, in insertion order.
    EXPECT_EQ(providers("so@arm"), (std::vector<std::string>{"p=1.0@x so@arm", "q=1.0@x so@arm"}));
    EXPECT_EQ(providers("so"), std::vector<std::string>{"p=1.0@x so"});
    EXPECT_EQ(providers("so@"), std::vector<std::string>{});
}

TEST(InstallationPaths, AreBuiltBelowTheStateDirectoryAndCreateTheirDirectories) {
    const test::ScratchDir state;
    const PkgIdent id = ident("foo=1.0@x");
    // links_file_path creates only the parent directory; configure_dir creates the directory
    // itself, and does so again on every call.
    EXPECT_EQ(links_file_path(state.path(), id), state / "links_files" / "foo=1.0@x");
    EXPECT_TRUE(std::filesystem::is_directory(state / "links_files"));
    EXPECT_FALSE(std::filesystem::exists(state / "links_files" / "foo=1.0@x"));

    EXPECT_EQ(configure_dir(state.path(), id), state / "configure" / "foo=1.0@x");
    EXPECT_TRUE(std::filesystem::is_directory(state / "configure" / "foo=1.0@x"));
    std::filesystem::remove(state / "configure" / "foo=1.0@x");
    configure_dir(state.path(), id);  // created again once removed
    EXPECT_TRUE(std::filesystem::is_directory(state / "configure" / "foo=1.0@x"));
    EXPECT_EQ(configure_file_path(state.path(), id, "post"),
              state / "configure" / "foo=1.0@x" / "post");
    // A name beginning with "/" stays inside the configure directory.
    EXPECT_EQ(configure_file_path(state.path(), id, "/etc/passwd").lexically_normal(),
              state / "configure" / "foo=1.0@x" / "etc" / "passwd");

    // A failure to create is left for the caller's next operation to report.
    const test::ScratchDir blocked;
    // A regular file named links_files blocks the directory, yet the path is still returned with
    // no error.
    std::ofstream(blocked / "links_files") << "a file in the way";
    EXPECT_EQ(links_file_path(blocked.path(), id),
              blocked / "links_files" / "foo=1.0@x");
}

// find_installed on a real handle over a scratch profile.
class FindInstalled : public ::testing::Test {
protected:
    // dir_ is declared before korvel_, so the profile directory exists when the handle opens in
    // it.
    FindInstalled() : korvel_(test::open_handle_in(dir_.path())) {}

    void install(std::string_view identity, std::vector<std::string> provides = {}) {
        const Installation record = installation(identity, std::move(provides));
        ASSERT_TRUE(insert_installation(korvel_.local_db, record));
        for (const auto& provided : record.manifest.provides) {
            ASSERT_TRUE(insert_concept(korvel_.local_db, provided, record.ident()));
        }
    }

    // The identities found, or the error's text.
    std::vector<std::string> find(std::string_view spec_text) {
        auto found = find_installed(korvel_, spec(spec_text));
        if (!found) return {found.error().fmt()};
        return idents_of(*found);
    }

    using Idents = std::vector<std::string>;
    test::ScratchDir dir_;
    Korvel korvel_;
};

TEST_F(FindInstalled, KeepsInsertionOrderAndFiltersByRequirementAndArch) {
    install("a=2.0@x");
    install("a=1.0@x");
    install("b=1.0@x");
    install("a=3.0@y");
    // A bare name matches every version and arch; a requirement filters by version, "@x" by arch,
    // and the full identity form needs the exact arch as well.
    EXPECT_EQ(find("a"), (Idents{"a=2.0@x", "a=1.0@x", "a=3.0@y"}));
    EXPECT_EQ(find("a (>=2.0)"), (Idents{"a=2.0@x", "a=3.0@y"}));
    EXPECT_EQ(find("a @x"), (Idents{"a=2.0@x", "a=1.0@x"}));
    EXPECT_EQ(find("a=1.0@x"), Idents{"a=1.0@x"});
    EXPECT_EQ(find("a=1.0"), Idents{});  // the identity form asks for the empty arch
    EXPECT_EQ(find("c"), Idents{});
}

TEST_F(FindInstalled, WithoutARequirementAddsTheConceptProvidersEachOnce) {
    install("p=1.0@x", {"foo"});
    install("foo=2.0@x", {"foo"});  // lists itself as a provider too
    install("q=1.0@y", {"foo", "foo"});
    // Direct name matches come first and providers follow in insertion order; foo=2.0 lists itself
    // and q lists foo twice, yet each appears only once.
    EXPECT_EQ(find("foo"), (Idents{"foo=2.0@x", "p=1.0@x", "q=1.0@y"}));
}

TEST_F(FindInstalled, ConceptsMatchWithTheirArchExactlyAndProvidersAreNotFiltered) {
    install("so=1.0@arm");
    install("so=1.0@x");
    install("r=1.0@x", {"so@arm"});
    install("s=1.0@y", {"so"});
    // Concept arch is matched exactly, so "so" finds s but not r, which provides "so@arm". The
    // provider's own arch is not filtered: r is @x but is found by "so @arm".
    EXPECT_EQ(find("so @arm"), (Idents{"so=1.0@arm", "r=1.0@x"}));
    EXPECT_EQ(find("so"), (Idents{"so=1.0@arm", "so=1.0@x", "s=1.0@y"}));
    EXPECT_EQ(find("so@"), Idents{});
}

TEST_F(FindInstalled, ARequirementNeverMatchesThroughAConcept) {
    install("p=1.0@x", {"foo"});
    // With a requirement the concept table is not consulted at all, so p never matches; only an
    // installation really named foo does.
    EXPECT_EQ(find("foo (>=0)"), Idents{});
    EXPECT_EQ(find("foo=1.0@x"), Idents{});
    install("foo=2.0@x");
    EXPECT_EQ(find("foo (>=0)"), Idents{"foo=2.0@x"});
}

TEST_F(FindInstalled, AStaleConceptRowFailsWithNoRowOnlyWithoutARequirement) {
    install("p=1.0@x");
    ASSERT_TRUE(insert_concept(korvel_.local_db, Concept::from_str("gone"), ident("ghost=1.0@x")));
    // The concept row names an identity with no installation row, and looking that provider up
    // fails the whole find with "Query returned no rows"; with a requirement the concept lookup is
    // skipped and the result is just empty.
    EXPECT_EQ(find("gone"), Idents{"Query returned no rows"});
    EXPECT_EQ(find("gone (>=1)"), Idents{});
}

TEST_F(FindInstalled, ARowWithAnEmptyManifestObjectFailsAsAConversionOfTextAtIndexZero) {
    const LocaleGuard english("en");
    auto inserted = korvel_.local_db.execute(
        "INSERT INTO \"installation\"(\"pkg_name\", \"pkg_version\", \"pkg_arch\", "
        "\"pkg_manifest\", \"install_pkgspec\", \"install_date\", \"update_date\", "
        "\"installed_size\", \"install_flags\") VALUES('a', '1.0', 'x', '{}', 'a', 0, 0, 0, '')");
    ASSERT_TRUE(inserted) << inserted.error().fmt();
    auto found = find_installed(korvel_, spec("a"));
    ASSERT_FALSE(found);
    // The error kind is a variant; get_if yields null when it is not a Conversion, which the next
    // assertion reports with the error text.
    const auto* conversion = std::get_if<DatabaseError::Conversion>(&found.error().kind());
    ASSERT_NE(conversion, nullptr) << found.error().fmt();
    EXPECT_EQ(conversion->index, 0);
    EXPECT_EQ(conversion->type, ColumnType::Text);
    EXPECT_EQ(found.error().fmt(),
              "Conversion error from type Text at index: 0, missing field `name` at line 1 column 2");
    // Rows that another query does not touch stay readable.
    install("b=1.0@x");
    // Looking up b never reads row a, so its bad manifest does not affect this query.
    EXPECT_EQ(find("b"), Idents{"b=1.0@x"});
}

}  // namespace
}  // namespace korvel::local
