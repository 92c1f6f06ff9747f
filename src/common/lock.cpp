#include "src/common/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace korvel::common {

Result<LockFile, IoError> lock_file(const std::filesystem::path& path, bool no_wait) {
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!file.valid()) return Fail{IoError::last()};
    int rc;
    do {
        rc = ::flock(file.get(), no_wait ? LOCK_EX | LOCK_NB : LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fail{IoError::last()};  // the file is closed again on the way out
    return LockFile(std::move(file));
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        unlock();
        file_ = std::move(other.file_);
    }
    return *this;
}

LockFile::~LockFile() { unlock(); }

// Unlocks explicitly before the descriptor closes, so that a refusal is seen.
void LockFile::unlock() noexcept {
    if (!file_.valid()) return;
    if (::flock(file_.get(), LOCK_UN) != 0) {
        // Nothing a caller does can make unlocking an open, locked descriptor fail; should the
        // kernel refuse anyway, the store's guard is in an unknown state and the process ends.
        const IoError error = IoError::last();
        std::fprintf(stderr, "Failed to remove flock: %s\n", error.fmt().c_str());
        std::abort();
    }
}

}  // namespace korvel::common
