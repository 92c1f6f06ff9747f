/*
 * Turns the host text of a URL authority into its serialised form. parse_url_host picks the
 * reader. Bracketed text goes to the IPv6 parser and is written back compressed in lower-case hex.
 * Non-special URLs take the opaque-host rules. Special URLs are percent-decoded, made into UTF-8,
 * converted by UTS #46 through one shared ICU object unless the text is plain ASCII with no "xn--"
 * label, and checked for forbidden bytes. Any domain whose last label reads as a number is then
 * re-read as an IPv4 address. Each failure maps to one UrlError kind.
 */
#include "src/common/url_host.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "src/common/ascii.h"
#include "src/common/owned.h"
#include "src/common/percent_encoding.h"
#include "src/common/utf8.h"

namespace korvel::common {
namespace {

bool is_c0_control(unsigned char byte) { return byte <= 0x1F; }

// Tab, LF, CR, space, NUL and the delimiters are refused in every host. Other C0 controls, '%' and
// DEL are left to is_forbidden_domain_byte, so opaque hosts may still contain them.
bool is_forbidden_host_byte(unsigned char byte) {
    return byte == 0 || std::string_view("\t\n\r #/:<>?@[\\]^|").find(static_cast<char>(byte)) !=
                            std::string_view::npos;
}

bool is_forbidden_domain_byte(unsigned char byte) {
    return is_forbidden_host_byte(byte) || is_c0_control(byte) || byte == '%' || byte == 0x7F;
}

// Always yields at least one part, so callers may use back() freely. "a..b." gives "a", "", "b",
// "" and the empty text gives one empty part.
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

// Large enough to fail every range check below, small enough never to overflow.
constexpr std::uint64_t kIpv4NumberCap = std::uint64_t{1} << 40;

// Reads one IPv4 part: a "0x"/"0X" prefix selects hex, and any other leading 0 before more digits
// selects octal. "0x" alone reads as 0, "0" alone as decimal 0, "08" fails and "" fails.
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
        if (radix == 16 && ascii::is_hex_digit(c)) {
            digit = static_cast<unsigned>(ascii::hex_digit_value(c));
        } else if (ascii::is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
            digit = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        // Capping at 2^40 keeps value * radix + digit below 2^45, so no later digit can wrap
        // around, while any capped value still fails both the 255 and the 2^32 checks.
        value = std::min(value * radix + digit, kIpv4NumberCap);
    }
    return value;
}

// A domain whose last label is a number must be an IPv4 address ("1.2.3.4", "0x7f.1",
// "foo.09" fails as one).
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_on_dots(domain);
    // A single trailing dot is ignored ("1.2.3.4." ends in "4"), but a domain that is only "."
    // does not end in a number.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    bool all_digits = !last.empty();
    for (char c : last) all_digits = all_digits && ascii::is_digit(c);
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
    // The last number covers every byte not taken by the earlier ones. With count 4 it must be
    // below 2^8, with count 1 below 2^32.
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
    // The dotted tail fills two 16-bit pieces, so it must start at piece 6 or earlier.
    if (piece_index > 6) return false;
    int numbers_seen = 0;
    while (pointer < input.size()) {
        if (numbers_seen > 0) {
            if (at(pointer) != '.' || numbers_seen >= 4) return false;
            ++pointer;
        }
        if (!ascii::is_digit(at(pointer))) return false;
        std::optional<unsigned> piece;
        while (ascii::is_digit(at(pointer))) {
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
        // Each pair of dotted numbers fills one piece: the first becomes the high byte and the
        // second the low byte, and piece_index moves on after the second and fourth.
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
    // A leading ':' must be part of "::". The compression point is then piece 1 and reading starts
    // after both colons.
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
        // At most four hex digits per piece. A fifth digit is neither '.' nor ':', so the check
        // below refuses it.
        while (length < 4 && ascii::is_hex_digit(at(pointer))) {
            value = value * 16 + static_cast<unsigned>(ascii::hex_digit_value(at(pointer)));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read were the first IPv4 number, so the pointer rewinds and they are
            // re-read in decimal.
            pointer -= length;
            if (!parse_ipv4_in_ipv6(input, pointer, address, piece_index)) return std::nullopt;
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            // A single ':' at the very end is refused. A trailing "::" is accepted, because the
            // second ':' is consumed at the top of the loop as the compression.
            if (pointer == input.size()) return std::nullopt;
        } else if (pointer < input.size()) {
            return std::nullopt;
        }
        address[piece_index++] = static_cast<std::uint16_t>(value);
    }
    // The pieces read after "::" move to the end, and zeros fill the gap. For "1::2", the array
    // [1,2,0,...] with compress 1 and piece_index 2 becomes [1,0,0,0,0,0,0,2].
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

// Example: [2001:db8:0:0:1:0:0:1] has two zero runs of length 2. The first one wins, so it
// serialises as "[2001:db8::1:0:0:1]". A lone zero piece stays as "0".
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
    std::string text = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (compress && i == *compress) {
            // The previous piece already wrote its ':', so only one more is needed, except at the
            // start. After the skip, a run that reaches piece 7 ends the text with "::".
            text += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        std::string piece;
        for (unsigned value = address[i]; value != 0 || piece.empty(); value >>= 4) {
            piece.insert(piece.begin(), ascii::kLowerHexDigits[value & 0xF]);
        }
        text += piece;
        if (i != 7) text += ':';
    }
    return text + "]";
}

// A domain that is ASCII with no label in its "xn--" form only needs lower-casing; every other
// goes through UTS #46.
bool needs_idna(std::string_view domain) {
    // Any non-ASCII byte sends the domain through UTS #46.
    for (char c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    for (auto label : split_on_dots(domain)) {
        if (ascii::starts_with_ignoring_case(label, "xn--")) return true;
    }
    return false;
}

using OwnedIdna = Owned<UIDNA, uidna_close>;

// UTS #46 as URLs use it: nontransitional, with the bidi and joiner rules, without the STD3
// rules (forbidden characters are checked after the conversion instead).
OwnedIdna open_uts46() {
    UErrorCode status = U_ZERO_ERROR;
    OwnedIdna idna(uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status));
    // The options are fixed and the mapping data is built into ICU, so only a failed
    // allocation can stop this.
    if (U_FAILURE(status) || idna == nullptr) throw std::bad_alloc();
    return idna;
}

const UIDNA& uts46() {
    // Opened once, on first use, with thread-safe static initialisation, and shared by every later
    // conversion.
    static const OwnedIdna idna = open_uts46();
    return *idna;
}

// URLs turn off the hyphen rules (CheckHyphens) and the DNS length rules (VerifyDnsLength),
// which ICU reports all the same; every other error refuses the domain.
constexpr std::uint32_t kErrorsUrlsAllow =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

std::optional<std::string> uts46_to_ascii(const std::string& domain) {
    // The output starts with 16 spare bytes. The input limit keeps that buffer size within the
    // int32 length that ICU takes.
    constexpr std::size_t kSpare = 16;
    constexpr auto kMaxInput =
        static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) - kSpare;
    if (domain.size() > kMaxInput) return std::nullopt;
    const auto input_length = static_cast<std::int32_t>(domain.size());
    std::string output(domain.size() + kSpare, '\0');
    // Should the output not fit, ICU tells its length, and the second call has room for it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t length =
            uidna_nameToASCII_UTF8(&uts46(), domain.data(), input_length, output.data(),
                                   static_cast<std::int32_t>(output.size()), &info, &status);
        // On overflow ICU returns the length it needs. The buffer is resized to exactly that
        // length and the loop runs its second attempt.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            output.resize(static_cast<std::size_t>(length));
            continue;
        }
        // Any error bit outside the allowed hyphen and length checks refuses the domain, as does
        // any ICU failure.
        if (U_FAILURE(status) || (info.errors & ~kErrorsUrlsAllow) != 0) return std::nullopt;
        output.resize(static_cast<std::size_t>(length));
        return output;
    }
    // Reached only if the second attempt still overflows.
    return std::nullopt;
}

Result<std::string, UrlError> domain_to_ascii(const std::string& domain) {
    // Plain ASCII without "xn--" labels is only lower-cased. Forbidden bytes and the IPv4 form are
    // checked by the caller in both cases.
    if (!needs_idna(domain)) return ascii::to_lower(domain);
    auto converted = uts46_to_ascii(domain);
    // An empty ASCII result is treated as an invalid domain.
    if (!converted || converted->empty()) return Fail{UrlError{UrlError::Kind::InvalidDomain}};
    return std::move(*converted);
}

Result<std::string, UrlError> parse_opaque_host(std::string_view input) {
    for (char c : input) {
        const auto byte = static_cast<unsigned char>(c);
        // Opaque hosts are not decoded or lower-cased; only the forbidden bytes are refused.
        if (is_forbidden_host_byte(byte)) return Fail{UrlError{UrlError::Kind::InvalidDomainCharacter}};
    }
    std::string host;
    append_percent_encoded(host, input, EncodeSet::C0Control);
    return host;
}

Result<std::string, UrlError> parse_domain_host(std::string_view input) {
    // Percent-escapes are decoded first, and any byte sequence that is not UTF-8 becomes U+FFFD
    // before conversion.
    const std::string domain = utf8::encode(utf8::decode_lossy(percent_decode(input)));
    auto host = domain_to_ascii(domain);
    if (!host) return host;
    for (char c : *host) {
        const auto byte = static_cast<unsigned char>(c);
        // Checked after conversion, so characters that UTS #46 maps into forbidden ASCII are still
        // caught.
        if (is_forbidden_domain_byte(byte)) return Fail{UrlError{UrlError::Kind::InvalidDomainCharacter}};
    }
    // A last label such as "1" or "0x7f" commits the host to IPv4, so "foo.09" fails instead of
    // passing as a domain.
    if (ends_in_a_number(*host)) return parse_ipv4(*host);
    return host;
}

}  // namespace

Result<std::string, UrlError> parse_url_host(std::string_view input, bool special) {
    // Brackets mean IPv6 for special and non-special URLs alike. A lone "[" fails because it is
    // also the last byte and is not ']'.
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return Fail{UrlError{UrlError::Kind::InvalidIpv6}};
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return Fail{UrlError{UrlError::Kind::InvalidIpv6}};
        return serialise_ipv6(*address);
    }
    // Non-special URLs may have an empty host, which serialises as "".
    if (!special) return parse_opaque_host(input);
    if (input.empty()) return Fail{UrlError{UrlError::Kind::EmptyHost}};
    return parse_domain_host(input);
}

}  // namespace korvel::common
