// A library handle whose profile lies inside a scratch root, as the system's would inside a
// changed root.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "src/korvel.h"

namespace korvel::test {

/// The default builder with every directory of the profile moved below `root`.
inline KorvelBuilder builder_in(const std::filesystem::path& root) {
    KorvelBuilder builder = KorvelBuilder::create();
    builder.profile.pkg_dir = (root / "pkg").string();
    builder.profile.state_dir = (root / "var/lib/korvel").string();
    builder.profile.cache_dir = (root / "var/cache/korvel").string();
    builder.profile.config_dir = (root / "var/config/korvel").string();
    return builder;
}

/// The open handle; a failure to open throws, ending the test.
inline Korvel must_build(const KorvelBuilder& builder) {
    auto handle = builder.build();
    if (!handle) throw std::runtime_error(handle.error().fmt());
    return std::move(handle).value();
}

/// The open handle of `builder_in(root)`.
inline Korvel open_handle_in(const std::filesystem::path& root) {
    return must_build(builder_in(root));
}

}  // namespace korvel::test
