/*
 * Percent-encodes text by a chosen set and decodes "%XX" back to bytes. append_percent_encoded
 * asks needs_percent_encoding about each byte. That check answers LineField first, then encodes C0
 * controls and bytes above "~" for every URL set, and finally adds each set's own characters.
 */
#include "src/common/percent_encoding.h"

#include "src/common/ascii.h"

namespace korvel::common {
namespace {

bool is_in(std::string_view set, unsigned char byte) {
    return set.find(static_cast<char>(byte)) != std::string_view::npos;
}

bool needs_percent_encoding(unsigned char byte, EncodeSet set) {
    // LineField keeps bytes from 0x80 up, unlike the URL sets, so it must be answered before the
    // shared check below would encode them.
    if (set == EncodeSet::LineField) return byte <= 0x20 || byte == 0x7F || byte == '%';
    if (byte <= 0x1F || byte > 0x7E) return true;
    switch (set) {
    case EncodeSet::C0Control:
        return false;
    case EncodeSet::Fragment:
        return is_in(" \"<>`", byte);
    case EncodeSet::Query:
        return is_in(" \"#<>", byte);
    case EncodeSet::SpecialQuery:
        return is_in(" \"#<>'", byte);
    case EncodeSet::Path:
        return is_in(" \"#<>?`{}", byte);
    case EncodeSet::Userinfo:
        return is_in(" \"#<>?`{}/:;=@[\\]^|", byte);
    case EncodeSet::OneSegment:
        return !ascii::is_alphanumeric(byte) && !is_in("-._~!$&'()*+,;=@", byte);
    case EncodeSet::LineField:
        return false;  // answered above: it keeps the bytes above DEL
    }
    return true;
}

}  // namespace

void append_percent_encoded(std::string& out, std::string_view utf8, EncodeSet set) {
    for (char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (needs_percent_encoding(byte, set)) {
            out += '%';
            // Example: byte 0xE9 gives "%E9", with high nibble 0xE and low nibble 0x9.
            out += ascii::kUpperHexDigits[byte >> 4];
            out += ascii::kUpperHexDigits[byte & 0xF];
        } else {
            out += c;
        }
    }
}

std::string percent_decode(std::string_view input) {
    std::string bytes;
    bytes.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // Example: "%41" decodes to "A"; a trailing "%4" fails i + 2 < size and is copied as it
        // is.
        if (input[i] == '%' && i + 2 < input.size() && ascii::is_hex_digit(input[i + 1]) &&
            ascii::is_hex_digit(input[i + 2])) {
            bytes += static_cast<char>(ascii::hex_digit_value(input[i + 1]) * 16 +
                                       ascii::hex_digit_value(input[i + 2]));
            i += 2;
        } else {
            bytes += input[i];
        }
    }
    return bytes;
}

}  // namespace korvel::common
