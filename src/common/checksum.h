// Digests of bytes as lower-case hexadecimal text, and the checksum texts ("sha3-512:" and the
// digest) that repository indexes carry for every archive.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/file.h"
#include "src/common/io_error.h"
#include "src/common/result.h"

struct evp_md_ctx_st;

namespace korvel::common::checksum {

/// Two lower-case hexadecimal digits per byte, high nibble first.
std::string to_hex(std::span<const unsigned char> bytes);

// Every digest is OpenSSL's. A digest fails only when OpenSSL cannot allocate what it needs or
// offers no SHA-3 (a configuration that loads no provider holding it); the error is then the
// I/O error of `digest_failure`.

/// The error of a failed digest: OpenSSL's own text of its first error ("error:…:reason"),
/// or, when it recorded none, the error of ENOMEM.
IoError digest_failure();

/// The SHA3-224 digest (FIPS 202) of `bytes`: 56 lower-case hexadecimal digits.
Result<std::string, IoError> sha3_224_hex(std::string_view bytes);

/// The SHA3-512 digest (FIPS 202) of `bytes`: 128 lower-case hexadecimal digits.
Result<std::string, IoError> sha3_512_hex(std::string_view bytes);

/// A digest being computed: fed with `update`, read once with `finish`.
class Digest {
public:
    Result<void, IoError> update(std::span<const unsigned char> bytes);
    /// The digest of everything fed so far; the object is spent afterwards.
    Result<std::vector<unsigned char>, IoError> finish();

private:
    struct ReleaseContext {
        void operator()(evp_md_ctx_st* context) const noexcept;
    };
    friend Result<Digest, IoError> digest_for(std::string_view name);
    explicit Digest(std::unique_ptr<evp_md_ctx_st, ReleaseContext> context)
        : context_(std::move(context)) {}

    std::unique_ptr<evp_md_ctx_st, ReleaseContext> context_;
};

/// A fresh digest for the algorithm `name`: exactly "sha3-512" (case-sensitive) gives SHA3-512;
/// any other name fails with the I/O error "invalid input parameter", a digest that cannot be
/// started with `digest_failure`.
Result<Digest, IoError> digest_for(std::string_view name);

/// The checksum text of everything still readable from `file`: `algorithm` as given, ":" and the
/// digest in lower-case hexadecimal. The file is read in blocks of 1024 bytes; an unknown
/// algorithm fails before anything is read, a read failure gives its I/O error, a failed digest
/// `digest_failure`.
Result<std::string, IoError> file_checksum(const FileDescriptor& file, std::string_view algorithm);

/// Whether the file at `path` has exactly the checksum text `expected` (compared byte for byte,
/// so upper-case digits never match). The algorithm is `expected` up to its first ":" (all of
/// it when there is none). Fails when the file cannot be opened or read, or the algorithm is
/// unknown.
Result<bool, IoError> verify_file(const std::filesystem::path& path, std::string_view expected);

}  // namespace korvel::common::checksum
