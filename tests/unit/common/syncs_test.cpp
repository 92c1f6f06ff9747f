#include "src/common/syncs.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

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
    enum class Start { File, Directory, Tree };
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
    };
    for (const Case& c : cases) {
        PendingSyncs syncs;
        const fs::path path = scratch / c.path;
        Result<void, IoError> started = c.start == Start::File        ? syncs.add_file(path)
                                        : c.start == Start::Directory ? syncs.add_directory(path)
                                                                      : syncs.add_tree(path);
        EXPECT_EQ(started.ok() ? 0 : started.error().code, c.error) << c.name;
        EXPECT_TRUE(syncs.wait().ok()) << c.name;
    }
}

}  // namespace
}  // namespace korvel::common
