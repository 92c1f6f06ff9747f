// The manifest reader, object and array forms alike, read from a text and from a package's
// file: an accepted manifest is a package whose identity reads back, and its compact text reads
// back to an equal manifest and the same text.
#include "fuzz/fuzz_support.h"
#include "src/manifest.h"

using korvel::fuzz::require;

namespace {

// The file form: "PkgManifest.json" of an unpacked package reads as the same manifest, or
// fails as a manifest fault with the reader's own text.
void check_file_form(std::string_view bytes,
                     const korvel::Result<korvel::PkgManifest, korvel::common::JsonError>& direct) {
    static const korvel::UnpackedPackage package{"fuzz.pkg", korvel::fuzz::scratch_root()};
    korvel::fuzz::write_file(package.dir / "PkgManifest.json", bytes);
    auto from_file = package.read_manifest();
    require(from_file.ok() == direct.ok(), "the file form and the text disagree");
    if (direct) {
        require(*from_file == *direct, "the file form reads as another manifest");
    } else {
        require(from_file.error().kind == korvel::ReadPackageError::Kind::Manifest &&
                    from_file.error().error.message == direct.error().fmt(),
                "the file form fails otherwise than the text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = korvel::fuzz::as_text(data, size);
    auto manifest = korvel::PkgManifest::deserialize(bytes);
    check_file_form(bytes, manifest);
    if (!manifest) return 0;
    const std::string compact = manifest->serialize();
    auto again = korvel::PkgManifest::deserialize(compact);
    require(again.ok(), "a manifest does not read back from its compact text", compact);
    require(*again == *manifest, "a manifest reads back as another", compact);
    require(again->serialize() == compact, "a manifest's compact text changes", compact);

    const korvel::PkgIdent ident = manifest->ident();
    const std::string ident_text = ident.fmt();
    auto ident_again = korvel::PkgIdent::from_str(ident_text);
    require(ident_again.ok() && *ident_again == ident,
            "an accepted manifest's identity does not read back", ident_text);
    require(ident_text.find_first_of(std::string_view("/\0", 2)) == std::string::npos,
            "an accepted manifest's identity is not one file name", ident_text);
    for (const auto* specs : {&manifest->dependencies, &manifest->recommendations}) {
        for (const korvel::PkgSpec& spec : *specs) {
            auto spec_again = korvel::PkgSpec::from_str(spec.fmt());
            require(spec_again.ok() && *spec_again == spec,
                    "a manifest's spec does not read back", spec.fmt());
        }
    }
    return 0;
}
