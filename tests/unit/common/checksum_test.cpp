#include "src/common/checksum.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace korvel::common::checksum {
namespace {

TEST(Checksum, Sha3MatchesPublishedVectors) {
    EXPECT_EQ(sha3_224_hex(""), "6b4e03423667dbb73b6e15454f0eb1abd4597f9a1b078e3f5b5a6bc7");
    EXPECT_EQ(sha3_224_hex("abc"), "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf");
    EXPECT_EQ(sha3_512_hex("abc"),
              "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
              "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
}

TEST(Checksum, HexIsLowerCaseHighNibbleFirst) {
    const std::array<unsigned char, 4> bytes = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(to_hex(bytes), "000fa5ff");
    EXPECT_EQ(to_hex({}), "");
}

}  // namespace
}  // namespace korvel::common::checksum
