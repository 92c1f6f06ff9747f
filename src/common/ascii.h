// ASCII character classes, case folding and hexadecimal digits, for protocol texts (schemes,
// hosts, escapes, digests) whose rules know only ASCII. Every function takes a `char`, a byte or
// a code point alike; anything outside ASCII is in no class and keeps its case.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace korvel::common::ascii {

/// The hexadecimal digits by value, lower and upper case: kLowerHexDigits[10] is 'a'.
inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

/// "0".."9".
template <std::integral Char>
constexpr bool is_digit(Char c) noexcept {
    return c >= Char{'0'} && c <= Char{'9'};
}

/// "A".."Z" and "a".."z".
template <std::integral Char>
constexpr bool is_alpha(Char c) noexcept {
    return (c >= Char{'a'} && c <= Char{'z'}) || (c >= Char{'A'} && c <= Char{'Z'});
}

/// A digit or a letter.
template <std::integral Char>
constexpr bool is_alphanumeric(Char c) noexcept {
    return is_digit(c) || is_alpha(c);
}

/// The value 0..15 of a hexadecimal digit in either case; -1 for any other character.
template <std::integral Char>
constexpr int hex_digit_value(Char c) noexcept {
    if (is_digit(c)) return static_cast<int>(c - Char{'0'});
    if (c >= Char{'a'} && c <= Char{'f'}) return static_cast<int>(c - Char{'a'}) + 10;
    if (c >= Char{'A'} && c <= Char{'F'}) return static_cast<int>(c - Char{'A'}) + 10;
    return -1;
}

/// "0".."9", "a".."f" and "A".."F".
template <std::integral Char>
constexpr bool is_hex_digit(Char c) noexcept {
    return hex_digit_value(c) >= 0;
}

/// `c` with "A".."Z" made lower case.
template <std::integral Char>
constexpr Char to_lower(Char c) noexcept {
    return c >= Char{'A'} && c <= Char{'Z'} ? static_cast<Char>(c - Char{'A'} + Char{'a'}) : c;
}

/// `text` with "A".."Z" made lower case; every other byte kept.
std::string to_lower(std::string_view text);

/// Whether `a` and `b` are the same once "A".."Z" are made lower case in both.
bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept;

/// Whether `text` begins with `prefix`, compared as `equals_ignoring_case` does.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) noexcept;

}  // namespace korvel::common::ascii
