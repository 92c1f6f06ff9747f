#include "src/repo/repo.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "messages/messages.h"
#include "src/common/checksum.h"
#include "src/common/file.h"
#include "src/common/overloaded.h"
#include "src/common/tree.h"
#include "src/korvel.h"

namespace korvel::repo {

const std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS "package"(
    "pkg_name" TEXT NOT NULL,
    "pkg_version" TEXT NOT NULL,
    "pkg_arch" TEXT NOT NULL,
    "pkg_manifest" TEXT NOT NULL,
    "download_size" INTEGER NOT NULL,
    "installed_size" INTEGER NOT NULL,
    "checksum" TEXT NOT NULL,
    PRIMARY KEY("pkg_name", "pkg_version", "pkg_arch")
);
CREATE TABLE IF NOT EXISTS "concept"(
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "concept_ident" TEXT NOT NULL,
    "provider" TEXT NOT NULL
);
)sql";

namespace {

constexpr std::string_view kPackagesByName = "SELECT * FROM \"package\" WHERE \"pkg_name\" = ?1";
constexpr std::string_view kConceptProviders =
    "SELECT * FROM \"concept\" WHERE \"concept_ident\" = ?1";
constexpr std::string_view kGetPackage =
    "SELECT * FROM \"package\" WHERE \"pkg_name\" = ?1 AND \"pkg_version\" = ?2 AND "
    "\"pkg_arch\" = ?3";
constexpr std::string_view kInsertPackage =
    "INSERT INTO \"package\"(\"pkg_name\", \"pkg_version\", \"pkg_arch\", \"pkg_manifest\", "
    "\"download_size\", \"installed_size\", \"checksum\") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kInsertConcept =
    "INSERT INTO \"concept\"(\"concept_ident\", \"provider\") VALUES(?1, ?2)";
constexpr std::string_view kDeletePackage =
    "DELETE FROM \"package\" WHERE \"pkg_name\" = ?1 AND \"pkg_version\" = ?2 AND "
    "\"pkg_arch\" = ?3";
constexpr std::string_view kDeleteConcepts = "DELETE FROM \"concept\" WHERE \"provider\" = ?1";
// An aggregate that has given its row has not finished yet: its read stays open.
constexpr std::string_view kHoldRead = "SELECT count(*) FROM \"sqlite_schema\"";
constexpr std::string_view kFirstTrigger =
    "SELECT \"name\" FROM \"sqlite_schema\" WHERE \"type\" = 'trigger' ORDER BY \"name\" "
    "LIMIT 1";

constexpr std::string_view kArchiveSuffix = ".pkg";
constexpr std::string_view kStagedSuffix = ".staged";
constexpr std::string_view kChecksumAlgorithm = "sha3-512";

// The cached copies are only read; the served index is written by this process alone. No URI
// flag: a served directory's path is a file path whatever characters it holds.
constexpr int kCachedIndexFlags = SQLITE_OPEN_READONLY;
constexpr int kServedIndexFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

constexpr std::string_view kIndexFileName = "repo.db";

std::filesystem::path created(std::filesystem::path dir) {
    std::error_code ignored;  // a failure shows itself when the directory is used
    std::filesystem::create_directories(dir, ignored);
    return dir;
}

template <class Cause>
DatabaseError text_conversion_error(Cause cause) {
    return DatabaseError::conversion(0, ColumnType::Text, std::move(cause));
}

Result<void, DatabaseError> done(Result<std::size_t, DatabaseError> changed) {
    if (!changed) return Fail{std::move(changed).error()};
    return {};
}

// SQLite built with URI file names on by default reads a name beginning with "file:" as a URI
// even without the flag; a relative path is therefore written as "./...", which never is one.
std::filesystem::path never_a_uri(const std::filesystem::path& path) {
    if (path.is_absolute()) return path;
    return std::filesystem::path(".") / path;
}

// An index comes from a server: its "package" and "concept" must be stored tables. A view
// runs whatever query the file holds each time rows are read, and a recursive one never ends.
// (SQLite matches table names without regard to ASCII case.)
constexpr std::string_view kIndexViews =
    "SELECT count(*) FROM \"sqlite_schema\" WHERE \"type\" = 'view' AND "
    "\"name\" COLLATE NOCASE IN ('package', 'concept')";

// A file whose schema cannot be read is not refused here: its first query fails with the fault.
Result<common::Connection, DatabaseError> refuse_views(common::Connection conn) {
    auto views = conn.query_single(kIndexViews, [](const common::Row& row) { return row.int64(0); });
    if (views && *views > 0) return Fail{DatabaseError::sqlite(SQLITE_CORRUPT, std::nullopt)};
    return conn;
}

bool passes(const PkgSpec& spec, const PkgIdent& ident) {
    return ident.name == spec.name && spec.version_req.matches(ident.version) &&
           (!spec.arch || *spec.arch == ident.arch);
}

void append_name_matches(RepoDb& db, const PkgSpec& spec, std::vector<RepoPackage>& out) {
    auto packages = packages_by_name(db, spec.name);
    if (!packages) return;
    for (auto& package : *packages) {
        if (passes(spec, package.ident())) out.push_back(std::move(package));
    }
}

// `providers`: the concept rows of (name, arch) of the spec.
void append_providers(RepoDb& db, const Result<std::vector<ConceptRow>, DatabaseError>& providers,
                      std::vector<RepoPackage>& out) {
    if (!providers) return;
    for (const auto& row : *providers) {
        auto package = get_package(db, row.provider);
        if (package) out.push_back(std::move(*package));
    }
}

// The candidate search with the concept rows of each index from `providers_of(name, db,
// concept)`.
template <class ProvidersOf>
std::vector<RepoPackage> search_candidates(RepoDbs& dbs, const PkgSpec& spec,
                                           ProvidersOf providers_of) {
    const Concept concept_value{spec.name, spec.arch};
    std::vector<RepoPackage> found;
    for (auto& [name, db] : dbs) {
        append_name_matches(db, spec, found);
        append_providers(db, providers_of(name, db, concept_value), found);
    }
    return dedup_candidates(std::move(found));
}

// A row of "concept" from its two texts as read; the provider is read first.
Result<ConceptRow, DatabaseError> concept_row_of(const Result<std::string, DatabaseError>& provider_text,
                                                 const Result<std::string, DatabaseError>& concept_text) {
    if (!provider_text) return Fail{provider_text.error()};
    auto provider = PkgIdent::from_str(*provider_text);
    if (!provider) return Fail{text_conversion_error(std::move(provider).error())};
    if (!concept_text) return Fail{concept_text.error()};
    return ConceptRow{Concept::from_str(*concept_text), std::move(*provider)};
}

Result<ConceptRow, DatabaseError> concept_row_from_row(const common::Row& row) {
    return concept_row_of(row.text("provider"), row.text("concept_ident"));
}

// One text per `source` key: the repository name and the identity text after a NUL, which
// neither holds; "" stands for an absent source.
std::string source_key(const RepoPackage& package) {
    auto source = package.source();
    if (!source) return {};
    std::string key = "@" + source->first;
    key += '\0';
    source->second.append_to(key);
    return key;
}

}  // namespace

std::filesystem::path repo_cache_dir(const std::filesystem::path& cache_dir,
                                     std::string_view name) {
    return created(cache_dir / "repo" / name);
}

std::filesystem::path repos_cache_dir(const std::filesystem::path& cache_dir) {
    return created(cache_dir / "repo");
}

std::optional<std::pair<std::string, PkgIdent>> RepoPackage::source() const {
    if (!repo) return std::nullopt;
    return std::pair{*repo, ident()};
}

std::string RepoError::fmt() const {
    return std::visit(
        common::Overloaded{
            [](const NoSuchRepo&) { return messages::format_message("repo.RepoError.NoSuchRepo"); },
            [](const NoSuchPackage&) {
                return messages::format_message("repo.RepoError.NoSuchPackage");
            },
            [](const Database& database) {
                const std::string error = database.error.fmt();
                return messages::format_message("repo.RepoError.Database", {{"error", error}});
            },
            [](const Download& download) { return download.error.fmt(); },
            [](const AllTriesFailed&) {
                return messages::format_message("repo.RepoError.AllTriesFailed");
            },
        },
        kind_);
}

Result<RepoDb, DatabaseError> open_cached_index(const std::filesystem::path& dir,
                                                std::optional<std::string> name) {
    auto conn = common::Connection::open(dir / kIndexFileName, kCachedIndexFlags);
    if (!conn) return Fail{std::move(conn).error()};
    auto checked = refuse_views(std::move(conn).value());
    if (!checked) return Fail{std::move(checked).error()};
    return RepoDb{std::move(name), std::move(checked).value()};
}

RepoDbs open_repo_dbs(Korvel& korvel) {
    RepoDbs dbs;
    for (const auto& entry : korvel.repos) {
        const std::string& name = entry.first;
        const auto dir = repo_cache_dir(korvel.cache_dir, name);
        auto db = open_cached_index(dir, name);
        if (!db) continue;  // never synchronised, or not an index: no candidates from it
        dbs.emplace(name, std::move(db).value());
    }
    return dbs;
}

std::vector<RepoPackage> find_candidates(RepoDbs& dbs, const PkgSpec& spec) {
    return search_candidates(dbs, spec,
                             [](const std::string&, RepoDb& db, const Concept& concept_value) {
                                 return concept_providers(db, concept_value);
                             });
}

CandidateSearch::CandidateSearch(RepoDbs dbs) : dbs_(std::move(dbs)) {
    for (auto& entry : dbs_) {
        auto hold = entry.second.conn.prepare_cached(kHoldRead);
        // Without the hold each statement takes the lock itself, as it always may.
        if (!hold || !hold->bind()) continue;
        auto row = hold->next();
        if (row && row->has_value()) read_holds_.push_back(std::move(hold).value());
    }
}

std::vector<RepoPackage> CandidateSearch::find_candidates(const PkgSpec& spec) {
    return search_candidates(dbs_, spec,
                             [this](const std::string& name, RepoDb&, const Concept& concept_value) {
                                 return concept_providers(name, concept_value);
                             });
}

Result<std::string, DatabaseError> CandidateSearch::ConceptRows::text(
    const Provider& provider) const {
    if (provider.failed) return Fail{failures[provider.at]};
    return texts.substr(provider.at, provider.size);
}

Result<std::vector<ConceptRow>, DatabaseError> CandidateSearch::concept_providers(
    const std::string& repo, const Concept& concept_value) {
    RepoDb& db = dbs_.at(repo);
    auto table = concepts_.find(repo);
    if (table == concepts_.end()) {
        ConceptRows read;
        // Found by name at the first row: every row of the statement has the same columns.
        std::optional<int> provider_column;
        auto keep_provider = [&](const common::Row& row) {
            using Provider = ConceptRows::Provider;
            if (!provider_column) {
                auto index = row.column_index("provider");
                if (!index) {
                    read.failures.push_back(std::move(index).error());
                    return Provider{read.failures.size() - 1, 0, true};
                }
                provider_column = *index;
            }
            auto text = row.text_view(*provider_column);
            if (!text) {
                read.failures.push_back(std::move(text).error());
                return Provider{read.failures.size() - 1, 0, true};
            }
            const Provider kept{read.texts.size(), text->size(), false};
            read.texts += *text;
            return kept;
        };
        auto rows = common::KeyedRows<ConceptRows::Provider>::read(db.conn, "concept", kSchema,
                                                                   "concept_ident", keep_provider);
        ConceptTable kept;
        if (rows) {
            read.rows = std::move(*rows);
            kept = std::move(read);
        }
        table = concepts_.emplace(repo, std::move(kept)).first;
    }
    const ConceptTable& rows = table->second;
    const Result<std::string, DatabaseError> concept_text = concept_value.fmt();
    // The provider texts are read into identities only when a lookup meets them.
    auto found = rows ? common::map_rows_of(rows->rows, *concept_text,
                                            [&](const ConceptRows::Provider& provider) {
                                                return concept_row_of(rows->text(provider),
                                                                      concept_text);
                                            })
                      : std::nullopt;
    if (!found) return repo::concept_providers(db, concept_value);
    return std::move(*found);
}

std::vector<RepoPackage> dedup_candidates(std::vector<RepoPackage> packages) {
    std::unordered_set<std::string> seen;
    std::vector<RepoPackage> kept;
    for (auto& package : packages) {
        if (seen.insert(source_key(package)).second) kept.push_back(std::move(package));
    }
    return kept;
}

Result<std::vector<RepoPackage>, DatabaseError> packages_by_name(RepoDb& db,
                                                                 std::string_view name) {
    return db.conn.query_all(
        kPackagesByName, [&db](const common::Row& row) { return package_from_row(db.name, row); },
        name);
}

Result<std::vector<ConceptRow>, DatabaseError> concept_providers(RepoDb& db,
                                                                 const Concept& concept_value) {
    const std::string concept_text = concept_value.fmt();
    return db.conn.query_all(kConceptProviders, concept_row_from_row, concept_text);
}

Result<RepoPackage, DatabaseError> query_package(RepoDb& db, std::string_view sql,
                                                 const PkgIdent& ident) {
    const std::string version = ident.version.fmt();
    return db.conn.query_first(
        sql, [&db](const common::Row& row) { return package_from_row(db.name, row); },
        ident.name, version, ident.arch);
}

Result<RepoPackage, DatabaseError> get_package(RepoDb& db, const PkgIdent& ident) {
    return query_package(db, kGetPackage, ident);
}

Result<RepoPackage, DatabaseError> package_from_row(const std::optional<std::string>& repo,
                                                    const common::Row& row) {
    RepoPackage package;
    package.repo = repo;

    auto manifest_text = row.text("pkg_manifest");
    if (!manifest_text) return Fail{std::move(manifest_text).error()};
    auto manifest = PkgManifest::deserialize(*manifest_text);
    if (!manifest) return Fail{text_conversion_error(std::move(manifest).error())};
    package.manifest = std::move(*manifest);

    const std::pair<std::string_view, std::int64_t*> sizes[] = {
        {"download_size", &package.download_size},
        {"installed_size", &package.installed_size},
    };
    for (const auto& [column, field] : sizes) {
        auto value = row.int64(column);
        if (!value) return Fail{std::move(value).error()};
        *field = *value;
    }

    auto checksum = row.text("checksum");
    if (!checksum) return Fail{std::move(checksum).error()};
    package.checksum = std::move(*checksum);
    return package;
}

Result<void, DatabaseError> insert_package(RepoDb& db, const RepoPackage& package) {
    const PkgManifest& manifest = package.manifest;
    const std::string version = manifest.version.fmt();
    const std::string manifest_json = manifest.serialize();
    return done(db.conn.execute(kInsertPackage, manifest.name, version, manifest.arch,
                                manifest_json, package.download_size, package.installed_size,
                                package.checksum));
}

Result<void, DatabaseError> insert_concept(RepoDb& db, const Concept& concept_value,
                                           const PkgIdent& provider) {
    return done(db.conn.execute(kInsertConcept, concept_value.fmt(), provider.fmt()));
}

namespace {

Result<std::size_t, DatabaseError> delete_package_row(RepoDb& db, const PkgIdent& ident) {
    const std::string version = ident.version.fmt();
    return db.conn.execute(kDeletePackage, ident.name, version, ident.arch);
}

Result<std::size_t, DatabaseError> delete_concept_rows(RepoDb& db, const PkgIdent& ident) {
    return db.conn.execute(kDeleteConcepts, ident.fmt());
}

}  // namespace

Result<void, DatabaseError> delete_package(RepoDb& db, const PkgIdent& ident) {
    return done(delete_package_row(db, ident));
}

Result<void, DatabaseError> delete_concepts(RepoDb& db, const PkgIdent& ident) {
    return done(delete_concept_rows(db, ident));
}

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

Result<common::Connection, DatabaseError> open_index(const std::filesystem::path& path, int flags) {
    auto conn = common::Connection::open(never_a_uri(path), flags);
    if (!conn) return Fail{std::move(conn).error()};
    return refuse_views(std::move(conn).value());
}

namespace {

template <class Error>
Fail<ServedRepoError> served_error(Error error) {
    return Fail{ServedRepoError{std::move(error)}};
}

Fail<ServedRepoError> file_failure(const std::filesystem::path& path, common::IoError error) {
    return served_error(ServedRepoError::File{path, std::move(error)});
}

Fail<ServedRepoError> last_file_failure(const std::filesystem::path& path) {
    return file_failure(path, common::IoError::last());
}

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

// Takes the exclusive lock of the open file: waiting for its holder, or giving false at once
// when another holds it and `wait` is off.
Result<bool, common::IoError> lock_exclusive(const common::FileDescriptor& file, bool wait) {
    int rc;
    do {
        rc = ::flock(file.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    return Fail{common::IoError::last()};
}

// Whether the name `path` (not followed) is the open file.
bool names_file(const std::filesystem::path& path, const common::FileDescriptor& file) {
    struct stat name_status {};
    struct stat open_status {};
    return ::lstat(path.c_str(), &name_status) == 0 && ::fstat(file.get(), &open_status) == 0 &&
           name_status.st_dev == open_status.st_dev && name_status.st_ino == open_status.st_ino;
}

// Makes the entries of the served directory `dir` durable: the names made, renamed and removed
// in it, among them the removal of the index's journal that ends each commit (SQLite syncs the
// file, not that removal), so that no commit can be rolled back after a cut once this is done.
Result<void, ServedRepoError> sync_served_dir(const std::filesystem::path& dir) {
    const std::filesystem::path shown = dir.empty() ? std::filesystem::path(".") : dir;
    if (auto synced = common::sync_directory(shown); !synced) {
        return file_failure(shown, std::move(synced).error());
    }
    return {};
}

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

// Makes the index `index` when there is none: it is built under its staged name (the index's
// name and ".staged") and published only once its tables are on disk, so that after a kill or
// a power cut "repo.db" either is missing or holds both tables, and never stands for an empty
// index that a reader or a clone would take as the repository's. The staged file is locked
// while it is built: runs that create the index together build it one after the other, and
// what a killed build left is built anew. A directory that is missing is left for the opening
// of the index to report.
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

// What became of a staged copy that was found at its name.
enum class Leftover {
    // Renamed into place, removed, or gone already.
    Settled,
    // Locked: a live run works on it.
    Busy,
    // Not a regular file: no run made it, so none touches it.
    Foreign,
};

// The staged copy at `staged` ("IDENT.pkg.staged" beside the archive `archive`) that no run
// holds any more: renamed into place when it holds the archive its row describes (its run was
// killed after its commit), else removed. Its lock is taken first, waiting for a live holder
// when `wait`, else leaving a held copy alone; the copy is settled only while it is locked and
// still at its name, so no run ever settles a copy that another holds or has settled.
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
    return Leftover::Settled;
}

// The name an archive is staged under beside its place while a run works on its identity.
// It never ends like an archive (".pkg") nor like a partial download (".tmp"), so neither is
// ever taken for it.
std::filesystem::path staged_archive_path(const std::filesystem::path& archive) {
    std::filesystem::path staged = archive;
    staged += kStagedSuffix;
    return staged;
}

// The file "IDENT.pkg.staged" that a run creates and holds locked while it changes IDENT's
// archive or rows: the copy of a new archive, or an empty file while it rewrites rows,
// removes the package or fetches its archive for a clone. Another run working on IDENT waits
// for it; recovery leaves it alone. Unless kept, it is removed when dropped, before its lock
// goes.
class StagedCopy {
public:
    static Result<StagedCopy, ServedRepoError> create(RepoDb& db,
                                                      const std::filesystem::path& archive);

    StagedCopy(StagedCopy&&) noexcept = default;
    StagedCopy& operator=(StagedCopy&&) = delete;
    StagedCopy(const StagedCopy&) = delete;
    StagedCopy& operator=(const StagedCopy&) = delete;
    ~StagedCopy() {
        if (file_.valid() && !kept_) ::unlink(path_.c_str());
    }

    const std::filesystem::path& path() const { return path_; }
    const common::FileDescriptor& file() const { return file_; }
    // The copy stays at its name, for its rename or, should that fail, for the next run.
    void keep() { kept_ = true; }

private:
    StagedCopy(std::filesystem::path path, common::FileDescriptor file)
        : path_(std::move(path)), file_(std::move(file)) {}

    std::filesystem::path path_;
    common::FileDescriptor file_;
    bool kept_ = false;
};

// Each turn either creates the file or finds another file that some other run settled
// meanwhile; only runs that keep working on the same identity make it go round again.
constexpr int kStagingTurns = 100;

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
    auto packages = delete_package_row(db, ident);
    if (!packages) return Fail{std::move(packages).error()};
    auto concepts = delete_concept_rows(db, ident);
    if (!concepts) return Fail{std::move(concepts).error()};
    if (auto committed = transaction->commit(); !committed) {
        return Fail{std::move(committed).error()};
    }
    return *packages + *concepts > 0;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Settles each staged copy "IDENT.pkg.staged" of the directory that no live run holds.
Result<void, ServedRepoError> settle_leftovers(const std::filesystem::path& dir, RepoDb& db) {
    for (const auto& name : common::entry_names(dir)) {
        if (!ends_with(name, kStagedSuffix)) continue;
        const std::string_view archive_name =
            std::string_view(name).substr(0, name.size() - kStagedSuffix.size());
        if (!ends_with(archive_name, kArchiveSuffix)) continue;
        auto settled = settle_leftover(db, dir / name, dir / archive_name, /*wait=*/false);
        if (!settled) return Fail{std::move(settled).error()};
    }
    return {};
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

// The checksum that IDENT's archive in `dir` must be fetched with: its row's, unless the
// archive there has it already; none either when IDENT has no row.
Result<std::optional<std::string>, ServedRepoError> checksum_to_fetch(
    RepoDb& db, const std::filesystem::path& dir, const PkgIdent& ident) {
    auto row = get_package(db, ident);
    if (!row) {
        if (std::holds_alternative<DatabaseError::NoRow>(row.error().kind())) return std::nullopt;
        return served_error(std::move(row).error());
    }
    auto file_name = served_archive_name(ident);
    if (!file_name) return served_error(std::move(file_name).error());
    auto matches = common::checksum::verify_file(dir / *file_name, row->checksum);
    if (matches && *matches) return std::nullopt;
    return std::move(row->checksum);
}

}  // namespace

Result<std::string, common::IoError> served_archive_name(const PkgIdent& ident) {
    std::string name = archive_file_name(ident);
    if (!common::is_one_file_name(name)) {
        return Fail{
            common::IoError::custom("a package identity holding \"/\" cannot name an archive")};
    }
    return name;
}

Result<common::Connection, DatabaseError> create_index(const std::filesystem::path& path) {
    if (auto created = create_missing_index(path); !created) {
        if (const auto* database = std::get_if<DatabaseError>(&created.error().cause)) {
            return Fail{*database};
        }
        return Fail{DatabaseError::sqlite(SQLITE_CANTOPEN, created.error().fmt())};
    }
    auto conn = open_index(path, kServedIndexFlags);
    if (!conn) return Fail{std::move(conn).error()};
    // On failure the connection goes out of scope here, which closes it.
    if (auto tables = conn->execute_batch(kSchema); !tables) return Fail{std::move(tables).error()};
    return conn;
}

Result<void, ServedRepoError> finish_interrupted_additions(const std::filesystem::path& dir) {
    const std::filesystem::path index = dir / kIndexFileName;
    struct stat status {};
    if (::stat(index.c_str(), &status) != 0 && errno == ENOENT) return {};
    auto conn = open_index(index, kServedIndexFlags & ~SQLITE_OPEN_CREATE);
    if (!conn) return served_error(std::move(conn).error());
    RepoDb db{std::nullopt, std::move(conn).value()};
    return settle_leftovers(dir, db);
}

Result<void, ServedRepoError> mirror_archive(RepoDb& index, const std::filesystem::path& dir,
                                             const PkgIdent& ident,
                                             const ArchiveDownload& download) {
    // Asked first without the lock: a clone that fetches nothing changes nothing.
    auto wanted = checksum_to_fetch(index, dir, ident);
    if (!wanted) return Fail{std::move(wanted).error()};
    if (!*wanted) return {};
    auto held = hold_identity(index, dir, ident);
    if (!held) return Fail{std::move(held).error()};
    // Asked again: an addition or removal of this identity that ran meanwhile is over now.
    wanted = checksum_to_fetch(index, dir, ident);
    if (!wanted) return Fail{std::move(wanted).error()};
    if (!*wanted) return {};
    if (auto fetched = download(**wanted); !fetched) {
        return served_error(std::move(fetched).error());
    }
    return {};
}

Result<ServedRepo, ServedRepoError> ServedRepo::open(std::filesystem::path dir) {
    const std::filesystem::path index = dir / kIndexFileName;
    if (auto created = create_missing_index(index); !created) return Fail{created.error()};
    auto conn = open_index(index, kServedIndexFlags);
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
    if (auto settled = settle_leftovers(served.dir, served.db); !settled) {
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
    return {};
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

std::string archive_file_name(const PkgIdent& ident) {
    return ident.fmt() + std::string(kArchiveSuffix);
}

}  // namespace korvel::repo
