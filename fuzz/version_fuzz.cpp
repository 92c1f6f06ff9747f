// Versions and version requirements: every text the readers accept is written canonically,
// and the written text reads back to an equal value and the same text.
#include "fuzz/fuzz_support.h"
#include "src/version.h"

using korvel::fuzz::require;

namespace {

template <class Value>
void check_reads_back(std::string_view text, std::string_view what) {
    auto value = Value::from_str(text);
    if (!value) return;
    const std::string written = value->fmt();
    auto again = Value::from_str(written);
    require(again.ok(), what, written);
    require(*again == *value, what, written);
    require(again->fmt() == written, what, written);
    require(std::hash<Value>{}(*again) == std::hash<Value>{}(*value), what, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = korvel::fuzz::as_text(data, size);
    check_reads_back<korvel::Version>(text, "a version does not read back from its text");
    check_reads_back<korvel::VersionReq>(text, "a requirement does not read back from its text");
    auto version = korvel::Version::from_str(text);
    if (version && text.find(',') == std::string_view::npos && !text.starts_with('+')) {
        auto requirement = korvel::VersionReq::from_str(text);
        // A bare version is the requirement "~V", which that version itself satisfies (a text
        // with "," is a list, and one beginning with "+" a build requirement, even when it also
        // reads as a version with a signed namespace).
        require(requirement.ok() && requirement->matches(*version),
                "a version does not satisfy its own requirement", text);
    }
    return 0;
}
