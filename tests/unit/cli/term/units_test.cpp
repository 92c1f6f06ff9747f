/*
 * Table tests of format_bytes, which scales by powers of 1024 with two decimals from KiB up, and
 * of format_duration, which shows one whole unit.
 */
#include "cli/src/term/units.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace korvel::cli::term {
namespace {

TEST(Units, ByteSizes) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KiB"},
        {1536, "1.50 KiB"},
        {1048575, "1024.00 KiB"},  // rounded only after the last division
        {1048576, "1.00 MiB"},
        {5368709120, "5.00 GiB"},
        {1ULL << 40, "1.00 TiB"},
        {1ULL << 50, "1.00 PiB"},
        {1ULL << 60, "1.00 EiB"},
        {std::numeric_limits<std::uint64_t>::max(), "16.00 EiB"},
    };
    // The largest 64-bit value is one byte short of 2^64, which shows as 16.00 EiB after rounding.
    for (const auto& c : cases) EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;
}

TEST(Units, DurationsTakeTheLargestUnitReached) {
    struct Case {
        std::uint64_t seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "0s"},         {59, "59s"},      {60, "1m"},         {3599, "59m"},
        {3600, "1h"},      {86399, "23h"},   {86400, "1d"},      {604799, "6d"},
        {604800, "1w"},    {31535999, "52w"}, {31536000, "1y"},  {315360000, "10y"},
    };
    // A year counts as 365 days. 31535999 is one second short of a year, so it holds 364 whole
    // days, which is 52 whole weeks.
    for (const auto& c : cases) EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace korvel::cli::term
