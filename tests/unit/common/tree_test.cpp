#include "src/common/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/common/file.h"
#include "tests/unit/support/emulation.h"
#include "tests/unit/support/locale_guard.h"
#include "tests/unit/support/resource_limits.h"
#include "tests/unit/support/descriptors.h"
#include "tests/unit/support/scratch_dir.h"
#include "tests/unit/support/umask_guard.h"
#include "tests/unit/support/without_root.h"

namespace korvel::common {
namespace {

namespace fs = std::filesystem;
using test::address_space_now;
using test::holds_under_limits;
using test::ScratchDir;

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct stat lstat_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

void set_mtime(const fs::path& path, time_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{0, UTIME_NOW}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void make_dir(const fs::path& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Every entry of a walk as "path type" with the type in octal, checking on the way that each
// entry's directory came before it.
std::map<std::string, mode_t> walk_all(const fs::path& root) {
    std::map<std::string, mode_t> seen;
    auto walk = walk_dir(root);
    EXPECT_TRUE(walk);
    if (!walk) return seen;
    while (auto item = walk->next()) {
        EXPECT_TRUE(item->ok()) << item->error().fmt();
        if (!item->ok()) continue;
        const auto& entry = item->value();
        const fs::path parent = entry.relative_path.parent_path();
        EXPECT_TRUE(parent.empty() || seen.count(parent.string())) << entry.relative_path;
        EXPECT_TRUE(seen.emplace(entry.relative_path.string(), entry.file_type).second);
    }
    return seen;
}

TEST(WalkDir, PreOrderWithoutFollowingLinks) {
    ScratchDir scratch;
    const fs::path root = scratch / "root";
    fs::create_directories(root / "a/b/c");
    write_file(root / "a/f", "x");
    write_file(root / "a/b/c/g", "y");
    write_file(scratch / "outside-file", "z");
    fs::create_directory(scratch / "outside-dir");
    write_file(scratch / "outside-dir/hidden", "never listed");
    fs::create_symlink(scratch / "outside-dir", root / "dir-link");
    fs::create_symlink("a/f", root / "a/file-link");
    fs::create_symlink("missing", root / "dangling");
    ASSERT_EQ(::mkfifo((root / "a/b/pipe").c_str(), 0600), 0);

    const std::map<std::string, mode_t> expected = {
        {"a", S_IFDIR},       {"a/f", S_IFREG},      {"a/b", S_IFDIR},
        {"a/b/c", S_IFDIR},   {"a/b/c/g", S_IFREG},  {"a/b/pipe", S_IFIFO},
        {"a/file-link", S_IFLNK}, {"dir-link", S_IFLNK}, {"dangling", S_IFLNK},
    };
    EXPECT_EQ(walk_all(root), expected);
}

// The order a walk must give: each directory's listing as readdir gives it, and every
// sub-directory's whole contents right after the sub-directory itself.
void list_in_pre_order(const fs::path& root, const fs::path& relative,
                       std::vector<std::string>& out) {
    const OwnedDir listing(::opendir((root / relative).c_str()));
    ASSERT_NE(listing, nullptr) << relative;
    std::vector<std::pair<std::string, bool>> entries;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        entries.emplace_back(name, entry->d_type == DT_DIR);
    }
    for (const auto& [name, is_directory] : entries) {
        out.push_back((relative / name).string());
        if (is_directory) list_in_pre_order(root, relative / name, out);
    }
}

TEST(WalkDir, ListingOrderWithEachDirectoryRightBeforeItsContents) {
    ScratchDir scratch;
    const fs::path root = scratch / "root";
    // Enough siblings on every level that a breadth-first or sorted walk would differ.
    for (const char* dir : {"m", "b/x", "b/a/deep", "z", "k/k/k"}) fs::create_directories(root / dir);
    for (const char* file : {"f1", "b/f2", "b/a/f3", "b/a/deep/f4", "z/f5", "k/k/f6", "q", "a"}) {
        write_file(root / file, "");
    }
    std::vector<std::string> expected;
    list_in_pre_order(root, {}, expected);
    std::vector<std::string> walked;
    auto walk = walk_dir(root);
    ASSERT_TRUE(walk);
    while (auto item = walk->next()) {
        ASSERT_TRUE(item->ok()) << item->error().fmt();
        walked.push_back(item->value().relative_path.string());
    }
    EXPECT_EQ(walked, expected);
}

TEST(WalkDir, HoldsAFewDescriptorsWhateverTheDepthAndNoneOnceEnded) {
    ScratchDir scratch;
    fs::path deepest = scratch / "root";
    for (int level = 0; level < 40; ++level) {
        deepest /= "d";
        fs::create_directories(deepest);
        write_file(deepest.parent_path() / "file", "");
    }
    const std::size_t before = test::open_descriptors();
    {
        auto walk = walk_dir(scratch / "root");
        ASSERT_TRUE(walk);
        std::size_t most = 0;
        std::size_t entries = 0;
        while (auto item = walk->next()) {
            ASSERT_TRUE(item->ok());
            ++entries;
            most = std::max(most, test::open_descriptors() - before);
            // The directory holding the entry is open, and its name there is the entry's.
            struct stat status {};
            EXPECT_EQ(::fstatat(walk->last_directory(), walk->last_name().c_str(), &status,
                                AT_SYMLINK_NOFOLLOW),
                      0);
            EXPECT_EQ(status.st_mode & S_IFMT, item->value().file_type);
            EXPECT_EQ(item->value().relative_path.filename(), walk->last_name());
        }
        EXPECT_EQ(entries, 80u);
        // The last few levels of the chain, whatever the depth.
        EXPECT_LE(most, 4u);
        EXPECT_EQ(test::open_descriptors(), before);
    }
    EXPECT_EQ(test::open_descriptors(), before);
}

TEST(WalkDir, RootThatCannotBeOpenedFailsAtOnce) {
    ScratchDir scratch;
    write_file(scratch / "file", "");
    EXPECT_EQ(walk_dir(scratch / "missing").error().code, ENOENT);
    EXPECT_EQ(walk_dir(scratch / "file").error().code, ENOTDIR);
    // A link as the root is followed; only links met inside are not.
    fs::create_directory(scratch / "real");
    write_file(scratch / "real/x", "");
    fs::create_symlink(scratch / "real", scratch / "link");
    EXPECT_EQ(walk_all(scratch / "link"), (std::map<std::string, mode_t>{{"x", S_IFREG}}));
}

TEST(WalkDir, UnreadableDirectoryIsAnErrorItemAndTheWalkGoesOn) {
    ScratchDir scratch;
    ::chmod(scratch.path().c_str(), 0755);
    fs::create_directories(scratch / "root/open");
    write_file(scratch / "root/open/file", "");
    make_dir(scratch / "root/locked", 0700);
    write_file(scratch / "root/locked/never", "");
    ::chmod((scratch / "root/locked").c_str(), 0000);
    ASSERT_TRUE(test::give_to_unprivileged_user(scratch / "root/open"));
    EXPECT_TRUE(test::run_without_root([&] {
        std::set<std::string> entries;
        int access_errors = 0;
        auto walk = walk_dir(scratch / "root");
        if (!walk) return false;
        while (auto item = walk->next()) {
            if (item->ok()) {
                entries.insert(item->value().relative_path.string());
            } else {
                access_errors += item->error().code == EACCES ? 1 : 100;
            }
        }
        return access_errors == 1 && entries == std::set<std::string>{"open", "open/file"};
    }));
}

TEST(WalkDir, EmptyDirectoryEndsAtOnceAndStaysEnded) {
    ScratchDir scratch;
    auto walk = walk_dir(scratch.path());
    ASSERT_TRUE(walk);
    EXPECT_FALSE(walk->next().has_value());
    EXPECT_FALSE(walk->next().has_value());
}

TEST(TreeSize, CountsEachFileOnceAndLinksByTheirText) {
    ScratchDir scratch;
    const fs::path root = scratch / "root";
    fs::create_directories(root / "d");
    write_file(root / "d/data", std::string(1000, 'x'));
    fs::create_hard_link(root / "d/data", root / "second-name");
    fs::create_hard_link(root / "d/data", root / "d/third-name");
    fs::create_directory(scratch / "big");
    write_file(scratch / "big/file", std::string(50000, 'y'));
    fs::create_symlink(scratch / "big", root / "outside");  // never followed
    fs::create_symlink("nowhere/at/all", root / "d/dangling");

    const std::uint64_t expected = 1000 + (scratch / "big").string().size() +
                                   std::string("nowhere/at/all").size() +
                                   static_cast<std::uint64_t>(lstat_of(root / "d").st_size);
    auto size = tree_size(root);
    ASSERT_TRUE(size) << size.error().fmt();
    EXPECT_EQ(*size, expected);
    EXPECT_EQ(tree_size(scratch / "missing").error().code, ENOENT);
}

TEST(CopyTree, KeepsModesAndNanosecondTimesOfFilesAndDirectories) {
    ScratchDir scratch;
    const fs::path src = scratch / "src";
    fs::create_directory(src);
    make_dir(src / "open", 0750);
    make_dir(src / "open/nested", 0700);
    write_file(src / "open/nested/deep", "deep");
    write_file(src / "private", "secret");
    ::chmod((src / "private").c_str(), 0700);
    write_file(src / "setuid", "#!/bin/sh\n");
    ::chmod((src / "setuid").c_str(), 04755);
    make_dir(src / "sticky", 01777);
    // A read-only directory is filled before its mode is set, so it can be copied at all.
    make_dir(src / "readonly", 0700);
    write_file(src / "readonly/inside", "ro");
    ::chmod((src / "readonly/inside").c_str(), 0444);
    ::chmod((src / "readonly").c_str(), 0555);

    const std::map<std::string, std::pair<time_t, long>> times = {
        {"open/nested/deep", {1'600'000'000, 123'456'789}}, {"open/nested", {1'500'000'001, 1}},
        {"open", {1'400'000'000, 999'999'999}},             {"private", {1, 0}},
        {"setuid", {1'700'000'000, 500}},                    {"sticky", {1'234'567'890, 42}},
        {"readonly/inside", {1'111'111'111, 111}},           {"readonly", {1'222'222'222, 222}},
    };
    for (const auto& [path, time] : times) set_mtime(src / path, time.first, time.second);
    ::chmod(src.c_str(), 0500);  // the root's own mode does not travel

    const fs::path dst = scratch / "dst";
    auto copied = [&] {
        const test::UmaskGuard umask(022);
        return copy_tree(src, dst);
    }();
    ::chmod(src.c_str(), 0700);
    ASSERT_TRUE(copied) << copied.error().fmt();

    EXPECT_EQ(lstat_of(dst).st_mode & 07777, 0755u);
    for (const auto& [path, time] : times) {
        SCOPED_TRACE(path);
        const struct stat source = lstat_of(src / path);
        const struct stat copy = lstat_of(dst / path);
        EXPECT_EQ(copy.st_mode, source.st_mode);
        EXPECT_EQ(copy.st_mtim.tv_sec, time.first);
        EXPECT_EQ(copy.st_mtim.tv_nsec, time.second);
        if (S_ISREG(source.st_mode)) {
            EXPECT_EQ(read_file(dst / path), read_file(src / path));
        }
    }
    EXPECT_EQ(walk_all(dst), walk_all(src));
}

TEST(CopyTree, LinksAreMadeAnewAndHardLinksBecomeSeparateFiles) {
    ScratchDir scratch;
    const fs::path src = scratch / "src";
    fs::create_directories(src / "sub");
    fs::create_directory(scratch / "outside");
    write_file(scratch / "outside/file", "outside");
    fs::create_symlink(scratch / "outside", src / "to-outside");
    fs::create_symlink("../missing/target", src / "sub/dangling");
    fs::create_symlink("sub", src / "relative");
    write_file(src / "one", "shared");
    fs::create_hard_link(src / "one", src / "sub/two");

    const fs::path dst = scratch / "dst";
    auto copied = copy_tree(src, dst);
    ASSERT_TRUE(copied) << copied.error().fmt();
    for (const char* link : {"to-outside", "sub/dangling", "relative"}) {
        SCOPED_TRACE(link);
        EXPECT_TRUE(S_ISLNK(lstat_of(dst / link).st_mode));
        EXPECT_EQ(fs::read_symlink(dst / link), fs::read_symlink(src / link));
    }
    EXPECT_FALSE(fs::exists(dst / "sub/dangling"));
    EXPECT_TRUE(fs::equivalent(dst / "to-outside", scratch / "outside"));
    EXPECT_EQ(read_file(dst / "sub/two"), "shared");
    EXPECT_NE(lstat_of(dst / "one").st_ino, lstat_of(dst / "sub/two").st_ino);
    EXPECT_EQ(lstat_of(dst / "one").st_nlink, 1u);
}

TEST(CopyTree, EmptySourceGivesAPlainNewDirectory) {
    ScratchDir scratch;
    make_dir(scratch / "src", 0500);
    set_mtime(scratch / "src", 1'000'000'000, 5);
    auto copied = [&] {
        const test::UmaskGuard umask(027);
        return copy_tree(scratch / "src", scratch / "dst");
    }();
    ASSERT_TRUE(copied) << copied.error().fmt();
    EXPECT_EQ(lstat_of(scratch / "dst").st_mode & 07777, 0750u);
    EXPECT_NE(lstat_of(scratch / "dst").st_mtim.tv_sec, 1'000'000'000);
    EXPECT_TRUE(fs::is_empty(scratch / "dst"));
}

TEST(CopyTree, ExistingDestinationIsRefusedAndLeftAsItIs) {
    ScratchDir scratch;
    fs::create_directory(scratch / "src");
    write_file(scratch / "src/new", "new");
    fs::create_directory(scratch / "dst");
    write_file(scratch / "dst/old", "old");
    auto copied = copy_tree(scratch / "src", scratch / "dst");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().src, scratch / "src");
    EXPECT_EQ(copied.error().dst, scratch / "dst");
    EXPECT_EQ(copied.error().error.code, EEXIST);
    EXPECT_EQ(read_file(scratch / "dst/old"), "old");
    EXPECT_FALSE(fs::exists(scratch / "dst/new"));

    // A missing parent or source creates nothing either.
    EXPECT_EQ(copy_tree(scratch / "src", scratch / "no/dst").error().error.code, ENOENT);
    auto missing_source = copy_tree(scratch / "missing", scratch / "dst2");
    EXPECT_EQ(missing_source.error().error.code, ENOENT);
    EXPECT_EQ(missing_source.error().dst, scratch / "dst2");
    EXPECT_FALSE(fs::exists(scratch / "dst2"));
}

TEST(CopyTree, NamedPipeFailsTheCopyAndLeavesNoDestination) {
    ScratchDir scratch;
    const fs::path src = scratch / "src";
    fs::create_directories(src / "a/b");
    write_file(src / "a/file", "data");
    make_dir(src / "a/b/readonly", 0700);
    write_file(src / "a/b/readonly/x", "x");
    ::chmod((src / "a/b/readonly").c_str(), 0555);
    ASSERT_EQ(::mkfifo((src / "a/pipe").c_str(), 0644), 0);

    auto copied = copy_tree(src, scratch / "dst");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().src, src / "a/pipe");
    EXPECT_EQ(copied.error().dst, scratch / "dst/a/pipe");
    EXPECT_FALSE(fs::exists(scratch / "dst"));
}

TEST(CopyTree, TimeBeforeTheEpochFailsTheCopyWithInvalidData) {
    ScratchDir scratch;
    fs::create_directories(scratch / "src/old");
    write_file(scratch / "src/old/file", "f");
    set_mtime(scratch / "src/old", -10, 0);
    auto copied = copy_tree(scratch / "src", scratch / "dst");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().src, scratch / "src/old");
    EXPECT_EQ(copied.error().error.code, 0);
    EXPECT_FALSE(copied.error().error.message.empty());
    EXPECT_FALSE(fs::exists(scratch / "dst"));
}

TEST(CopyTree, ReadOnlyDirectoriesCopyAndCleanUpWithoutPrivileges) {
    ScratchDir scratch;
    ::chmod(scratch.path().c_str(), 0755);
    const fs::path work = scratch / "work";
    fs::create_directories(work / "src/payload/bin");
    write_file(work / "src/payload/bin/tool", "tool");
    ::chmod((work / "src/payload/bin/tool").c_str(), 0555);
    ::chmod((work / "src/payload/bin").c_str(), 0555);
    ::chmod((work / "src/payload").c_str(), 0555);
    // A second tree that fails only when its outer directory is finished, after the read-only
    // directory inside it was: the clean-up must still remove everything.
    fs::create_directories(work / "bad/old/readonly");
    write_file(work / "bad/old/readonly/file", "f");
    ::chmod((work / "bad/old/readonly").c_str(), 0555);
    set_mtime(work / "bad/old", -1, 0);
    ASSERT_TRUE(test::give_to_unprivileged_user(work));

    EXPECT_TRUE(test::run_without_root([&] {
        auto copied = copy_tree(work / "src", work / "dst");
        return copied.ok() && read_file(work / "dst/payload/bin/tool") == "tool";
    }));
    EXPECT_EQ(lstat_of(work / "dst/payload").st_mode & 07777, 0555u);
    EXPECT_EQ(lstat_of(work / "dst/payload/bin").st_mode & 07777, 0555u);

    EXPECT_TRUE(test::run_without_root([&] {
        auto copied = copy_tree(work / "bad", work / "bad-dst");
        return !copied.ok() && copied.error().src == work / "bad/old" &&
               !fs::exists(work / "bad-dst");
    }));
    EXPECT_FALSE(fs::exists(work / "bad-dst"));
}

// A source directory that others may write is swapped for a link to elsewhere, and back,
// over and over while copies run: whatever a copy holds comes from inside the tree, since
// every source is read relative to the directory the copy opened.
TEST(CopyTree, ASourceDirectorySwappedForALinkIsNeverFollowed) {
    ScratchDir scratch;
    fs::create_directories(scratch / "src/dir");
    write_file(scratch / "src/dir/f", "inside");
    fs::create_directories(scratch / "outside");
    write_file(scratch / "outside/f", "outside");
    fs::create_symlink(scratch / "outside", scratch / "src/swap");
    std::atomic<bool> copying = true;
    std::thread swapper([&] {
        const std::string dir = (scratch / "src/dir").string();
        const std::string swap = (scratch / "src/swap").string();
        while (copying) ::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    });
    int copies = 0;
    int outside_read = 0;
    for (int attempt = 0; attempt < 400; ++attempt) {
        const fs::path dst = scratch / "dst";
        if (copy_tree(scratch / "src", dst)) {
            ++copies;
            // Either name is a copied link (to outside, not followed here) or a directory.
            for (const char* name : {"dir", "swap"}) {
                struct stat copied {};
                const bool directory = ::lstat((dst / name).c_str(), &copied) == 0 &&
                                       S_ISDIR(copied.st_mode);
                if (directory && read_file(dst / name / "f") != "inside") ++outside_read;
            }
            ASSERT_TRUE(remove_tree(dst));
        }
    }
    copying = false;
    swapper.join();
    EXPECT_GT(copies, 0);
    EXPECT_EQ(outside_read, 0);
}

TEST(CopyTree, LongPathsAreCopiedLikeShortOnes) {
    ScratchDir scratch;
    fs::path relative;
    for (int i = 0; i < 6; ++i) relative /= std::string(200, static_cast<char>('a' + i));
    fs::create_directories(scratch / "src" / relative);
    write_file(scratch / "src" / relative / "leaf", "leaf");
    ASSERT_GE((scratch / "src" / relative / "leaf").string().size(), 1200u);
    ASSERT_TRUE(copy_tree(scratch / "src", scratch / "dst"));
    EXPECT_EQ(read_file(scratch / "dst" / relative / "leaf"), "leaf");
    auto size = tree_size(scratch / "dst");
    ASSERT_TRUE(size);
    EXPECT_GT(*size, 4u);
}

// A tree whose directories are read-only by the time it is to be removed, as a failed fill
// leaves it.
void make_read_only_tree(const fs::path& root) {
    fs::create_directories(root / "bin/deep");
    write_file(root / "bin/tool", "tool");
    write_file(root / "bin/deep/data", "data");
    fs::create_symlink("/", root / "bin/outside");  // never followed by the removal
    for (const char* dir : {"bin/deep", "bin", ""}) ::chmod((root / dir).c_str(), 0555);
}

TEST(TreeRemoval, RemovesTheTreeUnlessCommitted) {
    enum class Way { Dropped, Committed, MovedThenDropped, MovedThenCommitted };
    const std::pair<Way, bool> cases[] = {
        {Way::Dropped, false},
        {Way::Committed, true},
        {Way::MovedThenDropped, false},
        {Way::MovedThenCommitted, true},
    };
    ScratchDir scratch;
    ::chmod(scratch.path().c_str(), 0755);
    int index = 0;
    for (const auto& [way, kept] : cases) {
        SCOPED_TRACE(index);
        const fs::path work = scratch / std::to_string(index++);
        fs::create_directory(work);
        make_read_only_tree(work / "tree");
        ASSERT_TRUE(test::give_to_unprivileged_user(work));
        // Without root's rights, so that the read-only modes bind.
        EXPECT_TRUE(test::run_without_root([&, way = way] {
            TreeRemoval first(work / "tree");
            if (way == Way::Dropped || way == Way::Committed) {
                if (way == Way::Committed) first.commit();
                return true;
            }
            {
                TreeRemoval second(std::move(first));
                if (way == Way::MovedThenCommitted) second.commit();
            }
            // The guard moved to has done its part; the one moved from removes nothing.
            return fs::exists(work / "tree") == (way == Way::MovedThenCommitted);
        }));
        EXPECT_EQ(fs::exists(work / "tree"), kept);
        EXPECT_TRUE(fs::exists("/bin"));
        if (kept) {
            EXPECT_EQ(read_file(work / "tree/bin/deep/data"), "data");
            EXPECT_EQ(lstat_of(work / "tree/bin").st_mode & 07777, 0555u);
        }
        ::chmod((work / "tree").c_str(), 0755);
        ::chmod((work / "tree/bin").c_str(), 0755);
    }
}

TEST(RemoveTree, ReportsWhatKeptTheTreeFromGoing) {
    // Without root's rights, so that modes bind; each case gives errno (0 for success) and
    // whether the path and the directory a link points at still exist.
    const struct {
        const char* name;
        std::function<void(const fs::path& work)> make;
        int code;
        bool root_stays;
    } cases[] = {
        {"a read-only tree", [](const fs::path& work) { make_read_only_tree(work / "tree"); }, 0,
         false},
        {"a missing root", [](const fs::path&) {}, ENOENT, false},
        {"a link as the root",
         [](const fs::path& work) {
             fs::create_directory(work / "kept");
             write_file(work / "kept/file", "kept");
             fs::create_symlink(work / "kept", work / "tree");
         },
         0, false},
        {"a root in a read-only directory",
         [](const fs::path& work) {
             make_read_only_tree(work / "tree");
             ::chmod(work.c_str(), 0555);
         },
         EACCES, true},
    };
    ScratchDir scratch;
    ::chmod(scratch.path().c_str(), 0755);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path work = scratch / c.name;
        fs::create_directory(work);
        c.make(work);
        ASSERT_TRUE(test::give_to_unprivileged_user(work));
        EXPECT_TRUE(test::run_without_root([&] {
            auto removed = remove_tree(work / "tree");
            return removed.ok() ? c.code == 0 : removed.error().code == c.code;
        }));
        EXPECT_EQ(::access((work / "tree").c_str(), F_OK) == 0, c.root_stays);
        if (c.root_stays) {
            // The removal went as far as it could: the contents are gone.
            EXPECT_TRUE(fs::is_empty(work / "tree"));
        }
        if (fs::exists(work / "kept")) {
            EXPECT_EQ(read_file(work / "kept/file"), "kept");
        }
        ::chmod(work.c_str(), 0755);
    }
    EXPECT_TRUE(fs::exists(scratch / "a link as the root/kept/file"));
}

// Each directory mode, the outer of two nested directories holding a file: the tree goes
// without privileges whatever the mode forbids (listing, searching, writing), and the
// directory a link in the tree points at keeps its mode and contents.
TEST(RemoveTree, DirectoriesOfEveryModeGoAndLinksAreNotFollowed) {
    const mode_t modes[] = {0000, 0100, 0200, 0300, 0311, 0400, 0500, 0555, 0600, 0700};
    ScratchDir scratch;
    ::chmod(scratch.path().c_str(), 0755);
    for (const mode_t mode : modes) {
        SCOPED_TRACE(std::to_string(mode));
        const fs::path work = scratch / std::to_string(mode);
        fs::create_directories(work / "outside");
        write_file(work / "outside/file", "kept");
        fs::create_directories(work / "tree/locked/inner");
        write_file(work / "tree/locked/inner/file", "f");
        write_file(work / "tree/locked/file", "f");
        fs::create_directory_symlink(work / "outside", work / "tree/locked/link");
        fs::create_directory_symlink(work / "outside", work / "tree/link");
        ::chmod((work / "outside").c_str(), 0555);
        ::chmod((work / "tree/locked/inner").c_str(), mode);
        ::chmod((work / "tree/locked").c_str(), mode);
        ASSERT_TRUE(test::give_to_unprivileged_user(work));
        EXPECT_TRUE(test::run_without_root([&] { return remove_tree(work / "tree").ok(); }));
        EXPECT_FALSE(fs::exists(fs::symlink_status(work / "tree")));
        EXPECT_EQ(lstat_of(work / "outside").st_mode & 07777, 0555u);
        EXPECT_EQ(read_file(work / "outside/file"), "kept");
    }
}

// Every step is relative to an open directory, so a tree deeper than any path can name (4096
// bytes) goes like a shallow one.
TEST(RemoveTree, ATreeDeeperThanAPathCanNameGoes) {
    ScratchDir scratch;
    const std::string level(250, 'd');
    FileDescriptor directory(::open(scratch.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory.valid());
    ASSERT_EQ(::mkdirat(directory.get(), "tree", 0700), 0);
    directory = FileDescriptor(::openat(directory.get(), "tree", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int depth = 0; depth < 20; ++depth) {
        ASSERT_EQ(::mkdirat(directory.get(), level.c_str(), 0555), 0);
        directory = FileDescriptor(
            ::openat(directory.get(), level.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(directory.valid());
    }
    const FileDescriptor leaf(
        ::openat(directory.get(), "leaf", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(leaf.valid());
    auto removed = remove_tree(scratch / "tree");
    EXPECT_TRUE(removed) << removed.error().fmt();
    EXPECT_FALSE(fs::exists(scratch / "tree"));
}

// A chain of `levels` directories named `name` below the new directory `root`, the deepest
// holding a file and a symbolic link; made relative to open directories, since its paths are
// longer than any path the system takes.
void make_chain(const fs::path& root, std::size_t levels, const std::string& name) {
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0) << root;
    FileDescriptor directory(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t level = 0; level < levels; ++level) {
        ASSERT_EQ(::mkdirat(directory.get(), name.c_str(), 0755), 0) << level;
        directory = FileDescriptor(
            ::openat(directory.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(directory.valid()) << level;
    }
    const FileDescriptor leaf(
        ::openat(directory.get(), "leaf", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(leaf.valid());
    ASSERT_EQ(::write(leaf.get(), "leaf", 4), 4);
    ASSERT_EQ(::symlinkat("leaf", directory.get(), "link"), 0);
}

// The entries a walk gives below `root`, or none when it gives an error. Their paths are not
// made: each would cost as much as its depth.
std::optional<std::size_t> walked_entries(const fs::path& root) {
    auto walk = walk_dir(root);
    if (!walk) return std::nullopt;
    std::size_t entries = 0;
    while (auto item = walk->advance()) {
        if (!item->ok()) return std::nullopt;
        ++entries;
    }
    return entries;
}

bool is_gone(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

constexpr std::size_t kDeepLevels = 3000;

// Each operation on a deep chain (below `tree`, `scratch` beside it), which must end as on a
// shallow one; in this order, the removal last.
const struct {
    const char* name;
    std::function<bool(const fs::path& tree, const fs::path& scratch)> operation;
} kDeepTreeOperations[] = {
    {"walk", [](const fs::path& tree, const fs::path&) {
         return walked_entries(tree) == kDeepLevels + 2;
     }},
    {"size", [](const fs::path& tree, const fs::path&) {
         auto size = tree_size(tree);
         return size.ok() && *size > 4;
     }},
    {"copy", [](const fs::path& tree, const fs::path& scratch) {
         return copy_tree(tree, scratch / "copy").ok() &&
                walked_entries(scratch / "copy") == kDeepLevels + 2;
     }},
    {"remove", [](const fs::path& tree, const fs::path&) {
         return remove_tree(tree).ok() && is_gone(tree);
     }},
};

// Removes what a deep case left, which paths could not reach.
void remove_deep_leftovers(const fs::path& scratch) {
    for (const char* name : {"tree", "copy"}) {
        if (!is_gone(scratch / name)) {
            EXPECT_TRUE(remove_tree(scratch / name)) << name;
        }
    }
}

TEST(DeepTrees, AreWalkedSizedCopiedAndRemovedWithAFewDescriptors) {
    ScratchDir scratch;
    make_chain(scratch / "tree", kDeepLevels, "d");
    // Far fewer descriptors than levels: one per level would run out at once.
    const rlim_t limit = test::open_descriptors() + 16;
    for (const auto& c : kDeepTreeOperations) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(holds_under_limits({{RLIMIT_NOFILE, limit}},
                                       [&] { return c.operation(scratch / "tree", scratch.path()); }));
    }
    remove_deep_leftovers(scratch.path());
}

TEST(DeepTrees, TakeMemoryLinearInTheirDepth) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory leaves no address space limit usable";
#else
    KORVEL_SKIP_WHEN_EMULATED("the emulator's own memory lies in the address space a limit bounds");
    ScratchDir scratch;
    make_chain(scratch / "tree", kDeepLevels, "d");
    // A path kept per level would take hundreds of megabytes at this depth.
    const rlim_t limit = address_space_now() + (rlim_t{64} << 20);
    for (const auto& c : kDeepTreeOperations) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(holds_under_limits({{RLIMIT_AS, limit}},
                                       [&] { return c.operation(scratch / "tree", scratch.path()); }));
    }
    remove_deep_leftovers(scratch.path());
#endif
}

TEST(DeepTrees, MemoryRunningOutFailsTheCopyWithNoCopyLeft) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory leaves no address space limit usable";
#else
    KORVEL_SKIP_WHEN_EMULATED("the emulator's own memory lies in the address space a limit bounds");
    // The names of the two chains, the source's and the copy's, take about twice what the
    // limit leaves: the copy must run out of memory somewhere on the way down.
    ScratchDir scratch;
    make_chain(scratch / "tree", kDeepLevels, std::string(250, 'n'));
    EXPECT_TRUE(holds_under_limits({}, [&] {
        test::use_up_free_heap();
        if (!test::limit_address_space_to_now_and(rlim_t{768} << 10)) return false;
        auto copied = copy_tree(scratch / "tree", scratch / "copy");
        return !copied.ok() && copied.error().error.code == ENOMEM && is_gone(scratch / "copy");
    }));
    remove_deep_leftovers(scratch.path());
#endif
}

// Every byte of what `path` gives to plain reads.
std::string read_plainly(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies the whole file at `path` with copy_file_contents into a new file; what the copy holds.
std::string copy_to_new_file(const fs::path& path, const fs::path& destination) {
    const FileDescriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const FileDescriptor out(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    EXPECT_TRUE(in.valid() && out.valid()) << path;
    auto copied = copy_file_contents(in.get(), out.get());
    EXPECT_TRUE(copied) << path << ": " << copied.error().fmt();
    return read_plainly(destination);
}

// A child process held stopped, so that the counters of its status file stand still.
class StoppedChild {
public:
    StoppedChild() : pid_(::fork()) {
        if (pid_ == 0) {
            while (true) ::pause();
        }
        int status = 0;
        if (pid_ > 0 && ::kill(pid_, SIGSTOP) == 0) ::waitpid(pid_, &status, WUNTRACED);
        stopped_ = pid_ > 0 && WIFSTOPPED(status);
    }
    ~StoppedChild() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    StoppedChild(const StoppedChild&) = delete;
    StoppedChild& operator=(const StoppedChild&) = delete;

    bool stopped() const { return stopped_; }
    fs::path proc_file(const char* name) const {
        return fs::path("/proc") / std::to_string(pid_) / name;
    }

private:
    pid_t pid_;
    bool stopped_ = false;
};

TEST(CopyFileContents, FilesThatReportNoTrueSizeAreCopiedWhole) {
    // Their sizes say 0 (procfs) or 4096 (sysfs) whatever they hold; some refuse the kernel's
    // copies, others take one of them.
    StoppedChild child;
    ASSERT_TRUE(child.stopped());
    const fs::path sources[] = {
        child.proc_file("status"), child.proc_file("cmdline"), "/proc/self/environ",
        "/proc/version",           "/proc/self/mountinfo",     "/sys/devices/system/cpu/online",
    };
    ScratchDir scratch;
    int index = 0;
    for (const fs::path& source : sources) {
        SCOPED_TRACE(source);
        const std::string expected = read_plainly(source);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(copy_to_new_file(source, scratch / std::to_string(index++)), expected);
    }
}

// Makes each system call in `calls` answer 0 at once without running, as a kernel does whose
// copy gives nothing for a file that holds data. For this process for good: call it in a child.
bool make_calls_answer_zero(const std::vector<long>& calls) {
#if defined(__x86_64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const long call : calls) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

TEST(CopyFileContents, AKernelCopyGivingNothingAtOnceIsNotTakenAsTheEnd) {
    KORVEL_SKIP_WHEN_EMULATED("the emulator refuses seccomp filters (PR_SET_SECCOMP)");
    const std::pair<const char*, std::vector<long>> cases[] = {
        {"copy_file_range", {SYS_copy_file_range}},
        {"copy_file_range and sendfile", {SYS_copy_file_range, SYS_sendfile}},
    };
    ScratchDir scratch;
    const std::string data = std::string(100'000, 'x') + "end";
    write_file(scratch / "source", data);
    for (const auto& [name, calls] : cases) {
        SCOPED_TRACE(name);
        const fs::path destination = scratch / name;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const FileDescriptor in(::open((scratch / "source").c_str(), O_RDONLY | O_CLOEXEC));
            const FileDescriptor out(
                ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            const bool copied = in.valid() && out.valid() && make_calls_answer_zero(calls) &&
                                copy_file_contents(in.get(), out.get()).ok();
            ::_exit(copied ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_TRUE(read_plainly(destination) == data);
    }
}

// The bytes a pipe carries in the tests: no two neighbouring blocks alike, so a block lost,
// doubled or cut shows.
std::string pipe_payload(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return data;
}

// Writes `data` into a pipe from a thread of its own, in blocks of `block` bytes, and closes
// its end when done; the other end is `read_end()`.
class PipeWriter {
public:
    PipeWriter(std::string data, std::size_t block, int pipe_flags) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | pipe_flags) != 0) return;
        read_end_ = FileDescriptor(ends[0]);
        writer_ = std::thread([data = std::move(data), block, write_end = FileDescriptor(ends[1])] {
            for (std::size_t at = 0; at < data.size();) {
                const std::size_t size = std::min(block, data.size() - at);
                const ssize_t put = ::write(write_end.get(), data.data() + at, size);
                if (put <= 0) return;
                at += static_cast<std::size_t>(put);
            }
        });
    }
    ~PipeWriter() {
        read_end_ = FileDescriptor();  // a writer still blocked gets EPIPE
        if (writer_.joinable()) writer_.join();
    }
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;

    int read_end() const { return read_end_.get(); }

private:
    FileDescriptor read_end_;
    std::thread writer_;
};

TEST(CopyFileContents, APipeIsCopiedToItsEnd) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t block;
        int pipe_flags;
    };
    const Case cases[] = {
        // Many pipe buffers' worth, written in odd blocks.
        {"stream", 1'000'003, 4093, 0},
        // Packet mode: each read takes at most one written block and drops what does not fit,
        // so a copy that reads in small pieces loses data.
        {"packets", 300'000, 1000, O_DIRECT},
        {"empty", 0, 1, 0},
    };
    ::signal(SIGPIPE, SIG_IGN);
    ScratchDir scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = pipe_payload(c.size);
        PipeWriter writer(data, c.block, c.pipe_flags);
        ASSERT_GE(writer.read_end(), 0);
        const fs::path destination = scratch / c.name;
        const FileDescriptor out(
            ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(out.valid());
        auto copied = copy_file_contents(writer.read_end(), out.get());
        ASSERT_TRUE(copied) << copied.error().fmt();
        const std::string written = read_plainly(destination);
        EXPECT_EQ(written.size(), data.size());
        EXPECT_TRUE(written == data);
    }
}

// Holds the process's file-size limit at `bytes` with SIGXFSZ ignored, so that a write past it
// is cut short and the next one fails with EFBIG; restores both afterwards.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_limit_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &saved_action_);
        struct rlimit limit = saved_limit_;
        limit.rlim_cur = bytes;
        set_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
        ::sigaction(SIGXFSZ, &saved_action_, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool set() const { return set_; }

private:
    struct rlimit saved_limit_ {};
    struct sigaction saved_action_ {};
    bool set_ = false;
};

TEST(CopyFileContents, AShortWriteIsContinuedOrItsErrorReported) {
    struct Case {
        const char* name;
        bool from_pipe;  // else from a regular file, which the kernel copies
        std::size_t size;
        rlim_t limit;
        int error;  // 0: every byte arrives
    };
    const Case cases[] = {
        {"pipe cut short", true, 10'000, 4096, EFBIG},
        {"pipe cut one byte short", true, 10'000, 9'999, EFBIG},
        {"pipe exactly at the limit", true, 10'000, 10'000, 0},
        {"pipe below the limit", true, 10'000, 20'000, 0},
        {"file cut short", false, 10'000, 4096, EFBIG},
        {"file below the limit", false, 10'000, 20'000, 0},
    };
    ScratchDir scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = pipe_payload(c.size);
        const fs::path destination = scratch / c.name;
        FileDescriptor in;
        if (c.from_pipe) {
            // Less than one pipe buffer: it is all in the pipe before the copy, for one read.
            int ends[2];
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            in = FileDescriptor(ends[0]);
            FileDescriptor write_end(ends[1]);
            ASSERT_EQ(::write(write_end.get(), data.data(), data.size()),
                      static_cast<ssize_t>(data.size()));
        } else {
            write_file(scratch / (std::string(c.name) + ".source"), data);
            in = FileDescriptor(::open((scratch / (std::string(c.name) + ".source")).c_str(),
                                       O_RDONLY | O_CLOEXEC));
        }
        const FileDescriptor out(
            ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(in.valid() && out.valid());
        Result<void, IoError> copied;
        {
            FileSizeLimit limit(c.limit);
            ASSERT_TRUE(limit.set());
            copied = copy_file_contents(in.get(), out.get());
        }
        const std::string written = read_plainly(destination);
        if (c.error == 0) {
            ASSERT_TRUE(copied) << copied.error().fmt();
            EXPECT_TRUE(written == data);
        } else {
            ASSERT_FALSE(copied);
            EXPECT_EQ(copied.error().code, c.error);
            // Everything up to the limit was written before the failure.
            EXPECT_EQ(written.size(), c.limit);
            EXPECT_TRUE(written == data.substr(0, c.limit));
        }
    }
}

TEST(CopyError, ShowsBothPathsAndTheError) {
    test::LocaleGuard english("en");
    CopyError error{"/a/src", "/b/dst", IoError::from_code(ENOENT)};
    EXPECT_EQ(error.fmt(),
              "failed to copy from \"/a/src\" to \"/b/dst\": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace korvel::common
