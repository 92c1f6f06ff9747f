#include "src/common/url_host.h"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace korvel::common {
namespace {

bool is_c0_control(unsigned char byte) { return byte <= 0x1F; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alphanumeric(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view::size_type find_byte(std::string_view set, unsigned char byte) {
    return set.find(static_cast<char>(byte));
}

bool is_forbidden_host_byte(unsigned char byte) {
    return byte != 0 ? find_byte("\t\n\r #/:<>?@[\\]^|", byte) != std::string_view::npos
                     : true;
}

bool is_forbidden_domain_byte(unsigned char byte) {
    return is_forbidden_host_byte(byte) || is_c0_control(byte) || byte == '%' || byte == 0x7F;
}

std::vector<std::string_view> split_on_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::string_view::size_type start = 0;
    while (true) {
        auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

std::string percent_decode(std::string_view input) {
    std::string bytes;
    bytes.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
            is_ascii_hex_digit(input[i + 2])) {
            bytes.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
            i += 2;
        } else {
            bytes.push_back(input[i]);
        }
    }
    return bytes;
}

// Large enough to fail every range check below, small enough never to overflow.
constexpr std::uint64_t kIpv4NumberCap = std::uint64_t{1} << 40;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : part) {
        unsigned digit;
        if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = static_cast<unsigned>(hex_value(c));
        } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
            digit = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        value = std::min(value * radix + digit, kIpv4NumberCap);
    }
    return value;
}

// A domain whose last label is a number must be an IPv4 address ("1.2.3.4", "0x7f.1",
// "foo.09" fails as one).
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_on_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    bool all_digits = !last.empty();
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    return all_digits || parse_ipv4_number(last).has_value();
}

Result<std::string, UrlError> parse_ipv4(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return Fail{UrlError{UrlError::Kind::InvalidIpv4}};
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) return Fail{UrlError{UrlError::Kind::InvalidIpv4}};
        numbers.push_back(*number);
    }
    const std::size_t count = numbers.size();
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return Fail{UrlError{UrlError::Kind::InvalidIpv4}};
    }
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - count)))) {
        return Fail{UrlError{UrlError::Kind::InvalidIpv4}};
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!text.empty()) text += '.';
        text += std::to_string((address >> shift) & 0xFF);
    }
    return text;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

// Reads the dotted IPv4 tail of an IPv6 address into two pieces.
bool parse_ipv4_in_ipv6(std::string_view input, std::size_t& pointer, Ipv6Address& address,
                        std::size_t& piece_index) {
    auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
    if (piece_index > 6) return false;
    int numbers_seen = 0;
    while (pointer < input.size()) {
        if (numbers_seen > 0) {
            if (at(pointer) != '.' || numbers_seen >= 4) return false;
            ++pointer;
        }
        if (!is_ascii_digit(at(pointer))) return false;
        std::optional<unsigned> piece;
        while (is_ascii_digit(at(pointer))) {
            unsigned digit = static_cast<unsigned>(at(pointer) - '0');
            if (!piece) {
                piece = digit;
            } else if (*piece == 0) {
                return false;
            } else {
                piece = *piece * 10 + digit;
            }
            if (*piece > 255) return false;
            ++pointer;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
    }
    return numbers_seen == 4;
}

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
    Ipv6Address address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
    if (at(0) == ':') {
        if (at(1) != ':') return std::nullopt;
        pointer = 2;
        compress = piece_index = 1;
    }
    while (pointer < input.size()) {
        if (piece_index == 8) return std::nullopt;
        if (at(pointer) == ':') {
            if (compress) return std::nullopt;
            ++pointer;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_ascii_hex_digit(at(pointer))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(pointer)));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            if (length == 0) return std::nullopt;
            pointer -= length;
            if (!parse_ipv4_in_ipv6(input, pointer, address, piece_index)) return std::nullopt;
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            if (pointer == input.size()) return std::nullopt;
        } else if (pointer < input.size()) {
            return std::nullopt;
        }
        address[piece_index++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialise_ipv6(const Ipv6Address& address) {
    // The first longest run of two or more zero pieces becomes "::".
    std::optional<std::size_t> compress;
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t run = 0;
        while (i + run < 8 && address[i + run] == 0) ++run;
        if (run > best_length) {
            best_length = run;
            compress = i;
        }
        i += run == 0 ? 1 : run;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (compress && i == *compress) {
            text += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        std::string piece;
        for (unsigned value = address[i]; value != 0 || piece.empty(); value >>= 4) {
            piece.insert(piece.begin(), kHex[value & 0xF]);
        }
        text += piece;
        if (i != 7) text += ':';
    }
    return text + "]";
}

bool needs_idna(std::string_view domain) {
    for (char c : domain) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) return true;
    }
    for (auto label : split_on_dots(domain)) {
        if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
            label[2] == '-' && label[3] == '-') {
            return true;
        }
    }
    return false;
}

Result<std::string, UrlError> domain_to_ascii(std::string_view domain) {
    if (!needs_idna(domain)) {
        std::string lower(domain);
        for (char& c : lower) c = ascii_lower(c);
        return lower;
    }
    char* converted = nullptr;
    const std::string input(domain);
    int rc = idn2_to_ascii_8z(input.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    std::unique_ptr<char, decltype(&idn2_free)> owner(converted, &idn2_free);
    if (rc != IDN2_OK || converted == nullptr || *converted == '\0') {
        return Fail{UrlError{UrlError::Kind::InvalidDomain}};
    }
    return std::string(converted);
}

Result<std::string, UrlError> parse_opaque_host(std::string_view input) {
    for (char c : input) {
        const auto byte = static_cast<unsigned char>(c);
        if (is_forbidden_host_byte(byte)) return Fail{UrlError{UrlError::Kind::InvalidDomainCharacter}};
    }
    std::string host;
    append_percent_encoded(host, input, EncodeSet::C0Control);
    return host;
}

Result<std::string, UrlError> parse_domain_host(std::string_view input) {
    std::string domain;
    for (char32_t code_point : decode_utf8_lossy(percent_decode(input))) append_utf8(domain, code_point);
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii;
    for (char c : *ascii) {
        const auto byte = static_cast<unsigned char>(c);
        if (is_forbidden_domain_byte(byte)) return Fail{UrlError{UrlError::Kind::InvalidDomainCharacter}};
    }
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

}  // namespace

bool needs_percent_encoding(unsigned char byte, EncodeSet set) {
    if (is_c0_control(byte) || byte > 0x7E) return true;
    switch (set) {
    case EncodeSet::C0Control:
        return false;
    case EncodeSet::Fragment:
        return find_byte(" \"<>`", byte) != std::string_view::npos;
    case EncodeSet::Query:
        return find_byte(" \"#<>", byte) != std::string_view::npos;
    case EncodeSet::SpecialQuery:
        return find_byte(" \"#<>'", byte) != std::string_view::npos;
    case EncodeSet::Path:
        return find_byte(" \"#<>?`{}", byte) != std::string_view::npos;
    case EncodeSet::Userinfo:
        return find_byte(" \"#<>?`{}/:;=@[\\]^|", byte) != std::string_view::npos;
    case EncodeSet::OneSegment:
        return !is_ascii_alphanumeric(static_cast<char>(byte)) &&
               find_byte("-._~!$&'()*+,;=@", byte) == std::string_view::npos;
    }
    return true;
}

void append_percent_encoded(std::string& out, std::string_view utf8, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (needs_percent_encoding(byte, set)) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += static_cast<char>(byte);
        }
    }
}

void append_utf8(std::string& out, char32_t code_point) {
    auto put = [&](unsigned value) { out += static_cast<char>(value); };
    if (code_point < 0x80) {
        put(code_point);
    } else if (code_point < 0x800) {
        put(0xC0 | (code_point >> 6));
        put(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        put(0xE0 | (code_point >> 12));
        put(0x80 | ((code_point >> 6) & 0x3F));
        put(0x80 | (code_point & 0x3F));
    } else {
        put(0xF0 | (code_point >> 18));
        put(0x80 | ((code_point >> 12) & 0x3F));
        put(0x80 | ((code_point >> 6) & 0x3F));
        put(0x80 | (code_point & 0x3F));
    }
}

std::u32string decode_utf8_lossy(std::string_view utf8) {
    // The decoder of the Encoding standard: each maximal part of a broken sequence becomes one
    // U+FFFD, and the second byte's range already rules out overlong forms, surrogates and
    // values past U+10FFFF.
    std::u32string code_points;
    code_points.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i++]);
        if (lead < 0x80) {
            code_points.push_back(lead);
            continue;
        }
        std::size_t needed = 0;
        char32_t value = 0;
        unsigned char lower = 0x80;
        unsigned char upper = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
            value = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            value = lead & 0x0F;
            if (lead == 0xE0) lower = 0xA0;
            if (lead == 0xED) upper = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            value = lead & 0x07;
            if (lead == 0xF0) lower = 0x90;
            if (lead == 0xF4) upper = 0x8F;
        } else {
            code_points.push_back(U'\uFFFD');
            continue;
        }
        bool complete = true;
        for (; needed > 0; --needed) {
            const auto next = i < utf8.size() ? static_cast<unsigned char>(utf8[i]) : 0;
            if (i == utf8.size() || next < lower || next > upper) {
                complete = false;  // the byte that broke the sequence is read again
                break;
            }
            value = (value << 6) | (next & 0x3F);
            lower = 0x80;
            upper = 0xBF;
            ++i;
        }
        code_points.push_back(complete ? value : U'\uFFFD');
    }
    return code_points;
}

Result<std::string, UrlError> parse_url_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return Fail{UrlError{UrlError::Kind::InvalidIpv6}};
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return Fail{UrlError{UrlError::Kind::InvalidIpv6}};
        return serialise_ipv6(*address);
    }
    if (!special) return parse_opaque_host(input);
    if (input.empty()) return Fail{UrlError{UrlError::Kind::EmptyHost}};
    return parse_domain_host(input);
}

}  // namespace korvel::common
