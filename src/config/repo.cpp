/*
 * Reads the repository configuration. `read_repo_file` parses one TOML text into a map from name
 * to entry. Each top-level key must be a single path component, and its value goes through
 * `read_entry`, which accepts exactly one of "url" (via `read_url`) or "urls" (via
 * `read_url_list`). `load_repos` walks a directory tree, reads every regular file and merges the
 * maps of the files that parse. An entry from a file read later replaces an earlier one with the
 * same name. Any fault inside a file fails that whole file, and `load_repos` then leaves the file
 * out.
 */
#include "src/config/repo.h"

#include <fcntl.h>

#include <sstream>
#include <toml++/toml.h>
#include <utility>

#include "src/common/file.h"
#include "src/common/tree.h"

namespace korvel::config::repo {

RepoEntry RepoEntry::from_url(common::Url url) {
    return RepoEntry(std::vector<common::Url>{std::move(url)}, false);
}

RepoEntry RepoEntry::from_urls(std::vector<common::Url> urls) {
    return RepoEntry(std::move(urls), true);
}

std::optional<common::Url> RepoEntry::url() const {
    // A "urls" entry gives no value even when its list holds exactly one URL. For a "url" entry,
    // `front()` is valid because `from_url` always builds a one-element vector.
    if (url_list_) return std::nullopt;
    return urls_.front();
}

namespace {

using Repos = std::map<std::string, RepoEntry>;

RepoFileError fault(std::string message) { return RepoFileError{std::move(message)}; }

std::string kind_of(const toml::node& node) {
    std::ostringstream text;
    text << node.type();
    return text.str();
}

Result<common::Url, RepoFileError> read_url(const toml::node& node) {
    const auto* text = node.as_string();
    // `kind_of` names the node's TOML type through the library's stream output, so the message
    // reports the type that was actually found.
    if (text == nullptr) return Fail{fault("invalid type: " + kind_of(node) + ", expected a URL")};
    auto url = common::Url::parse(text->get());
    if (!url) return Fail{fault(url.error().fmt())};
    return std::move(*url);
}

Result<std::vector<common::Url>, RepoFileError> read_url_list(const toml::node& node) {
    const auto* array = node.as_array();
    if (array == nullptr) {
        return Fail{fault("invalid type: " + kind_of(node) + ", expected a sequence")};
    }
    std::vector<common::Url> urls;
    for (const auto& element : *array) {
        auto url = read_url(element);
        // The first bad element fails the whole list. An empty array passes and gives an empty
        // vector.
        if (!url) return Fail{url.error()};
        urls.push_back(std::move(*url));
    }
    return urls;
}

Result<RepoEntry, RepoFileError> read_entry(const toml::node& node) {
    const auto* table = node.as_table();
    if (table == nullptr) {
        const auto* array = node.as_array();
        // Only arrays shorter than two elements get the length message. Longer arrays and all
        // other non-table values get the type message.
        if (array != nullptr && array->size() < 2) {
            return Fail{fault("invalid length " + std::to_string(array->size()) +
                              ", expected struct RepoEntry with 2 elements")};
        }
        return Fail{fault("invalid type: " + kind_of(node) + ", expected struct RepoEntry")};
    }
    const toml::node* url = table->get("url");
    const toml::node* urls = table->get("urls");
    // Both keys are checked before either is parsed, so a malformed value under either key is not
    // reported in this case.
    if (url != nullptr && urls != nullptr) return Fail{fault("cannot specify both `url` and `urls`")};
    if (url != nullptr) {
        auto parsed = read_url(*url);
        if (!parsed) return Fail{parsed.error()};
        return RepoEntry::from_url(std::move(*parsed));
    }
    if (urls != nullptr) {
        auto parsed = read_url_list(*urls);
        if (!parsed) return Fail{parsed.error()};
        return RepoEntry::from_urls(std::move(*parsed));
    }
    return Fail{fault("no url specified")};
}

}  // namespace

Result<Repos, RepoFileError> read_repo_file(std::string_view text) {
    toml::table document;
    try {
        document = toml::parse(text);
    } catch (const toml::parse_error& error) {
        // Only the library's description is kept, without the source position.
        return Fail{fault(std::string(error.description()))};
    }
    Repos repos;
    for (const auto& [key, node] : document) {
        const std::string name(key.str());
        // The name becomes a directory of the cache, so it must be exactly one path component.
        if (!common::is_one_file_name(name)) {
            return Fail{fault("invalid repository name \"" + name + "\"")};
        }
        auto entry = read_entry(node);
        if (!entry) return Fail{entry.error()};
        repos.insert_or_assign(name, std::move(*entry));
    }
    return repos;
}

Repos load_repos(const std::filesystem::path& repos_dir) {
    Repos repos;
    auto walk = common::walk_dir(repos_dir);
    // A directory that cannot be walked is not an error: it simply gives no repositories.
    if (!walk) return repos;
    while (auto item = walk->next()) {
        // Unlistable directories, links and anything but regular files are passed over.
        if (!item->ok() || !item->value().is_regular_file()) continue;
        // O_NOFOLLOW: a link that took the file's place since the walk is not read either;
        // O_NONBLOCK: nor does a named pipe that took it make opening hang.
        auto text = common::read_whole_file(repos_dir / item->value().relative_path,
                                            O_NOFOLLOW | O_NONBLOCK);
        if (!text) continue;
        auto file_repos = read_repo_file(*text);
        // A faulty file contributes none of its names, not even the well-formed ones, because
        // `read_repo_file` returns either the whole map or nothing.
        if (!file_repos) continue;
        for (auto& [name, entry] : *file_repos) repos.insert_or_assign(name, std::move(entry));
    }
    return repos;
}

}  // namespace korvel::config::repo
