#include "cli/src/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "src/common/owned.h"
#include "src/common/tree.h"

namespace korvel::cli::archive {
namespace {

namespace fs = std::filesystem;
using common::FileDescriptor;
using common::IoError;

using OwnedZstdDecoder = common::Owned<ZSTD_DCtx, ZSTD_freeDCtx>;
using OwnedArchiveReader = common::Owned<struct archive, archive_read_free>;
using OwnedDiskWriter = common::Owned<struct archive, archive_write_free>;

/// Reads what the file gives at once, up to `size` bytes; 0 at its end.
Result<std::size_t, IoError> read_some(int fd, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t count = ::read(fd, buffer, size);
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return Fail{IoError::last()};
    }
}

/// Reads exactly `size` bytes, failing with the short-read error at an early end.
Result<void, IoError> read_exact(int fd, unsigned char* buffer, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        auto count = read_some(fd, buffer + filled, size - filled);
        if (!count) return Fail{std::move(count).error()};
        if (*count == 0) return Fail{IoError::custom("failed to fill whole buffer")};
        filled += *count;
    }
    return {};
}

// The decoders keep their input buffer's position in the decoder's own structures, so they
// stay where they were made (behind the pointer `open_package_reader` returns).

class ZstdReader final : public PackageReader {
public:
    ZstdReader(FileDescriptor file, OwnedZstdDecoder decoder)
        : file_(std::move(file)), decoder_(std::move(decoder)), input_(ZSTD_DStreamInSize()) {}

    Result<std::size_t, IoError> read(std::span<std::byte> out) override {
        for (;;) {
            if (in_.pos == in_.size && !at_end_) {
                auto count = read_some(file_.get(), input_.data(), input_.size());
                if (!count) return Fail{std::move(count).error()};
                in_ = ZSTD_inBuffer{input_.data(), *count, 0};
                at_end_ = *count == 0;
            }
            if (at_end_ && in_.pos == in_.size) {
                // A frame decoded and flushed whole: another call would only wait for the next.
                if (frame_hint_ == 0) return std::size_t{0};
                // A full output buffer may leave decoded bytes inside the decoder; only a call
                // that leaves room shows that nothing more will come.
                if (!output_was_full_) {
                    return Fail{IoError::custom("zstd data ends inside a frame")};
                }
            }
            ZSTD_outBuffer output{out.data(), out.size(), 0};
            const std::size_t hint = ZSTD_decompressStream(decoder_.get(), &output, &in_);
            if (ZSTD_isError(hint)) {
                return Fail{IoError::custom(std::string("corrupt zstd data: ") +
                                            ZSTD_getErrorName(hint))};
            }
            frame_hint_ = hint;
            output_was_full_ = output.pos == output.size;
            if (output.pos > 0) return output.pos;
        }
    }

private:
    FileDescriptor file_;
    OwnedZstdDecoder decoder_;
    std::vector<std::byte> input_;
    ZSTD_inBuffer in_{nullptr, 0, 0};
    bool at_end_ = false;
    bool output_was_full_ = false;
    /// The decoder's last answer: 0 once a frame has been decoded and flushed whole.
    std::size_t frame_hint_ = 1;
};

/// A zlib inflate stream for gzip members, ended when dropped.
class InflateStream {
public:
    InflateStream() = default;
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;
    ~InflateStream() {
        if (initialised_) inflateEnd(&stream_);
    }

    Result<void, IoError> init() {
        const int rc = inflateInit2(&stream_, 16 + MAX_WBITS);
        if (rc != Z_OK) return Fail{error(rc)};
        initialised_ = true;
        return {};
    }

    z_stream& get() { return stream_; }

    IoError error(int rc) const {
        return IoError::custom(std::string("corrupt gzip data: ") +
                               (stream_.msg != nullptr ? stream_.msg : zError(rc)));
    }

private:
    z_stream stream_{};
    bool initialised_ = false;
};

class GzipReader final : public PackageReader {
public:
    explicit GzipReader(FileDescriptor file)
        : file_(std::move(file)), input_(kGzipInputBufferSize) {}

    Result<void, IoError> init() { return inflate_.init(); }

    Result<std::size_t, IoError> read(std::span<std::byte> out) override {
        z_stream& stream = inflate_.get();
        for (;;) {
            if (stream.avail_in == 0 && !at_end_) {
                auto count = read_some(file_.get(), input_.data(), input_.size());
                if (!count) return Fail{std::move(count).error()};
                stream.next_in = reinterpret_cast<Bytef*>(input_.data());
                stream.avail_in = static_cast<uInt>(*count);
                at_end_ = *count == 0;
            }
            if (member_ended_) {
                if (stream.avail_in == 0) {
                    if (at_end_) return std::size_t{0};
                    continue;
                }
                // Another member follows the one just ended.
                if (const int rc = inflateReset(&stream); rc != Z_OK) {
                    return Fail{inflate_.error(rc)};
                }
                member_ended_ = false;
            }
            const std::size_t room = std::min<std::size_t>(out.size(), std::numeric_limits<uInt>::max());
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = static_cast<uInt>(room);
            const int rc = inflate(&stream, Z_NO_FLUSH);
            const std::size_t produced = room - stream.avail_out;
            if (rc == Z_STREAM_END) {
                member_ended_ = true;
            } else if (rc == Z_BUF_ERROR) {
                // No progress was possible: only more input helps, and there is none.
                if (at_end_ && stream.avail_in == 0 && produced == 0) {
                    return Fail{IoError::custom("gzip data ends inside a member")};
                }
            } else if (rc != Z_OK) {
                return Fail{inflate_.error(rc)};
            }
            if (produced > 0) return produced;
        }
    }

private:
    FileDescriptor file_;
    std::vector<std::byte> input_;
    InflateStream inflate_;
    bool at_end_ = false;
    bool member_ended_ = false;
};

Result<std::unique_ptr<PackageReader>, IoError> open_zstd_reader(FileDescriptor file) {
    OwnedZstdDecoder decoder(ZSTD_createDCtx());
    if (!decoder) return Fail{IoError::custom("failed to create the zstd decoder")};
    return std::unique_ptr<PackageReader>(
        std::make_unique<ZstdReader>(std::move(file), std::move(decoder)));
}

Result<std::unique_ptr<PackageReader>, IoError> open_gzip_reader(FileDescriptor file) {
    auto reader = std::make_unique<GzipReader>(std::move(file));
    if (auto ready = reader->init(); !ready) return Fail{std::move(ready).error()};
    return std::unique_ptr<PackageReader>(std::move(reader));
}

// --- The temporary directory ---------------------------------------------------------------

fs::path system_temp_dir() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
}

std::string random_temp_name() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += kAlphabet[pick(random)];
    return name;
}

/// Makes a directory of a name not in use yet; the guard returned removes it when dropped.
Result<common::TreeRemoval, IoError> create_temp_dir() {
    constexpr int kAttempts = 1000;
    const fs::path parent = system_temp_dir();
    IoError last_error = IoError::from_code(EEXIST);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        fs::path dir = parent / random_temp_name();
        if (::mkdir(dir.c_str(), 0777) == 0) return common::TreeRemoval(std::move(dir));
        last_error = IoError::last();
        if (errno != EEXIST) break;
    }
    return Fail{std::move(last_error)};
}

// --- Unpacking the tar stream ----------------------------------------------------------------

/// The entry path `name` below the directory ("a/b", "" for the directory itself), empty
/// and "." components dropped; nothing when it is absolute or holds "..".
std::optional<std::string> path_below(std::string_view name) {
    if (!name.empty() && name.front() == '/') return std::nullopt;
    std::string below;
    while (!name.empty()) {
        const std::size_t slash = name.find('/');
        const std::string_view part = name.substr(0, slash);
        name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        if (!below.empty()) below += '/';
        below += part;
    }
    return below;
}

std::string_view text_of(const char* text) { return text != nullptr ? text : ""; }

/// What an entry of a kind that is never unpacked is, for its refusal.
std::optional<std::string_view> refused_kind(mode_t file_type) {
    switch (file_type) {
        case AE_IFREG:
        case AE_IFDIR:
        case AE_IFLNK:
            return std::nullopt;
        case AE_IFCHR:
        case AE_IFBLK:
            return "a device file";
        case AE_IFIFO:
            return "a FIFO";
        case AE_IFSOCK:
            return "a socket";
        default:
            return "of an unknown kind";
    }
}

/// The tar reader's error as it reports it.
IoError reader_error(struct archive* reader) {
    const char* text = archive_error_string(reader);
    if (text != nullptr) return IoError::custom(text);
    const int code = archive_errno(reader);
    return code > 0 ? IoError::from_code(code) : IoError::custom("damaged tar archive");
}

/// The disk writer's error, with the system's text when it names a system error.
IoError writer_error(struct archive* writer) {
    const int code = archive_errno(writer);
    const char* text = archive_error_string(writer);
    if (text == nullptr) return code > 0 ? IoError::from_code(code) : IoError::custom("write failed");
    if (code <= 0) return IoError::custom(text);
    return IoError::custom(std::string(text) + ": " + IoError::from_code(code).fmt());
}

// Safe writing: nothing through a symbolic link, no "..", permission bits and times kept,
// no owner, no extended attributes, ACLs or file flags. Without ARCHIVE_EXTRACT_UNLINK, since
// with it a symbolic link in the way is silently replaced. Absolute paths are allowed only
// because every entry is rewritten to the absolute path below the directory after its own
// name was checked to be relative.
constexpr int kDiskOptions = ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                             ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME;

class TarUnpacker {
public:
    TarUnpacker(PackageReader& reader, std::string root)
        : decoder_(reader), root_(std::move(root)) {}

    Result<void, IoError> run() {
        OwnedArchiveReader tar(archive_read_new());
        OwnedDiskWriter disk(archive_write_disk_new());
        if (!tar || !disk) return Fail{IoError::from_code(ENOMEM)};
        archive_read_support_format_tar(tar.get());
        if (archive_read_open(tar.get(), this, nullptr, &TarUnpacker::feed, nullptr) !=
            ARCHIVE_OK) {
            return Fail{tar_failure(tar.get())};
        }
        if (archive_write_disk_set_options(disk.get(), kDiskOptions) != ARCHIVE_OK) {
            return Fail{writer_error(disk.get())};
        }
        for (;;) {
            struct archive_entry* entry = nullptr;
            const int rc = archive_read_next_header(tar.get(), &entry);
            if (rc == ARCHIVE_EOF) break;
            if (rc < ARCHIVE_WARN) return Fail{tar_failure(tar.get())};
            if (auto written = write_entry(tar.get(), disk.get(), entry); !written) {
                return written;
            }
        }
        // Directories get their final modes and times only when the writer closes.
        if (archive_write_close(disk.get()) < ARCHIVE_WARN) return Fail{writer_error(disk.get())};
        return drain();
    }

private:
    static la_ssize_t feed(struct archive* tar, void* context, const void** block) {
        auto& self = *static_cast<TarUnpacker*>(context);
        auto count = self.decoder_.read(self.block_);
        if (!count) {
            archive_set_error(tar, EIO, "%s", count.error().fmt().c_str());
            self.decoder_error_ = std::move(count).error();
            return -1;
        }
        *block = self.block_.data();
        return static_cast<la_ssize_t>(*count);
    }

    /// The decoder's own error when the stream broke there, else the tar reader's.
    IoError tar_failure(struct archive* tar) {
        if (decoder_error_) return std::move(*decoder_error_);
        return reader_error(tar);
    }

    /// The tar reader stops at the archive's end marker; the rest of the compressed stream
    /// must still end cleanly, or a cut-off file would pass.
    Result<void, IoError> drain() {
        for (;;) {
            auto count = decoder_.read(block_);
            if (!count) return Fail{std::move(count).error()};
            if (*count == 0) return {};
        }
    }

    Result<void, IoError> write_entry(struct archive* tar, struct archive* disk,
                                      struct archive_entry* entry) {
        auto placed = place_below_root(entry);
        if (!placed) return Fail{std::move(placed).error()};
        if (!*placed) {
            if (archive_read_data_skip(tar) < ARCHIVE_WARN) return Fail{tar_failure(tar)};
            return {};
        }
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        if (archive_write_header(disk, entry) < ARCHIVE_WARN) return Fail{writer_error(disk)};
        if (auto copied = copy_data(tar, disk); !copied) return copied;
        if (archive_write_finish_entry(disk) < ARCHIVE_WARN) return Fail{writer_error(disk)};
        return {};
    }

    /// Checks the entry and rewrites its path (and a hard link's target) to the absolute path
    /// below the directory. False for an entry naming the directory itself, which is left
    /// as it was made; an entry that could lead outside, or of a kind never unpacked, fails.
    Result<bool, IoError> place_below_root(struct archive_entry* entry) {
        const std::string_view name = text_of(archive_entry_pathname(entry));
        const auto below = path_below(name);
        if (!below) return refusal("archive entry leads outside the directory: ", name);
        if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
            const auto target = path_below(hardlink);
            if (!target || target->empty() || below->empty()) {
                return refusal("archive entry is a hard link to outside the directory: ",
                               std::string(name) + " -> " + hardlink);
            }
            archive_entry_copy_hardlink(entry, (root_ + "/" + *target).c_str());
        } else if (const auto kind = refused_kind(archive_entry_filetype(entry))) {
            return refusal(std::string("archive entry is ") + std::string(*kind) + ": ", name);
        }
        if (below->empty()) {
            if (archive_entry_filetype(entry) == AE_IFDIR) return false;
            return refusal("archive entry would replace the directory itself: ", name);
        }
        archive_entry_copy_pathname(entry, (root_ + "/" + *below).c_str());
        return true;
    }

    static Fail<IoError> refusal(std::string_view what, std::string_view name) {
        return Fail{IoError::custom(std::string(what) + std::string(name))};
    }

    Result<void, IoError> copy_data(struct archive* tar, struct archive* disk) {
        for (;;) {
            const void* data = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            const int rc = archive_read_data_block(tar, &data, &size, &offset);
            if (rc == ARCHIVE_EOF) return {};
            if (rc < ARCHIVE_WARN) return Fail{tar_failure(tar)};
            if (archive_write_data_block(disk, data, size, offset) < ARCHIVE_WARN) {
                return Fail{writer_error(disk)};
            }
        }
    }

    PackageReader& decoder_;
    /// The directory's path with symbolic links resolved, so that the writer's check for
    /// symbolic links on the way meets only those the archive made.
    std::string root_;
    std::array<std::byte, 65536> block_{};
    std::optional<IoError> decoder_error_;
};

}  // namespace

Result<bool, IoError> has_magic(const FileDescriptor& file, std::span<const unsigned char> magic) {
    std::vector<unsigned char> start(magic.size(), 0);
    if (auto read = read_exact(file.get(), start.data(), start.size()); !read) {
        return Fail{std::move(read).error()};
    }
    if (::lseek(file.get(), 0, SEEK_SET) < 0) return Fail{IoError::last()};
    return std::equal(start.begin(), start.end(), magic.begin(), magic.end());
}

Result<std::unique_ptr<PackageReader>, IoError> open_package_reader(FileDescriptor file) {
    auto zstd = has_magic(file, kZstdMagic);
    if (!zstd) return Fail{std::move(zstd).error()};
    if (*zstd) return open_zstd_reader(std::move(file));
    auto gzip = has_magic(file, kGzipMagic);
    if (!gzip) return Fail{std::move(gzip).error()};
    if (*gzip) return open_gzip_reader(std::move(file));
    return Fail{IoError::custom("Unknown compression algorithm")};
}

Result<UnpackedPackage, IoError> unpack_package_archive(const fs::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return Fail{IoError::last()};
    auto reader = open_package_reader(std::move(file));
    if (!reader) return Fail{std::move(reader).error()};
    auto dir = create_temp_dir();
    if (!dir) return Fail{std::move(dir).error()};
    std::error_code resolve_error;
    const fs::path root = fs::canonical(dir->root(), resolve_error);
    if (resolve_error) return Fail{IoError::from_code(resolve_error.value())};
    if (auto unpacked = TarUnpacker(**reader, root.string()).run(); !unpacked) {
        return Fail{std::move(unpacked).error()};
    }
    reader->reset();
    fs::path unpacked_dir = dir->root();
    return UnpackedPackage{path, std::move(unpacked_dir), std::move(dir).value()};
}

Result<UnpackedPackage, IoError> unpack_package_archive(std::string_view path) {
    return unpack_package_archive(fs::path(path));
}

Result<void, korvel::install::InstallError> install_package_file(Korvel& handle, std::filesystem::path path,
                                                const korvel::install::InstallOptions& options) {
    auto unpacked = unpack_package_archive(path);
    if (!unpacked) {
        return Fail{korvel::install::InstallError{korvel::install::InstallError::Package{
            ReadPackageError{ReadPackageError::Kind::Open, std::move(unpacked).error()}}}};
    }
    // The package owns its directory: leaving this scope removes it, installed or not.
    return korvel::install::install_package(handle, *unpacked, options);
}

}  // namespace korvel::cli::archive
