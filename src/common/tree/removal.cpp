// Removing a file tree through open directories, whatever the modes of its directories, and
// the guard that removes a tree unless its making was committed.
#include "src/common/tree/removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "src/common/file.h"
#include "src/common/tree/depth_first.h"
#include "src/common/tree/walk.h"

namespace korvel::common {

using tree_detail::kDirectoryFlags;
using tree_detail::moved_away;
using tree_detail::depth_first;
using tree_detail::out_of_memory;

namespace {

// Listing a directory and removing its entries takes its owner's read, write and search rights.
constexpr mode_t kOwnerRights = 0700;

// Makes the directory open as `directory` changeable by its owner alone, so that nobody without
// privileges can swap its entries any more; false when it is not this process's own.
bool make_private(int directory) {
    struct stat status;
    if (::fstat(directory, &status) != 0 || status.st_uid != ::geteuid()) return false;
    return (status.st_mode & 07777) == kOwnerRights || ::fchmod(directory, kOwnerRights) == 0;
}

IoError unreachable_directory(const char* name) {
    return IoError{EACCES, "cannot give the directory \"" + std::string(name) +
                               "\" its owner's rights: its mode forbids searching it and the "
                               "directory holding it cannot be made private"};
}

// Gives the directory that `directory` (opened with O_PATH, so its mode may forbid reading)
// refers to the owner's rights, never through a path that could be a symbolic link: through
// "." inside it while its owner may search it, else by its name in `parent` once that has
// been made private and the name was found to be that directory still.
Result<void, IoError> grant_owner_rights(int directory, int parent, const char* name) {
    if (::fchmodat(directory, ".", kOwnerRights, 0) == 0) return {};
    if (parent == AT_FDCWD || !make_private(parent)) return Fail{unreachable_directory(name)};
    struct stat opened;
    struct stat named;
    if (::fstat(directory, &opened) != 0) return Fail{IoError::last()};
    if (::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return Fail{IoError::last()};
    if (!S_ISDIR(named.st_mode) || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        return Fail{moved_away()};
    }
    if (::fchmodat(parent, name, kOwnerRights, 0) != 0) return Fail{IoError::last()};
    return {};
}

// Opens the directory `name` in `parent` for emptying, without following a link, its owner's
// rights given before it is listed: through the descriptor where its mode allows reading it,
// see `grant_owner_rights` where it does not. A mode that cannot be changed shows where it
// matters, in the listing or the removals.
Result<FileDescriptor, IoError> open_for_emptying(int parent, const char* name) {
    constexpr int kListing = O_RDONLY | kDirectoryFlags;
    FileDescriptor directory(::openat(parent, name, kListing));
    if (!directory.valid() && errno == EACCES) {
        const FileDescriptor path_only(::openat(parent, name, O_PATH | kDirectoryFlags));
        if (!path_only.valid()) return Fail{IoError::last()};
        if (auto granted = grant_owner_rights(path_only.get(), parent, name); !granted) {
            return Fail{std::move(granted).error()};
        }
        directory = FileDescriptor(::openat(parent, name, kListing));
    }
    if (!directory.valid()) return Fail{IoError::last()};
    struct stat status;
    if (::fstat(directory.get(), &status) != 0) return Fail{IoError::last()};
    if ((status.st_mode & kOwnerRights) != kOwnerRights) {
        ::fchmod(directory.get(), (status.st_mode & 0777) | kOwnerRights);
    }
    return directory;
}

// Removes what lies below a directory, each step relative to an open directory, so no path is
// walked again and no link is followed. It goes as far as it can and keeps the first error:
// what could not be removed stays, and so do the directories holding it.
struct TreeEmptying {
    std::optional<IoError> first_error;

    Result<FileDescriptor, IoError> open(int parent, const std::string& name) {
        return open_for_emptying(parent, name.c_str());
    }
    bool other(int parent, const std::string& name) {
        if (::unlinkat(parent, name.c_str(), 0) != 0) failed(IoError::last());
        return true;
    }
    bool left(int, int parent, const std::string& name) {
        if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) failed(IoError::last());
        return true;
    }
    bool failed(IoError error) {
        if (!first_error) first_error = std::move(error);
        return true;
    }
};

Result<void, IoError> empty_and_remove(const std::filesystem::path& root) {
    TreeEmptying emptying;
    {
        auto directory = open_for_emptying(AT_FDCWD, root.c_str());
        auto chain = directory ? DirectoryChain::start(std::move(*directory))
                               : Result<DirectoryChain, IoError>(Fail{directory.error()});
        if (chain) {
            depth_first(*chain, emptying);
        } else {
            emptying.failed(std::move(chain).error());
        }
    }
    // The root itself goes by its path once nothing of the tree is held open.
    if (::rmdir(root.c_str()) != 0) emptying.failed(IoError::last());
    if (emptying.first_error) return Fail{std::move(*emptying.first_error)};
    return {};
}

}  // namespace

TreeRemoval::TreeRemoval(TreeRemoval&& other) noexcept
    : root_(std::move(other.root_)), committed_(std::exchange(other.committed_, true)) {}

TreeRemoval::~TreeRemoval() {
    if (committed_) return;
    static_cast<void>(remove_tree(root_));
}

Result<void, IoError> remove_tree(const std::filesystem::path& root) {
    struct stat status;
    if (::lstat(root.c_str(), &status) != 0) return Fail{IoError::last()};
    if (!S_ISDIR(status.st_mode)) {
        // A link as the root goes itself; what it points at stays.
        if (::unlink(root.c_str()) != 0) return Fail{IoError::last()};
        return {};
    }
    try {
        return empty_and_remove(root);
    } catch (const std::bad_alloc&) {
        return Fail{out_of_memory()};
    }
}

Result<void, IoError> remove_tree_if_present(const std::filesystem::path& root) {
    auto removed = remove_tree(root);
    // Nothing lies at a path whose parent is missing or is no directory.
    if (!removed && (removed.error().code == ENOENT || removed.error().code == ENOTDIR)) return {};
    return removed;
}

}  // namespace korvel::common
