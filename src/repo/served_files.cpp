// The served directory's files as runs share them: the locks on staged files, whether a name
// is an open file, and the syncs of the directory's entries.
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "src/common/tree.h"
#include "src/repo/served_files.h"

namespace korvel::repo::detail {

Result<bool, common::IoError> lock_exclusive(const common::FileDescriptor& file, bool wait) {
    int rc;
    do {
        rc = ::flock(file.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    return Fail{common::IoError::last()};
}

bool names_file(const std::filesystem::path& path, const common::FileDescriptor& file) {
    struct stat name_status {};
    struct stat open_status {};
    return ::lstat(path.c_str(), &name_status) == 0 && ::fstat(file.get(), &open_status) == 0 &&
           name_status.st_dev == open_status.st_dev && name_status.st_ino == open_status.st_ino;
}

Result<void, ServedRepoError> sync_served_dir(const std::filesystem::path& dir) {
    const std::filesystem::path shown = dir.empty() ? std::filesystem::path(".") : dir;
    if (auto synced = common::sync_directory(shown); !synced) {
        return file_failure(shown, std::move(synced).error());
    }
    return {};
}

}  // namespace korvel::repo::detail
