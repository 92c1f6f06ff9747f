// Fetching a file of a repository from its configured URLs: resolving the file's name against
// a repository URL, the download request for it, and the failover that tries the URLs one
// after another. Every command that fetches from a repository goes through these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "src/common/result.h"
#include "src/common/url.h"
#include "src/repo/download.h"

namespace korvel::cli::common {

/// `file_name` resolved against the repository URL `base`, encoded as one path segment, so
/// that "#", "?" and "%" in the name stay part of it.
Result<korvel::common::Url, korvel::common::UrlError> repository_file_url(
    const korvel::common::Url& base, std::string_view file_name);

/// The download of `url` into `path` reporting to `on_progress`; the checksum, force, size
/// bound and acceptance check are left at their defaults for the caller to set.
repo::download::DownloadRequest download_request(
    const korvel::common::Url& url, std::filesystem::path path,
    std::function<void(std::uint64_t done, std::uint64_t total)> on_progress);

/// Fetches one resolved URL of a repository file.
using FetchUrl =
    std::function<Result<void, repo::download::DownloadError>(const korvel::common::Url& url)>;

/// Told of each URL that failed: the configured URL, the URL tried (the configured one itself
/// when the file's name could not be resolved against it) and the download's error.
using UrlFailed = std::function<void(const korvel::common::Url& repository,
                                     const korvel::common::Url& tried,
                                     repo::download::DownloadError error)>;

/// Tries `file_name` from each of `urls` in order, resolved with `repository_file_url`, up to
/// the first that `fetch` succeeds with; each failure goes to `failed` as it happens (a name
/// that cannot be resolved is `DownloadError::InvalidUrl`, and nothing is fetched). Whether one
/// URL gave the file.
bool fetch_from_urls(const std::vector<korvel::common::Url>& urls, std::string_view file_name,
                     const FetchUrl& fetch, const UrlFailed& failed);

}  // namespace korvel::cli::common
