#include "src/common/syncs.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "tests/unit/support/descriptors.h"
#include "tests/unit/support/scratch_dir.h"

namespace korvel::common {
namespace {

namespace fs = std::filesystem;

// More entries than the process holds open for their syncs at once: the set starts the rest
// as room comes, and nothing stays open once they are done.
TEST(PendingSyncs, SyncsATreeLargerThanWhatItHoldsOpenAndKeepsNothingOpen) {
    const test::ScratchDir scratch;
    for (int directory = 0; directory < 3; ++directory) {
        const fs::path below = scratch / "tree" / ("d" + std::to_string(directory)) / "e";
        fs::create_directories(below);
        for (int file = 0; file < 250; ++file) {
            std::ofstream(below / ("f" + std::to_string(file))) << file;
        }
    }
    const std::size_t before = test::open_descriptors();
    PendingSyncs syncs;
    ASSERT_TRUE(syncs.add_tree(scratch / "tree").ok());
    ASSERT_TRUE(syncs.add_file(scratch / "tree/d0/e/f0").ok());
    EXPECT_TRUE(syncs.wait().ok());
    // Used again after its wait.
    ASSERT_TRUE(syncs.add_directory(scratch / "tree").ok());
    EXPECT_TRUE(syncs.wait().ok());
    EXPECT_EQ(test::open_descriptors(), before);
}

TEST(PendingSyncs, StartingFailsWithTheErrorOfOpening) {
    const test::ScratchDir scratch;
    fs::create_directories(scratch / "dir");
    std::ofstream(scratch / "file") << "data";
    fs::create_symlink("file", scratch / "file-link");
    fs::create_directory_symlink("dir", scratch / "dir-link");
    enum class Start { File, Directory, Tree, FileSystem };
    struct Case {
        const char* name;
        Start start;
        const char* path;
        int error;  // 0: started
    };
    const Case cases[] = {
        {"a missing file", Start::File, "missing", ENOENT},
        {"a link given as the file", Start::File, "file-link", ELOOP},
        {"a missing directory", Start::Directory, "missing", ENOENT},
        {"a file given as a directory", Start::Directory, "file", ENOTDIR},
        {"a link given as the directory", Start::Directory, "dir-link", 0},
        {"a missing tree", Start::Tree, "missing", ENOENT},
        {"a missing file system's directory", Start::FileSystem, "missing", ENOENT},
        {"a file given as a file system's directory", Start::FileSystem, "file", ENOTDIR},
        {"a file system's directory", Start::FileSystem, "dir", 0},
    };
    for (const Case& c : cases) {
        PendingSyncs syncs;
        const fs::path path = scratch / c.path;
        Result<void, IoError> started = c.start == Start::File        ? syncs.add_file(path)
                                        : c.start == Start::Directory ? syncs.add_directory(path)
                                        : c.start == Start::Tree      ? syncs.add_tree(path)
                                                                 : syncs.add_file_system(path);
        EXPECT_EQ(started.ok() ? 0 : started.error().code, c.error) << c.name;
        EXPECT_TRUE(syncs.wait().ok()) << c.name;
    }
}

// Only a file system whose sync of the whole is known to reach its disk is synced whole: a
// tmpfs always (it has nothing to wait for), /proc never, nor a directory that cannot be asked.
TEST(FileSystemSyncPays, OnlyWhereASyncOfTheWholeReachesTheDisk) {
    struct statfs shm {};
    if (::statfs("/dev/shm", &shm) != 0 || shm.f_type != TMPFS_MAGIC) {
        GTEST_SKIP() << "/dev/shm is no tmpfs here";
    }
    keep_memory_figures();
    EXPECT_TRUE(file_system_sync_pays("/dev/shm", 0));
    EXPECT_FALSE(file_system_sync_pays("/proc", 0));
    EXPECT_FALSE(file_system_sync_pays("/dev/shm/missing/below", 0));
}

// A named pipe opens for reading without blocking but cannot be synced (EINVAL): a sync that
// fails when waited for, whose error must say which of the set's files it was.
TEST(PendingSyncs, AFailedSyncNamesItsFileAndKeepsTheSystemsNumber) {
    const test::ScratchDir scratch;
    std::ofstream(scratch / "before") << "data";
    std::ofstream(scratch / "after") << "data";
    ASSERT_EQ(::mkfifo((scratch / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((scratch / "second pipe").c_str(), 0600), 0);
    PendingSyncs syncs;
    ASSERT_TRUE(syncs.add_file(scratch / "before").ok());
    ASSERT_TRUE(syncs.add_file(scratch / "pipe").ok());
    ASSERT_TRUE(syncs.add_file(scratch / "second pipe").ok());
    ASSERT_TRUE(syncs.add_directory(scratch.path()).ok());
    auto waited = syncs.wait();
    ASSERT_FALSE(waited.ok());
    // The first started of those that failed.
    EXPECT_EQ(waited.error().code, EINVAL);
    EXPECT_EQ(waited.error().fmt(),
              "\"" + (scratch / "pipe").native() + "\": Invalid argument (os error 22)");
    // The failure is not kept for the next round.
    ASSERT_TRUE(syncs.add_file(scratch / "after").ok());
    EXPECT_TRUE(syncs.wait().ok());
}

TEST(PendingSyncs, ASetMovedFromWaitsForNothingAndCanStartAgain) {
    const test::ScratchDir scratch;
    std::ofstream(scratch / "file") << "data";
    ASSERT_EQ(::mkfifo((scratch / "pipe").c_str(), 0600), 0);
    PendingSyncs moved_from;
    ASSERT_TRUE(moved_from.add_file(scratch / "pipe").ok());
    PendingSyncs moved_to(std::move(moved_from));
    EXPECT_TRUE(moved_from.wait().ok());  // NOLINT(bugprone-use-after-move): what is tested
    PendingSyncs assigned;
    assigned = std::move(moved_to);
    EXPECT_TRUE(moved_to.wait().ok());  // NOLINT(bugprone-use-after-move)
    // The syncs went with the move.
    EXPECT_EQ(assigned.wait().error().code, EINVAL);
    // A set moved from is an empty set: it starts and waits like a new one.
    ASSERT_TRUE(moved_from.add_file(scratch / "file").ok());
    EXPECT_TRUE(moved_from.wait().ok());
    ASSERT_TRUE(moved_to.add_file(scratch / "pipe").ok());
    EXPECT_FALSE(moved_to.wait().ok());
}

}  // namespace
}  // namespace korvel::common
