// URLs: an accepted URL's serialisation parses again to the same serialisation, both for a
// URL read alone and for a reference resolved against a base. An input with a line feed is
// also read as a base (before it) and a reference (after it); the parser drops line feeds
// from URLs anyway.
#include "fuzz/fuzz_support.h"
#include "src/common/url.h"

using korvel::common::Url;
using korvel::fuzz::require;

namespace {

void check_reparses(const Url& url) {
    const std::string& href = url.href();
    auto again = Url::parse(href);
    require(again.ok(), "a URL's serialisation does not parse", href);
    require(again->href() == href, "a URL's serialisation changes when parsed again", href);
    require(href.starts_with(url.scheme() + ":"), "a serialisation without its scheme", href);
    const std::string shown = url.href_without_password();
    if (url.password().empty()) {
        require(shown == href, "a URL without a password shown otherwise", href);
    } else {
        auto shown_url = Url::parse(shown);
        require(shown_url.ok() && shown_url->password() == "***", "a password shown in a message",
                shown);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = korvel::fuzz::as_text(data, size);
    if (auto url = Url::parse(text)) check_reparses(*url);

    const std::size_t line_feed = text.find('\n');
    if (line_feed == std::string_view::npos) return 0;
    auto base = Url::parse(text.substr(0, line_feed));
    if (!base) return 0;
    const std::string_view reference = text.substr(line_feed + 1);
    if (auto joined = base->join(reference)) check_reparses(*joined);
    // An archive name is one path segment of the base, whatever it holds.
    const std::string segment = korvel::common::percent_encode_path_segment(reference);
    if (segment != "." && segment != ".." && !base->cannot_be_a_base()) {
        auto file = base->join(segment);
        require(file.ok(), "an encoded file name does not resolve", segment);
        check_reparses(*file);
    }
    return 0;
}
