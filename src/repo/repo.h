// Repository indexes as the client reads them: the index file "repo.db" and its schema, where
// the cached copies of indexes and archives lie, opening an index, the package and concept
// rows read from and written to it, and `RepoError`. The candidate search over the cached
// indexes is in candidates.h, the served repository that repo-admin keeps in served.h.
//
// Every statement runs in SQLite's autocommit mode, each committing on its own, unless the
// caller has begun a transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/common/database.h"
#include "src/common/database_error.h"
#include "src/common/result.h"
#include "src/local/concept_table.h"
#include "src/manifest.h"
#include "src/pkgspec.h"
#include "src/repo/download.h"

namespace korvel {

struct Korvel;

namespace repo {

/// The index's file name, in a repository's cache directory and in a served directory.
inline constexpr std::string_view kIndexFileName = "repo.db";

/// What follows the identity text in the file name of a package's archive.
inline constexpr std::string_view kArchiveSuffix = ".pkg";

/// "<cache_dir>/repo/<name>", created with every missing parent (mode 0777 less the umask;
/// a failure to create is ignored). `name` is one path component.
std::filesystem::path repo_cache_dir(const std::filesystem::path& cache_dir,
                                     std::string_view name);

/// "<cache_dir>/repo", created like `repo_cache_dir`.
std::filesystem::path repos_cache_dir(const std::filesystem::path& cache_dir);

/// The file name of an identity's archive, in a served directory and in the cache: its
/// identity text and ".pkg". It is one file name only when the identity holds no "/".
std::string archive_file_name(const PkgIdent& ident);

/// The batch that creates the tables "package" and "concept" when they are missing; it leaves
/// an existing index as it is.
extern const std::string_view kSchema;

/// Opens the index file at `path` with the SQLite open `flags` (plus the settings of every
/// connection). The path is always taken as a file path, never as an SQLite URI, whatever it
/// begins with. An index whose "package" or "concept" is a view fails with SQLite's
/// SQLITE_CORRUPT (a file whose schema cannot be read fails at its first query instead).
Result<common::Connection, DatabaseError> open_index(const std::filesystem::path& path, int flags);

/// Whether the file at `path` can serve as an index: it opens read-only as with `open_index`
/// (never as an SQLite URI) and both "package" and "concept" can be read (an empty table
/// can). The fault otherwise: a file that is no SQLite database, a missing table, a view.
Result<void, DatabaseError> check_index(const std::filesystem::path& path);

/// The acceptance check of a downloaded index (`download::DownloadRequest::accept`), so that
/// only an index takes a cached index's place: none when `check_index` passes, otherwise
/// "not a repository index: " and the fault's text.
std::optional<std::string> refuse_unless_index(const std::filesystem::path& file);

/// One package row as the library hands it around.
struct RepoPackage {
    /// The package's identity is always this manifest's, never the row's key columns.
    PkgManifest manifest;
    /// The archive's checksum text.
    std::string checksum;
    /// The configured repository whose cached index the row came from; absent for a row read
    /// through an index opened without a repository name.
    std::optional<std::string> repo;
    /// Size of the archive file in bytes.
    std::int64_t download_size = 0;
    /// Size of the package's payload in bytes.
    std::int64_t installed_size = 0;

    /// The package's identity, that of its manifest.
    PkgIdent ident() const { return manifest.ident(); }

    /// Where the archive is to be fetched from: the repository name and the identity; present
    /// exactly when `repo` is.
    std::optional<std::pair<std::string, PkgIdent>> source() const;

    friend bool operator==(const RepoPackage&, const RepoPackage&) = default;
};

/// One open index.
struct RepoDb {
    /// Copied into the `repo` field of every package read through this index.
    std::optional<std::string> name;
    /// Every statement on the index goes through this connection's statement cache.
    common::Connection conn;
};

/// The opened cached indexes, by repository name. No caller may rely on the order in which
/// they are visited.
using RepoDbs = std::map<std::string, RepoDb>;

/// One row of "concept" as read back: the same table as local.db's.
using ConceptRow = local::ConceptRow;

/// The error of the repository module; built by the front end where it fetches and opens
/// repository files.
class RepoError {
public:
    /// A repository name that is not configured.
    struct NoSuchRepo {};
    /// A package row that cannot be found.
    struct NoSuchPackage {};
    /// An index that cannot be opened.
    struct Database {
        DatabaseError error;
    };
    /// One URL failed; holds the download's own error, shown with its own text.
    struct Download {
        download::DownloadError error;
    };
    /// Every URL of the repository failed.
    struct AllTriesFailed {};

    using Kind = std::variant<NoSuchRepo, NoSuchPackage, Database, Download, AllTriesFailed>;

    RepoError(Kind kind) : kind_(std::move(kind)) {}
    const Kind& kind() const { return kind_; }

    /// The catalogue text in the current locale ("repository database error: " and the
    /// database error's text for `Database`), or the download error's own text.
    std::string fmt() const;

private:
    Kind kind_;
};

/// Opens the cached index "repo.db" in the repository cache directory `dir` read-only; `name`
/// goes into every package read through it. A view as "package" or "concept" fails as with
/// `open_index`.
Result<RepoDb, DatabaseError> open_cached_index(const std::filesystem::path& dir,
                                                std::optional<std::string> name);

/// Opens the cached index "repo.db" of every configured repository read-only, creating each
/// repository's cache directory on the way. An index that cannot be opened is left out without
/// a word; never fails.
RepoDbs open_repo_dbs(Korvel& korvel);

/// The rows whose "pkg_name" is `name`, in the order the index gives them; the first row that
/// does not read fails the call.
Result<std::vector<RepoPackage>, DatabaseError> packages_by_name(RepoDb& db,
                                                                 std::string_view name);

/// The "concept" rows whose concept text is that of `concept_value` exactly. A provider text
/// that is not an identity fails the call as a conversion failure of type Text at index 0.
Result<std::vector<ConceptRow>, DatabaseError> concept_providers(RepoDb& db,
                                                                 const Concept& concept_value);

/// The first row of the statement `sql` with `ident`'s name, version text and arch bound to
/// ?1, ?2, ?3; no row is the kind no row.
Result<RepoPackage, DatabaseError> query_package(RepoDb& db, std::string_view sql,
                                                 const PkgIdent& ident);

/// The row of `ident`, its version matched as text; no row is the kind no row.
Result<RepoPackage, DatabaseError> get_package(RepoDb& db, const PkgIdent& ident);

/// Reads a row of `SELECT *` over "package" by column name: the manifest (a text that does not
/// read is a conversion failure of type Text at index 0), the two sizes, the checksum. The key
/// columns are not read.
Result<RepoPackage, DatabaseError> package_from_row(const std::optional<std::string>& repo,
                                                    const common::Row& row);

/// Writes the package's row; a row of the same identity makes SQLite refuse it.
Result<void, DatabaseError> insert_package(RepoDb& db, const RepoPackage& package);

/// Records that `provider` provides `concept_value`.
Result<void, DatabaseError> insert_concept(RepoDb& db, const Concept& concept_value,
                                           const PkgIdent& provider);

/// Deletes the row of `ident`; deleting nothing is no error.
Result<void, DatabaseError> delete_package(RepoDb& db, const PkgIdent& ident);

/// Deletes the concept rows that `ident` provides; deleting nothing is no error.
Result<void, DatabaseError> delete_concepts(RepoDb& db, const PkgIdent& ident);

}  // namespace repo
}  // namespace korvel
