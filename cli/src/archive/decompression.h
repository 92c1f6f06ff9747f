// Decompressing package archives: zstd and gzip streams, and the recognition of which one a
// file holds by its first bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "src/common/file.h"
#include "src/common/io_error.h"
#include "src/common/result.h"

namespace korvel::cli::archive {

/// The first bytes of a zstd frame.
inline constexpr unsigned char kZstdMagic[] = {0x28, 0xB5, 0x2F, 0xFD};
/// The first bytes of a gzip member.
inline constexpr unsigned char kGzipMagic[] = {0x1F, 0x8B};

/// The size of the buffer a gzip file is read through.
inline constexpr std::size_t kGzipInputBufferSize = 32768;

/// Reads exactly `magic.size()` bytes from the file's current position, sets its position back
/// to 0 and tells whether those bytes are `magic`. A file with fewer bytes fails with the text
/// "failed to fill whole buffer"; a failing read or seek fails with its system error.
Result<bool, korvel::common::IoError> has_magic(const korvel::common::FileDescriptor& file,
                                        std::span<const unsigned char> magic);

/// The tar stream of an open, compressed archive file; dropping it closes the file.
class PackageReader {
public:
    virtual ~PackageReader() = default;
    PackageReader() = default;
    PackageReader(const PackageReader&) = delete;
    PackageReader& operator=(const PackageReader&) = delete;

    /// Decompresses the next bytes into `out` (which must not be empty): the count written,
    /// 0 at the clean end of the stream, or the error of reading or decoding. Input that ends
    /// inside a frame or member is an error, never a clean end. Several zstd frames or gzip
    /// members in a row give their contents one after another.
    virtual Result<std::size_t, korvel::common::IoError> read(std::span<std::byte> out) = 0;
};

/// A decoder for the file's compression: zstd when it begins 28 B5 2F FD (tested first, so a
/// file of fewer than 4 bytes fails with the short-read error), gzip when it begins 1F 8B,
/// otherwise the error "Unknown compression algorithm". On an error the file is closed.
Result<std::unique_ptr<PackageReader>, korvel::common::IoError> open_package_reader(
    korvel::common::FileDescriptor file);

}  // namespace korvel::cli::archive
