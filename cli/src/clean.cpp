// The clean subcommand: the archives in each repository's cache directory removed, with a
// warning for whatever cannot be read or removed.
#include "cli/src/clean.h"

#include <unistd.h>

#include <iostream>
#include <string_view>

#include "cli/messages/messages.h"
#include "cli/src/interrupted.h"
#include "src/common/tree.h"
#include "src/common/utf8.h"
#include "src/korvel.h"
#include "src/repo/repo.h"

namespace korvel::cli::clean {
namespace {

using messages::format_message;

// Writes one formatted line to standard error; a warning never stops the clean, which goes on with
// the next entry.
void warn(std::string_view key, std::initializer_list<messages::MessageArg> args) {
    std::cerr << format_message(key, args) << '\n';
}

std::string shown(const std::filesystem::path& path) { return common::utf8::lossy(path.native()); }

// Only names ending in the repository archive suffix are removed; any other file in a cache
// directory stays.
bool is_archive_name(std::string_view name) { return name.ends_with(repo::kArchiveSuffix); }

// A failed unlink is warned about with its system error and not retried; the note of a removal
// shows only when verbose.
void remove_archive(const std::filesystem::path& path, bool verbose) {
    if (::unlink(path.c_str()) != 0) {
        warn("clean.warn_remove_file",
             {{"path", shown(path)}, {"error", common::IoError::last().fmt()}});
        return;
    }
    if (verbose) {
        std::cerr << format_message("clean.info_remove_file", {{"path", shown(path)}}) << '\n';
    }
}

// A directory that cannot be opened, or a listing that fails midway, gives one warning and ends
// this directory only; the other repositories still go on.
void clean_repo_dir(const std::filesystem::path& dir, bool verbose) {
    auto listing = common::DirListing::open(dir, common::DirLink::Followed);
    if (!listing) return warn_repo_dir(dir, listing.error());
    for (;;) {
        auto name = listing->next();
        if (!name) return warn_repo_dir(dir, name.error());
        // An empty name marks the end of the listing.
        if (!*name) return;
        if (is_archive_name(**name)) remove_archive(dir / **name, verbose);
    }
}

// Each entry of the repositories directory is taken as one repository's cache directory, symbolic
// links followed.
void clean_packages(const std::filesystem::path& repos_dir, bool verbose) {
    auto listing = common::DirListing::open(repos_dir, common::DirLink::Followed);
    if (!listing) return warn_repos_dir(listing.error());
    for (;;) {
        auto name = listing->next();
        if (!name) return warn_repos_dir(name.error());
        if (!*name) return;
        clean_repo_dir(repos_dir / **name, verbose);
    }
}

}  // namespace

void warn_repos_dir(const common::IoError& error) {
    warn("clean.warn_repos_dir", {{"error", error.fmt()}});
}

void warn_repo_dir(const std::filesystem::path& entry, const common::IoError& error) {
    warn("clean.warn_repo_dir", {{"name", shown(entry.filename())}, {"error", error.fmt()}});
}

// The handle opened for writing is the only failure the command returns; without packages nothing
// is removed, though the handle is still opened.
Result<void, CliError> run(bool packages, bool verbose) {
    auto handle = interrupted::open_for_writing();
    if (!handle) return Fail{std::move(handle).error()};
    const auto repos_dir = repo::repos_cache_dir(handle->cache_dir);
    if (packages) clean_packages(repos_dir, verbose);
    return {};
}

}  // namespace korvel::cli::clean
