/*
 * Case-insensitive string helpers, built on the per-character to_lower, so only A to Z change
 * case.
 */
#include "src/common/ascii.h"

#include <algorithm>

namespace korvel::common::ascii {

std::string to_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = to_lower(c);
    return lower;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
    // The four-iterator std::equal is false for texts of different lengths.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return to_lower(x) == to_lower(y); });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() &&
           equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace korvel::common::ascii
