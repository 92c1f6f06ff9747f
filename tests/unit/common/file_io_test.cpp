/*
 * Reads files of assorted sizes holding every byte value back through read_whole_file, comparing
 * byte for byte. It also checks that open failures surface as errno values, and that extra open
 * flags such as O_NOFOLLOW reach the open call.
 */
#include "src/common/file_io.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/unit/support/scratch_dir.h"

namespace korvel::common {
namespace {

namespace fs = std::filesystem;

TEST(ReadWholeFile, GivesEveryByteOrTheError) {
    test::ScratchDir scratch;
    // Sizes around the first buffer and its doublings, and bytes a text reader would mangle.
    for (std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 4096u, 100000u}) {
        std::string bytes(size, '\0');
        // Multiplying by 7 modulo 256 cycles through every byte value, including zero and newline.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 256);
        std::ofstream(scratch / "file", std::ios::binary | std::ios::trunc) << bytes;
        auto read = read_whole_file(scratch / "file");
        ASSERT_TRUE(read) << size;
        EXPECT_EQ(*read, bytes) << size;
    }
    EXPECT_EQ(read_whole_file(scratch / "missing").error().code, ENOENT);
    EXPECT_EQ(read_whole_file(scratch.path()).error().code, EISDIR);
    fs::create_symlink(scratch / "file", scratch / "link");
    EXPECT_TRUE(read_whole_file(scratch / "link"));
    EXPECT_EQ(read_whole_file(scratch / "link", O_NOFOLLOW).error().code, ELOOP);
}

}  // namespace
}  // namespace korvel::common
