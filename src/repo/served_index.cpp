// A served directory's missing index, built as "repo.db.staged" and published once its tables
// are on disk; and `create_index`, which opens an index made that way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/common/file.h"
#include "src/repo/served_files.h"

namespace korvel::repo {
namespace detail {
namespace {

std::filesystem::path journal_of(const std::filesystem::path& database) {
    std::filesystem::path journal = database;
    journal += "-journal";
    return journal;
}

// Removes the unpublished index `staged`, which this run holds locked, with its journal.
Result<void, ServedRepoError> drop_held_index(const std::filesystem::path& staged) {
    static_cast<void>(::unlink(journal_of(staged).c_str()));
    if (::unlink(staged.c_str()) != 0 && errno != ENOENT) return last_file_failure(staged);
    return {};
}

// Removes the unpublished index `staged` that no run is building: what a killed creation left
// once another run has published an index.
Result<void, ServedRepoError> drop_unpublished_index(const std::filesystem::path& staged) {
    const common::FileDescriptor file(
        ::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) {
        // A journal alone outlived its file's publication: nothing will ever read it.
        if (errno == ENOENT) static_cast<void>(::unlink(journal_of(staged).c_str()));
        return {};  // none (or none that a run of ours made)
    }
    auto locked = lock_exclusive(file, /*wait=*/false);
    if (!locked) return file_failure(staged, std::move(locked).error());
    if (!*locked || !names_file(staged, file)) return {};
    return drop_held_index(staged);
}

// Each turn publishes the index or finds one that another run published meanwhile.
constexpr int kPublishingTurns = 100;

}  // namespace

Result<void, ServedRepoError> create_missing_index(const std::filesystem::path& index) {
    std::filesystem::path staged = index;
    staged += kStagedSuffix;
    for (int turn = 0; turn < kPublishingTurns; ++turn) {
        struct stat status {};
        if (::lstat(index.c_str(), &status) == 0) return drop_unpublished_index(staged);
        if (errno != ENOENT) return {};
        common::FileDescriptor file(
            ::open(staged.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
        if (!file.valid()) {
            if (errno == ENOENT || errno == ENOTDIR) return {};
            return last_file_failure(staged);
        }
        auto locked = lock_exclusive(file, /*wait=*/true);
        if (!locked) return file_failure(staged, std::move(locked).error());
        // Published (or dropped) by another run while this one waited: look again.
        if (!names_file(staged, file)) continue;
        if (::lstat(index.c_str(), &status) == 0) return drop_held_index(staged);
        // Anything here is what a killed build left, its journal included.
        if (::ftruncate(file.get(), 0) != 0) return last_file_failure(staged);
        const std::filesystem::path journal = journal_of(staged);
        if (::unlink(journal.c_str()) != 0 && errno != ENOENT) return last_file_failure(journal);
        {
            // The schema's commit syncs the file. The connection ends before the publication,
            // and before `file` closes (which would drop the connection's locks).
            auto conn = open_index(staged, kServedIndexFlags & ~SQLITE_OPEN_CREATE);
            if (!conn) return served_error(std::move(conn).error());
            if (auto tables = conn->execute_batch(kSchema); !tables) {
                return served_error(std::move(tables).error());
            }
        }
        // An index that a clone's download put there meanwhile is kept.
        if (auto published = common::rename_durably_unless_present(staged, index); !published) {
            return file_failure(staged, std::move(published).error());
        }
        return {};
    }
    return file_failure(staged, common::IoError::from_code(EAGAIN));
}

}  // namespace detail

Result<common::Connection, DatabaseError> create_index(const std::filesystem::path& path) {
    if (auto created = detail::create_missing_index(path); !created) {
        if (const auto* database = std::get_if<DatabaseError>(&created.error().cause)) {
            return Fail{*database};
        }
        return Fail{DatabaseError::sqlite(SQLITE_CANTOPEN, created.error().fmt())};
    }
    auto conn = open_index(path, detail::kServedIndexFlags);
    if (!conn) return Fail{std::move(conn).error()};
    // On failure the connection goes out of scope here, which closes it.
    if (auto tables = conn->execute_batch(kSchema); !tables) return Fail{std::move(tables).error()};
    return conn;
}

}  // namespace korvel::repo
