// The index: its schema, the cache directories and the archives' names in them, opening an
// index file (read-only for the cached copies), and the package and concept rows read from and
// written to it.
#include <sqlite3.h>

#include <system_error>

#include "messages/messages.h"
#include "src/common/joined_text.h"
#include "src/common/overloaded.h"
#include "src/korvel.h"
#include "src/repo/index_rows.h"
#include "src/repo/repo.h"

namespace korvel::repo {
namespace {

// Every package row is keyed by name, version text and arch together, so a second insert of the
// same identity fails on the key instead of adding a row. IF NOT EXISTS lets the schema be applied
// to a file that already holds the table.
constexpr std::string_view kPackageTable = R"sql(
CREATE TABLE IF NOT EXISTS "package"(
    "pkg_name" TEXT NOT NULL,
    "pkg_version" TEXT NOT NULL,
    "pkg_arch" TEXT NOT NULL,
    "pkg_manifest" TEXT NOT NULL,
    "download_size" INTEGER NOT NULL,
    "installed_size" INTEGER NOT NULL,
    "checksum" TEXT NOT NULL,
    PRIMARY KEY("pkg_name", "pkg_version", "pkg_arch")
);
)sql";

// Matches every version and arch of one name. The columns are read by name in package_from_row, so
// "*" does not depend on their order.
constexpr std::string_view kPackagesByName = "SELECT * FROM \"package\" WHERE \"pkg_name\" = ?1";
// Binds the full key, so it matches at most one row; query_package reads it with query_first.
constexpr std::string_view kGetPackage =
    "SELECT * FROM \"package\" WHERE \"pkg_name\" = ?1 AND \"pkg_version\" = ?2 AND "
    "\"pkg_arch\" = ?3";
// The placeholders follow insert_package's argument order: name, version text, arch, manifest
// JSON, both sizes, then checksum.
constexpr std::string_view kInsertPackage =
    "INSERT INTO \"package\"(\"pkg_name\", \"pkg_version\", \"pkg_arch\", \"pkg_manifest\", "
    "\"download_size\", \"installed_size\", \"checksum\") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// Deleting an identity that has no row changes 0 rows, and done() still reports that as success.
constexpr std::string_view kDeletePackage =
    "DELETE FROM \"package\" WHERE \"pkg_name\" = ?1 AND \"pkg_version\" = ?2 AND "
    "\"pkg_arch\" = ?3";

// The cached copies are only read.
constexpr int kCachedIndexFlags = SQLITE_OPEN_READONLY;

// One row of each table is read, so that the table's schema and its first page are.
constexpr std::string_view kTableProbes[] = {"SELECT * FROM \"package\" LIMIT 1",
                                             "SELECT * FROM \"concept\" LIMIT 1"};

// Creates the directory and any missing parents; one that already exists is no error. The path is
// returned whether or not creation worked.
std::filesystem::path created(std::filesystem::path dir) {
    std::error_code ignored;  // a failure shows itself when the directory is used
    std::filesystem::create_directories(dir, ignored);
    return dir;
}

// Keeps only success or failure: the number of changed rows is dropped, so a change of 0 rows also
// succeeds.
Result<void, DatabaseError> done(Result<std::size_t, DatabaseError> changed) {
    if (!changed) return Fail{std::move(changed).error()};
    return {};
}

// SQLite built with URI file names on by default reads a name beginning with "file:" as a URI
// even without the flag; a relative path is therefore written as "./...", which never is one.
std::filesystem::path never_a_uri(const std::filesystem::path& path) {
    // An absolute path begins with the root and is kept as it is; "file:x.db" becomes
    // "./file:x.db".
    if (path.is_absolute()) return path;
    return std::filesystem::path(".") / path;
}

// An index comes from a server: its "package" and "concept" must be stored tables. A view
// runs whatever query the file holds each time rows are read, and a recursive one never ends.
// (SQLite matches table names without regard to ASCII case.)
constexpr std::string_view kIndexViews =
    "SELECT count(*) FROM \"sqlite_schema\" WHERE \"type\" = 'view' AND "
    "\"name\" COLLATE NOCASE IN ('package', 'concept')";

// A file whose schema cannot be read is not refused here: its first query fails with the fault.
Result<common::Connection, DatabaseError> refuse_views(common::Connection conn) {
    auto views =
        conn.query_single(kIndexViews, [](const common::Row& row) { return row.int64(0); });
    // Even one view under either name is enough. It is reported as SQLITE_CORRUPT with no message,
    // so callers see it the same way as a damaged file.
    if (views && *views > 0) return Fail{DatabaseError::sqlite(SQLITE_CORRUPT, std::nullopt)};
    return conn;
}

}  // namespace

// Joined at compile time with the concept table text from local, so an index holds the same
// concept table as the local database.
const std::string_view kSchema = common::kJoined<kPackageTable, local::kConceptTable>;

namespace detail {

// The version is bound as its formatted text because the column is TEXT. The result is the number
// of rows removed, 0 or 1 by the primary key.
Result<std::size_t, DatabaseError> delete_package_row(RepoDb& db, const PkgIdent& ident) {
    const std::string version = ident.version.fmt();
    return db.conn.execute(kDeletePackage, ident.name, version, ident.arch);
}

}  // namespace detail

// Gives cache_dir/repo/NAME, for example "c/repo/main" for cache "c" and name "main", and tries to
// create it on every call.
std::filesystem::path repo_cache_dir(const std::filesystem::path& cache_dir,
                                     std::string_view name) {
    return created(cache_dir / "repo" / name);
}

std::filesystem::path repos_cache_dir(const std::filesystem::path& cache_dir) {
    return created(cache_dir / "repo");
}

// The package identity's text with kArchiveSuffix appended.
std::string archive_file_name(const PkgIdent& ident) {
    std::string name = ident.fmt();
    name += kArchiveSuffix;
    return name;
}

// A package read with no repository name has no source, so it cannot be traced back to a
// repository.
std::optional<std::pair<std::string, PkgIdent>> RepoPackage::source() const {
    if (!repo) return std::nullopt;
    return std::pair{*repo, ident()};
}

// A database error is wrapped in the localized message, while a download error's text is returned
// as it stands.
std::string RepoError::fmt() const {
    return std::visit(
        common::Overloaded{
            [](const NoSuchRepo&) { return messages::format_message("repo.RepoError.NoSuchRepo"); },
            [](const NoSuchPackage&) {
                return messages::format_message("repo.RepoError.NoSuchPackage");
            },
            [](const Database& database) {
                const std::string error = database.error.fmt();
                return messages::format_message("repo.RepoError.Database", {{"error", error}});
            },
            [](const Download& download) { return download.error.fmt(); },
            [](const AllTriesFailed&) {
                return messages::format_message("repo.RepoError.AllTriesFailed");
            },
        },
        kind_);
}

// Opened read-only, and views under the table names are refused before the RepoDb is built; name
// is stored as the RepoDb's repository name.
Result<RepoDb, DatabaseError> open_cached_index(const std::filesystem::path& dir,
                                                std::optional<std::string> name) {
    auto conn = common::Connection::open(dir / kIndexFileName, kCachedIndexFlags);
    if (!conn) return Fail{std::move(conn).error()};
    auto checked = refuse_views(std::move(conn).value());
    if (!checked) return Fail{std::move(checked).error()};
    return RepoDb{std::move(name), std::move(checked).value()};
}

// Holds one entry for each configured repository whose cached index opens; the rest are skipped
// without an error. Each repository's cache directory is created on the way.
RepoDbs open_repo_dbs(Korvel& korvel) {
    RepoDbs dbs;
    for (const auto& entry : korvel.repos) {
        const std::string& name = entry.first;
        const auto dir = repo_cache_dir(korvel.cache_dir, name);
        auto db = open_cached_index(dir, name);
        if (!db) continue;  // never synchronised, or not an index: no candidates from it
        dbs.emplace(name, std::move(db).value());
    }
    return dbs;
}

Result<std::vector<RepoPackage>, DatabaseError> packages_by_name(RepoDb& db,
                                                                 std::string_view name) {
    // Each row is converted with db.name as its repository, so every package it returns carries
    // this index's name.
    return db.conn.query_all(
        kPackagesByName, [&db](const common::Row& row) { return package_from_row(db.name, row); },
        name);
}

Result<std::vector<ConceptRow>, DatabaseError> concept_providers(RepoDb& db,
                                                                 const Concept& concept_value) {
    return local::concept_rows(db.conn, concept_value);
}

// sql must bind ?1 name, ?2 version text and ?3 arch, in that order, as kGetPackage does.
Result<RepoPackage, DatabaseError> query_package(RepoDb& db, std::string_view sql,
                                                 const PkgIdent& ident) {
    const std::string version = ident.version.fmt();
    return db.conn.query_first(
        sql, [&db](const common::Row& row) { return package_from_row(db.name, row); },
        ident.name, version, ident.arch);
}

Result<RepoPackage, DatabaseError> get_package(RepoDb& db, const PkgIdent& ident) {
    return query_package(db, kGetPackage, ident);
}

// Reads the manifest, both sizes and the checksum by column name, and the first column that fails
// ends the read with its error.
Result<RepoPackage, DatabaseError> package_from_row(const std::optional<std::string>& repo,
                                                    const common::Row& row) {
    RepoPackage package;
    package.repo = repo;

    auto manifest = common::parsed_text_column(row, "pkg_manifest", PkgManifest::deserialize);
    if (!manifest) return Fail{std::move(manifest).error()};
    package.manifest = std::move(*manifest);

    // Pairs each column name with the field it fills, so one helper reads both integers.
    const std::pair<std::string_view, std::int64_t*> sizes[] = {
        {"download_size", &package.download_size},
        {"installed_size", &package.installed_size},
    };
    if (auto read = common::read_int64_columns(row, sizes); !read) return Fail{read.error()};

    auto checksum = row.text("checksum");
    if (!checksum) return Fail{std::move(checksum).error()};
    package.checksum = std::move(*checksum);
    return package;
}

// The key columns come from the manifest, and the version goes through the same fmt() that get and
// delete bind, so those lookups find this row.
Result<void, DatabaseError> insert_package(RepoDb& db, const RepoPackage& package) {
    const PkgManifest& manifest = package.manifest;
    const std::string version = manifest.version.fmt();
    const std::string manifest_json = manifest.serialize();
    return done(db.conn.execute(kInsertPackage, manifest.name, version, manifest.arch,
                                manifest_json, package.download_size, package.installed_size,
                                package.checksum));
}

Result<void, DatabaseError> insert_concept(RepoDb& db, const Concept& concept_value,
                                           const PkgIdent& provider) {
    return done(local::insert_concept_row(db.conn, concept_value, provider));
}

// Removes only the package row; its concept rows go through delete_concepts in a separate call.
Result<void, DatabaseError> delete_package(RepoDb& db, const PkgIdent& ident) {
    return done(detail::delete_package_row(db, ident));
}

Result<void, DatabaseError> delete_concepts(RepoDb& db, const PkgIdent& ident) {
    return done(local::delete_concept_rows(db.conn, ident));
}

// Reading one row of each table requires both tables to exist and their first pages to be
// readable; the rows themselves are discarded. Going through open_index applies the relative-path
// rule and the view check.
Result<void, DatabaseError> check_index(const std::filesystem::path& path) {
    auto conn = open_index(path, kCachedIndexFlags);
    if (!conn) return Fail{std::move(conn).error()};
    for (const auto probe : kTableProbes) {
        auto rows = conn->query_all(probe, [](const common::Row&) -> Result<int, DatabaseError> {
            return 0;
        });
        if (!rows) return Fail{std::move(rows).error()};
    }
    return {};
}

// Shaped for DownloadRequest::accept: none lets the file take its place, and the text says why it
// was refused.
std::optional<std::string> refuse_unless_index(const std::filesystem::path& file) {
    auto checked = check_index(file);
    if (checked) return std::nullopt;
    return "not a repository index: " + checked.error().fmt();
}

Result<common::Connection, DatabaseError> open_index(const std::filesystem::path& path, int flags) {
    // flags are passed through unchanged, so the caller chooses read-only or writable.
    auto conn = common::Connection::open(never_a_uri(path), flags);
    if (!conn) return Fail{std::move(conn).error()};
    return refuse_views(std::move(conn).value());
}

}  // namespace korvel::repo
