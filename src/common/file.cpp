/*
 * POSIX file helpers for durable writes: a descriptor owner closes on drop, whole-file reads and
 * writes retry after EINTR, and renames and directory creation are followed by syncing the file
 * and each directory whose entries changed, so a new name and its data survive a crash together. A
 * guard unlinks a path when dropped unless it was kept. The process umask is answered without
 * changing it for other threads, and is cached in an atomic once known or once set through
 * set_umask.
 */
#include "src/common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>

namespace korvel::common {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // The self-move check keeps this from closing the very descriptor it is about to take.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

bool FileDescriptor::close() { return ::close(release()) == 0; }

RemovedUnlessKept::~RemovedUnlessKept() {
    // A failed unlink is ignored; a destructor has no way to report it.
    if (!kept_) ::unlink(path_.c_str());
}

std::filesystem::path temporary_path(const std::filesystem::path& path) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    return temporary;
}

Result<std::string, IoError> read_whole_file(const std::filesystem::path& path,
                                             int extra_open_flags) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_open_flags));
    if (!file.valid()) return Fail{IoError::last()};
    // The buffer starts at 1024 bytes and doubles whenever full, so a read always has room: a
    // 3000-byte file fills 1024, grows to 2048, grows to 4096, takes the last 952 bytes, then a
    // read of 0 ends the loop and the buffer is trimmed to 3000.
    std::string buffer(1024, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
        const ssize_t count = ::read(file.get(), buffer.data() + filled, buffer.size() - filled);
        if (count < 0) {
            // An interrupted read is retried; only a real error fails.
            if (errno == EINTR) continue;
            return Fail{IoError::last()};
        }
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    buffer.resize(filled);
    return buffer;
}

Result<void, IoError> write_all(int fd, std::string_view bytes, std::size_t* written) {
    std::size_t done = 0;
    Result<void, IoError> outcome;
    while (done < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (count < 0) {
            if (errno == EINTR) continue;
            outcome = Fail{IoError::last()};
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    // Even on failure, *written holds the bytes that went out before the error, so a caller can
    // tell a partial write.
    if (written != nullptr) *written = done;
    return outcome;
}

namespace {

Result<void, IoError> sync_opened(const std::filesystem::path& path, int flags, bool data_only) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
    if (!file.valid()) return Fail{IoError::last()};
    // Files need only fdatasync, while a directory gets a full fsync.
    const int synced = data_only ? ::fdatasync(file.get()) : ::fsync(file.get());
    if (synced != 0) return Fail{IoError::last()};
    return {};
}

// The directory that holds `path`'s last name.
std::filesystem::path directory_of(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    // A bare name such as "a" has an empty parent; the current directory holds it.
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// After a name moved from `from` to `to`: the directory of each, once.
Result<void, IoError> sync_directories_of(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
    const std::filesystem::path to_dir = directory_of(to);
    // A rename within one directory syncs it only once.
    if (auto synced = sync_directory(to_dir); !synced) return synced;
    const std::filesystem::path from_dir = directory_of(from);
    if (from_dir != to_dir) return sync_directory(from_dir);
    return {};
}

}  // namespace

Result<void, IoError> sync_file(const std::filesystem::path& path) {
    // The data and the size that reaches it are all a reader needs; times may follow later.
    return sync_opened(path, O_NOFOLLOW, true);
}

Result<void, IoError> sync_directory(const std::filesystem::path& dir) {
    return sync_opened(dir, O_DIRECTORY, false);
}

Result<void, IoError> rename_durably(const std::filesystem::path& from,
                                     const std::filesystem::path& to) {
    // The data is synced before the rename, so the new name never points at data not yet on disk.
    if (auto synced = sync_file(from); !synced) return synced;
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail{IoError::last()};
    return sync_directories_of(from, to);
}

Result<bool, IoError> rename_durably_unless_present(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
    if (auto synced = sync_file(from); !synced) return Fail{std::move(synced).error()};
    // RENAME_NOREPLACE fails with EEXIST when `to` exists; EINVAL means the file system lacks the
    // flag, and link is tried instead, which also refuses an existing name.
    const int moved = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    const bool linked = moved != 0 && errno == EINVAL && ::link(from.c_str(), to.c_str()) == 0;
    bool renamed = moved == 0 || linked;
    if (!renamed) {
        // errno comes from link when it was tried, otherwise from renameat2.
        if (errno != EEXIST) return Fail{IoError::last()};
        struct stat status {};
        // A link to nothing is no file there: it is replaced.
        if (::stat(to.c_str(), &status) != 0) {
            if (::rename(from.c_str(), to.c_str()) != 0) return Fail{IoError::last()};
            renamed = true;
        }
    }
    // After a link, `from` is a second name and must go; when `to` was already there, `from` is
    // discarded and the existing file is kept.
    if ((linked || !renamed) && ::unlink(from.c_str()) != 0) return Fail{IoError::last()};
    if (auto synced = sync_directories_of(from, to); !synced) return Fail{std::move(synced).error()};
    // True when `from`'s data is now at `to`, false when an existing `to` was kept.
    return renamed;
}

Result<void, IoError> create_directories_durably(const std::filesystem::path& dir) {
    // The highest of the directories to create: from it down, each gains a name.
    std::filesystem::path highest_missing;
    // Walks upward while stat fails: for /a/b/c with only /a present, highest_missing ends as
    // /a/b.
    for (std::filesystem::path at = dir; !at.empty(); at = at.parent_path()) {
        struct stat status {};
        if (::stat(at.c_str(), &status) == 0) break;
        highest_missing = at;
        // The root is its own parent, which ends the walk.
        if (at == at.parent_path()) break;
    }
    std::error_code created;
    std::filesystem::create_directories(dir, created);
    if (created) return Fail{IoError::from_code(created.value())};
    // Nothing was missing, so no directory gained an entry to sync.
    if (highest_missing.empty()) return {};
    for (std::filesystem::path at = dir;; at = at.parent_path()) {
        // For /a/b/c with /a/b highest missing, syncs /a/b (holding c), then /a (holding b), then
        // stops.
        if (auto synced = sync_directory(directory_of(at)); !synced) return synced;
        if (at == highest_missing) return {};
    }
}

bool is_one_file_name(std::string_view name) {
    // Accepts only one path component: no empty name, ".", "..", slash or NUL.
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

namespace {

// The mask the process creates with, once known; -1 before.
std::atomic<int> g_umask{-1};

// The kernel shows a process's mask in its status file ("Umask:\t0022"); reading it there
// leaves the mask as it is for every other thread.
std::optional<mode_t> umask_from_status() {
    auto status = read_whole_file("/proc/self/status");
    if (!status) return std::nullopt;
    constexpr std::string_view kField = "\nUmask:";
    const std::size_t at = status->find(kField);
    if (at == std::string::npos) return std::nullopt;
    std::size_t digit = at + kField.size();
    while (digit < status->size() && ((*status)[digit] == ' ' || (*status)[digit] == '\t')) {
        ++digit;
    }
    mode_t mask = 0;
    std::size_t digits = 0;
    // The digits are read as octal, so "0022" gives 022.
    for (; digit < status->size() && (*status)[digit] >= '0' && (*status)[digit] <= '7';
         ++digit, ++digits) {
        mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>((*status)[digit] - '0'));
    }
    if (digits == 0) return std::nullopt;
    return mask & 0777;
}

}  // namespace

void set_umask(mode_t mask) {
    ::umask(mask);
    // Recorded so later current_umask calls need not read it back.
    g_umask.store(static_cast<int>(mask & 0777));
}

mode_t current_umask() {
    const int known = g_umask.load();
    if (known >= 0) return static_cast<mode_t>(known);
    std::optional<mode_t> read = umask_from_status();
    if (!read) {
        // No /proc (a root without it, and no program entry that set the mask): the system
        // gives the mask only by setting another, so it is set back at once.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        read = mask;
    }
    int expected = -1;
    // A value stored first by set_umask or another thread is kept, and the load returns whichever
    // value won.
    g_umask.compare_exchange_strong(expected, static_cast<int>(*read));
    return static_cast<mode_t>(g_umask.load());
}

}  // namespace korvel::common
