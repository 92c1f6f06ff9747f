/*
 * Computes digests with OpenSSL's EVP interface. One-shot helpers hash a string in memory, while
 * Digest wraps an EVP context that digest_for starts, update feeds and finish reads. file_checksum
 * streams a descriptor through such a Digest and puts the algorithm name in front. verify_file
 * opens a path and compares that text with the expected one. Every OpenSSL failure becomes an
 * IoError through digest_failure, which also empties OpenSSL's error queue.
 */
#include "src/common/checksum.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "src/common/ascii.h"

namespace korvel::common::checksum {
namespace {

Result<std::string, IoError> hex_digest(const EVP_MD* algorithm, std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The last argument selects no engine; on success length holds the digest size, 28 bytes for
    // SHA3-224 and 64 for SHA3-512.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, algorithm, nullptr) != 1) {
        return Fail{digest_failure()};
    }
    return to_hex(std::span<const unsigned char>(digest, length));
}

constexpr std::string_view kSha3_512 = "sha3-512";
// The digest takes the file in blocks of 1024 bytes; the kernel is asked for many blocks at a
// time, since a system call per kilobyte costs more than the digest of it.
constexpr std::size_t kDigestBlock = 1024;
constexpr std::size_t kReadBlocks = 64;

}  // namespace

std::string to_hex(std::span<const unsigned char> bytes) {
    std::string text(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High nibble, then low: byte 0xA7 gives 'a' from 10 and '7' from 7.
        text[2 * i] = ascii::kLowerHexDigits[bytes[i] >> 4];
        text[2 * i + 1] = ascii::kLowerHexDigits[bytes[i] & 0x0F];
    }
    return text;
}

IoError digest_failure() {
    // The first error is the cause; the rest of the queue is what it led to, and must not be
    // left for whoever asks OpenSSL next.
    const unsigned long first = ERR_get_error();
    ERR_clear_error();
    // An empty queue yields code 0; the failure is then reported as ENOMEM.
    if (first == 0) return IoError::from_code(ENOMEM);
    char text[256];
    // Writes at most 255 characters plus a terminating NUL, so a longer text is cut short.
    ERR_error_string_n(first, text, sizeof text);
    return IoError::custom(text);
}

Result<std::string, IoError> sha3_224_hex(std::string_view bytes) {
    return hex_digest(EVP_sha3_224(), bytes);
}

Result<std::string, IoError> sha3_512_hex(std::string_view bytes) {
    return hex_digest(EVP_sha3_512(), bytes);
}

void Digest::ReleaseContext::operator()(evp_md_ctx_st* context) const noexcept {
    EVP_MD_CTX_free(context);
}

Result<void, IoError> Digest::update(std::span<const unsigned char> bytes) {
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
        return Fail{digest_failure()};
    }
    return {};
}

Result<std::vector<unsigned char>, IoError> Digest::finish() {
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1) {
        return Fail{digest_failure()};
    }
    // Trims the EVP_MAX_MD_SIZE buffer to the real size, 64 bytes for SHA3-512.
    digest.resize(length);
    return digest;
}

Result<Digest, IoError> digest_for(std::string_view name) {
    // The name is checked before any OpenSSL context is allocated.
    if (name != kSha3_512) return Fail{IoError::custom("invalid input parameter")};
    std::unique_ptr<evp_md_ctx_st, Digest::ReleaseContext> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha3_512(), nullptr) != 1) {
        return Fail{digest_failure()};
    }
    return Digest(std::move(context));
}

Result<std::string, IoError> file_checksum(const FileDescriptor& file, std::string_view algorithm) {
    auto digest = digest_for(algorithm);
    if (!digest) return Fail{std::move(digest).error()};
    // 64 blocks, so each read call asks for up to 65536 bytes.
    std::vector<unsigned char> buffer(kDigestBlock * kReadBlocks);
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
        if (count < 0) {
            // A read interrupted by a signal is retried rather than reported.
            if (errno == EINTR) continue;
            return Fail{IoError::last()};
        }
        if (count == 0) break;
        const std::span<const unsigned char> read(buffer.data(), static_cast<std::size_t>(count));
        // A read of 1500 bytes is fed as 1024 bytes and then 476.
        for (std::size_t at = 0; at < read.size(); at += kDigestBlock) {
            auto fed = digest->update(read.subspan(at, std::min(kDigestBlock, read.size() - at)));
            if (!fed) return Fail{std::move(fed).error()};
        }
    }
    auto finished = digest->finish();
    if (!finished) return Fail{std::move(finished).error()};
    return std::string(algorithm) + ":" + to_hex(*finished);
}

Result<bool, IoError> verify_file(const std::filesystem::path& path, std::string_view expected) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return Fail{IoError::last()};
    // With no ':', find gives npos and the whole text is the algorithm. "sha3-512" alone hashes
    // the file, but the result carries a ':' and digits, so it never equals the expected text.
    const auto algorithm = expected.substr(0, expected.find(':'));
    auto actual = file_checksum(file, algorithm);
    if (!actual) return Fail{std::move(actual).error()};
    return *actual == expected;
}

}  // namespace korvel::common::checksum
