// Package specs, identities and concepts: every text the readers accept reads back from its
// written text to an equal value.
#include "fuzz/fuzz_support.h"
#include "src/pkgspec.h"

using korvel::fuzz::require;

namespace {

// Text that does not parse is skipped; any spec that parses must parse again from its fmt() text
// to an equal value.
void check_spec(std::string_view text) {
    auto spec = korvel::PkgSpec::from_str(text);
    if (!spec) return;
    const std::string written = spec->fmt();
    auto again = korvel::PkgSpec::from_str(written);
    require(again.ok() && *again == *spec, "a spec does not read back from its text",
            written);
    // Equal values alone would let the written text drift; comparing texts checks that fmt()
    // reaches a fixed point after one pass.
    require(again->fmt() == written, "a spec's text changes when read back", written);
}

void check_identity(std::string_view text) {
    auto ident = korvel::PkgIdent::from_str(text);
    if (!ident) return;
    const std::string written = ident->fmt();
    auto again = korvel::PkgIdent::from_str(written);
    require(again.ok() && *again == *ident,
            "an identity does not read back from its text", written);
    // An identity is also the exact spec of itself.
    auto spec = korvel::PkgSpec::from_str(written);
    // The identity's text need not parse as a spec; when it does, its name and architecture must
    // match.
    if (spec) {
        require(spec->name == ident->name && spec->arch == ident->arch,
                "an identity reads as the spec of another package", written);
    }
}

void check_concept(std::string_view text) {
    // Concept::from_str returns a value rather than a Result, so every input gives a concept, and
    // its text must equal the input byte for byte.
    const korvel::Concept concept_value = korvel::Concept::from_str(text);
    const std::string written = concept_value.fmt();
    require(written == text, "a concept's text changes", written);
    require(korvel::Concept::from_str(written) == concept_value,
            "a concept does not read back from its text", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = korvel::fuzz::as_text(data, size);
    check_spec(text);
    check_identity(text);
    check_concept(text);
    return 0;
}
