// The update subcommand: fetches the index "repo.db" of every configured repository again,
// trying each repository's URLs in order, with one progress bar for the whole command.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "cli/src/command.h"
#include "cli/src/error.h"
#include "cli/src/term/progress.h"
#include "src/common/result.h"
#include "src/common/url.h"
#include "src/korvel.h"
#include "src/repo/repo.h"

namespace korvel::cli::update {

/// What the synchronisation reports, one value at a time, in the order things happen.
struct SyncEvent {
    /// The repository `repo` is about to be synchronised.
    struct BeginRepo {
        std::string repo;
    };
    /// Bytes done and bytes total of the index download under way, counted from the start of
    /// the file.
    struct Progress {
        std::uint64_t done = 0;
        std::uint64_t total = 0;
    };
    /// The configured URL `url` of `repo` failed; always `RepoError::Download`.
    struct Failure {
        std::string repo;
        korvel::common::Url url;
        repo::RepoError error;
    };

    std::variant<BeginRepo, Progress, Failure> value;
};

/// Opens the handle and synchronises every repository. Fails only when the handle cannot be
/// opened; a repository that cannot be synchronised is reported on the bar and passed over.
Result<void, CliError> run();

/// Synchronises the repositories of `handle` in the map's order: each index is downloaded
/// again (forced, no checksum) into "repo.db" of the repository's cache directory from the
/// first of its URLs that succeeds; every failed URL is reported, and a repository whose URLs
/// all fail keeps its previous index.
void sync_repositories(Korvel& handle, term::ProgressBar& bar);

/// `BeginRepo` sets the prefix and prints "Synchronizing repository …" above the bar;
/// `Progress` sets the length to the total and the position to the bytes done; `Failure`
/// prints "failed to update repository "R" from "URL": ERROR" (the URL without its
/// password) above the bar.
void on_sync_event(term::ProgressBar& bar, const SyncEvent& event);

/// The progress callback of each index download: a `SyncEvent::Progress` shown on `bar`.
void on_download_progress(term::ProgressBar& bar, std::uint64_t bytes_done,
                          std::uint64_t bytes_total);

}  // namespace korvel::cli::update
