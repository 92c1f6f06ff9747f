// A repository's URLs tried in order for one of its files.
#include "cli/src/common/repository_urls.h"

#include <utility>

namespace korvel::cli::common {

using korvel::common::Url;
using repo::download::DownloadError;

// The file name is percent-encoded as one path segment, so characters such as "/", "?" or "#" stay
// inside the name instead of changing the URL's path or starting a query; the segment is then
// joined onto the base.
Result<Url, korvel::common::UrlError> repository_file_url(const Url& base,
                                                          std::string_view file_name) {
    return base.join(korvel::common::percent_encode_path_segment(file_name));
}

// Only the URL, the path and the callback are set here; the checksum, size limit and force flag
// keep their defaults until the caller sets them.
repo::download::DownloadRequest download_request(
    const Url& url, std::filesystem::path path,
    std::function<void(std::uint64_t done, std::uint64_t total)> on_progress) {
    repo::download::DownloadRequest request;
    request.url = url.href();
    request.path = std::move(path);
    request.on_progress = std::move(on_progress);
    return request;
}

// URLs are tried in order and the first success ends the loop. A URL that cannot be resolved is
// reported as `InvalidUrl` and skipped; false comes back when every URL failed or the list is
// empty.
bool fetch_from_urls(const std::vector<Url>& urls, std::string_view file_name,
                     const FetchUrl& fetch, const UrlFailed& failed) {
    for (const Url& url : urls) {
        auto resolved = repository_file_url(url, file_name);
        if (!resolved) {
            failed(url, url, DownloadError{DownloadError::InvalidUrl{}});
            continue;
        }
        auto fetched = fetch(*resolved);
        if (fetched) return true;
        failed(url, *resolved, std::move(fetched).error());
    }
    return false;
}

}  // namespace korvel::cli::common
