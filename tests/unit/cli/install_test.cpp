/*
 * Checks that collect_changes turns each pending install into one install row, in list order, and
 * returns no rows for an empty list. Each row keeps the entry's spec as written and takes its
 * identity from the resolved repository package.
 */
#include "cli/src/install.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/support/package_world.h"

namespace korvel::cli::install {
namespace {

using test::must_ident;
using test::must_spec;

// Builds one pending install whose package comes from a single identity string. The cache path is
// the same for every entry and plays no part in the rows checked.
common::PendingInstall pending(std::string_view spec, std::string_view ident, bool auto_install) {
    return common::PendingInstall{
        PlanEntry{must_spec(spec), test::repo_package_of({std::string(ident)}), auto_install},
        "/cache/x.pkg"};
}

TEST(CollectChanges, OneInstallRowPerEntryWithItsSpecAndThePackagesIdentity) {
    // The spec may name a concept or a range: the row keeps it, the identity is the package's.
    const std::vector<common::PendingInstall> list = {
        pending("lib (>=2.0)", "lib=2.1@x86_64", true),
        pending("virt", "impl=1.0@arm", true),
        pending("app", "app=3.0@x86_64", false),
    };
    const auto changes = collect_changes(list);
    ASSERT_EQ(changes.size(), 3u);
    const std::pair<std::string_view, std::string_view> expected[] = {
        {"lib (>=2.0)", "lib=2.1@x86_64"}, {"virt", "impl=1.0@arm"}, {"app", "app=3.0@x86_64"}};
    for (std::size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].pkgspec, must_spec(expected[i].first)) << i;
        EXPECT_EQ(changes[i].ident, must_ident(expected[i].second)) << i;
        EXPECT_EQ(changes[i].operation, common::kInstall) << i;
    }
    EXPECT_TRUE(collect_changes({}).empty());
}

}  // namespace
}  // namespace korvel::cli::install
