#include "src/common/tree.h"

#include <cerrno>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/unit/support/scratch_dir.h"

namespace korvel::common {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// Names that a listing must give as they are: hidden ones, dots inside, a name that only starts
// like "..", and one that is no UTF-8.
const std::vector<std::string> kNames = {".hidden", "...", "..b", "a.b", "dir", "\xff"};

// A directory holding kNames (one of them a directory, the rest files), a link to it, a
// file, and a dangling link.
struct Listed {
    ScratchDir scratch;
    fs::path dir = scratch / "dir";

    Listed() {
        fs::create_directory(dir);
        for (const auto& name : kNames) {
            if (name == "dir") {
                fs::create_directory(dir / name);
            } else {
                std::ofstream(dir / name) << name;
            }
        }
        fs::create_directory_symlink("dir", scratch / "link");
        std::ofstream(scratch / "file") << "x";
        fs::create_symlink("missing", scratch / "dangling");
    }
};

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// Every name a listing gives, in its order; the error code that ends it, 0 when it ends well.
std::pair<std::vector<std::string>, int> drain(DirListing& listing) {
    std::vector<std::string> names;
    for (;;) {
        auto name = listing.next();
        if (!name) return {names, name.error().code};
        if (!*name) return {names, 0};
        names.push_back(**name);
    }
}

struct OpenCase {
    const char* label;
    const char* path;
    DirLink link;
    // 0: opens and lists kNames; else the error of opening.
    int error;
};

const OpenCase kOpenCases[] = {
    {"a directory, links not followed", "dir", DirLink::NotFollowed, 0},
    {"a directory, links followed", "dir", DirLink::Followed, 0},
    {"a link to a directory, not followed", "link", DirLink::NotFollowed, ENOTDIR},
    {"a link to a directory, followed", "link", DirLink::Followed, 0},
    {"a file", "file", DirLink::Followed, ENOTDIR},
    {"a dangling link, followed", "dangling", DirLink::Followed, ENOENT},
    {"a dangling link, not followed", "dangling", DirLink::NotFollowed, ENOTDIR},
    {"nothing", "missing", DirLink::Followed, ENOENT},
};

TEST(DirListing, OpensWhatItsLinkRuleAllowsAndListsEveryNameButTheDots) {
    const Listed listed;
    for (const auto& c : kOpenCases) {
        SCOPED_TRACE(c.label);
        const fs::path path = listed.scratch / c.path;
        auto listing = DirListing::open(path, c.link);
        if (c.error != 0) {
            ASSERT_FALSE(listing);
            EXPECT_EQ(listing.error().code, c.error);
            EXPECT_TRUE(entry_names(path, c.link).empty());
            continue;
        }
        ASSERT_TRUE(listing) << listing.error().fmt();
        const auto [names, error] = drain(*listing);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(sorted(names), sorted(kNames));
        // The listing has ended and stays ended.
        auto after = listing->next();
        ASSERT_TRUE(after);
        EXPECT_FALSE(*after);
        // The names all at once come in the same listing order.
        EXPECT_EQ(entry_names(path, c.link), names);
    }
}

TEST(DirListing, EntryNamesFollowsNoLinkUnlessAsked) {
    const Listed listed;
    EXPECT_TRUE(entry_names(listed.scratch / "link").empty());
    EXPECT_EQ(sorted(entry_names(listed.scratch / "link", DirLink::Followed)), sorted(kNames));
}

TEST(DirListing, AnEmptyDirectoryEndsAtOnce) {
    const ScratchDir scratch;
    auto listing = DirListing::open(scratch.path(), DirLink::NotFollowed);
    ASSERT_TRUE(listing);
    const auto [names, error] = drain(*listing);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(names.empty());
}

TEST(DirListing, HoldsOneDescriptorWhileOpenAndNoneOnceDropped) {
    const Listed listed;
    const auto open_descriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto before = open_descriptors();
    {
        auto listing = DirListing::open(listed.dir, DirLink::NotFollowed);
        ASSERT_TRUE(listing);
        EXPECT_EQ(open_descriptors(), before + 1);
    }
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace korvel::common
