// Specs and identities written as text in tests; a text that does not read is a fault of the
// test itself.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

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

}  // namespace korvel::test
