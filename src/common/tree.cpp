#include "src/common/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>

#include "messages/messages.h"
#include "src/common/file.h"

namespace korvel::common {

// One level of a walk: the open listing of a directory and its path relative to the root.
struct WalkDir::Level {
    OwnedDir listing;
    std::filesystem::path relative_path;
};

namespace {

// `at` is a directory descriptor or AT_FDCWD; sub-directories are opened without following a
// link, so a directory swapped for a link during the walk is not entered.
Result<std::unique_ptr<WalkDir::Level>, IoError> open_level(int at, const char* name, int flags,
                                                            std::filesystem::path relative) {
    FileDescriptor directory(::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags));
    if (!directory.valid()) return Fail{IoError::last()};
    OwnedDir listing(::fdopendir(directory.get()));
    if (listing == nullptr) return Fail{IoError::last()};
    directory.release();  // the listing closes it now
    return std::make_unique<WalkDir::Level>(WalkDir::Level{std::move(listing), std::move(relative)});
}

mode_t file_type_of(unsigned char d_type) {
    switch (d_type) {
    case DT_DIR: return S_IFDIR;
    case DT_REG: return S_IFREG;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
    }
}

}  // namespace

WalkDir::WalkDir(std::unique_ptr<Level> root) { stack_.push_back(std::move(root)); }
WalkDir::WalkDir(WalkDir&&) noexcept = default;
WalkDir& WalkDir::operator=(WalkDir&&) noexcept = default;
WalkDir::~WalkDir() = default;

Result<WalkDir, IoError> walk_dir(const std::filesystem::path& root) {
    auto level = open_level(AT_FDCWD, root.c_str(), 0, {});
    if (!level) return Fail{level.error()};
    return WalkDir(std::move(*level));
}

std::optional<WalkItem> WalkDir::next() {
    while (!stack_.empty()) {
        Level& top = *stack_.back();
        errno = 0;
        const dirent* entry = ::readdir(top.listing.get());
        if (entry == nullptr) {
            const int error = errno;
            stack_.pop_back();
            if (error != 0) return WalkItem(Fail{IoError::from_code(error)});
            continue;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        std::filesystem::path relative = top.relative_path / name;
        mode_t type = file_type_of(entry->d_type);
        if (type == 0) {
            // Some file systems leave the type out of the listing.
            struct stat status;
            if (::fstatat(::dirfd(top.listing.get()), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                return WalkItem(Fail{IoError::last()});
            }
            type = status.st_mode & S_IFMT;
        }
        last_directory_ = ::dirfd(top.listing.get());
        last_name_ = name;
        if (type == S_IFDIR) {
            auto child = open_level(::dirfd(top.listing.get()), name, O_NOFOLLOW, relative);
            if (!child) return WalkItem(Fail{child.error()});
            stack_.push_back(std::move(*child));
        }
        return WalkItem(WalkEntry{std::move(relative), type});
    }
    return std::nullopt;
}

Result<struct stat, IoError> WalkDir::last_status() const {
    struct stat status;
    if (::fstatat(last_directory_, last_name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail{IoError::last()};
    }
    return status;
}

Result<std::uint64_t, IoError> tree_size(const std::filesystem::path& root) {
    auto walk = walk_dir(root);
    if (!walk) return Fail{walk.error()};
    std::set<std::pair<dev_t, ino_t>> seen;
    std::uint64_t total = 0;
    while (auto item = walk->next()) {
        if (!item->ok()) return Fail{item->error()};
        auto status = walk->last_status();
        if (!status) return Fail{std::move(status).error()};
        // An entry of one link, or a directory, is met once: only the others need the set.
        const bool once = status->st_nlink <= 1 || S_ISDIR(status->st_mode);
        if (once || seen.emplace(status->st_dev, status->st_ino).second) {
            total += static_cast<std::uint64_t>(status->st_size);
        }
    }
    return total;
}

Result<DirListing, IoError> DirListing::open(const std::filesystem::path& dir, DirLink link) {
    const int no_follow = link == DirLink::NotFollowed ? O_NOFOLLOW : 0;
    FileDescriptor directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | no_follow));
    if (!directory.valid()) return Fail{IoError::last()};
    OwnedDir handle(::fdopendir(directory.get()));
    if (handle == nullptr) return Fail{IoError::last()};
    directory.release();  // the listing closes it
    return DirListing(std::move(handle));
}

Result<std::optional<std::string>, IoError> DirListing::next() {
    for (;;) {
        // readdir tells its end from a fault only by errno.
        errno = 0;
        const dirent* entry = ::readdir(handle_.get());
        if (entry == nullptr) {
            if (errno != 0) return Fail{IoError::last()};
            return std::optional<std::string>();
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") return std::optional<std::string>(name);
    }
}

std::vector<std::string> entry_names(const std::filesystem::path& dir, DirLink link) {
    std::vector<std::string> names;
    auto listing = DirListing::open(dir, link);
    if (!listing) return names;
    for (;;) {
        auto name = listing->next();
        if (!name || !*name) return names;
        names.push_back(std::move(**name));
    }
}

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

Result<void, IoError> copy_symlink(const std::filesystem::path& src,
                                   const std::filesystem::path& dst, off_t size_hint) {
    std::string target(static_cast<std::size_t>(size_hint > 0 ? size_hint : 64) + 1, '\0');
    while (true) {
        ssize_t length = ::readlink(src.c_str(), target.data(), target.size());
        if (length < 0) return Fail{IoError::last()};
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            break;
        }
        target.resize(target.size() * 2);
    }
    if (::symlink(target.c_str(), dst.c_str()) != 0) return Fail{IoError::last()};
    return {};
}

// The permission bits (set-user-ID, set-group-ID and sticky included) and the modification
// time of `source`; the access time becomes now.
Result<void, IoError> apply_mode_and_times(const std::filesystem::path& dst,
                                           const struct stat& source) {
    if (::chmod(dst.c_str(), source.st_mode & 07777) != 0) return Fail{IoError::last()};
    if (source.st_mtim.tv_sec < 0) {
        return Fail{IoError::custom("modification time before 1970-01-01 cannot be kept")};
    }
    const struct timespec times[2] = {{0, UTIME_NOW}, source.st_mtim};
    if (::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail{IoError::last()};
    }
    return {};
}

// A copied directory whose permission bits and times wait until its contents are in place.
struct PendingDirectory {
    std::filesystem::path src;
    std::filesystem::path dst;
    struct stat status;
    std::size_t depth;
};

std::size_t depth_of(const std::filesystem::path& relative) {
    return static_cast<std::size_t>(std::distance(relative.begin(), relative.end()));
}

class TreeCopy {
public:
    TreeCopy(const std::filesystem::path& src, const std::filesystem::path& dst)
        : src_(src), dst_(dst) {}

    Result<void, CopyError> run();

private:
    Result<void, CopyError> copy_entry(const WalkEntry& entry);
    Result<void, CopyError> finish_directories(std::size_t down_to_depth);
    static Fail<CopyError> fail(const std::filesystem::path& src,
                                const std::filesystem::path& dst, IoError error) {
        return Fail{CopyError{src, dst, std::move(error)}};
    }

    const std::filesystem::path& src_;
    const std::filesystem::path& dst_;
    std::vector<PendingDirectory> pending_;
};

Result<void, CopyError> TreeCopy::run() {
    if (::mkdir(dst_.c_str(), 0777) != 0) return fail(src_, dst_, IoError::last());
    TreeRemoval partial_copy(dst_);
    auto walk = walk_dir(src_);
    if (!walk) return fail(src_, dst_, walk.error());
    while (auto item = walk->next()) {
        if (!item->ok()) return fail(src_, dst_, item->error());
        if (auto copied = copy_entry(item->value()); !copied) return copied;
    }
    if (auto finished = finish_directories(0); !finished) return finished;
    partial_copy.commit();
    return {};
}

Result<void, CopyError> TreeCopy::copy_entry(const WalkEntry& entry) {
    const std::size_t depth = depth_of(entry.relative_path);
    // In pre-order, a pending directory at this depth or deeper is complete by now.
    if (auto finished = finish_directories(depth); !finished) return finished;
    const std::filesystem::path src = src_ / entry.relative_path;
    const std::filesystem::path dst = dst_ / entry.relative_path;
    struct stat status;
    if (::lstat(src.c_str(), &status) != 0) return fail(src, dst, IoError::last());
    if (S_ISLNK(status.st_mode)) {
        if (auto made = copy_symlink(src, dst, status.st_size); !made) {
            return fail(src, dst, made.error());
        }
    } else if (S_ISDIR(status.st_mode)) {
        if (::mkdir(dst.c_str(), 0777) != 0) return fail(src, dst, IoError::last());
        pending_.push_back(PendingDirectory{src, dst, status, depth});
    } else if (S_ISREG(status.st_mode)) {
        auto copied = copy_file(src, dst, ExistingFile::Refuse);
        if (copied) copied = apply_mode_and_times(dst, status);
        if (!copied) return fail(src, dst, copied.error());
    } else {
        return fail(src, dst, not_copyable());
    }
    return {};
}

Result<void, CopyError> TreeCopy::finish_directories(std::size_t down_to_depth) {
    while (!pending_.empty() && pending_.back().depth >= down_to_depth) {
        const PendingDirectory directory = std::move(pending_.back());
        pending_.pop_back();
        if (auto applied = apply_mode_and_times(directory.dst, directory.status); !applied) {
            return fail(directory.src, directory.dst, applied.error());
        }
    }
    return {};
}

}  // namespace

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

// Gives the directory that `directory` (opened with O_PATH, so its mode may forbid reading)
// refers to the owner's rights, never through a symbolic link: through "." inside it while its
// owner may search it, else through the descriptor's entry in /proc. Where neither works (no
// search right, no /proc inside a changed root) it is named in `parent`, once that has been
// made private and the name was found to be a directory still.
void grant_owner_rights(int directory, int parent, const char* name) {
    if (::fchmodat(directory, ".", kOwnerRights, 0) == 0) return;
    const std::string proc_entry = "/proc/self/fd/" + std::to_string(directory);
    if (::chmod(proc_entry.c_str(), kOwnerRights) == 0) return;
    if (parent == AT_FDCWD || !make_private(parent)) return;
    const FileDescriptor still_directory(
        ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (still_directory.valid()) ::fchmodat(parent, name, kOwnerRights, 0);
}

// One directory being emptied: its open listing and its name in the directory below it on the
// stack.
struct EmptyingLevel {
    OwnedDir listing;
    std::string name;
};

// Opens the directory `name` in `parent` for emptying, without following a link, its owner's
// rights given before it is listed: through the descriptor where its mode allows reading it,
// see `grant_owner_rights` where it does not. A mode that cannot be changed shows where it
// matters, in the listing or the removals.
Result<EmptyingLevel, IoError> open_for_emptying(int parent, const char* name) {
    constexpr int kListing = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    FileDescriptor directory(::openat(parent, name, kListing));
    if (!directory.valid() && errno == EACCES) {
        const FileDescriptor path_only(
            ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!path_only.valid()) return Fail{IoError::last()};
        grant_owner_rights(path_only.get(), parent, name);
        directory = FileDescriptor(::openat(parent, name, kListing));
    }
    if (!directory.valid()) return Fail{IoError::last()};
    struct stat status;
    if (::fstat(directory.get(), &status) != 0) return Fail{IoError::last()};
    if ((status.st_mode & kOwnerRights) != kOwnerRights) {
        ::fchmod(directory.get(), (status.st_mode & 0777) | kOwnerRights);
    }
    OwnedDir listing(::fdopendir(directory.get()));
    if (listing == nullptr) return Fail{IoError::last()};
    directory.release();  // the listing closes it now
    return EmptyingLevel{std::move(listing), name};
}

// Removes a directory tree depth first with every step relative to an open directory, so no
// path is walked again and no link is followed. It goes as far as it can and keeps the first
// error: what could not be removed stays, and so do the directories holding it.
class TreeEmptying {
public:
    explicit TreeEmptying(const std::filesystem::path& root) : root_(root) {}

    Result<void, IoError> run() {
        if (auto level = open_for_emptying(AT_FDCWD, root_.c_str())) {
            stack_.push_back(std::move(*level));
        } else {
            keep(level.error());
        }
        while (!stack_.empty()) step();
        if (::rmdir(root_.c_str()) != 0) keep(IoError::last());
        if (first_error_) return Fail{std::move(*first_error_)};
        return {};
    }

private:
    void step() {
        EmptyingLevel& top = stack_.back();
        const int directory = ::dirfd(top.listing.get());
        errno = 0;
        const dirent* entry = ::readdir(top.listing.get());
        if (entry == nullptr) {
            if (errno != 0) keep(IoError::from_code(errno));
            const std::string name = std::move(top.name);
            stack_.pop_back();
            // The root itself is removed by its path once the walk is over.
            if (!stack_.empty() &&
                ::unlinkat(::dirfd(stack_.back().listing.get()), name.c_str(), AT_REMOVEDIR) != 0) {
                keep(IoError::last());
            }
            return;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return;
        if (!is_directory(directory, name, entry->d_type)) {
            if (::unlinkat(directory, name, 0) != 0) keep(IoError::last());
            return;
        }
        auto child = open_for_emptying(directory, name);
        if (!child) {
            keep(child.error());
            return;
        }
        stack_.push_back(std::move(*child));
    }

    // Some file systems leave the type out of the listing.
    bool is_directory(int directory, const char* name, unsigned char d_type) {
        if (d_type != DT_UNKNOWN) return d_type == DT_DIR;
        struct stat status;
        return ::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(status.st_mode);
    }

    void keep(IoError error) {
        if (!first_error_) first_error_ = std::move(error);
    }

    const std::filesystem::path& root_;
    std::vector<EmptyingLevel> stack_;
    std::optional<IoError> first_error_;
};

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
    return TreeEmptying(root).run();
}

Result<void, IoError> remove_tree_if_present(const std::filesystem::path& root) {
    auto removed = remove_tree(root);
    // Nothing lies at a path whose parent is missing or is no directory.
    if (!removed && (removed.error().code == ENOENT || removed.error().code == ENOTDIR)) return {};
    return removed;
}

Result<void, CopyError> copy_tree(const std::filesystem::path& src,
                                  const std::filesystem::path& dst) {
    return TreeCopy(src, dst).run();
}

}  // namespace korvel::common
