// The plan's sizes and the downloads of its archives, each URL of a repository tried in turn.
#include "cli/src/common/downloads.h"

#include <sys/stat.h>

#include <limits>
#include <map>
#include <string_view>

#include "cli/messages/messages.h"
#include "cli/src/common/progress.h"
#include "cli/src/common/repository_urls.h"
#include "cli/src/term/colour.h"
#include "src/common/file.h"
#include "src/common/overloaded.h"
#include "src/repo/download.h"

namespace korvel::cli::common {
namespace {

using messages::format_message;
using repo::RepoError;

// Wraps the URL's download error as `RepoError::Download` inside a `Failure` event, so every
// failed URL goes through `on_download_event` and shows as one red line above the bar.
void report_failure(term::ProgressBar& bar, std::uint64_t start,
                    const korvel::common::Url& url, repo::download::DownloadError error) {
    on_download_event(bar, start,
                      DownloadEvent{DownloadEvent::Failure{
                          url, RepoError{RepoError::Download{std::move(error)}}}});
}

// One URL of the archive: the archive in place, or why not.
Result<void, repo::download::DownloadError> download_from(const korvel::common::Url& url,
                                                          const std::filesystem::path& target,
                                                          const repo::RepoPackage& row,
                                                          term::ProgressBar& bar,
                                                          std::uint64_t start) {
    // The callback ignores the total and moves the bar to `start` plus the bytes done, so the bar
    // counts across the whole batch, not per file.
    auto request =
        download_request(url, target, [&bar, start](std::uint64_t done, std::uint64_t) {
            on_download_event(bar, start, DownloadEvent{DownloadEvent::Progress{done}});
        });
    request.checksum = row.checksum;
    // The row says how large the archive is: a body that goes on past it is not the archive,
    // and must not fill the cache before the checksum could tell.
    request.max_size = byte_count(row.download_size);
    request.force = false;
    // A partial file that a power cut left may hold bytes that never reached the disk: its
    // continuation fails the check, which removes it, and a download from the start follows.
    const std::filesystem::path temporary = korvel::common::temporary_path(target);
    struct stat partial {};
    // The temporary file is only checked for existence before the download; the result decides
    // nothing but whether a checksum failure may be retried.
    const bool continued = ::lstat(temporary.c_str(), &partial) == 0;
    auto downloaded = repo::download::download_file(request);
    using Checksum = repo::download::DownloadError::Checksum;
    // At most one retry, and only when a partial file existed and the failure was a checksum
    // mismatch; any other failure, or a checksum failure on a fresh download, is returned as it
    // is.
    if (!downloaded && continued && std::holds_alternative<Checksum>(downloaded.error().kind())) {
        downloaded = repo::download::download_file(request);
    }
    return downloaded;
}

// A repository as one batch of downloads uses it: its URLs, its cache directory and its cached
// index, opened once for all of the batch's packages from it.
struct OpenRepo {
    // Points into `handle.repos`, so it stays valid only while the handle lives and its repository
    // map is left unchanged.
    const config::repo::RepoEntry* entry;
    std::filesystem::path dir;
    repo::RepoDb index;
};

// The configuration is checked before the cached index is opened, so an unknown name gives
// `NoSuchRepo` without touching the cache; the index is opened with no further argument
// (`std::nullopt`).
Result<OpenRepo, RepoError> open_repo(Korvel& handle, const std::string& repo_name) {
    auto dir = repo::repo_cache_dir(handle.cache_dir, repo_name);
    const auto entry = handle.repos.find(repo_name);
    if (entry == handle.repos.end()) return Fail{RepoError{RepoError::NoSuchRepo{}}};
    auto index = repo::open_cached_index(dir, std::nullopt);
    if (!index) return Fail{RepoError{RepoError::Database{std::move(index).error()}}};
    return OpenRepo{&entry->second, std::move(dir), std::move(index).value()};
}

Result<std::filesystem::path, RepoError> download_from_repo(OpenRepo& repo, const PkgIdent& ident,
                                                            term::ProgressBar& bar,
                                                            std::uint64_t start) {
    auto row = repo::get_package(repo.index, ident);
    if (!row) return Fail{RepoError{RepoError::NoSuchPackage{}}};
    const std::string file_name = repo::archive_file_name(ident);
    // A name holding "/" or NUL could place the target outside the repository's cache directory,
    // so it fails as `NoSuchPackage` before any URL is tried.
    if (!korvel::common::is_one_file_name(file_name)) {
        return Fail{RepoError{RepoError::NoSuchPackage{}}};
    }
    const auto target = repo.dir / file_name;
    const bool fetched = fetch_from_urls(
        repo.entry->urls(), file_name,
        [&](const korvel::common::Url& url) {
            return download_from(url, target, *row, bar, start);
        },
        // Named by the URL the archive was fetched from.
        [&](const korvel::common::Url&, const korvel::common::Url& tried,
            repo::download::DownloadError error) {
            // The failure line names the resolved archive URL; for a repository URL that cannot be
            // resolved, `fetch_from_urls` passes the repository URL in both places.
            report_failure(bar, start, tried, std::move(error));
        });
    if (!fetched) return Fail{RepoError{RepoError::AllTriesFailed{}}};
    return target;
}

}  // namespace

Result<void, CliError> download_packages(Korvel& handle, std::vector<PendingInstall>& pending,
                                         term::DrawTarget target) {
    // The bar's length is the plan's total download size, summed with saturation, so a damaged
    // size can make it long but never wrap it round to a short one.
    term::ProgressBar bar(plan_sizes(pending).download, progress_style(), std::move(target));
    const std::size_t count = pending.size();
    // Opened repositories are kept by name, so each index is opened once per batch however many
    // packages come from it.
    std::map<std::string, OpenRepo> repos;
    for (std::size_t index = 0; index < count; ++index) {
        PendingInstall& entry = pending[index];
        // The bar's position before this package; every progress and failure event of the package
        // is placed relative to it.
        const std::uint64_t start = bar.position();
        const std::string ident_text = entry.package.package.ident().fmt();
        const std::string hint = format_message(
            "common.download_packages.downloading_hint",
            {{"pkg", term::paint(ident_text, term::Colour::Green, term::stdout_colours())}});
        bar.println(numbered_line(index + 1, count, hint));
        bar.set_prefix(ident_text);
        // A planned package always comes from a configured repository's index; one without a
        // repository names none that is configured.
        const auto source = entry.package.package.source();
        // Returning here ends the batch: this entry and every later one keep their empty paths.
        if (!source) return Fail{CliError::from(RepoError{RepoError::NoSuchRepo{}})};
        auto repo = repos.find(source->first);
        if (repo == repos.end()) {
            auto opened = open_repo(handle, source->first);
            if (!opened) return Fail{CliError::from(std::move(opened).error())};
            repo = repos.emplace(source->first, std::move(opened).value()).first;
        }
        auto path = download_from_repo(repo->second, source->second, bar, start);
        if (!path) return Fail{CliError::from(std::move(path).error())};
        entry.path = std::move(path).value();
        // The bar moves to the planned end of this package whatever progress reported: start 1000
        // and a planned size of 500 give 1500, so the next package starts at its planned offset.
        bar.set_position(
            add_byte_counts(start, byte_count(entry.package.package.download_size)));
    }
    return {};
}

// Unlike the batch, each call opens the repository and its index anew.
Result<std::filesystem::path, RepoError> download_package(
    Korvel& handle, const std::pair<std::string, PkgIdent>& source, term::ProgressBar& bar,
    std::uint64_t start) {
    auto repo = open_repo(handle, source.first);
    if (!repo) return Fail{std::move(repo).error()};
    return download_from_repo(*repo, source.second, bar, start);
}

void on_download_event(term::ProgressBar& bar, std::uint64_t start, const DownloadEvent& event) {
    std::visit(korvel::common::Overloaded{
                   [&](const DownloadEvent::Progress& progress) {
                       // Saturating, so a progress count near the largest value pins the bar at
                       // the end instead of wrapping.
                       bar.set_position(add_byte_counts(start, progress.done));
                   },
                   [&](const DownloadEvent::Failure& failure) {
                       const std::string line = format_message(
                           "common.download_packages.download_error",
                           {{"url", failure.url.href_without_password()},
                            {"error", failure.error.fmt()}});
                       bar.println(term::paint(line, term::Colour::Red, term::stdout_colours()));
                   },
               },
               event.value);
}

std::vector<PendingInstall> prepare_downloads(std::vector<PlanEntry> plan) {
    std::vector<PendingInstall> pending;
    pending.reserve(plan.size());
    // Each path starts empty; `download_packages` fills it in.
    for (auto& entry : plan) pending.push_back(PendingInstall{std::move(entry), {}});
    return pending;
}

std::uint64_t byte_count(std::int64_t size) {
    // Turns a row's size into a count: -5 and 0 both give 0, and 700 gives 700.
    return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

std::uint64_t add_byte_counts(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    // On overflow the sum saturates: the largest count plus 1 gives the largest count again, not
    // 0.
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
    return sum;
}

// Both sums go through `byte_count` and `add_byte_counts`, so negative sizes count as 0 and
// overflowing totals stop at the largest count.
PlanSizes plan_sizes(const std::vector<PendingInstall>& pending) {
    PlanSizes sizes;
    for (const auto& entry : pending) {
        const repo::RepoPackage& package = entry.package.package;
        sizes.download = add_byte_counts(sizes.download, byte_count(package.download_size));
        sizes.installed = add_byte_counts(sizes.installed, byte_count(package.installed_size));
    }
    return sizes;
}

}  // namespace korvel::cli::common
