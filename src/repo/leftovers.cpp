// Recovery in a served directory: the staged copies that killed runs left, each renamed into
// place when its row describes it, else removed, and never one that a live run holds.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "src/common/checksum.h"
#include "src/common/tree.h"
#include "src/repo/served.h"
#include "src/repo/served_files.h"

namespace korvel::repo {
namespace detail {
namespace {

// Whether the open file holds the archive that the row of `archive_name`'s identity describes.
// An archive name that is no identity's, or an identity without a row, describes nothing.
Result<bool, ServedRepoError> completes_its_row(RepoDb& db, std::string_view archive_name,
                                                const common::FileDescriptor& file) {
    auto ident =
        PkgIdent::from_str(archive_name.substr(0, archive_name.size() - kArchiveSuffix.size()));
    if (!ident || archive_file_name(*ident) != archive_name) return false;
    auto row = get_package(db, *ident);
    if (!row) {
        if (std::holds_alternative<DatabaseError::NoRow>(row.error().kind())) return false;
        return served_error(std::move(row).error());
    }
    if (::lseek(file.get(), 0, SEEK_SET) < 0) return served_error(common::IoError::last());
    auto checksum = common::checksum::file_checksum(file, kChecksumAlgorithm);
    return checksum && *checksum == row->checksum;
}

}  // namespace

Result<Leftover, ServedRepoError> settle_leftover(RepoDb& db, const std::filesystem::path& staged,
                                                  const std::filesystem::path& archive,
                                                  bool wait) {
    const common::FileDescriptor file(
        ::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT) return Leftover::Settled;
        if (errno == ELOOP) return Leftover::Foreign;
        return last_file_failure(staged);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return last_file_failure(staged);
    if (!S_ISREG(status.st_mode)) return Leftover::Foreign;
    auto locked = lock_exclusive(file, wait);
    if (!locked) return file_failure(staged, std::move(locked).error());
    if (!*locked) return Leftover::Busy;
    if (!names_file(staged, file)) return Leftover::Settled;  // by another run meanwhile

    auto completes = completes_its_row(db, archive.filename().native(), file);
    if (!completes) return Fail{std::move(completes).error()};
    // The row may be the last commit of the killed run, whose end (the journal's removal) is
    // made durable before the archive it describes is put in place.
    if (*completes) {
        if (auto synced = sync_served_dir(archive.parent_path()); !synced) {
            return Fail{std::move(synced).error()};
        }
    }
    const bool moved = *completes ? ::rename(staged.c_str(), archive.c_str()) == 0
                                  : ::unlink(staged.c_str()) == 0;
    if (!moved) return last_file_failure(staged);
    // An archive put in place is on disk before the run goes on, as an addition's is.
    if (*completes) {
        if (auto synced = sync_served_dir(archive.parent_path()); !synced) {
            return Fail{std::move(synced).error()};
        }
    }
    return Leftover::Settled;
}

// Settles each staged copy "IDENT.pkg.staged" of the directory that no live run holds.
Result<void, ServedRepoError> settle_leftovers(const std::filesystem::path& dir, RepoDb& db) {
    for (const auto& name : common::entry_names(dir)) {
        if (!std::string_view(name).ends_with(kStagedSuffix)) continue;
        const std::string_view archive_name =
            std::string_view(name).substr(0, name.size() - kStagedSuffix.size());
        if (!archive_name.ends_with(kArchiveSuffix)) continue;
        auto settled = settle_leftover(db, dir / name, dir / archive_name, /*wait=*/false);
        if (!settled) return Fail{std::move(settled).error()};
    }
    return {};
}

}  // namespace detail

Result<void, ServedRepoError> finish_interrupted_additions(const std::filesystem::path& dir) {
    const std::filesystem::path index = dir / kIndexFileName;
    struct stat status {};
    if (::stat(index.c_str(), &status) != 0 && errno == ENOENT) return {};
    auto conn = open_index(index, detail::kServedIndexFlags & ~SQLITE_OPEN_CREATE);
    if (!conn) return detail::served_error(std::move(conn).error());
    RepoDb db{std::nullopt, std::move(conn).value()};
    return detail::settle_leftovers(dir, db);
}

}  // namespace korvel::repo
