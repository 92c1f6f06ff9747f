// Link descriptions: any document reads as a description or as a positioned fault.
#include "fuzz/fuzz_support.h"
#include "src/links.h"

using korvel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto link = korvel::links::LinkDescription::deserialize(korvel::fuzz::as_text(data, size));
    if (!link) require(!link.error().fmt().empty(), "a fault without a text");
    return 0;
}
