#include "src/common/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/unit/support/scratch_dir.h"

namespace korvel::common {
namespace {

TEST(ReadWholeFile, ReadsEveryByteAndReportsTheSystemError) {
    const test::ScratchDir dir;
    // Several times the first buffer, with bytes of every value.
    std::string contents;
    for (int i = 0; i < 5000; ++i) contents += static_cast<char>(i % 256);
    std::ofstream(dir / "file", std::ios::binary) << contents;
    auto read = read_whole_file(dir / "file");
    ASSERT_TRUE(read) << read.error().fmt();
    EXPECT_EQ(*read, contents);

    std::ofstream(dir / "empty", std::ios::binary).flush();
    EXPECT_EQ(read_whole_file(dir / "empty").value(), "");

    EXPECT_EQ(read_whole_file(dir / "missing").error().fmt(),
              "No such file or directory (os error 2)");
    EXPECT_EQ(read_whole_file(dir.path()).error().fmt(), "Is a directory (os error 21)");

    // Extra flags are passed to opening: a link is followed, unless O_NOFOLLOW forbids it.
    std::filesystem::create_symlink(dir / "file", dir / "link");
    EXPECT_TRUE(read_whole_file(dir / "link"));
    EXPECT_EQ(read_whole_file(dir / "link", O_NOFOLLOW).error().fmt(),
              "Too many levels of symbolic links (os error 40)");
}

}  // namespace
}  // namespace korvel::common
