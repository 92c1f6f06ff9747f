// The served repository: adding and removing packages in a local directory, fetching an
// archive for a clone, with the rows committed and synced before an archive changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/common/checksum.h"
#include "src/common/file.h"
#include "src/common/overloaded.h"
#include "src/common/tree.h"
#include "src/local/concept_table.h"
#include "src/repo/index_rows.h"
#include "src/repo/served.h"
#include "src/repo/served_files.h"
#include "src/repo/staged_copy.h"

namespace korvel::repo {

using detail::file_failure;
using detail::kChecksumAlgorithm;
using detail::last_file_failure;
using detail::served_error;
using detail::StagedCopy;
using detail::sync_served_dir;

namespace {

constexpr std::string_view kFirstTrigger =
    "SELECT \"name\" FROM \"sqlite_schema\" WHERE \"type\" = 'trigger' ORDER BY \"name\" "
    "LIMIT 1";

struct ArchiveFacts {
    std::int64_t size = 0;
    std::string checksum;
};

// The size and checksum of the whole open file.
Result<ArchiveFacts, common::IoError> facts_of(const common::FileDescriptor& file) {
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return Fail{common::IoError::last()};
    if (::lseek(file.get(), 0, SEEK_SET) < 0) return Fail{common::IoError::last()};
    auto checksum = common::checksum::file_checksum(file, kChecksumAlgorithm);
    if (!checksum) return Fail{std::move(checksum).error()};
    return ArchiveFacts{static_cast<std::int64_t>(status.st_size), std::move(*checksum)};
}

// Copies the whole of `source` with its permission bits into the staged file, makes it
// durable (its name too) and gives the facts of the copy itself, so that the row written from
// them describes exactly the bytes that will be served.
Result<ArchiveFacts, common::IoError> stage_copy(const common::FileDescriptor& source,
                                                 const StagedCopy& staged) {
    struct stat status {};
    if (::fstat(source.get(), &status) != 0) return Fail{common::IoError::last()};
    const common::FileDescriptor& copy = staged.file();
    if (::lseek(source.get(), 0, SEEK_SET) < 0) return Fail{common::IoError::last()};
    if (auto copied = common::copy_file_contents(source.get(), copy.get()); !copied) {
        return Fail{std::move(copied).error()};
    }
    if (::fchmod(copy.get(), status.st_mode & 0777) != 0 || ::fdatasync(copy.get()) != 0) {
        return Fail{common::IoError::last()};
    }
    auto facts = facts_of(copy);
    if (!facts) return Fail{std::move(facts).error()};
    if (auto synced = common::sync_directory(staged.path().parent_path()); !synced) {
        return Fail{std::move(synced).error()};
    }
    return facts;
}

// Whether the open file is the one at `path` (following links there).
bool is_file_at(const common::FileDescriptor& file, const std::filesystem::path& path) {
    struct stat open_status {};
    struct stat path_status {};
    return ::fstat(file.get(), &open_status) == 0 && ::stat(path.c_str(), &path_status) == 0 &&
           open_status.st_dev == path_status.st_dev && open_status.st_ino == path_status.st_ino;
}

// The identity's rows become exactly `package`'s row and one concept row per "provides" entry,
// all at once.
Result<void, DatabaseError> replace_rows(RepoDb& db, const RepoPackage& package) {
    const PkgIdent ident = package.ident();
    auto transaction = common::Transaction::begin(db.conn);
    if (!transaction) return Fail{std::move(transaction).error()};
    if (auto deleted = delete_package(db, ident); !deleted) return deleted;
    if (auto deleted = delete_concepts(db, ident); !deleted) return deleted;
    if (auto inserted = insert_package(db, package); !inserted) return inserted;
    for (const auto& provided : package.manifest.provides) {
        if (auto inserted = insert_concept(db, provided, ident); !inserted) return inserted;
    }
    return transaction->commit();
}

// Deletes the identity's rows at once; gives whether there were any.
Result<bool, DatabaseError> delete_rows(RepoDb& db, const PkgIdent& ident) {
    auto transaction = common::Transaction::begin(db.conn);
    if (!transaction) return Fail{std::move(transaction).error()};
    auto packages = detail::delete_package_row(db, ident);
    if (!packages) return Fail{std::move(packages).error()};
    auto concepts = local::delete_concept_rows(db.conn, ident);
    if (!concepts) return Fail{std::move(concepts).error()};
    if (auto committed = transaction->commit(); !committed) {
        return Fail{std::move(committed).error()};
    }
    return *packages + *concepts > 0;
}

// IDENT's archive in `dir` and its staged file, held: no other run changes IDENT until it goes.
struct HeldIdentity {
    std::filesystem::path archive;
    StagedCopy staged;
};

Result<HeldIdentity, ServedRepoError> hold_identity(RepoDb& db, const std::filesystem::path& dir,
                                                    const PkgIdent& ident) {
    auto file_name = served_archive_name(ident);
    if (!file_name) return served_error(std::move(file_name).error());
    std::filesystem::path archive = dir / *file_name;
    auto staged = StagedCopy::create(db, archive);
    if (!staged) return Fail{std::move(staged).error()};
    return HeldIdentity{std::move(archive), std::move(staged).value()};
}

// The row that IDENT's archive in `dir` must be fetched for: none when the archive there has
// its checksum already, or when IDENT has no row.
Result<std::optional<RepoPackage>, ServedRepoError> row_to_fetch(RepoDb& db,
                                                                 const std::filesystem::path& dir,
                                                                 const PkgIdent& ident) {
    auto row = get_package(db, ident);
    if (!row) {
        if (std::holds_alternative<DatabaseError::NoRow>(row.error().kind())) return std::nullopt;
        return served_error(std::move(row).error());
    }
    auto file_name = served_archive_name(ident);
    if (!file_name) return served_error(std::move(file_name).error());
    auto matches = common::checksum::verify_file(dir / *file_name, row->checksum);
    if (matches && *matches) return std::nullopt;
    return std::optional<RepoPackage>(std::move(row).value());
}

}  // namespace

std::string ServedRepoError::fmt() const {
    return std::visit(common::Overloaded{
                          [](const HoldsTrigger& holds) {
                              return "\"" + holds.index + "\" holds a trigger (\"" + holds.trigger +
                                     "\"), which any write to the index would run; repo-admin "
                                     "writes to no such index";
                          },
                          [](const File& file) {
                              return "\"" + file.path.native() + "\": " + file.error.fmt();
                          },
                          [](const auto& error) { return error.fmt(); },
                      },
                      cause);
}

Result<void, ServedRepoError> refuse_triggers(common::Connection& conn, std::string_view shown) {
    auto triggers =
        conn.query_all(kFirstTrigger, [](const common::Row& row) { return row.text(0); });
    if (!triggers) return Fail{ServedRepoError{std::move(triggers).error()}};
    if (!triggers->empty()) {
        return Fail{ServedRepoError{
            ServedRepoError::HoldsTrigger{std::string(shown), std::move(triggers->front())}}};
    }
    return {};
}

Result<std::string, common::IoError> served_archive_name(const PkgIdent& ident) {
    std::string name = archive_file_name(ident);
    if (!common::is_one_file_name(name)) {
        return Fail{
            common::IoError::custom("a package identity holding \"/\" cannot name an archive")};
    }
    return name;
}

Result<Mirrored, ServedRepoError> mirror_archive(RepoDb& index, const std::filesystem::path& dir,
                                                 const PkgIdent& ident,
                                                 const ArchiveDownload& download,
                                                 const ClonedIndex* cloned) {
    // Asked first without the lock: a clone that fetches nothing changes nothing.
    auto wanted = row_to_fetch(index, dir, ident);
    if (!wanted) return Fail{std::move(wanted).error()};
    if (!*wanted) return Mirrored::Done;
    auto held = hold_identity(index, dir, ident);
    if (!held) return Fail{std::move(held).error()};
    // A run that made the directory's index beside the clone may have served IDENT by now; it
    // waited for this lock if it is adding IDENT still, and it made the index before that.
    if (cloned != nullptr && cloned->superseded()) return Mirrored::Superseded;
    // Asked again: an addition or removal of this identity that ran meanwhile is over now.
    wanted = row_to_fetch(index, dir, ident);
    if (!wanted) return Fail{std::move(wanted).error()};
    if (!*wanted) return Mirrored::Done;
    if (auto fetched = download(**wanted); !fetched) {
        return served_error(std::move(fetched).error());
    }
    return Mirrored::Done;
}

Result<ServedRepo, ServedRepoError> ServedRepo::open(std::filesystem::path dir) {
    const std::filesystem::path index = dir / kIndexFileName;
    if (auto created = detail::create_missing_index(index); !created) return Fail{created.error()};
    auto conn = open_index(index, detail::kServedIndexFlags);
    if (!conn) return served_error(std::move(conn).error());
    // Before anything is written, the schema included: reading it first also rolls back what
    // a commit cut short left in the journal.
    if (auto refused = refuse_triggers(*conn, index.native()); !refused) {
        return Fail{std::move(refused).error()};
    }
    if (auto tables = conn->execute_batch(kSchema); !tables) {
        return served_error(std::move(tables).error());
    }
    ServedRepo served{std::move(dir), RepoDb{std::nullopt, std::move(conn).value()}};
    if (auto settled = detail::settle_leftovers(served.dir, served.db); !settled) {
        return Fail{std::move(settled).error()};
    }
    return served;
}

Result<void, ServedRepoError> ServedRepo::add_package(const UnpackedPackage& package,
                                                      const PkgManifest& manifest) {
    auto file_name = served_archive_name(manifest.ident());
    if (!file_name) return served_error(std::move(file_name).error());
    auto contents = package.check_contents();
    if (!contents) return served_error(std::move(contents).error());
    const common::FileDescriptor source(::open(package.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid()) return served_error(common::IoError::last());

    RepoPackage row{manifest, {}, std::nullopt, 0,
                    static_cast<std::int64_t>(contents->bundle_size)};
    const std::filesystem::path target = dir / *file_name;
    auto staged = StagedCopy::create(db, target);
    if (!staged) return Fail{std::move(staged).error()};
    // Asked only now that no other run changes this identity's archive.
    const bool own_copy = is_file_at(source, target);
    // The directory's own copy stays where it is, and only its rows are written anew.
    auto facts = own_copy ? facts_of(source) : stage_copy(source, *staged);
    if (!facts) {
        if (own_copy) return served_error(std::move(facts).error());
        return file_failure(staged->path(), std::move(facts).error());
    }
    row.checksum = std::move(facts->checksum);
    row.download_size = facts->size;
    if (auto replaced = replace_rows(db, row); !replaced) {
        return served_error(std::move(replaced).error());
    }
    if (own_copy) return {};
    // The rows describe the copy now: from here on it is finished, by the next run if not here.
    staged->keep();
    // The commit is on disk before the copy takes the archive's name, so that a cut cannot
    // roll the rows back under an archive that is already in place.
    if (auto synced = sync_served_dir(dir); !synced) return synced;
    if (::rename(staged->path().c_str(), target.c_str()) != 0) {
        return last_file_failure(staged->path());
    }
    // At once: until the rename is on disk, a cut gives clients rows that name an archive
    // the directory does not hold, and the rest of the run may take long.
    return sync_served_dir(dir);
}

Result<void, ServedRepoError> ServedRepo::remove_package(const PkgIdent& ident) {
    auto held = hold_identity(db, dir, ident);
    if (!held) return Fail{std::move(held).error()};
    const std::filesystem::path& archive = held->archive;
    auto had_rows = delete_rows(db, ident);
    if (!had_rows) return served_error(std::move(had_rows).error());
    // On disk before the archive goes, so that a cut cannot bring back rows without it.
    if (auto synced = sync_served_dir(dir); !synced) return synced;
    // Whatever happens to the archive now, no row describes it any more.
    if (::unlink(archive.c_str()) != 0 && !(errno == ENOENT && *had_rows)) {
        return served_error(common::IoError::last());
    }
    return {};
}

Result<void, ServedRepoError> ServedRepo::sync_entries() const {
    return sync_served_dir(dir);
}

}  // namespace korvel::repo
