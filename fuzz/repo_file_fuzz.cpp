// Repository files: any text reads as a set of repositories or as the file's fault, every
// repository name can be one path component, and every URL given reads back.
#include "fuzz/fuzz_support.h"
#include "src/config/repo.h"

using korvel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto repos = korvel::config::repo::read_repo_file(korvel::fuzz::as_text(data, size));
    if (!repos) return 0;
    for (const auto& [name, entry] : *repos) {
        require(!name.empty() && name != "." && name != ".." &&
                    name.find_first_of(std::string_view("/\0", 2)) == std::string::npos,
                "a repository name that is no path component", name);
        require(entry.has_url_list() || entry.urls().size() == 1,
                "a \"url\" entry without exactly one URL", name);
        for (const korvel::common::Url& url : entry.urls()) {
            auto again = korvel::common::Url::parse(url.href());
            require(again.ok() && *again == url, "a repository URL does not read back",
                    url.href());
        }
    }
    return 0;
}
