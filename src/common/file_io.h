// Small pieces of plain file I/O shared by the library: an owned descriptor and reading one
// whole file.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "src/common/io_error.h"
#include "src/common/result.h"

namespace korvel::common {

/// Owns one open file descriptor (or none, when negative) and closes it on every way out.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    /// The descriptor; negative when none is held.
    int get() const { return fd_; }
    /// True while a descriptor is held.
    bool valid() const { return fd_ >= 0; }
    /// Closes now, so that a failing close (a full disk, say) is seen; true when it succeeded.
    bool close();

private:
    int fd_;
};

/// The whole contents of the file at `path`, opened read-only with O_CLOEXEC and the
/// `extra_flags` given (such as O_NOFOLLOW). Fails with the error of opening or reading.
Result<std::string, IoError> read_whole_file(const std::filesystem::path& path,
                                             int extra_flags = 0);

}  // namespace korvel::common
