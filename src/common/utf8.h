// UTF-8 as RFC 3629 has it (shortest forms only, no surrogates, nothing above U+10FFFF): checking,
// decoding one code point at a time or a whole text with replacement, and encoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::common::utf8 {

/// U+FFFD REPLACEMENT CHARACTER, which stands for each broken sequence in lossy decoding.
inline constexpr char32_t kReplacement = U'\uFFFD';

/// One code point read from the front of a text.
struct Decoded {
    /// The code point; U+FFFD when `valid` is false.
    char32_t code_point;
    /// The bytes read: the whole sequence when valid, otherwise its maximal subpart (the longest
    /// start of a well-formed sequence, at least the lead byte). 0 only for an empty text.
    std::size_t length;
    /// False for a broken sequence and for an empty text.
    bool valid;
};

/// Reads the code point at the start of `text`. A byte that cannot continue the sequence is not
/// part of its maximal subpart, so it is read again as the start of the next one.
Decoded decode_next(std::string_view text) noexcept;

/// The byte offset at which the first broken sequence starts; no value when `text` is
/// well-formed UTF-8.
std::optional<std::size_t> first_invalid_offset(std::string_view text) noexcept;

/// Whether `text` is well-formed UTF-8 (the empty text is).
bool is_valid(std::string_view text) noexcept;

/// The code points of `text`, each maximal subpart of a broken sequence becoming one U+FFFD (as
/// the Encoding and Unicode standards decode). A byte order mark is kept as U+FEFF.
std::u32string decode_lossy(std::string_view text);

/// Appends the UTF-8 form of `code_point`; a surrogate or a value above U+10FFFF, which has no
/// UTF-8 form, is written as U+FFFD.
void append(std::string& out, char32_t code_point);

/// The UTF-8 form of `code_points`, each written as `append` does.
std::string encode(std::u32string_view code_points);

/// `text` with each maximal subpart of a broken sequence replaced by U+FFFD: valid UTF-8 for
/// showing bytes that may not be (file names, paths).
std::string lossy(std::string_view text);

}  // namespace korvel::common::utf8
