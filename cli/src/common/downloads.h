// Bringing the archives of a confirmed plan into the cache, one progress bar for the batch and
// one numbered line per package above it, each failed URL reported as it happens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/src/common.h"
#include "cli/src/error.h"
#include "cli/src/term/progress.h"
#include "src/common/result.h"
#include "src/common/url.h"
#include "src/korvel.h"
#include "src/pkgspec.h"
#include "src/repo/repo.h"

namespace korvel::cli::common {

/// What the download of one archive reports to the bar.
struct DownloadEvent {
    /// Bytes of the archive done, counted from the start of the file (a continued temporary
    /// file included).
    struct Progress {
        std::uint64_t done = 0;
    };
    /// One URL failed: the URL the archive was fetched from, or the repository URL itself when
    /// the archive's name could not be resolved against it; always `RepoError::Download`.
    struct Failure {
        korvel::common::Url url;
        repo::RepoError error;
    };

    std::variant<Progress, Failure> value;
};

/// Fetches the archive of every entry not yet in its repository's cache directory, in list
/// order, and stores each archive's path in its entry. One bar on `target` (standard error
/// unless a test says otherwise) whose length is the sum of the download sizes, with one
/// numbered line per package and a red line per failed URL above it, drawn only when the bar
/// is. The first package that cannot be had ends the batch with its error; the entries after
/// it keep their empty paths.
Result<void, CliError> download_packages(
    Korvel& handle, std::vector<PendingInstall>& pending,
    term::DrawTarget target = term::DrawTarget::standard_error());

/// The archive of `source` (repository name and identity), "IDENTITY.pkg" in the repository's
/// cache directory: used as it is when already there, otherwise fetched from the repository's
/// URLs in order with the index row's checksum, each failure shown on `bar`. The bar's
/// position is `start` plus the bytes done. Fails with `NoSuchRepo` for a repository that is
/// not configured, `Database` when its cached index cannot be opened, `NoSuchPackage` when the
/// identity has no row or its text cannot be one file name (it holds "/" or NUL), and
/// `AllTriesFailed` when no URL gave the archive.
Result<std::filesystem::path, repo::RepoError> download_package(
    Korvel& handle, const std::pair<std::string, PkgIdent>& source, term::ProgressBar& bar,
    std::uint64_t start);

/// `Progress` moves the bar to `start` plus the bytes done; `Failure` prints the line
/// "error: failed to download from …" in red above the bar (the URL without its password).
void on_download_event(term::ProgressBar& bar, std::uint64_t start, const DownloadEvent& event);

}  // namespace korvel::cli::common
