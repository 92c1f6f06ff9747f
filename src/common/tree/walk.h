// Walking a file tree: the chain of open directories from a root down, a depth-first walk that
// never follows symbolic links and holds a bounded number of descriptors, and what is built
// on it alone (the size of a tree, finishing its directories after their contents).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/common/file.h"
#include "src/common/io_error.h"
#include "src/common/result.h"

namespace korvel::common {

/// One entry met by a walk.
struct WalkEntry {
    /// The entry's path relative to the walk's root ("a/b/c"), made for this entry alone: its
    /// cost is the length of that path, nothing is kept per level.
    std::filesystem::path relative_path;
    /// The file-type bits of its mode word as the listing reports them, link not followed:
    /// S_IFDIR (0x4000), S_IFLNK (0xA000), S_IFREG (0x8000), ...
    mode_t file_type;

    bool is_directory() const { return file_type == S_IFDIR; }
    bool is_symlink() const { return file_type == S_IFLNK; }
    bool is_regular_file() const { return file_type == S_IFREG; }
};

/// One item of a walk: an entry, or the error of a listing or entry that could not be read.
using WalkItem = Result<WalkEntry, IoError>;

/// The chain of open directories from a root down to the one being worked in, each entered
/// without following a symbolic link. Only the last few levels stay open, so a chain of any
/// depth holds a bounded number of descriptors; leaving a level reopens the one above it
/// through ".." of a level below and checks that it is the directory entered (same device and
/// inode), so a tree moved meanwhile fails the step instead of leading elsewhere. Each level
/// keeps its name, device and inode: memory grows linearly with the depth.
class DirectoryChain {
public:
    /// A chain of the one open directory `root`; `reopen_flags` (beside O_DIRECTORY,
    /// O_NOFOLLOW and O_CLOEXEC) are those a level is opened with again: O_RDONLY, or O_PATH
    /// when only names are looked up in it.
    static Result<DirectoryChain, IoError> start(FileDescriptor root, int reopen_flags = O_RDONLY);

    /// Enters `directory`, opened by the caller inside `current()` as `name`.
    Result<void, IoError> enter(std::string name, FileDescriptor directory);
    /// Back to the directory above the current one; fails at the root, when the one above
    /// cannot be reopened, or when it is no longer the directory entered.
    Result<void, IoError> leave();
    /// Closes every level: the chain is empty afterwards.
    void clear() noexcept { levels_.clear(); }

    /// The descriptor of the current directory; valid until the chain changes.
    int current() const { return levels_.back().fd.get(); }
    /// The descriptor of the directory above the current one (-1 at the root); valid until
    /// the chain changes.
    int parent() const { return levels_.size() < 2 ? -1 : levels_[levels_.size() - 2].fd.get(); }
    /// The levels entered below the root (0 at the root).
    std::size_t depth() const { return levels_.empty() ? 0 : levels_.size() - 1; }
    bool empty() const { return levels_.empty(); }
    /// The name of the directory `depth` levels below the root (1 for the first level).
    const std::string& name_at(std::size_t depth) const { return levels_[depth].name; }
    /// The path of the current directory relative to the root, made when asked: its cost
    /// grows with the depth.
    std::string relative_path() const;

private:
    struct Level {
        std::string name;
        dev_t device;
        ino_t inode;
        FileDescriptor fd;
    };

    explicit DirectoryChain(int reopen_flags) : reopen_flags_(reopen_flags) {}
    Result<void, IoError> reopen_above_current();

    std::vector<Level> levels_;
    int reopen_flags_;
};

/// A depth-first walk in progress. Each level keeps what is left of its listing (read whole
/// when the directory is entered) in a `DirectoryChain`, so a walk holds a small, fixed number
/// of descriptors whatever the depth and its memory grows linearly with it.
class WalkDir {
public:
    WalkDir(WalkDir&&) noexcept;
    WalkDir& operator=(WalkDir&&) noexcept;
    ~WalkDir();

    /// The next item in pre-order (each directory right before its contents), entries of one
    /// directory in listing order; no value once the walk has ended. An error item leaves the
    /// walk usable: a directory that cannot be opened is not entered, a listing that cannot be
    /// read further is left. A directory above that was moved away meanwhile, or memory running
    /// out, ends the walk after its error item. The relative path of each entry is made for it
    /// (see `WalkEntry`); `advance` goes without it.
    std::optional<WalkItem> next();

    /// As `next`, giving only the entry's file-type bits; where it lies is told by
    /// `last_directory`, `last_name` and `last_depth`, its relative path by
    /// `last_relative_path`.
    std::optional<Result<mode_t, IoError>> advance();

    /// The status of the entry `next` gave last (a symbolic link's own), read relative to the
    /// open directory that holds it, so its path is not walked again; for a directory entered,
    /// the status of the directory the walk opened, whose contents come next.
    Result<struct stat, IoError> last_status() const;

    /// The descriptor of the open directory that holds the entry `next` gave last, valid
    /// until the next call of `next` or `advance`.
    int last_directory() const { return last_directory_; }
    /// That entry's name in `last_directory()`.
    const std::string& last_name() const { return last_name_; }
    /// How deep that entry lies: 1 for an entry of the root itself.
    std::size_t last_depth() const { return last_depth_; }
    /// That entry's path relative to the root, made when asked: its cost grows with the depth.
    std::filesystem::path last_relative_path() const;

    /// What is left of one directory's listing (defined in the module's depth_first.h).
    struct Listing;

private:
    friend Result<WalkDir, IoError> walk_dir(const std::filesystem::path& root);
    WalkDir(DirectoryChain chain, std::unique_ptr<Listing> root);
    std::optional<Result<mode_t, IoError>> step();
    Result<void, IoError> enter(const std::string& name);
    void end() noexcept;

    DirectoryChain chain_;
    std::vector<std::unique_ptr<Listing>> listings_;
    /// Where the entry given last lies: the descriptor of its directory and its name there.
    int last_directory_ = -1;
    std::string last_name_;
    std::size_t last_depth_ = 0;
    /// Whether that entry is a directory the walk entered (the chain's current one).
    bool last_entered_ = false;
};

/// Starts a walk below `root` (a symbolic link as the root itself is followed); the root is
/// not an item of the walk. Fails with the error of opening the root's listing.
Result<WalkDir, IoError> walk_dir(const std::filesystem::path& root);

/// The bytes of everything below `root`: files, directories (their reported size) and
/// symbolic links (the length of their text), each (device, inode) pair once however many
/// hard links lead to it. The root's own size is not counted. Fails with the first error met.
Result<std::uint64_t, IoError> tree_size(const std::filesystem::path& root);

/// Calls `finish` with every directory below the open directory `root` (not `root` itself),
/// each after everything below it, through a descriptor open for reading: the last change a
/// directory gets may take its own rights away. Symbolic links are not followed, and the
/// number of descriptors held stays bounded whatever the depth. Stops at the first error, the
/// walk's or `finish`'s, and fails with it.
Result<void, IoError> finish_directories_below(
    int root, const std::function<Result<void, IoError>(int directory)>& finish);

}  // namespace korvel::common
