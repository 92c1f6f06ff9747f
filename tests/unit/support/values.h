// Specs, identities and installation rows written as text in tests; a text that does not read
// is a fault of the test itself.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "src/local/installation.h"
#include "src/pkgspec.h"

namespace korvel::test {

inline PkgSpec spec(std::string_view text) {
    auto parsed = PkgSpec::from_str(text);
    if (!parsed) throw std::runtime_error("bad spec in test: " + std::string(text));
    return *parsed;
}

inline PkgIdent ident(std::string_view text) {
    auto parsed = PkgIdent::from_str(text);
    if (!parsed) throw std::runtime_error("bad identity in test: " + std::string(text));
    return *parsed;
}

/// The installation row of the package `identity` installed for its bare name, every other
/// field left at its default.
inline Installation installation_of(std::string_view identity) {
    const PkgIdent id = ident(identity);
    Installation record;
    record.manifest.name = id.name;
    record.manifest.version = id.version;
    record.manifest.arch = id.arch;
    record.install_pkgspec = spec(id.name);
    return record;
}

}  // namespace korvel::test
