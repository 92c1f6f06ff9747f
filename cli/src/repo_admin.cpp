#include "cli/src/repo_admin.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "cli/src/archive.h"
#include "src/common/checksum.h"
#include "src/common/file.h"
#include "src/common/io_error.h"
#include "src/common/tree.h"
#include "src/manifest.h"
#include "src/repo/download.h"
#include "src/repo/repo.h"

namespace korvel::cli::repo_admin {
namespace {

namespace fs = std::filesystem;
using korvel::common::FileDescriptor;
using korvel::common::IoError;
using korvel::common::Url;

constexpr std::string_view kIndexFileName = "repo.db";
constexpr std::string_view kChecksumAlgorithm = "sha3-512";
constexpr std::string_view kAllPackages = "SELECT * FROM \"package\"";

CliError cli_error(const ChainedError& error) { return CliError::from(error); }

std::function<void(std::uint64_t, std::uint64_t)> progress_of(term::ProgressBar& bar) {
    return [&bar](std::uint64_t done, std::uint64_t total) {
        show_download_progress(bar, done, total);
    };
}

// The archive's file name in the served directory. Every identity the manifest reader accepts
// is one, but an identity read from the command line may hold "/" in its architecture, and it
// must never name a file outside the directory.
Result<std::string, ChainedError> archive_file_name(const PkgIdent& ident) {
    std::string name = repo::archive_file_name(ident);
    if (!korvel::common::is_one_file_name(name)) {
        return Fail{ident_error(
            ident, ChainedError("a package identity holding \"/\" cannot name an archive"))};
    }
    return name;
}

// ---- The clone ------------------------------------------------------------------------------

Result<void, ChainedError> mirror_package(const repo::RepoPackage& package,
                                          const fs::path& serve_dir, const Url& base_url,
                                          term::ProgressBar& bar) {
    const PkgIdent ident = package.ident();
    auto file_name = archive_file_name(ident);
    if (!file_name) return Fail{std::move(file_name).error()};
    auto url = base_url.join(korvel::common::percent_encode_path_segment(*file_name));
    if (!url) return Fail{message_error(url.error())};
    const fs::path local = serve_dir / *file_name;

    auto matches = korvel::common::checksum::verify_file(local, package.checksum);
    if (matches && *matches) return {};
    // The row's checksum goes with the request: an archive that arrives damaged is never
    // renamed into the directory.
    auto fetched = repo::download::download_file(
        {url->href(), local, package.checksum, /*force=*/true, progress_of(bar)});
    if (!fetched) {
        return Fail{message_error(fetched.error()).context("failed to download \"" + ident.fmt() +
                                                           "\"")};
    }
    return {};
}

Result<void, CliError> clone_repository(const fs::path& serve_dir, std::string_view url_text) {
    term::ProgressBar bar(0);
    auto base_url = Url::parse(url_text);
    if (!base_url) return Fail{CliError::from(base_url.error())};

    std::error_code created;
    fs::create_directories(serve_dir, created);
    if (created) return Fail{cli_error(message_error(IoError::from_code(created.value())))};

    auto index_url = base_url->join(kIndexFileName);
    if (!index_url) return Fail{CliError::from(index_url.error())};
    const fs::path index_path = serve_dir / kIndexFileName;
    // An index already in the directory is kept: the clone goes on from it.
    auto fetched = repo::download::download_file(
        {index_url->href(), index_path, std::nullopt, /*force=*/false, progress_of(bar)});
    if (!fetched) return Fail{CliError::from(fetched.error())};

    auto index = repo::open_index(index_path, SQLITE_OPEN_READONLY);
    if (!index) return Fail{CliError::from(index.error())};
    auto mirrored = mirror_repository_packages(*index, serve_dir, *base_url, bar);
    if (!mirrored) return Fail{cli_error(mirrored.error())};
    return {};
}

// ---- The addition ---------------------------------------------------------------------------

ReadPackageError open_error(IoError error) {
    return ReadPackageError{ReadPackageError::Kind::Open, std::move(error)};
}

// Whether both paths name one file (following symbolic links): the archive given is then the
// directory's own copy, which must be neither removed nor copied onto itself.
bool same_file(const fs::path& a, const fs::path& b) {
    struct stat a_status {};
    struct stat b_status {};
    return ::stat(a.c_str(), &a_status) == 0 && ::stat(b.c_str(), &b_status) == 0 &&
           a_status.st_dev == b_status.st_dev && a_status.st_ino == b_status.st_ino;
}

// Unlinks a file unless committed.
class FileRemoval {
public:
    explicit FileRemoval(std::string path) : path_(std::move(path)) {}
    FileRemoval(const FileRemoval&) = delete;
    FileRemoval& operator=(const FileRemoval&) = delete;
    ~FileRemoval() {
        if (!committed_) ::unlink(path_.c_str());
    }
    void commit() { committed_ = true; }

private:
    std::string path_;
    bool committed_ = false;
};

// Copies the whole of `source` (with its permission bits) to `target` through a fresh
// temporary name in the same directory and a rename, so `target` is never seen half written
// and an existing file of that name stays whole until the copy is complete.
Result<void, IoError> copy_into_place(const FileDescriptor& source, mode_t mode,
                                      const fs::path& dir, const fs::path& target) {
    std::string staged = (dir / ".tmpXXXXXX").native();
    FileDescriptor out(::mkostemp(staged.data(), O_CLOEXEC));
    if (!out.valid()) return Fail{IoError::last()};
    FileRemoval removal(staged);
    if (::lseek(source.get(), 0, SEEK_SET) < 0) return Fail{IoError::last()};
    if (auto copied = korvel::common::copy_file_contents(source.get(), out.get()); !copied) {
        return Fail{std::move(copied).error()};
    }
    if (::fchmod(out.get(), mode & 0777) != 0) return Fail{IoError::last()};
    if (!out.close()) return Fail{IoError::last()};
    if (::rename(staged.c_str(), target.c_str()) != 0) return Fail{IoError::last()};
    removal.commit();
    return {};
}

struct ArchiveFacts {
    std::int64_t download_size = 0;
    mode_t mode = 0;
    std::string checksum;
};

// The size, permission bits and checksum of the open archive, read to its end.
Result<ArchiveFacts, IoError> measure(const FileDescriptor& file) {
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return Fail{IoError::last()};
    auto checksum = korvel::common::checksum::file_checksum(file, kChecksumAlgorithm);
    if (!checksum) return Fail{std::move(checksum).error()};
    return ArchiveFacts{static_cast<std::int64_t>(status.st_size), status.st_mode,
                        std::move(*checksum)};
}

// Reads the archive again and writes its archive file (unless `copy` is off) and its rows.
Result<void, ChainedError> store_package(repo::ServedRepo& served, const fs::path& path,
                                         const fs::path& target, bool copy) {
    auto unpacked = archive::unpack_package_archive(path);
    if (!unpacked) return Fail{message_error(open_error(std::move(unpacked).error()))};
    auto manifest = unpacked->read_manifest();
    if (!manifest) return Fail{message_error(manifest.error())};

    // One descriptor gives the size, the checksum and the copy, so all three are of one file.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return Fail{message_error(IoError::last())};
    auto installed_size = unpacked->bundle_size();
    if (!installed_size) return Fail{message_error(installed_size.error())};
    auto facts = measure(file);
    if (!facts) return Fail{message_error(facts.error())};

    if (copy) {
        auto copied = copy_into_place(file, facts->mode, served.dir, target);
        if (!copied) return Fail{message_error(copied.error())};
    }

    const PkgIdent ident = manifest->ident();
    const repo::RepoPackage package{*manifest, facts->checksum, std::nullopt,
                                    facts->download_size,
                                    static_cast<std::int64_t>(*installed_size)};
    if (auto inserted = repo::insert_package(served.db, package); !inserted) {
        return Fail{message_error(inserted.error())};
    }
    for (const auto& provided : manifest->provides) {
        if (auto inserted = repo::insert_concept(served.db, provided, ident); !inserted) {
            return Fail{message_error(inserted.error())};
        }
    }
    return {};
}

// The identity the archive's manifest names; the unpacked directory is gone on return.
Result<PkgIdent, CliError> identity_of(const fs::path& path) {
    auto unpacked = archive::unpack_package_archive(path);
    if (!unpacked) return Fail{CliError::from(open_error(std::move(unpacked).error()))};
    auto manifest = unpacked->read_manifest();
    if (!manifest) return Fail{CliError::from(manifest.error())};
    return manifest->ident();
}

Result<void, CliError> add_package(repo::ServedRepo& served, const fs::path& path) {
    auto ident = identity_of(path);
    if (!ident) return Fail{std::move(ident).error()};
    auto file_name = archive_file_name(*ident);
    if (!file_name) return Fail{cli_error(file_name.error())};
    const fs::path target = served.dir / *file_name;

    const bool own_copy = same_file(path, target);
    if (own_copy) {
        // The archive stays where it is; only its rows are written anew.
        (void)repo::delete_package(served.db, *ident);
        (void)repo::delete_concepts(served.db, *ident);
    } else {
        // Nothing served under this identity yet is no fault: the new copy takes its place.
        (void)served.remove_package(*ident);
    }
    auto stored = store_package(served, path, target, /*copy=*/!own_copy);
    if (!stored) return Fail{cli_error(file_error(path, stored.error()))};
    return {};
}

Result<void, CliError> remove_package(repo::ServedRepo& served, const PkgIdent& ident) {
    if (auto file_name = archive_file_name(ident); !file_name) {
        return Fail{cli_error(file_name.error())};
    }
    auto removed = served.remove_package(ident);
    if (!removed) return Fail{cli_error(ident_error(ident, removed.error()))};
    return {};
}

}  // namespace

void show_download_progress(term::ProgressBar& bar, std::uint64_t bytes_done,
                            std::uint64_t bytes_total) {
    bar.set_length(bytes_total);
    bar.set_position(bytes_done);
}

Result<korvel::common::Connection, DatabaseError> create_repo_db(const fs::path& path) {
    return repo::create_index(path);
}

Result<void, ChainedError> mirror_repository_packages(korvel::common::Connection& index,
                                                      const fs::path& serve_dir,
                                                      const Url& base_url,
                                                      term::ProgressBar& bar) {
    auto statement = index.prepare_cached(kAllPackages);
    if (!statement) return Fail{message_error(statement.error())};
    if (auto bound = statement->bind(); !bound) return Fail{message_error(bound.error())};
    while (true) {
        auto row = statement->next();
        if (!row) return Fail{message_error(row.error())};
        if (!row->has_value()) return {};
        auto package = repo::package_from_row(std::nullopt, **row);
        if (!package) return Fail{message_error(package.error())};
        if (auto mirrored = mirror_package(*package, serve_dir, base_url, bar); !mirrored) {
            return mirrored;
        }
    }
}

Result<void, CliError> run(Cli cli) {
    if (cli.clone) {
        if (auto cloned = clone_repository(cli.repo, *cli.clone); !cloned) return cloned;
    }
    auto index = create_repo_db(cli.repo / kIndexFileName);
    if (!index) return Fail{CliError::from(index.error())};
    repo::ServedRepo served{cli.repo, repo::RepoDb{std::nullopt, std::move(index).value()}};
    for (const auto& ident : cli.remove_package) {
        if (auto removed = remove_package(served, ident); !removed) return removed;
    }
    for (const auto& path : cli.add_package) {
        if (auto added = add_package(served, path); !added) return added;
    }
    return {};
}

}  // namespace korvel::cli::repo_admin
