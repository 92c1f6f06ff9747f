// Removing a file tree, whatever the modes of its directories, and the guard that removes a
// tree unless its making was committed.
#pragma once

#include <filesystem>
#include <utility>

#include "src/common/io_error.h"
#include "src/common/result.h"

namespace korvel::common {

/// Removes `root` with everything below it. Directories in the tree may carry any mode (read-only,
/// or even no read or search right): each gets its owner's read, write and search rights before
/// it is listed, the change made through a descriptor of the directory, never through a
/// symbolic link: through the directory's own "." where its mode allows searching it, else by
/// name in its parent once that is made private to its owner and the name checked to be the
/// same directory still; where neither can be done the removal fails with a clear error. Every
/// step is taken relative to an open directory, so no path is walked again and no link inside
/// the tree is followed, and the descriptors held stay bounded whatever the depth; a symbolic
/// link as `root` is removed itself. Running out of memory is the error ENOMEM. Fails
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

}  // namespace korvel::common
