// Syncs started together and waited for later: files and directories that are written already
// are put on disk by threads the process keeps for this, many at a time, while their starter
// goes on with other work.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "src/common/io_error.h"
#include "src/common/result.h"

namespace korvel::common {

/// A set of syncs in flight. Each `add_*` opens what it names at once (so a missing entry fails
/// there) and starts its sync; `wait` waits for all of them. Syncs that wait together share the
/// device's cache flushes, which one after another each pay for. Dropping the set waits too,
/// so no sync outlives the set that started it.
class PendingSyncs {
public:
    PendingSyncs();
    ~PendingSyncs();
    PendingSyncs(PendingSyncs&&) noexcept;
    PendingSyncs& operator=(PendingSyncs&&) noexcept;
    PendingSyncs(const PendingSyncs&) = delete;
    PendingSyncs& operator=(const PendingSyncs&) = delete;

    /// Starts the syncs that make the tree at `root` durable: the data of every regular file
    /// below it, every directory below it and `root` itself, so that after a power cut each
    /// name in it leads to the whole file it names. Each step is taken relative to the walk's
    /// open directories and never through a symbolic link (a link's own entry is its
    /// directory's). Fails with the first error of the walk or of opening; the syncs started
    /// before it still run.
    Result<void, IoError> add_tree(const std::filesystem::path& root);
    /// Starts the sync of the data (and the size) of the file at `path`, no link followed.
    Result<void, IoError> add_file(const std::filesystem::path& path);
    /// Starts the sync of the directory `dir`'s entries; a link given as the directory is
    /// followed.
    Result<void, IoError> add_directory(const std::filesystem::path& dir);

    /// Waits for every sync started: the error of the first one started that failed, or none.
    /// That error keeps the system's number, and its text names the file that failed, in
    /// double quotes, then ": " and the system's description. The set is empty afterwards and
    /// can be used again; a set moved from is such an empty set, which waits for nothing.
    Result<void, IoError> wait();

    struct Group;

private:
    std::unique_ptr<Group> group_;
};

}  // namespace korvel::common
