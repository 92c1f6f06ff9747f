// Text as the terminal lays it out: display widths in columns and breaking at character
// boundaries, with SGR colour sequences taking no room and kept correct on every piece.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::cli::term {

/// The code point that starts at `text[pos]`, advancing `pos` past it; a broken sequence reads
/// as U+FFFD and is passed over by its maximal subpart.
char32_t next_code_point(std::string_view text, std::size_t& pos);

/// The columns a code point takes: 2 for East Asian wide and full-width characters, 0 for
/// combining marks and control characters, 1 otherwise.
std::size_t code_point_width(char32_t code_point);

/// The columns `text` takes on a terminal; escape sequences (ESC "[" ... final byte) count
/// nothing.
std::size_t display_width(std::string_view text);

/// `text` cut into pieces of at most `width` columns at character boundaries, in order. A
/// character wider than `width` stands alone in its piece. Each piece of a coloured text opens
/// the colour that is in force where it starts and ends with the reset, so every piece shows
/// correctly on a line of its own. An empty text, or a width of 0, gives no piece.
std::vector<std::string> break_at_width(std::string_view text, std::size_t width);

/// The first piece of `text` at `width` columns: the text itself when it fits.
std::string truncate_to_width(std::string_view text, std::size_t width);

}  // namespace korvel::cli::term
