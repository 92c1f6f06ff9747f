#include "cli/src/term/width.h"

#include <utf8proc.h>

#include "cli/src/term/escape.h"
#include "src/common/utf8.h"

namespace korvel::cli::term {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

// The length of the escape sequence at `text[pos]` (ESC "[", parameter and intermediate
// bytes, one final byte); 0 when no such sequence starts there. An unfinished sequence runs
// to the end of the text.
std::size_t escape_length(std::string_view text, std::size_t pos) {
    if (text[pos] != kEscape || pos + 1 >= text.size() || text[pos + 1] != '[') return 0;
    std::size_t end = pos + 2;
    while (end < text.size()) {
        const auto byte = static_cast<unsigned char>(text[end++]);
        if (byte >= 0x40 && byte <= 0x7E) break;
    }
    return end - pos;
}

// A "select graphic rendition" sequence that turns every attribute off.
bool is_reset(std::string_view sequence) {
    return sequence == "\x1b[m" || sequence == "\x1b[0m";
}

bool is_graphic_rendition(std::string_view sequence) {
    return sequence.size() >= 3 && sequence.back() == 'm';
}

// Walks `text`, calling `on_escape(sequence)` for each escape sequence and
// `on_character(bytes, width)` for each code point.
template <class OnEscape, class OnCharacter>
void walk(std::string_view text, OnEscape on_escape, OnCharacter on_character) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (const std::size_t length = escape_length(text, pos); length > 0) {
            on_escape(text.substr(pos, length));
            pos += length;
            continue;
        }
        const std::size_t start = pos;
        const char32_t code_point = next_code_point(text, pos);
        on_character(text.substr(start, pos - start), code_point_width(code_point));
    }
}

}  // namespace

char32_t next_code_point(std::string_view text, std::size_t& pos) {
    const auto decoded = common::utf8::decode_next(text.substr(pos));
    pos += decoded.length;
    return decoded.code_point;
}

std::size_t code_point_width(char32_t code_point) {
    const int width = utf8proc_charwidth(static_cast<utf8proc_int32_t>(code_point));
    return width > 0 ? static_cast<std::size_t>(width) : 0;
}

std::size_t display_width(std::string_view text) {
    std::size_t total = 0;
    walk(text, [](std::string_view) {},
         [&](std::string_view, std::size_t width) { total += width; });
    return total;
}

std::vector<std::string> break_at_width(std::string_view text, std::size_t width) {
    std::vector<std::string> pieces;
    if (width == 0) return pieces;
    std::string open_colour;  // the colour sequences in force since the last reset
    std::string piece;
    std::size_t piece_width = 0;
    bool piece_has_character = false;
    auto close_piece = [&] {
        if (!open_colour.empty()) piece += kReset;
        pieces.push_back(std::move(piece));
        piece = open_colour;
        piece_width = 0;
        piece_has_character = false;
    };
    walk(
        text,
        [&](std::string_view sequence) {
            piece += sequence;
            if (!is_graphic_rendition(sequence)) return;
            if (is_reset(sequence)) {
                open_colour.clear();
            } else {
                open_colour += sequence;
            }
        },
        [&](std::string_view bytes, std::size_t char_width) {
            if (piece_width > 0 && piece_width + char_width > width) close_piece();
            piece += bytes;
            piece_width += char_width;
            piece_has_character = true;
        });
    if (piece_has_character) close_piece();
    return pieces;
}

std::string truncate_to_width(std::string_view text, std::size_t width) {
    auto pieces = break_at_width(text, width);
    return pieces.empty() ? std::string() : std::move(pieces.front());
}

}  // namespace korvel::cli::term
