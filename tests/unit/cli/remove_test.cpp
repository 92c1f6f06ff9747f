/*
 * Checks that collect_changes makes one removal row per installation, in the given order and
 * keeping repeats. Each row pairs the spec the package was installed by with the identity built
 * from its manifest.
 */
#include "cli/src/remove.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "tests/unit/support/values.h"

namespace korvel::cli::remove {
namespace {

using test::ident;
using test::spec;

// Builds an installation record whose manifest name, version and arch come from a parsed identity.
// The install spec is set separately, so a test can make the two differ.
Installation installed(std::string_view identity, std::string_view install_spec) {
    const PkgIdent id = ident(identity);
    Installation record;
    record.manifest.name = id.name;
    record.manifest.version = id.version;
    record.manifest.arch = id.arch;
    record.install_pkgspec = spec(install_spec);
    return record;
}

TEST(RemoveChanges, OneRemovalPerInstallationInListOrderRepeatsKept) {
    const std::vector<Installation> installations = {
        installed("foo=1.0@x86_64", "foo (>=1)"),
        installed("bar=2.0-rc.1+b@", "bar @"),
        installed("foo=1.0@x86_64", "foo (>=1)"),
    };
    const auto changes = collect_changes(installations);
    ASSERT_EQ(changes.size(), 3u);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].pkgspec, installations[i].install_pkgspec) << i;
        EXPECT_EQ(changes[i].ident, installations[i].ident()) << i;
        EXPECT_EQ(changes[i].operation, common::kRemove) << i;
    }
    // The identity comes from the manifest, not from the spec it was installed by.
    EXPECT_EQ(changes[1].ident.fmt(), "bar=2.0-rc.1+b@");
    EXPECT_EQ(changes[1].pkgspec.fmt(), "bar @");
}

TEST(RemoveChanges, NoInstallationsNoChanges) { EXPECT_TRUE(collect_changes({}).empty()); }

}  // namespace
}  // namespace korvel::cli::remove
