/*
 * Tests the UTF-8 helpers against one shared table. Each case gives the bytes, the offset of the
 * first broken sequence (or kValid), and the expected lossy decoding. The validation, lossy
 * decoding and round-trip tests all read kDecodeCases, so one table keeps first_invalid_offset,
 * is_valid, decode_lossy and encode in agreement. decode_next and append have small tables of
 * their own.
 */
#include "src/common/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvel::common::utf8 {
namespace {

// A short name, so broken-case decodings can be written as lists of code points.
constexpr char32_t R = kReplacement;
// nullopt stands for "no broken sequence", so the offset from first_invalid_offset compares
// directly with a case's expectation.
constexpr std::optional<std::size_t> kValid = std::nullopt;

struct DecodeCase {
    const char* what;
    std::string bytes;
    // Where the first broken sequence starts, or kValid.
    std::optional<std::size_t> first_invalid;
    // The lossy decoding: one U+FFFD per maximal subpart of each broken sequence.
    std::u32string decoded;
};

// Valid cases come first, then broken ones. A lead byte whose next byte rules out any valid
// sequence counts as a part on its own, so each byte of an overlong or surrogate form gets its own
// replacement. A valid prefix that is cut short counts as one part, whether the end of the text or
// the next ASCII or lead byte cuts it.
const DecodeCase kDecodeCases[] = {
    {"empty", "", kValid, U""},
    {"ASCII with NUL", std::string("a\0z", 3), kValid, std::u32string(U"a\0z", 3)},
    {"two bytes", "\xC3\xA9", kValid, U"\u00E9"},
    {"smallest of two bytes", "\xC2\x80", kValid, U"\u0080"},
    {"largest of two bytes", "\xDF\xBF", kValid, U"\u07FF"},
    {"smallest of three bytes", "\xE0\xA0\x80", kValid, U"\u0800"},
    {"just below the surrogates", "\xED\x9F\xBF", kValid, U"\uD7FF"},
    {"just above the surrogates", "\xEE\x80\x80", kValid, U"\uE000"},
    {"byte order mark kept", "\xEF\xBB\xBF" "a", kValid, U"\uFEFFa"},
    {"U+FFFF", "\xEF\xBF\xBF", kValid, U"\uFFFF"},
    {"smallest of four bytes", "\xF0\x90\x80\x80", kValid, U"\U00010000"},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", kValid, U"\U0010FFFF"},
    {"mixed", "a\xE2\x82\xAC" "b\xF0\x9F\x98\x80", kValid, U"a\u20ACb\U0001F600"},

    {"overlong NUL", "\xC0\x80", 0, {R, R}},
    {"overlong of two bytes", "\xC1\xBF", 0, {R, R}},
    {"overlong of three bytes", "\xE0\x80\xAF", 0, {R, R, R}},
    {"largest overlong of three bytes", "\xE0\x9F\xBF", 0, {R, R, R}},
    {"overlong of four bytes", "\xF0\x8F\xBF\xBF", 0, {R, R, R, R}},
    {"leading surrogate", "\xED\xA0\x80", 0, {R, R, R}},
    {"trailing surrogate", "\xED\xBF\xBF", 0, {R, R, R}},
    {"surrogate pair as two sequences", "\xED\xA0\xBD\xED\xB8\x80", 0, {R, R, R, R, R, R}},
    {"U+110000", "\xF4\x90\x80\x80", 0, {R, R, R, R}},
    {"lead F5", "\xF5\x80\x80\x80", 0, {R, R, R, R}},
    {"five-byte form", "\xF8\x88\x80\x80\x80", 0, {R, R, R, R, R}},
    {"byte FF", "\xFF", 0, {R}},
    {"lone continuation bytes", "\x80\xBF", 0, {R, R}},
    {"two-byte cut at the end", "\xC3", 0, {R}},
    {"three-byte cut at the end", "\xE2\x82", 0, {R}},
    {"four-byte cut at the end", "\xF0\x9F\x98", 0, {R}},
    {"cut short by ASCII, which is read again", "a\xE2\x82" "b", 1, U"a\uFFFDb"},
    {"cut short by a new lead", "\xF0\x9F\xC3\xA9", 0, U"\uFFFD\u00E9"},
    {"fault after a valid sequence", "\xC3\xA9\xFF", 2, U"\u00E9\uFFFD"},
    {"fault after four bytes", "\xF0\x9F\x98\x80" "\xE0\x80", 4, U"\U0001F600\uFFFD\uFFFD"},
    // The example of maximal subparts in the Unicode standard (its table 3-8).
    {"mixed faults", "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", 1,
     U"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
};

TEST(Utf8, ValidationFindsTheFirstBrokenSequence) {
    for (const auto& c : kDecodeCases) {
        SCOPED_TRACE(c.what);
        // Both functions are checked on every case: is_valid must be true exactly when there is no
        // offset.
        EXPECT_EQ(first_invalid_offset(c.bytes), c.first_invalid);
        EXPECT_EQ(is_valid(c.bytes), !c.first_invalid.has_value());
    }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
    for (const auto& c : kDecodeCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode_lossy(c.bytes), c.decoded);
        // Valid text reads back to its bytes; any text reads to something valid.
        const std::string encoded = encode(decode_lossy(c.bytes));
        if (!c.first_invalid) {
            EXPECT_EQ(encoded, c.bytes);
        }
        EXPECT_TRUE(is_valid(encoded));
    }
}

TEST(Utf8, DecodeNextReadsOneSequenceOrItsMaximalSubpart) {
    struct Case {
        std::string bytes;
        Decoded expected;
    };
    // Decoded holds a code point, how many bytes it took, and whether they were valid. Empty input
    // takes 0 bytes. A valid prefix cut short takes all of its bytes as one replacement. A lead
    // whose second byte rules it out (overlong, surrogate, past U+10FFFF) takes only 1 byte, so
    // the caller goes on from the next byte. Example: the cut four-byte form followed by "!" takes
    // 3 bytes, leaving "!" to read next.
    const Case cases[] = {
        {"", {R, 0, false}},
        {"ab", {U'a', 1, true}},
        {"\xC3\xA9\xC3\xA9", {0xE9, 2, true}},
        {"\xE2\x82\xAC", {0x20AC, 3, true}},
        {"\xF0\x9F\x98\x80!", {0x1F600, 4, true}},
        {"\xF0\x9F\x98", {R, 3, false}},
        {"\xF0\x9F\x98!", {R, 3, false}},
        {"\xE0\x80\x80", {R, 1, false}},
        {"\xED\xA0\x80", {R, 1, false}},
        {"\xF4\x90\x80\x80", {R, 1, false}},
        {"\x80", {R, 1, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const Decoded decoded = decode_next(c.bytes);
        EXPECT_EQ(decoded.code_point, c.expected.code_point);
        EXPECT_EQ(decoded.length, c.expected.length);
        EXPECT_EQ(decoded.valid, c.expected.valid);
    }
}

// Checks that append writes the shortest form for each valid value, and that surrogates and values
// past U+10FFFF come out as the replacement character's three bytes.
TEST(Utf8, AppendWritesTheShortestFormAndReplacesNonScalarValues) {
    const std::pair<char32_t, std::string> cases[] = {
        {0, std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, "\xEF\xBF\xBD"},
        {0xDFFF, "\xEF\xBF\xBD"},
        {0x110000, "\xEF\xBF\xBD"},
        {0xFFFFFFFF, "\xEF\xBF\xBD"},
    };
    for (const auto& [code_point, bytes] : cases) {
        SCOPED_TRACE(static_cast<unsigned>(code_point));
        // Starting from "x" shows that append adds to the string and does not overwrite it.
        std::string out = "x";
        append(out, code_point);
        EXPECT_EQ(out, "x" + bytes);
    }
}

}  // namespace
}  // namespace korvel::common::utf8
