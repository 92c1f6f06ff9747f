// The served repository: the directory that repo-admin keeps ("repo.db" and one archive per
// package), made or opened with its index, packages added to it and removed from it, a clone's
// fetched index and archives, and the recovery of what killed runs left in it. Its files share
// served_files.h, staged_copy.h and the index's own parts.
//
// Every statement runs in SQLite's autocommit mode, each committing on its own, except the
// rows of one addition or removal, which commit together.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "src/common/database.h"
#include "src/common/database_error.h"
#include "src/common/file.h"
#include "src/common/io_error.h"
#include "src/common/result.h"
#include "src/manifest.h"
#include "src/pkgspec.h"
#include "src/repo/download.h"
#include "src/repo/repo.h"

namespace korvel::repo {

/// Opens the index file at `path` read-write, creating the file when missing (its directory
/// must exist), and runs `kSchema` on it; an existing index keeps its rows. A missing index is
/// built beside it and put in place with its tables, so that after a kill or a power cut the
/// path is either missing or a whole index. On failure the connection is closed.
Result<common::Connection, DatabaseError> create_index(const std::filesystem::path& path);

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

}  // namespace korvel::repo
