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
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Fail{IoError::last()};
    LockFile file(fd);  // closes the descriptor again on a failed lock
    int rc;
    do {
        rc = ::flock(fd, no_wait ? LOCK_EX | LOCK_NB : LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const IoError error = IoError::last();
        ::close(std::exchange(file.fd_, -1));
        return Fail{error};
    }
    return file;
}

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

LockFile::~LockFile() { release(); }

void LockFile::release() noexcept {
    if (fd_ < 0) return;
    const int fd = std::exchange(fd_, -1);
    const bool unlocked = ::flock(fd, LOCK_UN) == 0;
    const IoError error = IoError::last();
    ::close(fd);
    if (!unlocked) {
        // Nothing a caller does can make unlocking an open, locked descriptor fail; should the
        // kernel refuse anyway, the store's guard is in an unknown state and the process ends.
        std::fprintf(stderr, "Failed to remove flock: %s\n", error.fmt().c_str());
        std::abort();
    }
}

}  // namespace korvel::common
