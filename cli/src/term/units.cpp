/*
 * Formats byte counts with binary prefixes and durations in their largest whole unit, for display
 * on the terminal.
 */
#include "cli/src/term/units.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace korvel::cli::term {

std::string format_bytes(std::uint64_t bytes) {
    static constexpr std::array<std::string_view, 8> kPrefixes = {"Ki", "Mi", "Gi", "Ti",
                                                                  "Pi", "Ei", "Zi", "Yi"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    long double value = static_cast<long double>(bytes) / 1024;
    std::size_t divisions = 1;
    // The cap of eight divisions keeps "Yi" as the largest prefix. 1048575 / 1024 is 1023.999…, so
    // it stays in KiB and rounds to "1024.00 KiB".
    while (value >= 1024 && divisions < kPrefixes.size()) {
        value /= 1024;
        ++divisions;
    }
    char number[64];
    std::snprintf(number, sizeof number, "%.2Lf", value);
    return std::string(number) + " " + std::string(kPrefixes[divisions - 1]) + "B";
}

std::string format_duration(std::uint64_t seconds) {
    struct Unit {
        std::uint64_t seconds;
        char letter;
    };
    static constexpr std::array<Unit, 5> kUnits = {
        Unit{365 * 86400, 'y'}, Unit{7 * 86400, 'w'}, Unit{86400, 'd'}, Unit{3600, 'h'},
        Unit{60, 'm'}};
    for (const auto& unit : kUnits) {
        // Units are tried largest first and divided by truncation: 7199 seconds gives "1h".
        if (seconds >= unit.seconds) return std::to_string(seconds / unit.seconds) + unit.letter;
    }
    return std::to_string(seconds) + "s";
}

}  // namespace korvel::cli::term
