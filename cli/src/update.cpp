// The update subcommand: each repository's index fetched again from the first of its URLs that
// gives one, and what the synchronisation reports shown on one bar.
#include "cli/src/update.h"

#include "cli/messages/messages.h"
#include "cli/src/common/progress.h"
#include "cli/src/common/repository_urls.h"
#include "src/common/overloaded.h"
#include "src/repo/download.h"

namespace korvel::cli::update {
namespace {

using repo::download::DownloadError;

// One URL of a repository: the index in place, or why not.
Result<void, DownloadError> download_index(Korvel& handle, const std::string& name,
                                           const korvel::common::Url& url, term::ProgressBar& bar) {
    auto request = common::download_request(
        url, repo::repo_cache_dir(handle.cache_dir, name) / repo::kIndexFileName,
        [&bar](std::uint64_t done, std::uint64_t total) {
            on_download_progress(bar, done, total);
        });
    request.force = true;  // the index may have changed since the last update
    // Only an index takes the cached one's place: anything else would leave the repository
    // without packages until the next update.
    request.accept = repo::refuse_unless_index;
    return repo::download::download_file(request);
}

void sync_repository(Korvel& handle, const std::string& name,
                     const config::repo::RepoEntry& entry, term::ProgressBar& bar) {
    on_sync_event(bar, SyncEvent{SyncEvent::BeginRepo{name}});
    common::fetch_from_urls(
        entry.urls(), repo::kIndexFileName,
        [&](const korvel::common::Url& url) { return download_index(handle, name, url, bar); },
        // The repository's URL names the failure, whatever URL its index was fetched from.
        [&](const korvel::common::Url& repository, const korvel::common::Url&,
            DownloadError error) {
            on_sync_event(bar, SyncEvent{SyncEvent::Failure{
                                   name, repository,
                                   repo::RepoError{repo::RepoError::Download{std::move(error)}}}});
        });
}

}  // namespace

Result<void, CliError> run() {
    auto handle = KorvelBuilder::create().build();
    if (!handle) return Fail{CliError::from(std::move(handle).error())};
    term::ProgressBar bar(0, common::progress_style());
    sync_repositories(*handle, bar);
    return {};
}

void sync_repositories(Korvel& handle, term::ProgressBar& bar) {
    for (const auto& [name, entry] : handle.repos) sync_repository(handle, name, entry, bar);
}

void on_sync_event(term::ProgressBar& bar, const SyncEvent& event) {
    std::visit(korvel::common::Overloaded{
                   [&](const SyncEvent::BeginRepo& begin) {
                       bar.set_prefix(begin.repo);
                       bar.println(messages::format_message("update.begin_repo",
                                                            {{"repo", begin.repo}}));
                   },
                   [&](const SyncEvent::Progress& progress) {
                       bar.set_length(progress.total);
                       bar.set_position(progress.done);
                   },
                   [&](const SyncEvent::Failure& failure) {
                       // The same plain-English line in every locale.
                       bar.println("failed to update repository \"" + failure.repo +
                                   "\" from \"" + failure.url.href_without_password() +
                                   "\": " + failure.error.fmt());
                   },
               },
               event.value);
}

void on_download_progress(term::ProgressBar& bar, std::uint64_t bytes_done,
                          std::uint64_t bytes_total) {
    on_sync_event(bar, SyncEvent{SyncEvent::Progress{bytes_done, bytes_total}});
}

}  // namespace korvel::cli::update
