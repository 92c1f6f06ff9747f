// Copying files and file trees: contents through the kernel where it can, permission bits,
// modification times and symbolic links kept, the tree read through its walk.
#include "src/common/tree/copy.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "messages/messages.h"
#include "src/common/file.h"
#include "src/common/tree/depth_first.h"
#include "src/common/tree/removal.h"
#include "src/common/tree/walk.h"

namespace korvel::common {

using tree_detail::kDirectoryFlags;
using tree_detail::out_of_memory;

std::string CopyError::fmt() const {
    const std::string src_text = src.string();
    const std::string dst_text = dst.string();
    const std::string error_text = error.fmt();
    return messages::format_message(
        "common.CopyError", {{"src", src_text}, {"dst", dst_text}, {"error", error_text}});
}

namespace {

// The kernel copies without a round trip through user space where it can; a file system or
// kernel that cannot gets the plain loop. Each stage continues from the current offsets.
bool kernel_copy_unsupported(int error) {
    return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP;
}

// Some file systems (procfs, sysfs) give 0 bytes to the kernel's copy on the first call though
// reading yields data; then, as when the kernel cannot copy at all, the next stage goes on
// from the current offsets. An empty file costs a call of each stage.
enum class Stage { Done, Unsupported, Failed };

template <class KernelCopy>
Stage kernel_copy_stage(KernelCopy copy, bool& any_copied) {
    while (true) {
        const ssize_t copied = copy();
        if (copied > 0) {
            any_copied = true;
            continue;
        }
        if (copied == 0) return any_copied ? Stage::Done : Stage::Unsupported;
        if (errno == EINTR) continue;
        return kernel_copy_unsupported(errno) ? Stage::Unsupported : Stage::Failed;
    }
}

Result<void, IoError> read_write_copy(int in, int out) {
    char buffer[64 * 1024];
    while (true) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got == 0) return {};
        if (got < 0) {
            if (errno == EINTR) continue;
            return Fail{IoError::last()};
        }
        if (auto written = write_all(out, std::string_view(buffer, static_cast<std::size_t>(got)));
            !written) {
            return written;
        }
    }
}

}  // namespace

Result<void, IoError> copy_file_contents(int in, int out) {
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    bool any_copied = false;
    Stage stage = kernel_copy_stage(
        [&] { return ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0); }, any_copied);
    if (stage == Stage::Unsupported) {
        stage = kernel_copy_stage([&] { return ::sendfile(out, in, nullptr, kChunk); },
                                  any_copied);
    }
    if (stage == Stage::Done) return {};
    if (stage == Stage::Failed) return Fail{IoError::last()};
    return read_write_copy(in, out);
}

Result<void, IoError> copy_file(const std::filesystem::path& src, const std::filesystem::path& dst,
                                ExistingFile existing) {
    // O_NONBLOCK: should the file be a named pipe, opening it must not hang.
    FileDescriptor in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!in.valid()) return Fail{IoError::last()};
    struct stat status;
    if (::fstat(in.get(), &status) != 0) return Fail{IoError::last()};
    if (!S_ISREG(status.st_mode)) return Fail{IoError::custom("not a regular file")};
    const int replace_or_refuse = existing == ExistingFile::Replace ? O_TRUNC : O_EXCL;
    FileDescriptor out(::open(dst.c_str(),
                              O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | replace_or_refuse,
                              status.st_mode & 07777));
    if (!out.valid()) return Fail{IoError::last()};
    if (auto copied = copy_file_contents(in.get(), out.get()); !copied) return copied;
    // The creation mode lost the bits of the umask, and a replaced file kept its old mode.
    if (::fchmod(out.get(), status.st_mode & 07777) != 0) return Fail{IoError::last()};
    if (!out.close()) return Fail{IoError::last()};
    return {};
}


namespace {

IoError not_copyable() {
    return IoError::custom("only regular files, directories and symbolic links can be copied");
}

// The permission bits (set-user-ID, set-group-ID and sticky included) and the modification
// time of a source, given to the open destination `fd`; the access time becomes now.
Result<void, IoError> apply_mode_and_times(int fd, mode_t mode, const struct timespec& mtime) {
    if (::fchmod(fd, mode) != 0) return Fail{IoError::last()};
    if (mtime.tv_sec < 0) {
        return Fail{IoError::custom("modification time before 1970-01-01 cannot be kept")};
    }
    const struct timespec times[2] = {{0, UTIME_NOW}, mtime};
    if (::futimens(fd, times) != 0) return Fail{IoError::last()};
    return {};
}

// The copy of one tree: the source walked, the destination made, each relative to open
// directories. A copied directory's bits and times wait until its contents are in place.
class TreeCopy {
public:
    TreeCopy(const std::filesystem::path& src, const std::filesystem::path& dst)
        : src_(src), dst_(dst) {}

    Result<void, CopyError> run();

private:
    struct PendingDirectory {
        mode_t mode;
        struct timespec mtime;
    };

    Result<void, IoError> copy_entry(mode_t listed_type);
    Result<void, IoError> copy_symlink(off_t size_hint);
    Result<void, IoError> copy_directory(const struct stat& source);
    Result<void, IoError> copy_regular_file();
    Result<void, CopyError> finish_directories(std::size_t down_to_depth);

    Fail<CopyError> fail_with_roots(IoError error) const {
        return Fail{CopyError{src_, dst_, std::move(error)}};
    }
    Fail<CopyError> fail_with(const std::filesystem::path& relative, IoError error) const {
        return Fail{CopyError{src_ / relative, dst_ / relative, std::move(error)}};
    }

    const std::filesystem::path& src_;
    const std::filesystem::path& dst_;
    std::optional<WalkDir> walk_;
    std::optional<DirectoryChain> destination_;
    /// One per level of the destination below its root.
    std::vector<PendingDirectory> pending_;
};

Result<void, CopyError> TreeCopy::run() {
    FileDescriptor root(::open(dst_.c_str(), O_RDONLY | kDirectoryFlags));
    if (!root.valid()) return fail_with_roots(IoError::last());
    auto destination = DirectoryChain::start(std::move(root));
    if (!destination) return fail_with_roots(std::move(destination).error());
    destination_.emplace(std::move(*destination));
    auto walk = walk_dir(src_);
    if (!walk) return fail_with_roots(std::move(walk).error());
    walk_.emplace(std::move(*walk));
    while (auto item = walk_->advance()) {
        if (!item->ok()) return fail_with_roots(std::move(*item).error());
        // In pre-order, a directory copied at this entry's depth or deeper is complete by now.
        if (auto finished = finish_directories(walk_->last_depth() - 1); !finished) {
            return finished;
        }
        if (auto copied = copy_entry(item->value()); !copied) {
            return fail_with(walk_->last_relative_path(), std::move(copied).error());
        }
    }
    return finish_directories(0);
}

Result<void, IoError> TreeCopy::copy_entry(mode_t listed_type) {
    auto status = walk_->last_status();
    if (!status) return Fail{std::move(status).error()};
    // A directory is copied only as the walk entered it, so its contents are the ones copied.
    if (S_ISDIR(status->st_mode) != (listed_type == S_IFDIR)) {
        return Fail{IoError::custom("the file changed while it was being copied")};
    }
    if (S_ISLNK(status->st_mode)) return copy_symlink(status->st_size);
    if (S_ISDIR(status->st_mode)) return copy_directory(*status);
    if (S_ISREG(status->st_mode)) return copy_regular_file();
    return Fail{not_copyable()};
}

Result<void, IoError> TreeCopy::copy_symlink(off_t size_hint) {
    std::string target(static_cast<std::size_t>(size_hint > 0 ? size_hint : 64) + 1, '\0');
    while (true) {
        const ssize_t length = ::readlinkat(walk_->last_directory(), walk_->last_name().c_str(),
                                            target.data(), target.size());
        if (length < 0) return Fail{IoError::last()};
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            break;
        }
        target.resize(target.size() * 2);
    }
    if (::symlinkat(target.c_str(), destination_->current(), walk_->last_name().c_str()) != 0) {
        return Fail{IoError::last()};
    }
    return {};
}

Result<void, IoError> TreeCopy::copy_directory(const struct stat& source) {
    const int parent = destination_->current();
    const char* name = walk_->last_name().c_str();
    if (::mkdirat(parent, name, 0777) != 0) return Fail{IoError::last()};
    FileDescriptor directory(::openat(parent, name, O_RDONLY | kDirectoryFlags));
    if (!directory.valid()) return Fail{IoError::last()};
    pending_.reserve(pending_.size() + 1);
    if (auto entered = destination_->enter(walk_->last_name(), std::move(directory)); !entered) {
        return entered;
    }
    pending_.push_back(PendingDirectory{source.st_mode & 07777, source.st_mtim});
    return {};
}

Result<void, IoError> TreeCopy::copy_regular_file() {
    const char* name = walk_->last_name().c_str();
    // O_NONBLOCK: should a named pipe have taken the file's place, opening it must not hang.
    FileDescriptor in(
        ::openat(walk_->last_directory(), name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!in.valid()) return Fail{IoError::last()};
    struct stat status;
    if (::fstat(in.get(), &status) != 0) return Fail{IoError::last()};
    if (!S_ISREG(status.st_mode)) return Fail{not_copyable()};
    const mode_t mode = status.st_mode & 07777;
    FileDescriptor out(::openat(destination_->current(), name,
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!out.valid()) return Fail{IoError::last()};
    if (auto copied = copy_file_contents(in.get(), out.get()); !copied) return copied;
    // The creation mode lost the bits of the umask.
    if (auto applied = apply_mode_and_times(out.get(), mode, status.st_mtim); !applied) {
        return applied;
    }
    if (!out.close()) return Fail{IoError::last()};
    return {};
}

Result<void, CopyError> TreeCopy::finish_directories(std::size_t down_to_depth) {
    while (destination_->depth() > down_to_depth) {
        const PendingDirectory directory = pending_.back();
        auto finished =
            apply_mode_and_times(destination_->current(), directory.mode, directory.mtime);
        if (finished) {
            pending_.pop_back();
            finished = destination_->leave();
        }
        if (!finished) return fail_with(destination_->relative_path(), std::move(finished).error());
    }
    return {};
}

Result<void, CopyError> copy_below(const std::filesystem::path& src,
                                   const std::filesystem::path& dst) {
    try {
        return TreeCopy(src, dst).run();
    } catch (const std::bad_alloc&) {
        // What the copy held is free again by now.
        return Fail{CopyError{src, dst, out_of_memory()}};
    }
}

}  // namespace

Result<void, CopyError> copy_tree(const std::filesystem::path& src,
                                  const std::filesystem::path& dst) {
    if (::mkdir(dst.c_str(), 0777) != 0) return Fail{CopyError{src, dst, IoError::last()}};
    TreeRemoval partial_copy(dst);
    auto copied = copy_below(src, dst);
    if (copied) partial_copy.commit();
    return copied;
}

}  // namespace korvel::common
