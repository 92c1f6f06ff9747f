#include "src/common/checksum.h"

#include <openssl/evp.h>

#include <new>

#include "src/common/ascii.h"

namespace korvel::common::checksum {
namespace {

std::string hex_digest(const EVP_MD* algorithm, std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A one-shot digest of a built-in algorithm fails only when OpenSSL cannot allocate its
    // context; that is reported like any other exhausted allocation.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, algorithm, nullptr) != 1) {
        throw std::bad_alloc();
    }
    return to_hex(std::span<const unsigned char>(digest, length));
}

}  // namespace

std::string to_hex(std::span<const unsigned char> bytes) {
    std::string text(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = ascii::kLowerHexDigits[bytes[i] >> 4];
        text[2 * i + 1] = ascii::kLowerHexDigits[bytes[i] & 0x0F];
    }
    return text;
}

std::string sha3_224_hex(std::string_view bytes) { return hex_digest(EVP_sha3_224(), bytes); }

std::string sha3_512_hex(std::string_view bytes) { return hex_digest(EVP_sha3_512(), bytes); }

}  // namespace korvel::common::checksum
