// Syncs started together and waited for later: files and directories that are written already
// are put on disk by threads the process keeps for this, many at a time, while their starter
// goes on with other work.
#pragma once

#include <cstddef>
#include <cstdint>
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

    /// When a sync of a whole file system is made: see `add_file_system`.
    enum class FileSystemSync { WhenWaited, Now };

    /// Asks for a sync of the whole file system that holds `dir` (syncfs): the data and the
    /// entries of everything written on it so far, this program's and every other's, in one
    /// flush of the device. The sets of the process share such syncs: a sync of that file
    /// system begun after this call, by this set or another, covers it. `WhenWaited` leaves it
    /// to the set's wait, which makes one only when no such sync is done or running by then,
    /// so that several sets written one after another need one flush; `Now` starts it at once
    /// beside the caller (once the sync running, begun earlier, is done), so that a large
    /// write goes to the disk while the caller goes on. A link given as `dir` is followed;
    /// opening it fails at once.
    Result<void, IoError> add_file_system(const std::filesystem::path& dir,
                                          FileSystemSync when = FileSystemSync::WhenWaited);

    /// Waits for every sync started: the error of the first one started that failed, or none.
    /// That error keeps the system's number, and its text names the file that failed, in
    /// double quotes, then ": " and the system's description. The set is empty afterwards and
    /// can be used again; a set moved from is such an empty set, which waits for nothing.
    Result<void, IoError> wait();

    struct Group;

private:
    std::unique_ptr<Group> group_;
};

/// Whether `add_file_system` is the cheaper way to put on disk `written` bytes that were just
/// written below `dir`, rather than a sync of each file and directory: when the file system is
/// one whose sync of the whole is known to put everything on disk, and the other data waiting
/// to be written anywhere (/proc/meminfo's "Dirty:", less `written`) is small enough that
/// waiting for it too costs less than a flush per file. A file system that holds nothing
/// across a power cut (tmpfs) has nothing to wait for.
bool file_system_sync_pays(const std::filesystem::path& dir, std::uint64_t written);

/// Opens what `file_system_sync_pays` reads of the system's memory, once for the process, so
/// that it is still there after a chroot into a root without /proc. Later calls do nothing.
void keep_memory_figures();

}  // namespace korvel::common
