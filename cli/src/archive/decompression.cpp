// Decompressing package archives: zstd and gzip readers over an open file, the format
// recognised by its first bytes.
#include "cli/src/archive/decompression.h"

#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/common/owned.h"

namespace korvel::cli::archive {
namespace {

using common::FileDescriptor;
using common::IoError;

using OwnedZstdDecoder = common::Owned<ZSTD_DCtx, ZSTD_freeDCtx>;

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

}  // namespace korvel::cli::archive
