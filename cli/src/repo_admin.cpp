#include "cli/src/repo_admin.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/src/archive.h"
#include "src/common/checksum.h"
#include "src/common/file.h"
#include "src/common/io_error.h"
#include "src/manifest.h"
#include "src/repo/download.h"
#include "src/repo/repo.h"

namespace korvel::cli::repo_admin {
namespace {

namespace fs = std::filesystem;
using korvel::common::IoError;
using korvel::common::Url;

constexpr std::string_view kIndexFileName = "repo.db";
constexpr std::string_view kAllPackages = "SELECT * FROM \"package\"";

CliError cli_error(const ChainedError& error) { return CliError::from(error); }

std::function<void(std::uint64_t, std::uint64_t)> progress_of(term::ProgressBar& bar) {
    return [&bar](std::uint64_t done, std::uint64_t total) {
        show_download_progress(bar, done, total);
    };
}

// ---- The clone ------------------------------------------------------------------------------

Result<void, ChainedError> mirror_package(repo::RepoDb& index, const PkgIdent& ident,
                                          const fs::path& serve_dir, const Url& base_url,
                                          term::ProgressBar& bar) {
    auto file_name = repo::served_archive_name(ident);
    if (!file_name) return Fail{ident_error(ident, file_name.error())};
    auto url = base_url.join(korvel::common::percent_encode_path_segment(*file_name));
    if (!url) return Fail{message_error(url.error())};
    const fs::path local = serve_dir / *file_name;

    // The row's checksum goes with the request: an archive that arrives damaged is never
    // renamed into the directory.
    auto mirrored = repo::mirror_archive(index, serve_dir, ident, [&](const std::string& checksum) {
        return repo::download::download_file(
            {url->href(), local, checksum, /*force=*/true, progress_of(bar)});
    });
    if (!mirrored) {
        return Fail{message_error(mirrored.error()).context("failed to download \"" +
                                                            ident.fmt() + "\"")};
    }
    return {};
}

// The identity of every row, read to the end before any archive is fetched: a read left open
// would keep a run beside the clone from committing the rows of the identity it holds.
Result<std::vector<PkgIdent>, ChainedError> listed_identities(korvel::common::Connection& index) {
    auto statement = index.prepare_cached(kAllPackages);
    if (!statement) return Fail{message_error(statement.error())};
    if (auto bound = statement->bind(); !bound) return Fail{message_error(bound.error())};
    std::vector<PkgIdent> identities;
    while (true) {
        auto row = statement->next();
        if (!row) return Fail{message_error(row.error())};
        if (!row->has_value()) return identities;
        auto package = repo::package_from_row(std::nullopt, **row);
        if (!package) return Fail{message_error(package.error())};
        identities.push_back(package->ident());
    }
}

Result<void, CliError> clone_repository(const fs::path& serve_dir, std::string_view url_text) {
    term::ProgressBar bar(0);
    auto base_url = Url::parse(url_text);
    if (!base_url) return Fail{CliError::from(base_url.error())};

    // Durably: the clone's files are on disk before it reports success, and so are the
    // directories that hold them.
    if (auto created = korvel::common::create_directories_durably(serve_dir); !created) {
        return Fail{cli_error(message_error(std::move(created).error()))};
    }

    auto index_url = base_url->join(kIndexFileName);
    if (!index_url) return Fail{CliError::from(index_url.error())};
    const fs::path index_path = serve_dir / kIndexFileName;
    struct stat status {};
    const bool fetching = ::stat(index_path.c_str(), &status) != 0;
    // An index already in the directory is kept: the clone goes on from it.
    auto fetched = repo::download::download_file(
        {index_url->href(), index_path, std::nullopt, /*force=*/false, progress_of(bar)});
    if (!fetched) return Fail{CliError::from(fetched.error())};

    auto index = repo::open_index(index_path, SQLITE_OPEN_READONLY);
    if (!index) return Fail{CliError::from(index.error())};
    // Writing to the index later would run a trigger the remote put into it: an index just
    // fetched with one is not kept, so the clone leaves nothing of it behind.
    const std::string shown = fetching ? index_url->href() : index_path.native();
    if (auto refused = repo::refuse_triggers(*index, shown); !refused) {
        if (fetching) static_cast<void>(::unlink(index_path.c_str()));
        return Fail{cli_error(message_error(refused.error()))};
    }
    repo::RepoDb served_index{std::nullopt, std::move(index).value()};
    auto mirrored = mirror_repository_packages(served_index, serve_dir, *base_url, bar);
    if (!mirrored) return Fail{cli_error(mirrored.error())};
    return {};
}

// ---- Removals and additions ----------------------------------------------------------------

ReadPackageError open_error(IoError error) {
    return ReadPackageError{ReadPackageError::Kind::Open, std::move(error)};
}

Result<void, CliError> add_package(repo::ServedRepo& served, const fs::path& path) {
    auto unpacked = archive::unpack_package_archive(path);
    if (!unpacked) return Fail{CliError::from(open_error(std::move(unpacked).error()))};
    auto manifest = unpacked->read_manifest();
    if (!manifest) return Fail{CliError::from(manifest.error())};
    auto added = served.add_package(*unpacked, *manifest);
    if (!added) return Fail{cli_error(file_error(path, added.error()))};
    return {};
}

Result<void, CliError> remove_package(repo::ServedRepo& served, const PkgIdent& ident) {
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

Result<void, ChainedError> mirror_repository_packages(repo::RepoDb& index,
                                                      const fs::path& serve_dir,
                                                      const Url& base_url,
                                                      term::ProgressBar& bar) {
    auto identities = listed_identities(index.conn);
    if (!identities) return Fail{std::move(identities).error()};
    for (const auto& ident : *identities) {
        if (auto mirrored = mirror_package(index, ident, serve_dir, base_url, bar); !mirrored) {
            return mirrored;
        }
    }
    return {};
}

Result<void, CliError> run(Cli cli) {
    if (cli.clone) {
        // A killed run's staged copy is put in place first: the clone then finds each archive
        // that the directory's index describes where it belongs, and keeps it.
        if (auto finished = repo::finish_interrupted_additions(cli.repo); !finished) {
            return Fail{cli_error(message_error(finished.error()))};
        }
        if (auto cloned = clone_repository(cli.repo, *cli.clone); !cloned) return cloned;
    }
    auto served = repo::ServedRepo::open(cli.repo);
    if (!served) return Fail{cli_error(message_error(served.error()))};
    for (const auto& ident : cli.remove_package) {
        if (auto removed = remove_package(*served, ident); !removed) return removed;
    }
    for (const auto& path : cli.add_package) {
        if (auto added = add_package(*served, path); !added) return added;
    }
    // What the last step renamed or removed, and the end of its commit, are on disk before
    // the run reports success.
    if (auto synced = served->sync_entries(); !synced) {
        return Fail{cli_error(message_error(synced.error()))};
    }
    return {};
}

}  // namespace korvel::cli::repo_admin
