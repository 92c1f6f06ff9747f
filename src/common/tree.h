// File-tree operations: a depth-first walk that never follows symbolic links, the size of a
// tree counting each file once, a copy that keeps links, permission bits and times, and a
// guard that removes a tree unless its making was committed.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/common/io_error.h"
#include "src/common/owned.h"
#include "src/common/result.h"

namespace korvel::common {

/// An open directory listing, closed when dropped.
using OwnedDir = Owned<DIR, closedir>;

/// One entry met by a walk.
struct WalkEntry {
    /// The entry's path relative to the walk's root ("a/b/c").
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

/// A depth-first walk in progress: one open directory per level below the root.
class WalkDir {
public:
    WalkDir(WalkDir&&) noexcept;
    WalkDir& operator=(WalkDir&&) noexcept;
    ~WalkDir();

    /// The next item in pre-order (each directory right before its contents), entries of one
    /// directory in listing order; no value once the walk has ended. An error item leaves the
    /// walk usable: a directory that cannot be opened is not entered, a listing that cannot be
    /// read further is left.
    std::optional<WalkItem> next();

    /// The status of the entry `next` gave last (a symbolic link's own), read relative to the
    /// open directory that holds it, so its path is not walked again.
    Result<struct stat, IoError> last_status() const;

    /// The descriptor of the open directory that holds the entry `next` gave last, for acting
    /// on that entry by its name there; valid until the next call.
    int last_directory() const { return last_directory_; }
    /// The name of that entry in `last_directory()`.
    const std::string& last_name() const { return last_name_; }

    /// One open listing of the walk (defined where the walk is).
    struct Level;

private:
    friend Result<WalkDir, IoError> walk_dir(const std::filesystem::path& root);
    explicit WalkDir(std::unique_ptr<Level> root);

    std::vector<std::unique_ptr<Level>> stack_;
    /// Where the entry given last lies: the descriptor of its directory and its name there.
    int last_directory_ = -1;
    std::string last_name_;
};

/// Starts a walk below `root` (a symbolic link as the root itself is followed); the root is
/// not an item of the walk. Fails with the error of opening the root's listing.
Result<WalkDir, IoError> walk_dir(const std::filesystem::path& root);

/// The bytes of everything below `root`: files, directories (their reported size) and
/// symbolic links (the length of their text), each (device, inode) pair once however many
/// hard links lead to it. The root's own size is not counted. Fails with the first error met.
Result<std::uint64_t, IoError> tree_size(const std::filesystem::path& root);

/// What a listing does with a symbolic link given as the directory to list.
enum class DirLink : std::uint8_t {
    /// The link is not followed: opening the listing fails with "not a directory".
    NotFollowed,
    /// The directory the link leads to is listed.
    Followed,
};

/// An open listing of one directory, whose read errors are told apart from its end.
class DirListing {
public:
    /// Opens the listing of `dir`; fails with the error of opening it.
    static Result<DirListing, IoError> open(const std::filesystem::path& dir, DirLink link);

    /// The next name in listing order, "." and ".." left out; no value at the end.
    Result<std::optional<std::string>, IoError> next();

private:
    explicit DirListing(OwnedDir handle) : handle_(std::move(handle)) {}
    OwnedDir handle_;
};

/// The names in the directory `dir` in listing order, "." and ".." left out; a symbolic link
/// as `dir` itself is followed only when `link` says so. None when it cannot be listed, and
/// those read before a listing fault when the listing breaks off.
std::vector<std::string> entry_names(const std::filesystem::path& dir,
                                     DirLink link = DirLink::NotFollowed);

/// Removes `root` with everything below it. Directories in the tree may carry any mode (read-only,
/// or even no read or search right): each gets its owner's read, write and search rights before
/// it is listed, the change made through a descriptor of the directory, never through a
/// symbolic link. Every step is taken relative to an open directory, so no path is walked again
/// and no link inside the tree is followed; a symbolic link as `root` is removed itself. Fails
/// with the error of reading `root`'s status (a missing `root` included) or the first error of
/// the removal, which goes on as far as it can: part of the tree may be gone then.
Result<void, IoError> remove_tree(const std::filesystem::path& root);

/// `remove_tree`, except that a `root` that is missing already (or whose parent is no
/// directory) counts as removed: the removal
/// of a tree that an earlier, interrupted removal left partly or wholly gone can be finished.
Result<void, IoError> remove_tree_if_present(const std::filesystem::path& root);

/// Removes the directory tree at its root with everything in it when dropped, unless
/// committed: the guard of a directory being filled, so that every way out of a fill that fails
/// leaves nothing behind. Removal is `remove_tree`'s; its failures are not reported. Move-only;
/// a guard moved from removes nothing.
class TreeRemoval {
public:
    explicit TreeRemoval(std::filesystem::path root) : root_(std::move(root)) {}
    TreeRemoval(TreeRemoval&& other) noexcept;
    TreeRemoval& operator=(TreeRemoval&&) = delete;
    TreeRemoval(const TreeRemoval&) = delete;
    TreeRemoval& operator=(const TreeRemoval&) = delete;
    ~TreeRemoval();

    /// Keeps the tree: dropping the guard then removes nothing.
    void commit() noexcept { committed_ = true; }

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    bool committed_ = false;
};

/// Copies what `in` yields from its current offset to its end onto `out` at its current
/// offset, both offsets advancing; a write that takes fewer bytes than asked is continued until
/// every byte is written. The kernel copies where it can (copy_file_range, then sendfile); a
/// pair it refuses, or one it copies nothing from at once (files of procfs and sysfs report a
/// size of 0 or 4096 whatever they hold), gets a plain read and write loop. Fails with the
/// first error of reading or writing; what was written by then stays written.
Result<void, IoError> copy_file_contents(int in, int out);

/// What a file copy does with a file already at its destination.
enum class ExistingFile : std::uint8_t {
    /// The copy fails with the system's "file exists".
    Refuse,
    /// The file is emptied and written anew.
    Replace,
};

/// Copies the regular file at `src` byte for byte to `dst` and gives `dst` the permission bits
/// of `src` (set-user-ID, set-group-ID and sticky included). Neither path is followed when it
/// is a symbolic link: a link at `src` fails with the system's error, as does anything else
/// that is not a regular file (with "not a regular file"), and a link at `dst`. Fails with the
/// first error met; what was written by then stays.
Result<void, IoError> copy_file(const std::filesystem::path& src, const std::filesystem::path& dst,
                                ExistingFile existing);

/// Why a tree copy failed: the pair of paths being handled and the error.
struct CopyError {
    std::filesystem::path src;
    std::filesystem::path dst;
    IoError error;

    /// The catalogue text `common.CopyError` with the two paths and the error filled in.
    std::string fmt() const;
};

/// Copies the tree below `src` to the new directory `dst`, whose parent must exist and which
/// must not exist yet. `dst` itself gets mode 0777 less the umask and the current times.
/// Below it: directories and regular files keep their permission bits (set-user-ID,
/// set-group-ID and sticky included) and their modification times to the nanosecond, each
/// directory's set after its contents are in place; symbolic links are made anew with the same
/// text; any other kind of file fails the copy. On any failure after `dst` was made, `dst` is
/// removed with everything in it (as `TreeRemoval` does).
Result<void, CopyError> copy_tree(const std::filesystem::path& src,
                                  const std::filesystem::path& dst);

}  // namespace korvel::common
