/*
 * Exercises the file helpers: whole-file reading with errno-based error texts, a rename that
 * refuses to overwrite an existing file, the FileDescriptor and RemovedUnlessKept ownership
 * guards, and the cached process umask. Every test works inside a ScratchDir, so the paths are
 * fresh and private to the test. The descriptor test uses is_open to observe the kernel state
 * directly, instead of trusting the wrapper's own view.
 */
#include "src/common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/unit/support/scratch_dir.h"
#include "tests/unit/support/umask_guard.h"

namespace korvel::common {
namespace {

TEST(ReadWholeFile, ReadsEveryByteAndReportsTheSystemError) {
    const test::ScratchDir dir;
    // Several times the first buffer, with bytes of every value.
    std::string contents;
    // 5000 bytes cover each value from 0 to 255 more than once.
    for (int i = 0; i < 5000; ++i) contents += static_cast<char>(i % 256);
    std::ofstream(dir / "file", std::ios::binary) << contents;
    auto read = read_whole_file(dir / "file");
    ASSERT_TRUE(read) << read.error().fmt();
    EXPECT_EQ(*read, contents);

    std::ofstream(dir / "empty", std::ios::binary).flush();
    EXPECT_EQ(read_whole_file(dir / "empty").value(), "");

    EXPECT_EQ(read_whole_file(dir / "missing").error().fmt(),
              "No such file or directory (os error 2)");
    // The display text is the system message followed by the raw errno: 2 is ENOENT and 21 is
    // EISDIR on Linux.
    EXPECT_EQ(read_whole_file(dir.path()).error().fmt(), "Is a directory (os error 21)");

    // Extra flags are passed to opening: a link is followed, unless O_NOFOLLOW forbids it.
    std::filesystem::create_symlink(dir / "file", dir / "link");
    EXPECT_TRUE(read_whole_file(dir / "link"));
    EXPECT_EQ(read_whole_file(dir / "link", O_NOFOLLOW).error().fmt(),
              "Too many levels of symbolic links (os error 40)");
}

// F_GETFD fails with EBADF only for a descriptor that is not open; any other outcome counts as
// open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(RenameDurablyUnlessPresent, KeepsAFileThereAndReplacesOnlyALinkToNothing) {
    const test::ScratchDir dir;
    const auto text = [](const std::filesystem::path& path) {
        auto read = read_whole_file(path);
        return read ? *read : std::string("(none)");
    };
    std::ofstream(dir / "new") << "new";
    std::ofstream(dir / "there") << "there";
    // The function answers false and keeps the existing target, but the source is still gone
    // afterwards.
    auto kept = rename_durably_unless_present(dir / "new", dir / "there");
    ASSERT_TRUE(kept) << kept.error().fmt();
    EXPECT_FALSE(*kept);
    EXPECT_EQ(text(dir / "there"), "there");
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));

    // A link that points at nothing counts as absent: it is replaced by the file itself, not
    // followed.
    std::filesystem::create_symlink(dir / "nothing", dir / "dangling");
    for (const char* target : {"absent", "dangling"}) {
        std::ofstream(dir / "new") << "new";
        auto renamed = rename_durably_unless_present(dir / "new", dir / target);
        ASSERT_TRUE(renamed) << renamed.error().fmt();
        EXPECT_TRUE(*renamed) << target;
        EXPECT_EQ(text(dir / target), "new");
        EXPECT_FALSE(std::filesystem::is_symlink(dir / target));
        EXPECT_FALSE(std::filesystem::exists(dir / "new"));
    }
    // The source "new" was consumed by the last loop pass, so the missing source is reported.
    EXPECT_EQ(rename_durably_unless_present(dir / "new", dir / "x").error().fmt(),
              "No such file or directory (os error 2)");
}

TEST(FileDescriptor, MovingHandsOverAndClosesWhatWasHeld) {
    const test::ScratchDir dir;
    auto open_new = [&](const char* name) {
        return FileDescriptor(::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    };
    FileDescriptor first = open_new("first");
    ASSERT_TRUE(first.valid());
    const int first_fd = first.get();

    FileDescriptor moved(std::move(first));
    EXPECT_EQ(moved.get(), first_fd);
    EXPECT_FALSE(first.valid());  // a descriptor moved from holds -1
    EXPECT_TRUE(is_open(first_fd));

    FileDescriptor second = open_new("second");
    const int second_fd = second.get();
    // Assigning over a valid descriptor closes it before taking the other, and leaves the source
    // holding -1.
    moved = std::move(second);  // the first descriptor is closed, the second taken over
    EXPECT_FALSE(is_open(first_fd));
    EXPECT_EQ(moved.get(), second_fd);
    EXPECT_EQ(second.get(), -1);

    FileDescriptor& same = moved;
    // Self-assignment must not close the descriptor it is about to keep.
    moved = std::move(same);  // moving onto itself keeps it
    EXPECT_EQ(moved.get(), second_fd);
    EXPECT_TRUE(is_open(second_fd));

    const int released = moved.release();
    EXPECT_EQ(released, second_fd);
    EXPECT_FALSE(moved.valid());
    { FileDescriptor dropped(std::move(moved)); }  // holds -1: closes nothing
    EXPECT_TRUE(is_open(released));
    EXPECT_EQ(::close(released), 0);

    FileDescriptor closed = open_new("third");
    const int third_fd = closed.get();
    // close answers true when the descriptor was closed, and leaves the wrapper invalid.
    EXPECT_TRUE(closed.close());
    EXPECT_FALSE(closed.valid());
    EXPECT_FALSE(is_open(third_fd));
}

TEST(RemovedUnlessKept, RemovesItsFileWhenDroppedUnlessKeptOrMovedFrom) {
    const test::ScratchDir dir;
    for (const char* name : {"dropped", "kept", "moved"}) std::ofstream(dir / name) << name;
    { const RemovedUnlessKept dropped(dir / "dropped"); }
    {
        RemovedUnlessKept kept(dir / "kept");
        kept.keep();
    }
    {
        RemovedUnlessKept first(dir / "moved");
        RemovedUnlessKept second(std::move(first));
        second.keep();
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "dropped"));
    EXPECT_TRUE(std::filesystem::exists(dir / "kept"));
    EXPECT_TRUE(std::filesystem::exists(dir / "moved"));
    // The temporary path is the same name with ".tmp" appended, in the same directory.
    EXPECT_EQ(temporary_path(dir / "record"), dir / "record.tmp");
}

// The mask `set_umask` gave is the one files are made with, and `current_umask` answers it
// from memory: a mask changed behind the library's back is not read (reading it would mean
// setting another for a moment, under every other thread's feet).
TEST(Umask, TheMaskSetIsTheOneFilesGetAndIsAnsweredWithoutReadingTheProcesss) {
    const test::ScratchDir scratch;
    for (const mode_t mask : {mode_t{000}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        const test::UmaskGuard guard(mask);
        EXPECT_EQ(current_umask(), mask);
        const std::filesystem::path made = scratch / ("made" + std::to_string(mask));
        ASSERT_EQ(::mkdir(made.c_str(), 0777), 0);
        struct stat status {};
        ASSERT_EQ(::stat(made.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0777 & ~mask);

        // umask installs the complement and returns the old mask, which is restored on the next
        // line.
        const mode_t behind = ::umask(mask ^ 0777);
        EXPECT_EQ(current_umask(), mask);
        ::umask(behind);
    }
}

}  // namespace
}  // namespace korvel::common
