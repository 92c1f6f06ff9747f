// The configured repositories: TOML files below "repos.d", each naming repositories and the
// base URLs their index and archives are fetched from.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.h"
#include "src/common/url.h"

namespace korvel::config::repo {

/// One configured repository: written either with "url" (one base URL) or with "urls" (a list
/// tried in order, possibly empty).
class RepoEntry {
public:
    /// An entry written as `url = "…"`.
    static RepoEntry from_url(common::Url url);
    /// An entry written as `urls = […]`.
    static RepoEntry from_urls(std::vector<common::Url> urls);

    /// The one "url" when the entry was written with it; no value for a "urls" entry.
    std::optional<common::Url> url() const;
    /// True when the entry was written with "urls".
    bool has_url_list() const { return url_list_; }

    /// The URLs to try, in order: the "urls" list, or a list holding the one "url". Empty only
    /// for "urls" written as an empty array.
    const std::vector<common::Url>& urls() const { return urls_; }

    friend bool operator==(const RepoEntry&, const RepoEntry&) = default;

private:
    RepoEntry(std::vector<common::Url> urls, bool url_list)
        : urls_(std::move(urls)), url_list_(url_list) {}

    std::vector<common::Url> urls_;
    bool url_list_;
};

/// Why one repository file is left out (never shown: a faulty file is skipped silently).
struct RepoFileError {
    /// Such as "no url specified", "cannot specify both `url` and `urls`", or the TOML reader's
    /// or URL parser's own text.
    std::string message;

    std::string fmt() const { return message; }
};

/// Reads the text of one repository file: a TOML document whose top-level keys are repository
/// names, each a table with exactly one of "url" and "urls" (other keys are ignored). Any fault
/// fails the whole file. A name that cannot be one path component ("", ".", "..", or one
/// holding "/" or NUL) is a fault too, as the name becomes a cache directory.
Result<std::map<std::string, RepoEntry>, RepoFileError> read_repo_file(std::string_view text);

/// Every repository configured below `repos_dir`: each regular file at any depth (whatever its
/// name; symbolic links neither read nor followed) read with `read_repo_file`, faulty or
/// unreadable files left out whole, a name met again in a later file replacing the earlier
/// entry. Never fails: a missing or unreadable directory gives an empty map. Ordered by name,
/// so every run visits the repositories in the same order.
std::map<std::string, RepoEntry> load_repos(const std::filesystem::path& repos_dir);

}  // namespace korvel::config::repo
