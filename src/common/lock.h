// An exclusive advisory lock on a file, held for as long as its owner lives.
#pragma once

#include <filesystem>
#include <utility>

#include "src/common/file.h"
#include "src/common/io_error.h"
#include "src/common/result.h"

namespace korvel::common {

/// An open lock file holding an exclusive `flock` lock. Destroying it unlocks the file and then
/// closes it. Move-only.
class LockFile {
public:
    LockFile(LockFile&& other) noexcept = default;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile();

    /// The open descriptor (write-only, close-on-exec).
    int fd() const { return file_.get(); }

private:
    friend Result<LockFile, IoError> lock_file(const std::filesystem::path& path, bool no_wait);
    explicit LockFile(FileDescriptor file) : file_(std::move(file)) {}
    void unlock() noexcept;

    FileDescriptor file_;
};

/// Opens `path` for writing only (created with mode 0666 less the umask when missing, never
/// truncated, close-on-exec) and takes an exclusive lock on it: waiting while another holder
/// has it, or failing at once with EWOULDBLOCK when `no_wait` is set. After a failed lock the
/// file is closed again.
Result<LockFile, IoError> lock_file(const std::filesystem::path& path, bool no_wait);

}  // namespace korvel::common
