/*
 * Tests the UTF-8 and column helpers. next_code_point decodes one character and moves a position
 * past it, display_width counts terminal columns, break_at_width splits text into pieces no wider
 * than a width, and truncate_to_width keeps the first of those pieces.
 */
#include "cli/src/term/width.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::cli::term {
namespace {

TEST(Width, CodePointsDecodeAndBrokenBytesReadAsReplacements) {
    struct Case {
        std::string text;
        char32_t code_point;
        std::size_t consumed;
    };
    const Case cases[] = {
        {"a", U'a', 1},
        {"\xc3\xa9", 0xE9, 2},
        {"\xe6\x97\xa5", 0x65E5, 3},
        {"\xf0\x9f\x98\x80", 0x1F600, 4},
        {"\xc0\x80", 0xFFFD, 1},          // overlong
        {"\xed\xa0\x80", 0xFFFD, 1},      // surrogate
        {"\xe6\x97", 0xFFFD, 2},          // cut short: one maximal subpart
        {"\xe6" "a", 0xFFFD, 1},          // no continuation byte
        {"\xf4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
        {"\x80", 0xFFFD, 1},
        {"\xff", 0xFFFD, 1},
    };
    // pos starts at 0 and must end just past the bytes consumed. A malformed sequence yields
    // U+FFFD and consumes one byte, or the whole prefix when a valid start was cut short.
    for (const auto& c : cases) {
        std::size_t pos = 0;
        EXPECT_EQ(next_code_point(c.text, pos), c.code_point) << c.text;
        EXPECT_EQ(pos, c.consumed) << c.text;
    }
}

TEST(Width, ColumnsCountWideCharactersTwiceAndEscapesNothing) {
    struct Case {
        std::string text;
        std::size_t columns;
    };
    // Escape sequences and combining marks take no column, wide East Asian characters take two,
    // and a byte that does not decode counts as one replacement character.
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"日本語", 6},
        {"パッケージ", 10},
        {"ｱ", 1},              // half-width katakana
        {"Ａ", 2},             // full-width Latin
        {"e\xcc\x81", 1},      // e and a combining acute accent
        {"\x1b[32mfoo\x1b[0m", 3},
        {"\x1b[31m日\x1b[0m", 2},
        {"\x1b[1;32m", 0},
        {"\xff", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.columns) << c.text;
}

TEST(Width, BreakingKeepsCharactersWholeAndEveryPieceColoured) {
    struct Case {
        std::string text;
        std::size_t width;
        std::vector<std::string> pieces;
    };
    // Escape codes are carried into each piece: a piece reopens the colour in force and closes
    // with the reset. Text with no visible characters, or a width of zero, gives no pieces.
    const Case cases[] = {
        {"abcdef", 4, {"abcd", "ef"}},
        {"abcd", 4, {"abcd"}},
        {"abc", 0, {}},
        {"", 3, {}},
        {"日本語", 3, {"日", "本", "語"}},
        {"日本語", 4, {"日本", "語"}},
        {"a日b", 2, {"a", "日", "b"}},
        {"日", 1, {"日"}},  // a character wider than the column still makes progress
        {"e\xcc\x81" "e\xcc\x81", 1, {"e\xcc\x81", "e\xcc\x81"}},
        {"\x1b[32mabcdef\x1b[0m", 4, {"\x1b[32mabcd\x1b[0m", "\x1b[32mef\x1b[0m"}},
        {"ab\x1b[31mcd\x1b[0mef", 3, {"ab\x1b[31mc\x1b[0m", "\x1b[31md\x1b[0mef"}},
        {"\x1b[32m\x1b[0m", 3, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(break_at_width(c.text, c.width), c.pieces) << c.text << " at " << c.width;
    }
}

TEST(Width, TruncationKeepsTheFirstPiece) {
    EXPECT_EQ(truncate_to_width("abcdef", 3), "abc");
    EXPECT_EQ(truncate_to_width("abc", 10), "abc");
    // 日本 is 4 columns wide; at 3 only 日 fits, and the colour codes stay around it.
    EXPECT_EQ(truncate_to_width("\x1b[32m日本\x1b[0m", 3), "\x1b[32m日\x1b[0m");
    EXPECT_EQ(truncate_to_width("abc", 0), "");
}

}  // namespace
}  // namespace korvel::cli::term
