/*
 * Tests the package archive code: `has_magic`, `open_package_reader` and `unpack_package_archive`.
 * Helpers describe tar members as `Member` values, turn them into a GNU tar stream with
 * libarchive, compress that in memory with zstd or gzip and write it to a scratch file. Each test
 * then calls the function under test and compares the returned data or error text, the unpacked
 * modes, times and links, and whether descriptors and temporary directories are gone afterwards.
 * The `UnpackPackageArchive` fixture points TMPDIR at its own empty directory, so a test can check
 * that nothing is left behind. Some tests drop root's rights or run under resource limits.
 */
#include "cli/src/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "src/common/owned.h"
#include "tests/unit/support/emulation.h"
#include "tests/unit/support/env_guard.h"
#include "tests/unit/support/resource_limits.h"
#include "tests/unit/support/scratch_dir.h"
#include "tests/unit/support/umask_guard.h"
#include "tests/unit/support/without_root.h"

namespace korvel::cli::archive {
namespace {

namespace fs = std::filesystem;
using common::FileDescriptor;
using test::EnvGuard;
using test::ScratchDir;
using test::UmaskGuard;

// --- Writing archives -------------------------------------------------------------------------

/// One tar member as the test writes it: any kind, any raw name.
struct Member {
    // `add_member` maps each kind to a libarchive file type; `HardLink` is written as a
    // regular-file entry that carries a link target.
    enum class Kind { File, Dir, Symlink, HardLink, Fifo, CharDevice, BlockDevice };
    Kind kind;
    std::string name;
    /// A file's contents (a hard link may carry contents too), or a link's target.
    std::string text = {};
    // Passed as is to `archive_entry_set_perm`, so bits such as setuid or sticky reach the archive
    // and the unpacker decides what to keep.
    mode_t mode = 0644;
    // Tests compare unpacked `st_mtime` values against this default when a member gives no time of
    // its own.
    time_t mtime = 1'500'000'000;
};

Member file(std::string name, std::string content, mode_t mode = 0644, time_t mtime = 1'500'000'000) {
    return {Member::Kind::File, std::move(name), std::move(content), mode, mtime};
}
Member dir(std::string name, mode_t mode = 0755, time_t mtime = 1'500'000'000) {
    return {Member::Kind::Dir, std::move(name), {}, mode, mtime};
}
// Links get 0777, which is also the mode the unpacking test expects to read back with `lstat`.
Member symlink(std::string name, std::string target) {
    return {Member::Kind::Symlink, std::move(name), std::move(target), 0777};
}
// The target goes in `text`; the mode keeps the 0644 default and no contents are written for it.
Member hardlink(std::string name, std::string target) {
    return {Member::Kind::HardLink, std::move(name), std::move(target)};
}
// Used for FIFOs and devices, which carry no text and keep the 0644 default mode.
Member special(Member::Kind kind, std::string name) { return {kind, std::move(name)}; }

using OwnedWriter = common::Owned<struct archive, archive_write_free>;
using OwnedEntry = common::Owned<struct archive_entry, archive_entry_free>;

// Write callback for `archive_write_open`: `out` is the client pointer given there, a
// `std::string`. Returning the full size tells libarchive that the whole block was taken.
la_ssize_t append_to_string(struct archive*, void* out, const void* data, size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

// Writes one header, plus the data for a non-empty regular file. An `ASSERT` failure here returns
// only from this helper, but gtest still records the test as failed.
void add_member(struct archive* tar, const Member& member) {
    OwnedEntry entry(archive_entry_new());
    archive_entry_copy_pathname(entry.get(), member.name.c_str());
    archive_entry_set_perm(entry.get(), member.mode);
    archive_entry_set_mtime(entry.get(), member.mtime, 0);
    // Every kind starts at size 0 so that no body follows its header; only `File` sets a real size
    // below.
    archive_entry_set_size(entry.get(), 0);
    switch (member.kind) {
        case Member::Kind::File:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(member.text.size()));
            break;
        case Member::Kind::Dir: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
        case Member::Kind::Symlink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_copy_symlink(entry.get(), member.text.c_str());
            break;
        case Member::Kind::HardLink:
            // A hard link stays at size 0, so no bytes follow its header even when `text` would
            // allow contents.
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_copy_hardlink(entry.get(), member.text.c_str());
            break;
        case Member::Kind::Fifo: archive_entry_set_filetype(entry.get(), AE_IFIFO); break;
        case Member::Kind::CharDevice:
        case Member::Kind::BlockDevice:
            archive_entry_set_filetype(
                entry.get(), member.kind == Member::Kind::CharDevice ? AE_IFCHR : AE_IFBLK);
            // Device entries get a device number so the header is complete; the tests only check
            // that such entries are refused.
            archive_entry_set_rdevmajor(entry.get(), 1);
            archive_entry_set_rdevminor(entry.get(), 3);
            break;
    }
    // The error string is printed only when the header is rejected, for example over an odd name
    // or type.
    ASSERT_EQ(archive_write_header(tar, entry.get()), ARCHIVE_OK) << archive_error_string(tar);
    // Only regular files with contents get a data call; an empty file needs none after its size-0
    // header.
    if (member.kind == Member::Kind::File && !member.text.empty()) {
        ASSERT_EQ(archive_write_data(tar, member.text.data(), member.text.size()),
                  static_cast<la_ssize_t>(member.text.size()));
    }
}

/// A GNU tar stream of the members, in order, names as written.
std::string tar_of(const std::vector<Member>& members) {
    // Filled through `append_to_string`, which is registered as the writer's client data below.
    std::string out;
    OwnedWriter tar(archive_write_new());
    // GNU format, so that long names such as the 1500-level chains fit in one entry.
    archive_write_set_format_gnutar(tar.get());
    EXPECT_EQ(archive_write_open(tar.get(), &out, nullptr, append_to_string, nullptr), ARCHIVE_OK);
    for (const Member& member : members) add_member(tar.get(), member);
    // Closing writes the end-of-archive blocks into `out`; without it the stream would read as
    // truncated.
    EXPECT_EQ(archive_write_close(tar.get()), ARCHIVE_OK);
    return out;
}

// The buffer is sized by `ZSTD_compressBound`, so one call always fits; level 3, then cut to the
// real size.
std::string zstd_of(std::string_view data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const std::size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    EXPECT_FALSE(ZSTD_isError(size));
    out.resize(size);
    return out;
}

std::string gzip_of(std::string_view data) {
    z_stream stream{};
    // `16 + MAX_WBITS` makes deflate write a gzip header and trailer instead of a zlib wrapper.
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // `deflateBound` gives room for the whole output, so one `deflate` call with `Z_FINISH` must
    // end the stream.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // `total_out` is the number of bytes actually produced; the bound only sized the buffer.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Truncates any earlier contents, so one scratch path can be reused case after case.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// On failure the test is marked failed, but the invalid descriptor is still returned to the
// caller.
FileDescriptor open_file(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << path;
    return fd;
}

// Turns a result into one comparable string: "ok" on success, else the error's formatted text.
std::string error_text(const Result<UnpackedPackage, common::IoError>& result) {
    return result ? "ok" : result.error().fmt();
}

// --- has_magic --------------------------------------------------------------------------------

TEST(HasMagic, ComparesExactlyTheMagicsBytesOrFailsOnAShortFile) {
    // Each case writes `bytes` to a file and checks what `has_magic` answers for `magic`.
    struct Case {
        std::string bytes;
        std::string magic;
        std::string expected;  // "true", "false" or the error text
    };
    // A file shorter than the magic fails with a read error rather than answering false, even when
    // it is empty or its one byte matches.
    const std::vector<Case> cases = {
        {"\x28\xB5\x2F\xFD rest", "\x28\xB5\x2F\xFD", "true"},
        {"\x28\xB5\x2F\xFC rest", "\x28\xB5\x2F\xFD", "false"},
        {"\x28\xB5\x2F\xFD", "\x28\xB5\x2F\xFD", "true"},
        {"\x1F\x8B", "\x1F\x8B", "true"},
        {"\x8B\x1F", "\x1F\x8B", "false"},
        {"\x1F\x8B\x08", "\x28\xB5\x2F\xFD", "failed to fill whole buffer"},
        {"", "\x1F\x8B", "failed to fill whole buffer"},
        {"\x1F", "\x1F\x8B", "failed to fill whole buffer"},
    };
    ScratchDir scratch;
    for (const Case& test_case : cases) {
        write_file(scratch / "f", test_case.bytes);
        const FileDescriptor fd = open_file(scratch / "f");
        // `has_magic` takes bytes as unsigned chars, so the string is copied into that form.
        const std::vector<unsigned char> magic(test_case.magic.begin(), test_case.magic.end());
        const auto answer = has_magic(fd, magic);
        // Error text first; otherwise the boolean is spelled "true" or "false" to match
        // `expected`.
        const std::string got = !answer ? answer.error().fmt() : *answer ? "true" : "false";
        EXPECT_EQ(got, test_case.expected) << testing::PrintToString(test_case.bytes);
    }
}

// Checks both a match and a mismatch, so that the position is restored on either path.
TEST(HasMagic, SetsThePositionBackToTheStart) {
    ScratchDir scratch;
    write_file(scratch / "f", "\x1F\x8B more bytes");
    for (const bool matching : {true, false}) {
        const FileDescriptor fd = open_file(scratch / "f");
        const std::vector<unsigned char> magic =
            matching ? std::vector<unsigned char>{0x1F, 0x8B} : std::vector<unsigned char>{0, 0};
        ASSERT_TRUE(has_magic(fd, magic));
        // `lseek` with offset 0 and `SEEK_CUR` returns the current offset without moving it.
        EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
        // A second call on the same descriptor must give the same answer, which holds only if the
        // read started at offset 0.
        EXPECT_EQ(*has_magic(fd, magic), matching) << "the second test sees the same start";
    }
}

// --- open_package_reader ----------------------------------------------------------------------

/// Everything the reader yields, read `chunk` bytes at a time, or the first error's text.
std::string read_all(PackageReader& reader, std::size_t chunk) {
    std::string out;
    // One buffer is reused for every read; its size is what the loop varies across cases.
    std::vector<std::byte> buffer(chunk);
    for (;;) {
        auto count = reader.read(buffer);
        // Stops at the first error; any data read before it is dropped.
        if (!count) return "error: " + count.error().fmt();
        // A read of zero bytes marks the end of the decoded stream.
        if (*count == 0) return out;
        out.append(reinterpret_cast<const char*>(buffer.data()), *count);
    }
}

std::string sample_data() {
    std::string data;
    for (int i = 0; i < 20000; ++i) data += "line " + std::to_string(i * 7919 % 10007) + "\n";
    return data;
}

TEST(OpenPackageReader, RecognisesTheCompressionAndDecodesTheWholeStream) {
    const std::string data = sample_data();
    const std::string zstd = zstd_of(data);
    const std::string gzip = gzip_of(data);
    struct Case {
        std::string name;
        std::string bytes;
        std::string expected;  // the decoded data, or "error: " and the error text
    };
    // Long runs shrink to a few input bytes that decode to far more than one read takes, so
    // the decoders still hold output when the file has ended; their length is a multiple of
    // the small reads, so that the last read of a frame comes back full.
    const std::string runs = std::string(350000, 'a') + std::string(350000, 'b');
    // Error cases show that a file shorter than the magic, unknown magic, truncation and corrupt
    // data each fail with their own text.
    const std::vector<Case> cases = {
        {"zstd", zstd, data},
        {"zstd of long runs", zstd_of(runs), runs},
        {"gzip of long runs", gzip_of(runs), runs},
        {"long zstd frames in a row", zstd + zstd, data + data},
        {"long gzip members in a row", gzip + gzip, data + data},
        {"zstd frames in a row", zstd_of("first ") + zstd_of("second"), "first second"},
        {"gzip", gzip, data},
        {"gzip members in a row", gzip_of("first ") + gzip_of("second"), "first second"},
        {"plain tar", tar_of({file("a", "x")}), "error: Unknown compression algorithm"},
        {"three bytes of gzip magic", "\x1F\x8B\x08", "error: failed to fill whole buffer"},
        {"three bytes", "abc", "error: failed to fill whole buffer"},
        {"empty", "", "error: failed to fill whole buffer"},
        {"zstd cut off", zstd.substr(0, zstd.size() - 1), "error: zstd data ends inside a frame"},
        {"zstd cut off after the magic", zstd.substr(0, 4), "error: zstd data ends inside a frame"},
        {"gzip cut off", gzip.substr(0, gzip.size() - 1), "error: gzip data ends inside a member"},
        {"gzip cut off after its header", gzip.substr(0, 10), "error: gzip data ends inside a member"},
        {"zstd magic, then garbage", "\x28\xB5\x2F\xFD" + std::string(64, 'g'),
         "error: corrupt zstd data: Dictionary mismatch"},
        {"gzip magic, then garbage", "\x1F\x8B" + std::string(64, 'g'),
         "error: corrupt gzip data: unknown compression method"},
        {"gzip, then garbage", gzip_of("first ") + "garbage",
         "error: corrupt gzip data: incorrect header check"},
    };
    ScratchDir scratch;
    for (const Case& test_case : cases) {
        // Seven-byte reads exercise state kept between calls; 65536-byte reads take most output in
        // one call.
        for (const std::size_t chunk : {std::size_t{7}, std::size_t{65536}}) {
            write_file(scratch / "f", test_case.bytes);
            FileDescriptor fd = open_file(scratch / "f");
            // The number is saved before the descriptor is moved away, so it can be probed after
            // the reader has taken it.
            const int number = fd.get();
            auto reader = open_package_reader(std::move(fd));
            const std::string got = reader ? read_all(**reader, chunk) : "error: " + reader.error().fmt();
            // Only the first 200 characters are compared, to keep failure messages short; the size
            // check below covers the rest.
            EXPECT_EQ(got.substr(0, 200), test_case.expected.substr(0, 200))
                << test_case.name << ", read " << chunk << " bytes at a time";
            EXPECT_EQ(got.size(), test_case.expected.size()) << test_case.name;
            if (!reader) {
                // `F_GETFD` fails once the descriptor is closed, so a failed open must not leave
                // the file open.
                EXPECT_EQ(::fcntl(number, F_GETFD), -1) << test_case.name << ": file left open";
            }
        }
    }
}

TEST(OpenPackageReader, DroppingTheReaderClosesTheFile) {
    ScratchDir scratch;
    write_file(scratch / "f", zstd_of("data"));
    FileDescriptor fd = open_file(scratch / "f");
    const int number = fd.get();
    auto reader = open_package_reader(std::move(fd));
    ASSERT_TRUE(reader);
    EXPECT_NE(::fcntl(number, F_GETFD), -1);
    // `reset` destroys the reader held in the result, and its descriptor has to close with it.
    reader->reset();
    EXPECT_EQ(::fcntl(number, F_GETFD), -1);
}

// --- unpack_package_archive -------------------------------------------------------------------

/// What a tree holds, links not followed: each entry's mode word, and a file's time and
/// contents (its size when long) or a link's text. Directory times are left out: making and
/// removing the temporary directory changes that of its parent.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Keyed by path relative to `root`, so two snapshots of one tree compare equal when nothing
    // changed.
    std::map<std::string, std::string> seen;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat status {};
        EXPECT_EQ(::lstat(entry.path().c_str(), &status), 0);
        // The whole `st_mode` as a decimal number, so a change of type or of any permission bit
        // shows.
        std::string what = std::to_string(status.st_mode);
        if (!S_ISDIR(status.st_mode)) what += " " + std::to_string(status.st_mtime);
        if (S_ISREG(status.st_mode)) {
            const std::string contents = read_file(entry.path());
            // Contents of up to 64 bytes are kept as is; longer files are recorded by their size
            // only.
            what += " " + (contents.size() <= 64 ? contents : std::to_string(contents.size()));
        }
        // Records a link's own text, not what it points to.
        if (S_ISLNK(status.st_mode)) what += " -> " + fs::read_symlink(entry.path()).string();
        seen[fs::relative(entry.path(), root).string()] = what;
    }
    return seen;
}

struct stat lstat_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

/// A scratch directory with its own TMPDIR and a directory that stands for "outside".
class UnpackPackageArchive : public testing::Test {
protected:
    // The `victim` file lets the tests see any write outside the unpack directory. TMPDIR points
    // at `tmp_`, so every unpack directory is made there and `tmp_` must be empty again
    // afterwards.
    void SetUp() override {
        fs::create_directory(tmp_);
        fs::create_directory(outside_);
        write_file(outside_ / "victim", "untouched");
        env_.set("TMPDIR", tmp_.string());
    }

    // Always writes to the same `archive_` path; zstd unless `gzip` is set.
    fs::path archive_of(const std::vector<Member>& members, bool gzip = false) {
        const std::string tar = tar_of(members);
        write_file(archive_, gzip ? gzip_of(tar) : zstd_of(tar));
        return archive_;
    }

    ScratchDir scratch_;
    // Members are initialised in declaration order, and these three paths need `scratch_` to exist
    // first.
    const fs::path tmp_ = scratch_ / "tmp";
    const fs::path outside_ = scratch_ / "outside";
    const fs::path archive_ = scratch_ / "a.pkg";
    EnvGuard env_;
};

TEST_F(UnpackPackageArchive, UnpacksEveryKeptKindWithItsPermissionBitsAndTimes) {
    // The expected modes below ignore this 077 umask; for example, `bundle/tool` keeps 0755.
    const UmaskGuard umask(077);
    for (const bool gzip : {false, true}) {
        const fs::path path = archive_of({
            file("PkgManifest.json", R"({"name":"a","version":"1.0","arch":"x"})"),
            dir("bundle", 0755, 1'400'000'000),
            file("bundle/tool", "#!/bin/sh\n", 0755, 1'400'000'001),
            file("bundle/private", "p", 0640),
            file("bundle/setuid", "s", 04755),
            file("bundle/setgid", "g", 02711),
            dir("bundle/shared", 01777),
            dir("bundle/read-only", 0555),
            file("bundle/read-only/inside", "r", 0444),
            file("bundle/deep/er/file", "parents made on the way"),
            symlink("bundle/link", "/somewhere/else"),
            hardlink("bundle/second-name", "bundle/tool"),
            file("bundle/again", "first"),
            file("bundle/again", "second", 0600),
        }, gzip);
        auto package = unpack_package_archive(path);
        ASSERT_TRUE(package) << package.error().fmt();
        const fs::path bundle = package->dir / "bundle";
        struct Expected {
            std::string name;
            mode_t mode;
        };
        // The expected modes show setuid, setgid and sticky bits dropped (04755 becomes 0755,
        // 01777 becomes 0777), while the later `bundle/again` entry wins with its 0600.
        for (const auto& [name, mode] : std::vector<Expected>{
                 {"bundle", S_IFDIR | 0755},          {"bundle/tool", S_IFREG | 0755},
                 {"bundle/private", S_IFREG | 0640},  {"bundle/setuid", S_IFREG | 0755},
                 {"bundle/setgid", S_IFREG | 0711},   {"bundle/shared", S_IFDIR | 0777},
                 {"bundle/read-only", S_IFDIR | 0555}, {"bundle/read-only/inside", S_IFREG | 0444},
                 {"bundle/again", S_IFREG | 0600},    {"bundle/link", S_IFLNK | 0777}}) {
            // The whole `st_mode` is compared, so the file type must match as well as the bits.
            EXPECT_EQ(lstat_of(package->dir / name).st_mode, mode) << name << (gzip ? " gzip" : " zstd");
        }
        EXPECT_EQ(lstat_of(bundle).st_mtime, 1'400'000'000);
        EXPECT_EQ(lstat_of(bundle / "tool").st_mtime, 1'400'000'001);
        // No time was given for `private`, so it carries the `Member` default.
        EXPECT_EQ(lstat_of(bundle / "private").st_mtime, 1'500'000'000);
        EXPECT_EQ(read_file(bundle / "deep/er/file"), "parents made on the way");
        EXPECT_EQ(read_file(bundle / "again"), "second");
        EXPECT_EQ(fs::read_symlink(bundle / "link"), "/somewhere/else");
        // The same inode shows that the hard link was made as a link, not as a copy.
        EXPECT_EQ(lstat_of(bundle / "second-name").st_ino, lstat_of(bundle / "tool").st_ino);
        // Files belong to the unpacking user, not to the owner named in the tar headers.
        EXPECT_EQ(lstat_of(bundle / "tool").st_uid, ::geteuid());
        auto manifest = package->read_manifest();
        ASSERT_TRUE(manifest) << manifest.error().fmt();
        EXPECT_EQ(manifest->name, "a");
        EXPECT_EQ(package->file, path);
    }
}

// Without root's rights, so that the modes bind: a directory whose bits forbid writing,
// reading or searching it is still filled, gets its bits and time once its contents are in,
// and goes with the package.
TEST_F(UnpackPackageArchive, DirectoriesOfAnyModeAreFilledAndRemoved) {
    ::chmod(scratch_.path().c_str(), 0755);
    // Directory modes 0311, 0000, 0555 and 0500 each withhold read, write or search right, and
    // each still gets contents below it.
    const fs::path path = archive_of({
        dir("locked", 0311, 1'400'000'000),
        file("locked/file", "in a directory without read right", 0644, 1'400'000'001),
        dir("locked/none", 0000, 1'400'000'002),
        file("locked/none/file", "in a directory without any right"),
        dir("read-only", 0555, 1'400'000'003),
        dir("read-only/sub", 0500),
        file("read-only/sub/file", "below two read-only directories"),
    });
    // The unprivileged user must be able to make and remove directories in `tmp_`; the chmod above
    // lets it reach `tmp_` through the scratch directory.
    ASSERT_TRUE(test::give_to_unprivileged_user(tmp_));
    EXPECT_TRUE(test::run_without_root([&] {
        // Kept outside the block so that it can be checked after the package has been dropped.
        fs::path unpacked;
        {
            auto package = unpack_package_archive(path);
            if (!package) return false;
            unpacked = package->dir;
            const auto mode_and_time = [&](const char* name) {
                const struct stat status = lstat_of(unpacked / name);
                // `07777` keeps the permission bits and drops the file type bits.
                return std::pair(status.st_mode & 07777, status.st_mtime);
            };
            if (mode_and_time("locked") != std::pair<mode_t, time_t>(0311, 1'400'000'000) ||
                mode_and_time("locked/file") != std::pair<mode_t, time_t>(0644, 1'400'000'001) ||
                mode_and_time("locked/none") != std::pair<mode_t, time_t>(0000, 1'400'000'002) ||
                mode_and_time("read-only") != std::pair<mode_t, time_t>(0555, 1'400'000'003) ||
                (lstat_of(unpacked / "read-only/sub").st_mode & 07777) != 0500 ||
                read_file(unpacked / "locked/file") != "in a directory without read right" ||
                read_file(unpacked / "read-only/sub/file") != "below two read-only directories") {
                return false;
            }
        }
        // Reached after the package has been dropped at the end of the block, so its directory,
        // locked ones included, must be gone.
        return !fs::exists(unpacked) && fs::is_empty(tmp_);
    }));
    EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(UnpackPackageArchive, MakesAFreshlyNamedDirectoryInTmpdirThatThePackageOwns) {
    // The expected 0750 equals 0777 with the 027 umask bits cleared.
    const UmaskGuard umask(027);
    const fs::path path = archive_of({file("PkgManifest.json", "{}")});
    // The name must be ".tmp" followed by exactly six letters or digits.
    const std::regex name_form(R"(\.tmp[A-Za-z0-9]{6})");
    auto first = unpack_package_archive(path);
    // The same archive is passed as a `string_view` to exercise the second overload.
    auto second = unpack_package_archive(std::string_view(path.native()));
    ASSERT_TRUE(first) << first.error().fmt();
    ASSERT_TRUE(second) << second.error().fmt();
    for (const auto* package : {&*first, &*second}) {
        EXPECT_EQ(package->dir.parent_path(), tmp_);
        EXPECT_TRUE(std::regex_match(package->dir.filename().string(), name_form)) << package->dir;
        EXPECT_EQ(lstat_of(package->dir).st_mode, S_IFDIR | 0750);
        EXPECT_EQ(read_file(package->dir / "PkgManifest.json"), "{}");
        EXPECT_EQ(package->file, path);
    }
    // Two unpackings of one archive get distinct directories.
    EXPECT_NE(first->dir, second->dir);

    const fs::path first_dir = first->dir;
    // `close` removes the directory at once, while the package is still in scope.
    first->close();
    EXPECT_FALSE(fs::exists(first_dir)) << "closing removes the directory";
    const fs::path second_dir = second->dir;
    {
        // Moving the value out of the result must not remove the directory; the moved object
        // removes it when this block ends.
        const UnpackedPackage moved = std::move(second).value();
        EXPECT_TRUE(fs::exists(second_dir)) << "moving keeps the directory";
    }
    EXPECT_FALSE(fs::exists(second_dir)) << "dropping removes the directory";
    EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(UnpackPackageArchive, WithoutTmpdirTheDirectoryIsMadeInTmp) {
    // Unsets TMPDIR entirely, rather than setting it to an empty value.
    env_.set("TMPDIR", std::nullopt);
    auto package = unpack_package_archive(archive_of({file("x", "y")}));
    ASSERT_TRUE(package) << package.error().fmt();
    EXPECT_EQ(package->dir.parent_path(), "/tmp");
    EXPECT_EQ(read_file(package->dir / "x"), "y");
}

TEST_F(UnpackPackageArchive, EveryFailureIsReturnedWithTheDirectoryRemoved) {
    const std::string tar = tar_of({file("PkgManifest.json", "{}"), file("big", sample_data())});
    const std::string zstd = zstd_of(tar);
    const std::string gzip = gzip_of(tar);
    struct Case {
        std::string name;
        // The "no file" case matches by name, not by its empty `bytes`.
        std::string bytes;  // the archive file's contents; unset: no file at all
        std::string expected;
        // When set, TMPDIR points at this name under the scratch directory, which does not exist.
        std::string tmpdir = {};
    };
    // Failures come from opening, from decoding, from making the directory and from reading the
    // tar; in each case `tmp_` must end up empty.
    const std::vector<Case> cases = {
        {"no file", {}, "No such file or directory (os error 2)"},
        {"short file", "\x1F\x8B\x08", "failed to fill whole buffer"},
        {"plain tar", tar, "Unknown compression algorithm"},
        {"no temporary directory", zstd, "No such file or directory (os error 2)", "missing"},
        {"zstd cut off at the end", zstd.substr(0, zstd.size() - 2), "zstd data ends inside a frame"},
        {"zstd cut off in the middle", zstd.substr(0, zstd.size() / 2),
         "zstd data ends inside a frame"},
        {"gzip cut off at the end", gzip.substr(0, gzip.size() - 2), "gzip data ends inside a member"},
        {"gzip damaged", gzip.substr(0, 40) + std::string(100, '\xAA') + gzip.substr(140),
         "corrupt gzip data: invalid"},
        {"zstd of no tar", zstd_of(std::string(700, 'n')), "Unrecognized archive format"},
        {"zstd of a tar cut off", zstd_of(tar.substr(0, 1500)), "Truncated tar archive"},
    };
    for (const Case& test_case : cases) {
        // Removes the previous case's archive, so that "no file" really finds no file.
        fs::remove(archive_);
        if (test_case.name != "no file") write_file(archive_, test_case.bytes);
        if (!test_case.tmpdir.empty()) env_.set("TMPDIR", (scratch_ / test_case.tmpdir).string());
        auto package = unpack_package_archive(archive_);
        // TMPDIR is reset before the checks, so later cases use `tmp_` again.
        env_.set("TMPDIR", tmp_.string());
        // Only the start is compared, because some texts go on with details that are not checked.
        EXPECT_EQ(error_text(package).substr(0, test_case.expected.size()), test_case.expected)
            << test_case.name << ": " << error_text(package);
        EXPECT_TRUE(fs::is_empty(tmp_)) << test_case.name;
    }
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    // Counts every entry in /proc/self/fd, including the descriptor this iteration holds open.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// "d/d/…/d", `levels` names long.
std::string chain_of(std::size_t levels, const std::string& name = "d") {
    // For example, `chain_of(3)` gives "d/d/d".
    std::string path = name;
    for (std::size_t level = 1; level < levels; ++level) path += "/" + name;
    return path;
}

TEST_F(UnpackPackageArchive, ADeepArchiveUnpacksWithAFewDescriptors) {
    // Far more directories, each an entry, than descriptors may be open; each read-only.
    constexpr std::size_t kLevels = 1500;
    std::vector<Member> members;
    // Each directory is 0555, so its contents must go in before its mode is set.
    for (std::size_t level = 1; level <= kLevels; ++level) members.push_back(dir(chain_of(level), 0555));
    members.push_back(file(chain_of(kLevels) + "/leaf", "leaf"));
    const fs::path path = archive_of(members);
    // Only 16 descriptors above those already open, far fewer than the 1500 levels.
    const rlim_t limit = open_descriptors() + 16;
    EXPECT_TRUE(test::holds_under_limits({{RLIMIT_NOFILE, limit}}, [&] {
        std::size_t read_only_directories = 0;
        {
            auto package = unpack_package_archive(path);
            if (!package) return false;
            // The walk runs under the same limit, inside the package's scope.
            auto walk = common::walk_dir(package->dir);
            if (!walk) return false;
            while (auto item = walk->advance()) {
                if (!item->ok()) return false;
                auto status = walk->last_status();
                // Counts the directories that still carry 0555 after unpacking; there must be one
                // per level.
                if (status && S_ISDIR(status->st_mode) && (status->st_mode & 07777) == 0555) {
                    ++read_only_directories;
                }
            }
        }
        // Dropping the package removed its directory.
        return read_only_directories == kLevels && fs::is_empty(tmp_);
    }));
    EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(UnpackPackageArchive, RunningOutOfMemoryFailsTheUnpackingWithTheDirectoryRemoved) {
#if defined(__SANITIZE_ADDRESS__)
    // An address space limit cannot be used while the sanitizer's shadow memory is mapped.
    GTEST_SKIP() << "the sanitizer's shadow memory leaves no address space limit usable";
#else
    KORVEL_SKIP_WHEN_EMULATED("the emulator's own memory lies in the address space a limit bounds");
    // A chain of directory entries (gzip: a zstd window would not fit): a record kept per
    // directory takes more than the limit leaves, a path kept per directory far more.
    std::vector<Member> members;
    // 4000 nested directory entries; gzip is used because a zstd window would not fit under the
    // limit.
    for (std::size_t level = 1; level <= 4000; ++level) members.push_back(dir(chain_of(level)));
    const fs::path path = archive_of(members, /*gzip=*/true);
    EXPECT_TRUE(test::holds_under_limits({}, [&] {
        test::use_up_free_heap();
        // Allows 512 KiB (`512 << 10` = 524288 bytes) above the address space already in use.
        if (!test::limit_address_space_to_now_and(rlim_t{512} << 10)) return false;
        auto package = unpack_package_archive(path);
        // The failure must carry `ENOMEM` as its code, not just any error.
        const bool failed = !package.ok() && package.error().code == ENOMEM;
        return failed && fs::is_empty(tmp_);
    }));
    EXPECT_TRUE(fs::is_empty(tmp_));
#endif
}

TEST_F(UnpackPackageArchive, ADirectoryAsTheArchiveFailsWithTheReadError) {
    // Opening a directory succeeds, but the first read fails with the text given below.
    auto package = unpack_package_archive(outside_);
    EXPECT_EQ(error_text(package), "Is a directory (os error 21)");
}

// Each archive tries to place or change something outside the directory. Refused ones fail the
// unpacking; either way nothing outside changes and no temporary directory is left.
TEST_F(UnpackPackageArchive, NothingIsWrittenOutsideTheDirectory) {
    // Used in hard link targets as an absolute path that exists outside the unpack directory.
    const std::string victim = (outside_ / "victim").string();
    const std::string outside = outside_.string();
    struct Case {
        std::string name;
        std::vector<Member> members;
        std::string expected;  // the start of the error text, or "ok"
    };
    // The three "ok" cases replace a link inside the directory rather than following it, and
    // accept an entry that names the directory itself.
    const std::vector<Case> cases = {
        {"a name with ..", {file("../outside/x", "evil")},
         "archive entry leads outside the directory: ../outside/x"},
        {"a name with .. further in", {dir("a"), file("a/../../outside/x", "evil")},
         "archive entry leads outside the directory: a/../../outside/x"},
        {"an absolute name", {file(outside + "/x", "evil")},
         "archive entry leads outside the directory: " + outside + "/x"},
        {"a file through a link to outside", {symlink("link", outside), file("link/x", "evil")},
         "Cannot extract through symlink"},
        {"a file through a link to the parent", {symlink("link", ".."), file("link/outside/x", "evil")},
         "Cannot extract through symlink"},
        {"a directory through a link", {symlink("link", outside), dir("link/sub")},
         "Cannot extract through symlink"},
        {"a file through a link to a link", {symlink("a", outside), symlink("b", "a"), file("b/x", "evil")},
         "Cannot extract through symlink"},
        {"a hard link to an absolute path", {hardlink("h", victim)},
         "archive entry is a hard link to outside the directory: h -> " + victim},
        {"a hard link to /etc/passwd", {hardlink("h", "/etc/passwd")},
         "archive entry is a hard link to outside the directory: h -> /etc/passwd"},
        {"a hard link to ..", {hardlink("h", "../outside/victim")},
         "archive entry is a hard link to outside the directory: h -> ../outside/victim"},
        {"a hard link through a link", {symlink("link", outside), hardlink("h", "link/victim")},
         "Cannot extract through symlink"},
        {"a FIFO", {special(Member::Kind::Fifo, "fifo")}, "archive entry is a FIFO: fifo"},
        {"a character device", {special(Member::Kind::CharDevice, "null")},
         "archive entry is a device file: null"},
        {"a block device", {special(Member::Kind::BlockDevice, "disk")},
         "archive entry is a device file: disk"},
        {"a file in place of the directory", {file(".", "x")},
         "archive entry would replace the directory itself: ."},
        {"a file over a link to outside", {symlink("link", victim), file("link", "replaced")}, "ok"},
        {"a hard link to a link to outside, then a file of its name",
         {symlink("link", victim), hardlink("h", "link"), file("h", "replaced")}, "ok"},
        {"a directory entry for the directory itself", {dir("./", 0700), file("./x", "y")}, "ok"},
    };
    for (const Case& test_case : cases) {
        const fs::path path = archive_of(test_case.members);
        // Taken after the archive has been written, so that writing the archive does not show as a
        // change.
        const auto before = snapshot(scratch_.path());
        {
            auto package = unpack_package_archive(path);
            EXPECT_EQ(error_text(package).substr(0, test_case.expected.size()), test_case.expected)
                << test_case.name << ": " << error_text(package);
            // Checks that the file replaced the link in place, not that it wrote through the link
            // to the victim.
            if (package && test_case.name == "a file over a link to outside") {
                EXPECT_EQ(read_file(package->dir / "link"), "replaced");
                // `symlink_status` does not follow links, so a regular file here means the link
                // itself was replaced.
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(package->dir / "link")));
            }
        }
        // Compared after the package has been dropped, so that its removed directory is not part
        // of the tree.
        EXPECT_EQ(snapshot(scratch_.path()), before) << test_case.name;
        EXPECT_TRUE(fs::is_empty(tmp_)) << test_case.name;
    }
}

}  // namespace
}  // namespace korvel::cli::archive
