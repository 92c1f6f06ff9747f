// Texts joined when the program is compiled: one constant made of several, so that a part two
// constants share is written once and each whole is still a plain `std::string_view`.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace korvel::common {

/// The texts `Parts` one after the other, in static storage.
template <const std::string_view&... Parts>
class JoinedText {
    static constexpr std::size_t kSize = (Parts.size() + ... + 0);
    static constexpr std::array<char, kSize> kChars = [] {
        std::array<char, kSize> chars{};
        std::size_t at = 0;
        for (const std::string_view part : {Parts...}) {
            for (const char c : part) chars[at++] = c;
        }
        return chars;
    }();

public:
    static constexpr std::string_view value{kChars.data(), kSize};
};

/// `JoinedText<Parts...>::value`.
template <const std::string_view&... Parts>
inline constexpr std::string_view kJoined = JoinedText<Parts...>::value;

}  // namespace korvel::common
