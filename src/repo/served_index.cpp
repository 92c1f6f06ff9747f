// A served directory's missing index, built as "repo.db.staged" and published once its tables
// are on disk, or fetched by a clone as "repo.db.cloning" and published after its archives;
// and `create_index`, which opens an index made that way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/common/file.h"
#include "src/repo/served.h"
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

std::filesystem::path directory_of_index(const std::filesystem::path& index) {
    const std::filesystem::path dir = index.parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
}

std::filesystem::path cloned_index_path(const std::filesystem::path& dir) {
    std::filesystem::path cloned = dir / kIndexFileName;
    cloned += kClonedIndexSuffix;
    return cloned;
}

// Whether `dir` has an index (a link to nothing is none, as for a download's target).
bool has_index(const std::filesystem::path& dir) {
    struct stat status {};
    return ::stat((dir / kIndexFileName).c_str(), &status) == 0;
}

}  // namespace

Result<std::optional<common::FileDescriptor>, ServedRepoError> lock_clones(
    const std::filesystem::path& dir, bool wait) {
    const std::filesystem::path shown = dir.empty() ? std::filesystem::path(".") : dir;
    common::FileDescriptor lock(::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock.valid()) return last_file_failure(shown);
    auto locked = lock_exclusive(lock, wait);
    if (!locked) return file_failure(shown, std::move(locked).error());
    if (!*locked) return std::optional<common::FileDescriptor>();
    return std::optional<common::FileDescriptor>(std::move(lock));
}

Result<void, ServedRepoError> drop_left_cloned_index(const std::filesystem::path& dir) {
    const std::filesystem::path cloned = cloned_index_path(dir);
    struct stat status {};
    if (::lstat(cloned.c_str(), &status) != 0) return {};  // the common case costs no lock
    auto lock = lock_clones(dir, /*wait=*/false);
    if (!lock) return Fail{std::move(lock).error()};
    // A live clone works from it, and drops it itself once it finds the directory's index.
    if (!*lock) return {};
    if (::unlink(cloned.c_str()) != 0 && errno != ENOENT) return last_file_failure(cloned);
    return {};
}

Result<void, ServedRepoError> create_missing_index(const std::filesystem::path& index) {
    std::filesystem::path staged = index;
    staged += kStagedSuffix;
    for (int turn = 0; turn < kPublishingTurns; ++turn) {
        struct stat status {};
        if (::lstat(index.c_str(), &status) == 0) {
            if (auto dropped = drop_unpublished_index(staged); !dropped) return dropped;
            return drop_left_cloned_index(directory_of_index(index));
        }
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
        if (::lstat(index.c_str(), &status) == 0) {
            if (auto dropped = drop_held_index(staged); !dropped) return dropped;
            return drop_left_cloned_index(directory_of_index(index));
        }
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
        // What a killed clone fetched goes before this index takes the name; the publication
        // makes its removal durable too.
        if (auto dropped = drop_left_cloned_index(directory_of_index(index)); !dropped) {
            return dropped;
        }
        // An index that a clone put in place meanwhile is kept.
        if (auto published = common::rename_durably_unless_present(staged, index); !published) {
            return file_failure(staged, std::move(published).error());
        }
        return {};
    }
    return file_failure(staged, common::IoError::from_code(EAGAIN));
}

}  // namespace detail

Result<std::optional<ClonedIndex>, ServedRepoError> ClonedIndex::hold(std::filesystem::path dir) {
    if (detail::has_index(dir)) return std::optional<ClonedIndex>();
    auto lock = detail::lock_clones(dir, /*wait=*/true);
    if (!lock) return Fail{std::move(lock).error()};
    // The clone waited for may have put its index in place.
    if (detail::has_index(dir)) return std::optional<ClonedIndex>();
    std::filesystem::path path = detail::cloned_index_path(dir);
    return std::optional<ClonedIndex>(
        ClonedIndex(std::move(dir), std::move(path), std::move(**lock)));
}

bool ClonedIndex::superseded() const { return detail::has_index(dir_); }

Result<void, ServedRepoError> ClonedIndex::drop() {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return detail::last_file_failure(path_);
    return {};
}

Result<bool, ServedRepoError> ClonedIndex::publish() {
    // Each archive's name was made durable by its download, before this one.
    auto published = common::rename_durably_unless_present(path_, dir_ / kIndexFileName);
    if (!published) return detail::file_failure(path_, std::move(published).error());
    return *published;
}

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
