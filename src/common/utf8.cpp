/*
 * Decodes and encodes UTF-8 one code point at a time. A table of lead bytes gives each sequence
 * length and the allowed range of its second byte. decode_next reads one sequence, or the maximal
 * subpart of a broken one, and the checking and lossy functions walk a text by repeating it.
 * append and encode go the other way and turn non-scalar values into U+FFFD.
 */
#include "src/common/utf8.h"

namespace korvel::common::utf8 {
namespace {

// Decoding facts of one lead byte: how many continuation bytes follow and the payload bits the
// lead itself carries.
struct Lead {
    std::size_t continuation_bytes;
    char32_t value_bits;
    // The range of the byte after the lead: narrowed for some leads, so that overlong forms,
    // surrogates and values above U+10FFFF break off at their second byte.
    unsigned char second_low;
    unsigned char second_high;
};

std::optional<Lead> read_lead(unsigned char lead) noexcept {
    // C0 and C1 are refused because they could only start overlong two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) return Lead{1, lead & 0x1Fu, 0x80, 0xBF};
    if (lead >= 0xE0 && lead <= 0xEF) {
        // E0 needs A0..BF, so no overlong three-byte forms, and ED needs 80..9F, so no surrogates.
        // F0 needs 90..BF and F4 needs 80..8F, which keeps values within U+10FFFF.
        return Lead{2, lead & 0x0Fu, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
                    static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return Lead{3, lead & 0x07u, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
                    static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
    }
    return std::nullopt;  // a continuation byte, C0, C1 or F5..FF
}

bool is_scalar_value(char32_t code_point) noexcept {
    return code_point <= 0x10FFFF && (code_point < 0xD800 || code_point > 0xDFFF);
}

}  // namespace

// Shifts six payload bits into the value per continuation byte. Example: E2 82 AC gives (2 << 12)
// | (2 << 6) | 0x2C = U+20AC with length 3.
Decoded decode_next(std::string_view text) noexcept {
    if (text.empty()) return {kReplacement, 0, false};
    const auto first = static_cast<unsigned char>(text[0]);
    if (first < 0x80) return {first, 1, true};
    const auto lead = read_lead(first);
    if (!lead) return {kReplacement, 1, false};
    char32_t value = lead->value_bits;
    unsigned char low = lead->second_low;
    unsigned char high = lead->second_high;
    std::size_t length = 1;
    for (std::size_t k = 0; k < lead->continuation_bytes; ++k) {
        if (length == text.size()) return {kReplacement, length, false};
        const auto next = static_cast<unsigned char>(text[length]);
        // The offending byte is not counted, so "\xE0\x80" yields U+FFFD of length 1 and 0x80 is
        // read again next.
        if (next < low || next > high) return {kReplacement, length, false};
        value = (value << 6) | (next & 0x3Fu);
        // Only the second byte has a narrowed range. Every later byte is a plain continuation.
        low = 0x80;
        high = 0xBF;
        ++length;
    }
    return {value, length, true};
}

std::optional<std::size_t> first_invalid_offset(std::string_view text) noexcept {
    std::size_t offset = 0;
    while (offset < text.size()) {
        const Decoded decoded = decode_next(text.substr(offset));
        if (!decoded.valid) return offset;
        offset += decoded.length;
    }
    return std::nullopt;
}

bool is_valid(std::string_view text) noexcept { return !first_invalid_offset(text).has_value(); }

std::u32string decode_lossy(std::string_view text) {
    std::u32string code_points;
    // A text never has more code points than bytes, so one reservation suffices.
    code_points.reserve(text.size());
    while (!text.empty()) {
        const Decoded decoded = decode_next(text);
        code_points.push_back(decoded.code_point);
        text.remove_prefix(decoded.length);
    }
    return code_points;
}

void append(std::string& out, char32_t code_point) {
    // Surrogates and values above U+10FFFF have no UTF-8 form, so they become U+FFFD.
    if (!is_scalar_value(code_point)) code_point = kReplacement;
    auto put = [&](char32_t byte) { out += static_cast<char>(byte); };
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

std::string encode(std::u32string_view code_points) {
    std::string text;
    text.reserve(code_points.size());
    for (char32_t code_point : code_points) append(text, code_point);
    return text;
}

std::string lossy(std::string_view text) {
    // Valid text is copied as it stands, and only broken text pays for decoding and re-encoding.
    if (is_valid(text)) return std::string(text);
    return encode(decode_lossy(text));
}

}  // namespace korvel::common::utf8
