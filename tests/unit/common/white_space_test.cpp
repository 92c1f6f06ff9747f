/*
 * Checks the three trim functions against every White_Space code point and against characters that
 * come close. Each white-space character is put at both ends and in the middle of the text, so the
 * test catches both trimming too little and cutting into the inside.
 */
#include "src/common/white_space.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::common {
namespace {

// Every White_Space code point, as UTF-8.
const std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
    "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
    "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
    "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80"};

// Characters close to white space that are not White_Space: U+200B, U+180E, U+FEFF, U+001C,
// U+2060, U+00A1, and a lone continuation byte.
const std::string_view kNotWhiteSpace[] = {"\xe2\x80\x8b", "\xe1\xa0\x8e", "\xef\xbb\xbf",
                                           "\x1c",         "\xe2\x81\xa0", "\xc2\xa1",
                                           "\xa0"};

TEST(WhiteSpace, TrimsEveryWhiteSpaceCodePointAtBothEnds) {
    for (std::string_view space : kWhiteSpace) {
        SCOPED_TRACE(testing::PrintToString(std::string(space)));
        // Example with a plain space: the text is " a b  ". Trimming both ends gives "a b",
        // trimming the start gives "a b  ", and trimming the end gives " a b".
        const std::string text = std::string(space) + "a" + std::string(space) + "b" +
                                 std::string(space) + std::string(space);
        const std::string inner = "a" + std::string(space) + "b";
        EXPECT_EQ(trim_white_space(text), inner);
        EXPECT_EQ(trim_white_space_start(text), inner + std::string(space) + std::string(space));
        EXPECT_EQ(trim_white_space_end(text), std::string(space) + inner);
        // Text made of a single white-space character trims to nothing.
        EXPECT_EQ(trim_white_space(std::string(space)), "");
    }
}

TEST(WhiteSpace, KeepsCharactersThatAreNotWhiteSpace) {
    for (std::string_view other : kNotWhiteSpace) {
        SCOPED_TRACE(testing::PrintToString(std::string(other)));
        // Each near miss sits at both ends and must stay. The lone continuation byte shows that
        // part of a multi-byte white-space character is not taken for the whole.
        const std::string text = std::string(other) + "x" + std::string(other);
        EXPECT_EQ(trim_white_space(text), text);
    }
    // Empty input stays empty.
    EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace
}  // namespace korvel::common
