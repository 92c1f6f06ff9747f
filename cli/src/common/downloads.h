// The packages of a confirmed plan and their archives: the plan's sizes, and bringing the
// archives into the cache, one progress bar for the batch and one numbered line per package
// above it, each failed URL reported as it happens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/src/error.h"
#include "cli/src/term/progress.h"
#include "src/common/result.h"
#include "src/common/url.h"
#include "src/graph.h"
#include "src/korvel.h"
#include "src/pkgspec.h"
#include "src/repo/repo.h"

namespace korvel::cli::common {

/// A planned package and the local path of its archive, empty until it is downloaded.
struct PendingInstall {
    PlanEntry package;
    std::filesystem::path path;
};

/// One pending install per plan entry, in plan order, each path empty.
std::vector<PendingInstall> prepare_downloads(std::vector<PlanEntry> plan);

/// A size from an index row as a byte count: a negative one (a damaged or hostile row) counts
/// as 0.
std::uint64_t byte_count(std::int64_t size);

/// `a + b`, or the largest count when the sum does not fit: a hostile index can make the sum
/// huge, never wrap it round to a small one.
std::uint64_t add_byte_counts(std::uint64_t a, std::uint64_t b);

/// The byte counts of a plan: the `byte_count` of each entry's download and installed size,
/// summed with `add_byte_counts`.
struct PlanSizes {
    std::uint64_t download = 0;
    std::uint64_t installed = 0;
};
PlanSizes plan_sizes(const std::vector<PendingInstall>& pending);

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
