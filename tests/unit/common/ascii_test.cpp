/*
 * Tests the ASCII-only character helpers: hex digit values and the two hex digit tables, digit and
 * letter classes, lower-casing, and case-insensitive comparison. Each is checked over char,
 * unsigned char and char32_t where those overloads exist, with the characters next to each ASCII
 * range as edge cases.
 */
#include "src/common/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::common::ascii {
namespace {

TEST(Ascii, HexDigitValuesInEveryCharacterType) {
    const std::pair<char, int> cases[] = {
        {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
        {'/', -1}, {':', -1}, {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1},
        {' ', -1}, {'\0', -1}, {'\xB0', -1}, {'\xE1', -1},
    };
    // Each case runs through both the char and the unsigned char overloads. Bytes above 0x7F are
    // negative as char and large as unsigned char, and both must give -1.
    for (const auto& [c, value] : cases) {
        SCOPED_TRACE(testing::PrintToString(c));
        EXPECT_EQ(hex_digit_value(c), value);
        EXPECT_EQ(hex_digit_value(static_cast<unsigned char>(c)), value);
        EXPECT_EQ(is_hex_digit(c), value >= 0);
    }
    // Code points whose low byte is a hex digit are not digits.
    EXPECT_EQ(hex_digit_value(U'\u0130'), -1);
    // A char32_t beyond ASCII must give -1 rather than be narrowed to a byte, while an ASCII
    // letter passed as char32_t reads normally, so 'b' gives 11.
    EXPECT_EQ(hex_digit_value(U'\uFF21'), -1);
    EXPECT_EQ(hex_digit_value(U'b'), 11);
}

TEST(Ascii, HexDigitTablesHoldEachValueInTheirCase) {
    ASSERT_EQ(kLowerHexDigits.size(), 16u);
    ASSERT_EQ(kUpperHexDigits.size(), 16u);
    // Each index of both tables maps back to its own value, the upper table lowers to the lower
    // one, and neither table holds a letter of the other case.
    for (int value = 0; value < 16; ++value) {
        const auto index = static_cast<std::size_t>(value);
        EXPECT_EQ(hex_digit_value(kLowerHexDigits[index]), value);
        EXPECT_EQ(hex_digit_value(kUpperHexDigits[index]), value);
        EXPECT_EQ(to_lower(kUpperHexDigits[index]), kLowerHexDigits[index]);
        EXPECT_NE(kLowerHexDigits[index] >= 'A' && kLowerHexDigits[index] <= 'F', true);
        EXPECT_NE(kUpperHexDigits[index] >= 'a' && kUpperHexDigits[index] <= 'f', true);
    }
}

TEST(Ascii, CharacterClassesEndAtTheAsciiRanges) {
    struct Case {
        char32_t c;
        bool digit;
        bool alpha;
    };
    // The rows pair each range end with the character just outside it, and 0xFFFFFFFF checks that
    // the largest char32_t is neither a digit nor a letter.
    const Case cases[] = {
        {U'0', true, false}, {U'9', true, false}, {U'/', false, false}, {U':', false, false},
        {U'A', false, true}, {U'Z', false, true}, {U'@', false, false}, {U'[', false, false},
        {U'a', false, true}, {U'z', false, true}, {U'`', false, false}, {U'{', false, false},
        {U'\u00E9', false, false}, {U'\uFF10', false, false}, {0xFFFFFFFF, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.c));
        EXPECT_EQ(is_digit(c.c), c.digit);
        EXPECT_EQ(is_alpha(c.c), c.alpha);
        EXPECT_EQ(is_alphanumeric(c.c), c.digit || c.alpha);
    }
    EXPECT_FALSE(is_alpha('\xC1'));  // a byte above ASCII, read as a signed char
}

TEST(Ascii, LowerCasingTouchesOnlyAsciiLetters) {
    // Only A to Z change. The neighbours '@', '[', '`' and '{' stay as they are, and so do the
    // UTF-8 bytes of a non-ASCII letter.
    EXPECT_EQ(to_lower(std::string_view("HTTP://Mirror.EXAMPLE/@[`{")),
              "http://mirror.example/@[`{");
    EXPECT_EQ(to_lower(std::string_view("\xC3\x89T\xC3\x89")), "\xC3\x89t\xC3\x89");
    EXPECT_EQ(to_lower(std::string_view("")), "");
    EXPECT_EQ(to_lower('Q'), 'q');
    EXPECT_EQ(to_lower('@'), '@');
    EXPECT_EQ(to_lower(U'\u00C9'), U'\u00C9');
    EXPECT_EQ(to_lower(static_cast<unsigned char>(0xC9)), 0xC9);
}

TEST(Ascii, ComparisonIgnoringCase) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"Name", "nAME", true},
        {"%2E", "%2e", true},
        {"name", "names", false},
        {"names", "name", false},
        {"[", "{", false},  // 0x5B and 0x7B differ only in the case bit
        {"@", "`", false},
        {"\xC3\x89", "\xC3\xA9", false},  // no folding beyond ASCII
    };
    // Each pair is compared both ways, so a length mismatch is checked from either side.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        EXPECT_EQ(equals_ignoring_case(c.a, c.b), c.equal);
        EXPECT_EQ(equals_ignoring_case(c.b, c.a), c.equal);
    }
    // The prefix is the second argument. A text shorter than the prefix, or one that differs in
    // more than case, does not match.
    EXPECT_TRUE(starts_with_ignoring_case("XN--ls8h", "xn--"));
    EXPECT_TRUE(starts_with_ignoring_case("xn--", "xn--"));
    EXPECT_FALSE(starts_with_ignoring_case("xn-", "xn--"));
    EXPECT_FALSE(starts_with_ignoring_case("xm--a", "xn--"));
}

}  // namespace
}  // namespace korvel::common::ascii
