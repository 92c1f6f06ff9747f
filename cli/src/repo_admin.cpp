// The repo-admin subcommand: the clone of a remote repository into a served directory, and
// the removals and additions of packages there.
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
#include "cli/src/common/downloads.h"
#include "cli/src/common/repository_urls.h"
#include "src/common/checksum.h"
#include "src/common/file.h"
#include "src/common/io_error.h"
#include "src/manifest.h"
#include "src/repo/download.h"
#include "src/repo/served.h"

namespace korvel::cli::repo_admin {
namespace {

namespace fs = std::filesystem;
using korvel::common::IoError;
using korvel::common::Url;

constexpr std::string_view kAllPackages = "SELECT * FROM \"package\"";

CliError cli_error(const ChainedError& error) { return CliError::from(error); }

std::function<void(std::uint64_t, std::uint64_t)> progress_of(term::ProgressBar& bar) {
    return [&bar](std::uint64_t done, std::uint64_t total) {
        show_download_progress(bar, done, total);
    };
}

// ---- The clone ------------------------------------------------------------------------------

// Why a mirror ended before its last row.
struct MirrorFailure {
    ChainedError error;
    // The index itself is at fault: a row that cannot be read or names no file. An index
    // fetched with such a row can never be put in place.
    bool in_index = false;
};

// How a mirror ended that did not fail.
using MirrorEnd = repo::Mirrored;

Result<MirrorEnd, ChainedError> mirror_package(repo::RepoDb& index, const PkgIdent& ident,
                                               const fs::path& serve_dir, const Url& base_url,
                                               term::ProgressBar& bar,
                                               const repo::ClonedIndex* cloned) {
    auto file_name = repo::served_archive_name(ident);
    if (!file_name) return Fail{ident_error(ident, file_name.error())};
    auto url = common::repository_file_url(base_url, *file_name);
    if (!url) return Fail{message_error(url.error())};
    const fs::path local = serve_dir / *file_name;

    // The row's checksum and size go with the request: an archive that arrives damaged is
    // never renamed into the directory, and one that grows past its size fails at once.
    auto mirrored = repo::mirror_archive(
        index, serve_dir, ident,
        [&](const repo::RepoPackage& row) {
            auto request = common::download_request(*url, local, progress_of(bar));
            request.checksum = row.checksum;
            request.force = true;
            request.max_size = common::byte_count(row.download_size);
            return repo::download::download_file(std::move(request));
        },
        cloned);
    if (!mirrored) {
        return Fail{message_error(mirrored.error()).context("failed to download \"" +
                                                            ident.fmt() + "\"")};
    }
    return *mirrored;
}

// The identities of the rows in index order up to the first row that cannot be mirrored (it
// does not read, or its identity names no file), and that row's failure.
struct ListedRows {
    std::vector<PkgIdent> identities;
    std::optional<ChainedError> stop;
};

// Read to the end before any archive is fetched: a read left open would keep a run beside the
// clone from committing the rows of the identity it holds. The rows before a faulty one are
// still mirrored, as when each row is fetched as it is read.
ListedRows listed_rows(korvel::common::Connection& index) {
    ListedRows listed;
    auto statement = index.prepare_cached(kAllPackages);
    if (!statement) {
        listed.stop = message_error(statement.error());
        return listed;
    }
    if (auto bound = statement->bind(); !bound) {
        listed.stop = message_error(bound.error());
        return listed;
    }
    while (true) {
        auto row = statement->next();
        if (!row) {
            listed.stop = message_error(row.error());
            return listed;
        }
        if (!row->has_value()) return listed;
        auto package = repo::package_from_row(std::nullopt, **row);
        if (!package) {
            listed.stop = message_error(package.error());
            return listed;
        }
        PkgIdent ident = package->ident();
        if (auto file_name = repo::served_archive_name(ident); !file_name) {
            listed.stop = ident_error(ident, file_name.error());
            return listed;
        }
        listed.identities.push_back(std::move(ident));
    }
}

// The mirror of the rows of `index`; with `cloned`, `index` is the clone's fetched index, and
// an index that a run beside the clone made in the directory ends it with Superseded.
Result<MirrorEnd, MirrorFailure> mirror_rows(repo::RepoDb& index, const fs::path& serve_dir,
                                             const Url& base_url, term::ProgressBar& bar,
                                             const repo::ClonedIndex* cloned) {
    auto listed = listed_rows(index.conn);
    for (const auto& ident : listed.identities) {
        auto mirrored = mirror_package(index, ident, serve_dir, base_url, bar, cloned);
        if (!mirrored) return Fail{MirrorFailure{std::move(mirrored).error()}};
        if (*mirrored == MirrorEnd::Superseded) return MirrorEnd::Superseded;
    }
    if (listed.stop) return Fail{MirrorFailure{std::move(*listed.stop), /*in_index=*/true}};
    return MirrorEnd::Done;
}

Result<korvel::common::Connection, CliError> open_fetched_index(const fs::path& path,
                                                                std::string_view shown) {
    auto index = repo::open_index(path, SQLITE_OPEN_READONLY);
    if (!index) return Fail{CliError::from(index.error())};
    // Writing to the index later would run a trigger the remote put into it.
    if (auto refused = repo::refuse_triggers(*index, shown); !refused) {
        return Fail{cli_error(message_error(refused.error()))};
    }
    return std::move(index).value();
}

// The clone into a directory without an index: the index fetched under its clone name, each
// archive it names, then the index put in place. False when a run beside the clone made the
// directory's index meanwhile: the clone then goes on from that one. A failure keeps the
// fetched index for the next clone to go on from, unless the index itself is at fault.
Result<bool, CliError> clone_into_new_directory(repo::ClonedIndex& cloned,
                                                const fs::path& serve_dir, const Url& base_url,
                                                const Url& index_url, term::ProgressBar& bar) {
    struct stat status {};
    const bool fetching = ::stat(cloned.path().c_str(), &status) != 0;
    // A fetched index that a failed or killed clone left is gone on from, as an index in the
    // directory is.
    auto fetched = repo::download::download_file(
        common::download_request(index_url, cloned.path(), progress_of(bar)));
    if (!fetched) return Fail{CliError::from(fetched.error())};

    const auto drop_with = [&](CliError error) -> Result<bool, CliError> {
        if (auto dropped = cloned.drop(); !dropped) {
            return Fail{cli_error(message_error(dropped.error()))};
        }
        return Fail{std::move(error)};
    };
    {
        auto index = open_fetched_index(
            cloned.path(), fetching ? index_url.href() : cloned.path().native());
        if (!index) {
            // A fetched index that does not read as one (no database, a trigger) never will.
            if (::stat(cloned.path().c_str(), &status) == 0) {
                return drop_with(std::move(index).error());
            }
            return Fail{std::move(index).error()};
        }
        repo::RepoDb fetched_index{std::nullopt, std::move(index).value()};
        auto mirrored = mirror_rows(fetched_index, serve_dir, base_url, bar, &cloned);
        if (!mirrored) {
            CliError error = cli_error(mirrored.error().error);
            if (mirrored.error().in_index) return drop_with(std::move(error));
            return Fail{std::move(error)};
        }
        if (*mirrored == MirrorEnd::Superseded) {
            if (auto dropped = cloned.drop(); !dropped) {
                return Fail{cli_error(message_error(dropped.error()))};
            }
            return false;
        }
    }  // the read-only connection ends before its file takes the index's name
    auto published = cloned.publish();
    if (!published) return Fail{cli_error(message_error(published.error()))};
    return *published;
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

    auto index_url = common::repository_file_url(*base_url, repo::kIndexFileName);
    if (!index_url) return Fail{CliError::from(index_url.error())};
    {
        auto cloned = repo::ClonedIndex::hold(serve_dir);
        if (!cloned) return Fail{cli_error(message_error(cloned.error()))};
        if (*cloned) {
            auto published =
                clone_into_new_directory(**cloned, serve_dir, *base_url, *index_url, bar);
            if (!published) return Fail{std::move(published).error()};
            if (*published) return {};
        }
    }
    // The directory's own index is kept, and nothing is fetched for it: the clone goes on
    // from it.
    const fs::path index_path = serve_dir / repo::kIndexFileName;
    auto index = open_fetched_index(index_path, index_path.native());
    if (!index) return Fail{std::move(index).error()};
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
    auto mirrored = mirror_rows(index, serve_dir, base_url, bar, nullptr);
    if (!mirrored) return Fail{std::move(mirrored).error().error};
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
