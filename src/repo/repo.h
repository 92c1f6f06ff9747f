// Repository index databases ("repo.db"): the cache layout, the index schema, the package
// record a row becomes, the read-only opening of every configured repository's cached index,
// the candidate search for a spec, and the writers used on a served repository directory.
// The index is written in index.cpp, the candidate search in candidates.cpp, the served
// repository in served.cpp and the files it builds on (served_files, served_index, leftovers,
// staged_copy).
//
// Every statement runs in SQLite's autocommit mode, each committing on its own, except the
// rows of one addition to or removal from a served repository, which commit together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/common/database.h"
#include "src/common/database_error.h"
#include "src/common/file.h"
#include "src/common/io_error.h"
#include "src/common/result.h"
#include "src/common/table_snapshot.h"
#include "src/manifest.h"
#include "src/pkgspec.h"
#include "src/repo/download.h"

namespace korvel {

struct Korvel;

namespace repo {

/// "<cache_dir>/repo/<name>", created with every missing parent (mode 0777 less the umask;
/// a failure to create is ignored). `name` is one path component.
std::filesystem::path repo_cache_dir(const std::filesystem::path& cache_dir,
                                     std::string_view name);

/// "<cache_dir>/repo", created like `repo_cache_dir`.
std::filesystem::path repos_cache_dir(const std::filesystem::path& cache_dir);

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

/// Opens the index file at `path` read-write, creating the file when missing (its directory
/// must exist), and runs `kSchema` on it; an existing index keeps its rows. A missing index is
/// built beside it and put in place with its tables, so that after a kill or a power cut the
/// path is either missing or a whole index. On failure the connection is closed.
Result<common::Connection, DatabaseError> create_index(const std::filesystem::path& path);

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

/// One row of "concept" as read back.
struct ConceptRow {
    /// Read from "concept_ident".
    Concept concept_value;
    /// Read from "provider".
    PkgIdent provider;

    friend bool operator==(const ConceptRow&, const ConceptRow&) = default;
};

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

/// Every package that may satisfy `spec`, repository by repository: the rows of the spec's
/// name that pass its requirement and architecture, then every provider of the concept (name,
/// arch) whatever its version; each (repository, identity) once, at its first position. Any
/// failure (a query, a row that does not read, a provider that does not parse or has no row)
/// only removes candidates.
std::vector<RepoPackage> find_candidates(RepoDbs& dbs, const PkgSpec& spec);

/// The cached indexes as one plan sees them, for a command that makes many candidate searches
/// while it holds the lock (so that update cannot replace an index while this lives): the
/// indexes opened once for all of them, and each index's "concept" table read once, at its
/// first concept lookup. The searches give exactly what `find_candidates` and
/// `concept_providers` give on the same indexes; a "concept" table that a plain read cannot
/// stand in for, and a concept text that is not UTF-8, are asked through the statement.
class CandidateSearch {
public:
    /// Holds a read open on each index while it lives (see `read_holds_`).
    explicit CandidateSearch(RepoDbs dbs);

    /// What `find_candidates` gives for `spec`.
    std::vector<RepoPackage> find_candidates(const PkgSpec& spec);

    /// What `concept_providers` gives for the index of the repository `repo`, which must be
    /// one of the opened indexes.
    Result<std::vector<ConceptRow>, DatabaseError> concept_providers(const std::string& repo,
                                                                     const Concept& concept_value);

private:
    // The "concept" rows of one index. Each row's "provider" is where its text lies in
    // `texts`, one text for all of them rather than an allocation per row, or the failure
    // that reading it gave.
    struct ConceptRows {
        struct Provider {
            // The offset in `texts`, or the index in `failures` when `failed`.
            std::size_t at = 0;
            std::size_t size = 0;
            bool failed = false;
        };

        // The provider text as `Row::text` gives it.
        Result<std::string, DatabaseError> text(const Provider& provider) const;

        common::KeyedRows<Provider> rows;
        std::string texts;
        std::vector<DatabaseError> failures;
    };
    // No value when the statement answers.
    using ConceptTable = std::optional<ConceptRows>;

    RepoDbs dbs_;
    // By repository name, read at the first lookup in that index.
    std::map<std::string, ConceptTable> concepts_;
    // One statement per index stopped at its row, so that the index's read lock stays held:
    // every search then reads inside that one read, instead of taking and dropping the file
    // lock (and checking the file anew) for each statement. Declared last, so they end before
    // their connections.
    std::vector<common::Statement> read_holds_;
};

/// Keeps the first package of each `RepoPackage::source` key, in order.
std::vector<RepoPackage> dedup_candidates(std::vector<RepoPackage> packages);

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

/// The failure of a change to a served repository, shown with the failing step's own text.
struct ServedRepoError {
    /// The index holds a trigger: every write to it would run the trigger's statements (a
    /// cloned index carries whatever the remote put there), so none is made.
    struct HoldsTrigger {
        /// The index as the user knows it: its path, or the URL it was cloned from.
        std::string index;
        std::string trigger;
    };
    /// A file of the served directory (a staged copy, say) could not be made, written,
    /// renamed or removed.
    struct File {
        std::filesystem::path path;
        common::IoError error;
    };

    std::variant<common::IoError, DatabaseError, ReadPackageError, HoldsTrigger, File,
                 download::DownloadError>
        cause;

    /// The cause's own text; for HoldsTrigger "\"INDEX\" holds a trigger (\"NAME\"), which
    /// any write to the index would run; repo-admin writes to no such index"; for File
    /// "\"PATH\": " and the system's text.
    std::string fmt() const;
};

/// Fails with HoldsTrigger (naming the index as `shown`) when the index open on `conn` holds a
/// trigger; a schema that cannot be read fails with its database error.
Result<void, ServedRepoError> refuse_triggers(common::Connection& conn, std::string_view shown);

/// The file name of an identity's archive, in a served directory and in the cache: its
/// identity text and ".pkg". It is one file name only when the identity holds no "/".
std::string archive_file_name(const PkgIdent& ident);

/// `archive_file_name` when it is one file name; otherwise (an identity read from outside may
/// hold "/") the error "a package identity holding \"/\" cannot name an archive", so that it
/// never names a file outside a directory.
Result<std::string, common::IoError> served_archive_name(const PkgIdent& ident);

/// Finishes what killed runs left in the served directory `dir` when it holds an index (it
/// is neither created nor written): each staged copy "IDENT.pkg.staged" that no live run
/// holds is renamed into place when its checksum is the row's of IDENT, else removed. Nothing
/// else is touched: a partial download ("IDENT.pkg.tmp") is left for the download that
/// continues it.
Result<void, ServedRepoError> finish_interrupted_additions(const std::filesystem::path& dir);

/// The index a clone fetches into a served directory that has none. It is kept under the name
/// "repo.db.cloning", which no client reads, while the archives its rows name are fetched, and
/// takes the name "repo.db" only after the last of them: a directory never serves a row whose
/// archive it lacks. While it lives it holds the directory's clone lock (a lock on the
/// directory itself), so that a second clone into the directory waits for it, and no run
/// drops the fetched index it works from. A clone that fails or is killed leaves the fetched
/// index (and the partial download "repo.db.cloning.tmp") for the next clone to go on from; a
/// run that makes or finds an index "repo.db" drops a fetched index that no clone holds, since
/// only a clone into a directory without an index could ever put it in place.
class ClonedIndex {
public:
    /// For the served directory `dir` without an index: takes the directory's clone lock,
    /// waiting for a clone that holds it. No value when `dir` has an index (found at once, or
    /// put in place by the clone waited for): the clone goes on from that index.
    static Result<std::optional<ClonedIndex>, ServedRepoError> hold(std::filesystem::path dir);

    ClonedIndex(ClonedIndex&&) noexcept = default;
    ClonedIndex& operator=(ClonedIndex&&) = delete;
    ClonedIndex(const ClonedIndex&) = delete;
    ClonedIndex& operator=(const ClonedIndex&) = delete;
    ~ClonedIndex() = default;

    /// "repo.db.cloning" in the directory: the target of the index's download.
    const std::filesystem::path& path() const { return path_; }

    /// Whether the directory has an index now, made by a run beside the clone: the fetched
    /// index can no longer be put in place without undoing that run.
    bool superseded() const;

    /// Removes the fetched index, which can never be put in place (its rows do not all read,
    /// it holds a trigger, or the directory has an index of its own now).
    Result<void, ServedRepoError> drop();

    /// Puts the fetched index in place as "repo.db", durably (its file, then its name), once
    /// the archives its rows name are in the directory. False when the directory has an
    /// index by then: that one is kept and the fetched one dropped.
    Result<bool, ServedRepoError> publish();

private:
    ClonedIndex(std::filesystem::path dir, std::filesystem::path path,
                common::FileDescriptor lock)
        : dir_(std::move(dir)), path_(std::move(path)), lock_(std::move(lock)) {}

    std::filesystem::path dir_;
    std::filesystem::path path_;
    // The directory, open and locked.
    common::FileDescriptor lock_;
};

/// Fetches an identity's archive to its place in a served directory; `row` is IDENT's row as
/// read under the identity's lock: the archive must arrive with its checksum (and is no larger
/// than its download size).
using ArchiveDownload =
    std::function<Result<void, download::DownloadError>(const RepoPackage& row)>;

/// What mirroring one archive came to.
enum class Mirrored {
    /// The archive there has its row's checksum, now or after the download; or the identity
    /// has no row to mirror.
    Done,
    /// The clone's fetched index (`cloned`) was superseded by an index that a run beside it
    /// made in the directory: nothing was fetched, and the clone goes on from that index.
    Superseded,
};

/// For a clone: makes "IDENT.pkg" in the served directory `dir` the archive that IDENT's row in
/// `index` describes, without undoing another run. When the archive there lacks the row's
/// checksum, it holds IDENT's staged file (waiting while another run changes IDENT), reads the
/// row anew and calls `download` with it only when the archive still has another checksum; no
/// row (none, or the identity was removed meanwhile) leaves nothing to fetch. The lock is held
/// until `download` returns, so no run adds or removes IDENT while its archive is fetched.
/// With `cloned` (`index` is then the clone's fetched index, not yet the directory's), an
/// index found in the directory once IDENT is held ends the call with Superseded before
/// anything is fetched: an archive there may be that index's. No read of `index` may be open
/// across the call: a run holding IDENT's staged file may be waiting to commit.
Result<Mirrored, ServedRepoError> mirror_archive(RepoDb& index, const std::filesystem::path& dir,
                                                 const PkgIdent& ident,
                                                 const ArchiveDownload& download,
                                                 const ClonedIndex* cloned = nullptr);

/// A repository kept in a local directory: "repo.db" and one archive per package, named by
/// its identity text and ".pkg". Its rows never describe an archive other than the one
/// there: an archive is written under its staged name ("IDENT.pkg.staged") first, the rows of
/// its identity change in one transaction, and only then is it renamed into place; a removal
/// deletes the rows first. Runs side by side never undo each other: a run that changes an
/// identity holds a lock on the identity's staged file (the copy, or an empty file) from
/// before its first change to after its last, another run changing the same identity waits
/// for it, and no run's recovery touches a staged file that is locked.
struct ServedRepo {
    std::filesystem::path dir;
    /// The read-write index "repo.db" in `dir`, without a repository name.
    RepoDb db;

    /// Opens "repo.db" in `dir` read-write, creating the file when missing (the directory must
    /// exist), refuses an index that holds a trigger, and creates the missing tables. The path
    /// is always taken as a file path, never as an SQLite URI. A missing index is made as by
    /// `create_index`. Then it finishes what killed runs left, as
    /// `finish_interrupted_additions` does; a clone's fetched index that no clone holds is
    /// dropped (see `ClonedIndex`).
    static Result<ServedRepo, ServedRepoError> open(std::filesystem::path dir);

    /// Adds the unpacked `package`, whose manifest is `manifest`, with the archive it was
    /// unpacked from (`package.file`). Nothing is changed until its identity names one file
    /// and its contents pass `UnpackedPackage::check_contents`. The copy, with the archive's
    /// permission bits, goes to the staged name and is synced; the row (its checksum and
    /// size are the copy's, its installed size the payload's) and a concept row per "provides"
    /// entry replace the identity's rows in one transaction; once that commit is on disk, the
    /// copy is renamed into place. An archive that is this very file (by device and inode) is
    /// neither copied nor removed: only its rows are written anew. A failure before the commit
    /// leaves the identity as it was served.
    Result<void, ServedRepoError> add_package(const UnpackedPackage& package,
                                              const PkgManifest& manifest);

    /// Removes the package: its rows in one transaction, then (once that commit is on disk) its
    /// archive. An identity whose rows were there but whose archive is gone counts as removed;
    /// one with neither fails with the system's error for the missing archive, having changed
    /// nothing. An identity whose text cannot be one file name fails before anything changes.
    Result<void, ServedRepoError> remove_package(const PkgIdent& ident);

    /// Makes the directory's entries durable: the last renames and removals made in it and
    /// the end of the last commit. Each addition and removal syncs them before it renames or
    /// removes its archive, so that its rows are on disk first; this is for the end of a run,
    /// before it reports success.
    Result<void, ServedRepoError> sync_entries() const;
};

}  // namespace repo
}  // namespace korvel
