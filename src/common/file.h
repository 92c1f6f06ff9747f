// Plain file access shared by the library: an owned file descriptor, a temporary file removed
// unless kept, reading a whole file and writing all of a buffer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "src/common/io_error.h"
#include "src/common/result.h"

namespace korvel::common {

/// Owns one file descriptor (or -1 for none) and closes it when dropped. Move-only: a
/// descriptor moved from holds -1, one moved onto closes what it held first.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    /// Whether a descriptor is held (opening succeeded).
    bool valid() const { return fd_ >= 0; }
    /// Closes now, so that a failing close (a full disk, say) is seen; true when it succeeded.
    /// Afterwards -1 is held, whatever the outcome.
    bool close();
    /// Gives up ownership: the descriptor held (or -1), which the caller must close.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

/// Removes the file at `path` when dropped, unless `keep` was called: a temporary file that a
/// failure must not leave behind. Move-only; one moved from removes nothing.
class RemovedUnlessKept {
public:
    explicit RemovedUnlessKept(std::filesystem::path path) : path_(std::move(path)) {}
    ~RemovedUnlessKept();
    RemovedUnlessKept(RemovedUnlessKept&& other) noexcept
        : path_(std::move(other.path_)), kept_(std::exchange(other.kept_, true)) {}
    RemovedUnlessKept& operator=(RemovedUnlessKept&&) = delete;
    RemovedUnlessKept(const RemovedUnlessKept&) = delete;
    RemovedUnlessKept& operator=(const RemovedUnlessKept&) = delete;

    const std::filesystem::path& path() const { return path_; }
    /// The file stays (it was renamed, say, or is wanted).
    void keep() { kept_ = true; }

private:
    std::filesystem::path path_;
    bool kept_ = false;
};

/// `path` with ".tmp" appended: the name a file is written under before it takes its own.
std::filesystem::path temporary_path(const std::filesystem::path& path);

/// The whole contents of the file at `path`, opened read-only with O_CLOEXEC and any
/// `extra_open_flags` (such as O_NOFOLLOW). The buffer starts at 1024 bytes and doubles as
/// needed. Fails with the error of opening or reading; the file is closed on every way out.
Result<std::string, IoError> read_whole_file(const std::filesystem::path& path,
                                             int extra_open_flags = 0);

/// Writes every byte of `bytes` at the file's position: a write that takes fewer bytes, or one
/// cut short by a signal, is continued, so a regular file costs one system call. Fails with the
/// first write error; `written`, when given, tells how many bytes reached the file (all of them
/// on success).
Result<void, IoError> write_all(int fd, std::string_view bytes, std::size_t* written = nullptr);

/// Makes the contents of the file at `path` durable: on disk before anything that follows, so
/// that a power cut cannot leave its name with lost data. The file is opened read-only without
/// following a link. Fails with the error of opening or syncing.
Result<void, IoError> sync_file(const std::filesystem::path& path);

/// Makes the entries of the directory `dir` durable (names made, renamed or removed in it); a
/// symbolic link as `dir` is followed, as it is for the names made through it.
Result<void, IoError> sync_directory(const std::filesystem::path& dir);

/// Renames `from` to `to` once the file's contents are on disk, then syncs the directory of
/// `to` (and of `from`, when another), so that after a power cut `to` is either absent or the
/// whole file. Fails with the first error; a failure after the rename leaves it done.
Result<void, IoError> rename_durably(const std::filesystem::path& from,
                                     const std::filesystem::path& to);

/// As `rename_durably`, but a file already at `to` (one that appeared meanwhile; a link to
/// nothing is none) is kept and `from` removed instead: true when `from` took the name, false
/// when it was dropped. On a file system that cannot rename without replacing, the file gets
/// its second name as a hard link, then loses the first.
Result<bool, IoError> rename_durably_unless_present(const std::filesystem::path& from,
                                                    const std::filesystem::path& to);

/// Creates the directory `dir` with every missing parent (mode 0777 less the umask), and
/// makes the names it created durable: the directory that holds each new one is synced. A
/// directory that is there already costs nothing more. Fails with the first error.
Result<void, IoError> create_directories_durably(const std::filesystem::path& dir);

/// Whether `name` is exactly one file name inside a directory: not empty, not "." or "..", and
/// without "/" or NUL. Anything else could name a file outside that directory.
bool is_one_file_name(std::string_view name);

/// Sets the process's umask to `mask` and remembers it, so that `current_umask` answers
/// without touching the process's mask again. Call it while the process has one thread (the
/// program entry does, first of all); the umask must change through nothing else afterwards.
void set_umask(mode_t mask);

/// The process's umask, the bits the creation of a file or directory takes from its mode:
/// the mask `set_umask` gave last; before any call, the one the process started with, read
/// once (from /proc/self/status, which leaves it as it is) and remembered.
mode_t current_umask();

}  // namespace korvel::common
