// The served repository's parts that its files share: the names of its files, the failures
// of its steps, the locks on its staged files, the syncs of its directory, the creation of a
// missing index and the settling of what killed runs left. Not for use outside src/repo/.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "src/common/file.h"
#include "src/common/io_error.h"
#include "src/repo/served.h"

namespace korvel::repo::detail {

inline constexpr std::string_view kStagedSuffix = ".staged";
inline constexpr std::string_view kChecksumAlgorithm = "sha3-512";
/// A clone's fetched index, beside "repo.db": "repo.db.cloning". Neither an archive's name
/// (".pkg"), a staged file's (".staged") nor a partial download's (".tmp"), so none of them
/// is ever taken for it, nor it for one.
inline constexpr std::string_view kClonedIndexSuffix = ".cloning";

/// The served index is written by this process alone. No URI flag: a served directory's path is
/// a file path whatever characters it holds.
inline constexpr int kServedIndexFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

template <class Error>
Fail<ServedRepoError> served_error(Error error) {
    return Fail{ServedRepoError{std::move(error)}};
}

inline Fail<ServedRepoError> file_failure(const std::filesystem::path& path,
                                          common::IoError error) {
    return served_error(ServedRepoError::File{path, std::move(error)});
}

inline Fail<ServedRepoError> last_file_failure(const std::filesystem::path& path) {
    return file_failure(path, common::IoError::last());
}

/// Takes the exclusive lock of the open file: waiting for its holder, or giving false at once
/// when another holds it and `wait` is off.
Result<bool, common::IoError> lock_exclusive(const common::FileDescriptor& file, bool wait);

/// Whether the name `path` (not followed) is the open file.
bool names_file(const std::filesystem::path& path, const common::FileDescriptor& file);

/// The served directory `dir` open as its clone lock, and locked: waiting for its holder, or
/// no value at once when another holds it and `wait` is off.
Result<std::optional<common::FileDescriptor>, ServedRepoError> lock_clones(
    const std::filesystem::path& dir, bool wait);

/// Drops the fetched index that a clone into `dir` left ("repo.db.cloning"), unless a live
/// clone holds the directory's clone lock. For a run that has made, or found, the index.
Result<void, ServedRepoError> drop_left_cloned_index(const std::filesystem::path& dir);

/// Makes the entries of the served directory `dir` durable: the names made, renamed and removed
/// in it, among them the removal of the index's journal that ends each commit (SQLite syncs the
/// file, not that removal), so that no commit can be rolled back after a cut once this is done.
Result<void, ServedRepoError> sync_served_dir(const std::filesystem::path& dir);

/// Makes the index `index` when there is none: it is built under its staged name (the index's
/// name and ".staged") and published only once its tables are on disk, so that after a kill or
/// a power cut "repo.db" either is missing or holds both tables, and never stands for an empty
/// index that a reader or a clone would take as the repository's. The staged file is locked
/// while it is built: runs that create the index together build it one after the other, and
/// what a killed build left is built anew. A directory that is missing is left for the opening
/// of the index to report. A clone's fetched index that no clone holds is dropped (before the
/// publication when the index is made): once the directory has an index it never takes the
/// name.
Result<void, ServedRepoError> create_missing_index(const std::filesystem::path& index);

// What became of a staged copy that was found at its name.
enum class Leftover {
    // Renamed into place, removed, or gone already.
    Settled,
    // Locked: a live run works on it.
    Busy,
    // Not a regular file: no run made it, so none touches it.
    Foreign,
};

/// The staged copy at `staged` ("IDENT.pkg.staged" beside the archive `archive`) that no run
/// holds any more: renamed into place when it holds the archive its row describes (its run was
/// killed after its commit), else removed. Its lock is taken first, waiting for a live holder
/// when `wait`, else leaving a held copy alone; the copy is settled only while it is locked and
/// still at its name, so no run ever settles a copy that another holds or has settled.
Result<Leftover, ServedRepoError> settle_leftover(RepoDb& db, const std::filesystem::path& staged,
                                                  const std::filesystem::path& archive,
                                                  bool wait);

/// Settles each staged copy "IDENT.pkg.staged" of the directory that no live run holds.
Result<void, ServedRepoError> settle_leftovers(const std::filesystem::path& dir, RepoDb& db);

}  // namespace korvel::repo::detail
