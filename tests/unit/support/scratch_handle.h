// A library handle whose profile lies inside a scratch directory, as the system's would inside
// a changed root.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "src/korvel.h"

namespace korvel::test {

/// The builder of a handle whose store, state, cache and configuration directories lie below
/// `root`.
inline KorvelBuilder builder_in(const std::filesystem::path& root) {
    KorvelBuilder builder = KorvelBuilder::create();
    builder.profile.pkg_dir = (root / "pkg").string();
    builder.profile.state_dir = (root / "var/lib/korvel").string();
    builder.profile.cache_dir = (root / "var/cache/korvel").string();
    builder.profile.config_dir = (root / "var/config/korvel").string();
    return builder;
}

/// The open handle of `builder_in(root)`; failing to open is a fault of the test.
inline Korvel open_handle_in(const std::filesystem::path& root) {
    auto handle = builder_in(root).build();
    if (!handle) throw std::runtime_error(handle.error().fmt());
    return std::move(handle).value();
}

}  // namespace korvel::test
