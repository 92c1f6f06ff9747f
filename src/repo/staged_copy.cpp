// Creating an identity's staged file: waiting for a run that holds it, settling what a killed
// run left at its name.
#include "src/repo/staged_copy.h"

#include <fcntl.h>

#include <cerrno>

#include "src/repo/served_files.h"

namespace korvel::repo::detail {
namespace {

// The name an archive is staged under beside its place while a run works on its identity.
// It never ends like an archive (".pkg") nor like a partial download (".tmp"), so neither is
// ever taken for it.
std::filesystem::path staged_archive_path(const std::filesystem::path& archive) {
    std::filesystem::path staged = archive;
    staged += kStagedSuffix;
    return staged;
}

// Each turn either creates the file or finds another file that some other run settled
// meanwhile; only runs that keep working on the same identity make it go round again.
constexpr int kStagingTurns = 100;

}  // namespace

Result<StagedCopy, ServedRepoError> StagedCopy::create(RepoDb& db,
                                                       const std::filesystem::path& archive) {
    std::filesystem::path staged = staged_archive_path(archive);
    for (int turn = 0; turn < kStagingTurns; ++turn) {
        common::FileDescriptor file(
            ::open(staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.valid()) {
            auto locked = lock_exclusive(file, /*wait=*/true);
            if (!locked) return file_failure(staged, std::move(locked).error());
            // Before the lock, another run's recovery may have found the file free and
            // dropped it: then the name is no longer this file, and it is made anew.
            if (names_file(staged, file)) return StagedCopy(std::move(staged), std::move(file));
            continue;
        }
        if (errno != EEXIST) return last_file_failure(staged);
        // Another run working on this identity (waited for until it is done), or what a killed
        // run left.
        auto leftover = settle_leftover(db, staged, archive, /*wait=*/true);
        if (!leftover) return Fail{std::move(leftover).error()};
        if (*leftover == Leftover::Foreign) {
            return file_failure(staged, common::IoError::from_code(EEXIST));
        }
    }
    return file_failure(staged, common::IoError::from_code(EAGAIN));
}

}  // namespace korvel::repo::detail
