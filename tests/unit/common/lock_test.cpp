/*
 * Tests lock_file: the file it creates (permissions from the umask, empty, write-only,
 * close-on-exec), that an existing file's contents are left alone, that a non-waiting second lock
 * fails while the first is held, including after a move, and that a failed open reports the
 * system's errno and message.
 */
#include "src/common/lock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/unit/support/scratch_dir.h"
#include "tests/unit/support/umask_guard.h"

namespace korvel::common {
namespace {

using test::UmaskGuard;

// Reads the whole file as text; a path that cannot be opened gives an empty string.
std::string contents(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(LockFile, CreatesAnEmptyFileWithTheUmaskApplied) {
    // With 022 the mode must be 0644, with 077 it must be 0600.
    for (mode_t mask : {mode_t{022}, mode_t{077}}) {
        test::ScratchDir dir;
        UmaskGuard guard(mask);
        auto lock = lock_file(dir / "korvel.lock", false);
        ASSERT_TRUE(lock.ok()) << lock.error().fmt();
        struct stat info {};
        ASSERT_EQ(::stat((dir / "korvel.lock").c_str(), &info), 0);
        // st_mode also holds the file type, so only the permission bits 07777 are compared.
        EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
        EXPECT_EQ(info.st_size, 0);
        EXPECT_EQ(::fcntl(lock->fd(), F_GETFL) & O_ACCMODE, O_WRONLY);
        EXPECT_TRUE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC);
    }
}

TEST(LockFile, KeepsWhatAnExistingFileHolds) {
    test::ScratchDir dir;
    std::ofstream(dir / "korvel.lock") << "left by someone";
    {
        auto lock = lock_file(dir / "korvel.lock", false);
        ASSERT_TRUE(lock.ok());
    }
    EXPECT_EQ(contents(dir / "korvel.lock"), "left by someone");
}

TEST(LockFile, NoWaitFailsWhileHeldAndSucceedsOnceReleased) {
    test::ScratchDir dir;
    const auto path = dir / "korvel.lock";
    {
        auto held = lock_file(path, false);
        ASSERT_TRUE(held.ok());
        // flock locks belong to the open file, so a second open conflicts even here.
        auto second = lock_file(path, true);
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().code, EWOULDBLOCK);
        EXPECT_EQ(second.error().fmt(), "Resource temporarily unavailable (os error 11)");

        // The lock passes to `moved`, which is dropped at the end of this scope.
        LockFile moved = std::move(held).value();  // moving keeps the lock
        EXPECT_FALSE(lock_file(path, true).ok());
    }
    // Both `held` and `moved` are gone here, so the lock is free again.
    EXPECT_TRUE(lock_file(path, true).ok());
}

TEST(LockFile, ReportsTheSystemErrorOfTheOpen) {
    test::ScratchDir dir;
    std::filesystem::create_directory(dir / "a-directory");
    // A missing parent directory gives ENOENT; a directory opened for writing gives EISDIR.
    const std::pair<std::filesystem::path, int> cases[] = {
        {dir / "missing" / "korvel.lock", ENOENT},
        {dir / "a-directory", EISDIR},
    };
    for (const auto& [path, code] : cases) {
        auto lock = lock_file(path, false);
        ASSERT_FALSE(lock.ok());
        EXPECT_EQ(lock.error().code, code);
    }
    // fmt gives the system's message followed by the errno, here ENOENT, which is 2.
    EXPECT_EQ(lock_file(dir / "missing" / "korvel.lock", true).error().fmt(),
              "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace korvel::common
