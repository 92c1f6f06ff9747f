// Digests of bytes as lower-case hexadecimal text.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace korvel::common::checksum {

/// Two lower-case hexadecimal digits per byte, high nibble first.
std::string to_hex(std::span<const unsigned char> bytes);

/// The SHA3-224 digest (FIPS 202) of `bytes`: 56 lower-case hexadecimal digits.
std::string sha3_224_hex(std::string_view bytes);

/// The SHA3-512 digest (FIPS 202) of `bytes`: 128 lower-case hexadecimal digits.
std::string sha3_512_hex(std::string_view bytes);

}  // namespace korvel::common::checksum
