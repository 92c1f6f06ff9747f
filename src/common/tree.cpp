#include "src/common/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "messages/messages.h"
#include "src/common/file.h"

namespace korvel::common {

namespace {

// How many levels of a chain stay open: the current directory and the one above it at least,
// so that the next one up can always be reopened from a directory that could be searched; a
// few more spare the reopening when work goes down and up again near one depth.
constexpr std::size_t kOpenLevels = 4;

constexpr int kDirectoryFlags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

IoError moved_away() {
    return IoError::custom("a directory was moved away while its tree was being worked on");
}

IoError out_of_memory() { return IoError::from_code(ENOMEM); }

}  // namespace

Result<DirectoryChain, IoError> DirectoryChain::start(FileDescriptor root, int reopen_flags) {
    struct stat status;
    if (::fstat(root.get(), &status) != 0) return Fail{IoError::last()};
    DirectoryChain chain(reopen_flags);
    chain.levels_.push_back(Level{{}, status.st_dev, status.st_ino, std::move(root)});
    return chain;
}

Result<void, IoError> DirectoryChain::enter(std::string name, FileDescriptor directory) {
    struct stat status;
    if (::fstat(directory.get(), &status) != 0) return Fail{IoError::last()};
    levels_.push_back(Level{std::move(name), status.st_dev, status.st_ino, std::move(directory)});
    if (levels_.size() > kOpenLevels) levels_[levels_.size() - 1 - kOpenLevels].fd = FileDescriptor();
    return {};
}

Result<void, IoError> DirectoryChain::leave() {
    if (levels_.size() < 2) return Fail{IoError::from_code(EINVAL)};
    levels_.pop_back();
    if (levels_.size() >= 2 && !levels_[levels_.size() - 2].fd.valid()) {
        return reopen_above_current();
    }
    return {};
}

Result<void, IoError> DirectoryChain::reopen_above_current() {
    Level& above = levels_[levels_.size() - 2];
    FileDescriptor directory(::openat(current(), "..", reopen_flags_ | kDirectoryFlags));
    if (!directory.valid()) return Fail{IoError::last()};
    struct stat status;
    if (::fstat(directory.get(), &status) != 0) return Fail{IoError::last()};
    if (status.st_dev != above.device || status.st_ino != above.inode) return Fail{moved_away()};
    above.fd = std::move(directory);
    return {};
}

std::string DirectoryChain::relative_path() const {
    std::string path;
    for (std::size_t level = 1; level < levels_.size(); ++level) {
        if (level > 1) path += '/';
        path += levels_[level].name;
    }
    return path;
}

struct WalkDir::Listing {
    struct Entry {
        std::string name;
        unsigned char type;  // as the listing gives it: DT_DIR, DT_UNKNOWN, ...
    };
    /// What is left to give, the next entry last.
    std::vector<Entry> remaining;
    /// The error that broke the listing off after the entries read; 0 when it was read whole.
    int error = 0;
};

namespace {

bool is_dot_or_dot_dot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// The whole listing of the open directory `directory`, read through a descriptor of its own so
// that no listing stays open once read; an error that breaks it off is kept with it.
std::unique_ptr<WalkDir::Listing> read_listing(int directory) {
    auto listing = std::make_unique<WalkDir::Listing>();
    const int copy = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        listing->error = errno;
        return listing;
    }
    OwnedDir handle(::fdopendir(copy));
    if (handle == nullptr) {
        listing->error = errno;
        ::close(copy);
        return listing;
    }
    ::rewinddir(handle.get());
    for (;;) {
        // readdir tells its end from a fault only by errno.
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        if (entry == nullptr) {
            listing->error = errno;
            break;
        }
        if (is_dot_or_dot_dot(entry->d_name)) continue;
        listing->remaining.push_back({entry->d_name, entry->d_type});
    }
    std::reverse(listing->remaining.begin(), listing->remaining.end());
    return listing;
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

WalkDir::WalkDir(DirectoryChain chain, std::unique_ptr<Listing> root) : chain_(std::move(chain)) {
    listings_.push_back(std::move(root));
}
WalkDir::WalkDir(WalkDir&&) noexcept = default;
WalkDir& WalkDir::operator=(WalkDir&&) noexcept = default;
WalkDir::~WalkDir() = default;

Result<WalkDir, IoError> walk_dir(const std::filesystem::path& root) {
    FileDescriptor directory(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return Fail{IoError::last()};
    try {
        auto listing = read_listing(directory.get());
        auto chain = DirectoryChain::start(std::move(directory));
        if (!chain) return Fail{chain.error()};
        return WalkDir(std::move(*chain), std::move(listing));
    } catch (const std::bad_alloc&) {
        return Fail{out_of_memory()};
    }
}

std::optional<WalkItem> WalkDir::next() {
    auto type = advance();
    if (!type) return std::nullopt;
    if (!type->ok()) return WalkItem(Fail{std::move(*type).error()});
    try {
        return WalkItem(WalkEntry{last_relative_path(), type->value()});
    } catch (const std::bad_alloc&) {
        end();
        return WalkItem(Fail{out_of_memory()});
    }
}

std::optional<Result<mode_t, IoError>> WalkDir::advance() {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        end();
        return Result<mode_t, IoError>(Fail{out_of_memory()});
    }
}

std::optional<Result<mode_t, IoError>> WalkDir::step() {
    using Item = Result<mode_t, IoError>;
    while (!listings_.empty()) {
        Listing& top = *listings_.back();
        if (top.remaining.empty()) {
            const int error = top.error;
            listings_.pop_back();
            if (listings_.empty()) {
                end();
            } else if (auto left = chain_.leave(); !left) {
                end();
                return Item(Fail{std::move(left).error()});
            }
            if (error != 0) return Item(Fail{IoError::from_code(error)});
            continue;
        }
        last_name_ = std::move(top.remaining.back().name);
        const unsigned char listed_type = top.remaining.back().type;
        top.remaining.pop_back();
        last_directory_ = chain_.current();
        last_depth_ = chain_.depth() + 1;
        last_entered_ = false;
        mode_t type = file_type_of(listed_type);
        if (type == 0) {
            // Some file systems leave the type out of the listing.
            struct stat status;
            if (::fstatat(last_directory_, last_name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                return Item(Fail{IoError::last()});
            }
            type = status.st_mode & S_IFMT;
        }
        if (type == S_IFDIR) {
            if (auto entered = enter(last_name_); !entered) return Item(Fail{std::move(entered).error()});
        }
        return Item(type);
    }
    return std::nullopt;
}

// A sub-directory is opened without following a link, so a directory swapped for a link
// during the walk is not entered; its contents come next.
Result<void, IoError> WalkDir::enter(const std::string& name) {
    FileDescriptor directory(::openat(chain_.current(), name.c_str(), O_RDONLY | kDirectoryFlags));
    if (!directory.valid()) return Fail{IoError::last()};
    auto listing = read_listing(directory.get());
    // Room first, so that nothing can fail once the chain has gone down.
    listings_.reserve(listings_.size() + 1);
    if (auto entered = chain_.enter(name, std::move(directory)); !entered) return entered;
    listings_.push_back(std::move(listing));
    last_entered_ = true;
    return {};
}

void WalkDir::end() noexcept {
    listings_.clear();
    chain_.clear();
    last_directory_ = -1;
    last_depth_ = 0;
    last_entered_ = false;
}

Result<struct stat, IoError> WalkDir::last_status() const {
    struct stat status;
    const int rc = last_entered_ ? ::fstat(chain_.current(), &status)
                                 : ::fstatat(last_directory_, last_name_.c_str(), &status,
                                             AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return Fail{IoError::last()};
    return status;
}

std::filesystem::path WalkDir::last_relative_path() const {
    std::string path;
    // The entry's own directory lies `last_depth_ - 1` levels below the root.
    for (std::size_t level = 1; level < last_depth_; ++level) {
        path += chain_.name_at(level);
        path += '/';
    }
    path += last_name_;
    return path;
}

Result<std::uint64_t, IoError> tree_size(const std::filesystem::path& root) {
    auto walk = walk_dir(root);
    if (!walk) return Fail{walk.error()};
    try {
        std::set<std::pair<dev_t, ino_t>> seen;
        std::uint64_t total = 0;
        while (auto item = walk->advance()) {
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
    } catch (const std::bad_alloc&) {
        return Fail{out_of_memory()};
    }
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

namespace {

// Is the entry `name` of the open directory `directory` a directory? The listing's type when
// it gives one; some file systems leave it out.
bool is_directory_entry(int directory, const std::string& name, unsigned char listed_type) {
    if (listed_type != DT_UNKNOWN) return listed_type == DT_DIR;
    struct stat status;
    return ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(status.st_mode);
}

// Goes depth first through the tree below the chain's current directory, its directories
// entered and left through the chain, for `visitor`: `open(parent, name)` opens a
// sub-directory to enter (or says why not), `other(parent, name)` meets an entry that is no
// directory, `left(directory, parent, name)` comes once a sub-directory's contents are done,
// before it is left, and `failed(error)` takes an error. Each says whether to go on; a level
// above that cannot be reopened ends the walk.
template <class Visitor>
void depth_first(DirectoryChain& chain, Visitor& visitor) {
    std::vector<std::unique_ptr<WalkDir::Listing>> listings;
    listings.push_back(read_listing(chain.current()));
    while (!listings.empty()) {
        WalkDir::Listing& top = *listings.back();
        if (top.remaining.empty()) {
            if (top.error != 0 && !visitor.failed(IoError::from_code(top.error))) return;
            listings.pop_back();
            if (listings.empty()) return;
            if (!visitor.left(chain.current(), chain.parent(), chain.name_at(chain.depth()))) {
                return;
            }
            if (auto left = chain.leave(); !left) {
                visitor.failed(std::move(left).error());
                return;
            }
            continue;
        }
        WalkDir::Listing::Entry entry = std::move(top.remaining.back());
        top.remaining.pop_back();
        if (!is_directory_entry(chain.current(), entry.name, entry.type)) {
            if (!visitor.other(chain.current(), entry.name)) return;
            continue;
        }
        auto directory = visitor.open(chain.current(), entry.name);
        if (!directory) {
            if (!visitor.failed(std::move(directory).error())) return;
            continue;
        }
        auto listing = read_listing(directory->get());
        listings.reserve(listings.size() + 1);
        if (auto entered = chain.enter(std::move(entry.name), std::move(*directory)); !entered) {
            if (!visitor.failed(std::move(entered).error())) return;
            continue;
        }
        listings.push_back(std::move(listing));
    }
}

// Hands each directory to a caller's `finish` once its contents are done.
struct DirectoryFinishing {
    const std::function<Result<void, IoError>(int directory)>& finish;
    std::optional<IoError> error;

    Result<FileDescriptor, IoError> open(int parent, const std::string& name) {
        FileDescriptor directory(::openat(parent, name.c_str(), O_RDONLY | kDirectoryFlags));
        if (!directory.valid()) return Fail{IoError::last()};
        return directory;
    }
    bool other(int, const std::string&) { return true; }
    bool left(int directory, int, const std::string&) {
        auto finished = finish(directory);
        if (!finished) error = std::move(finished).error();
        return finished.ok();
    }
    bool failed(IoError failure) {
        error = std::move(failure);
        return false;
    }
};

}  // namespace

Result<void, IoError> finish_directories_below(
    int root, const std::function<Result<void, IoError>(int directory)>& finish) {
    try {
        FileDescriptor directory(::openat(root, ".", O_RDONLY | kDirectoryFlags));
        if (!directory.valid()) return Fail{IoError::last()};
        auto chain = DirectoryChain::start(std::move(directory));
        if (!chain) return Fail{std::move(chain).error()};
        DirectoryFinishing finishing{finish, std::nullopt};
        depth_first(*chain, finishing);
        if (finishing.error) return Fail{std::move(*finishing.error)};
        return {};
    } catch (const std::bad_alloc&) {
        return Fail{out_of_memory()};
    }
}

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

Result<void, CopyError> copy_tree(const std::filesystem::path& src,
                                  const std::filesystem::path& dst) {
    if (::mkdir(dst.c_str(), 0777) != 0) return Fail{CopyError{src, dst, IoError::last()}};
    TreeRemoval partial_copy(dst);
    auto copied = copy_below(src, dst);
    if (copied) partial_copy.commit();
    return copied;
}

}  // namespace korvel::common
