#include "src/common/white_space.h"

#include <array>

namespace korvel::common {
namespace {

// The UTF-8 encodings of the White_Space code points beyond ASCII: U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Matching whole encodings keeps a
// stray continuation byte from ever counting as white space.
constexpr std::array<std::string_view, 19> kMultiByteWhiteSpace = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

constexpr bool is_ascii_white_space(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Only bytes from 0xC2 on can start a multi-byte White_Space character.
constexpr bool may_start_multi_byte_white_space(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return byte == 0xC2 || (byte >= 0xE1 && byte <= 0xE3);
}

std::size_t white_space_prefix_length(std::string_view text) noexcept {
    if (text.empty()) return 0;
    if (is_ascii_white_space(text.front())) return 1;
    if (!may_start_multi_byte_white_space(text.front())) return 0;
    for (std::string_view encoding : kMultiByteWhiteSpace) {
        if (text.starts_with(encoding)) return encoding.size();
    }
    return 0;
}

std::size_t white_space_suffix_length(std::string_view text) noexcept {
    if (text.empty()) return 0;
    if (is_ascii_white_space(text.back())) return 1;
    // Every multi-byte White_Space character ends in a continuation byte.
    if ((static_cast<unsigned char>(text.back()) & 0xC0) != 0x80) return 0;
    for (std::string_view encoding : kMultiByteWhiteSpace) {
        if (text.ends_with(encoding)) return encoding.size();
    }
    return 0;
}

}  // namespace

std::string_view trim_white_space_start(std::string_view text) noexcept {
    while (std::size_t length = white_space_prefix_length(text)) text.remove_prefix(length);
    return text;
}

std::string_view trim_white_space_end(std::string_view text) noexcept {
    while (std::size_t length = white_space_suffix_length(text)) text.remove_suffix(length);
    return text;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    return trim_white_space_end(trim_white_space_start(text));
}

}  // namespace korvel::common
