/*
 * Lays out and writes plain text tables. `write_table` measures each column's widest cell in
 * terminal columns. `fit_column_widths` adds two padding columns to each and narrows them in turn
 * until the framed measure fits. `write_row` breaks each cell with `break_at_width` and pads every
 * line, and `write_rule` draws the rule under the header. Widths always include the padding, so
 * the room for text is the width minus `kPadding`.
 */
#include "cli/src/term/table.h"

#include <algorithm>
#include <numeric>

#include "cli/src/term/width.h"

namespace korvel::cli::term {

namespace {

constexpr std::size_t kPadding = 2;

// The width of the table with a frame character at both ends and a separator between columns.
std::size_t framed_measure(const std::vector<std::size_t>& widths) {
    // Widths {5, 7} measure 5 + 7 + 2 = 14.
    return std::accumulate(widths.begin(), widths.end(), std::size_t{0}) + widths.size() + 1;
}

// One table row as lines: each cell broken into pieces no wider than its column.
std::vector<std::vector<std::string>> cell_lines(const std::vector<std::string>& cells,
                                                 const std::vector<std::size_t>& widths) {
    std::vector<std::vector<std::string>> lines(cells.size());
    for (std::size_t column = 0; column < cells.size(); ++column) {
        // Fitting never takes a width below `kPadding`, so this never wraps below zero; a room of
        // 0 gives no pieces, and the column shows empty.
        lines[column] = break_at_width(cells[column], widths[column] - kPadding);
    }
    return lines;
}

void write_row(std::ostream& out, const std::vector<std::string>& cells,
               const std::vector<std::size_t>& widths) {
    const auto pieces = cell_lines(cells, widths);
    // Starting at 1 still writes one line for a row whose cells are all empty.
    std::size_t height = 1;
    for (const auto& column : pieces) height = std::max(height, column.size());
    for (std::size_t line = 0; line < height; ++line) {
        for (std::size_t column = 0; column < cells.size(); ++column) {
            if (column > 0) out << '|';
            const std::size_t room = widths[column] - kPadding;
            std::string text = line < pieces[column].size() ? pieces[column][line] : "";
            const std::size_t used = display_width(text);
            // The text can be wider than the room when a single character is wider than it, so the
            // fill is clamped to zero.
            out << ' ' << text << std::string(room > used ? room - used : 0, ' ') << ' ';
        }
        out << '\n';
    }
}

void write_rule(std::ostream& out, const std::vector<std::size_t>& widths) {
    for (std::size_t column = 0; column < widths.size(); ++column) {
        if (column > 0) out << '+';
        out << std::string(widths[column], '-');
    }
    out << '\n';
}

}  // namespace

std::vector<std::size_t> fit_column_widths(const std::vector<std::size_t>& content_widths,
                                           std::size_t width) {
    std::vector<std::size_t> widths;
    for (const std::size_t content : content_widths) widths.push_back(content + kPadding);
    // `next` survives across passes, so narrowing goes on round-robin from where it stopped.
    std::size_t next = 0;
    // Content {10, 4} into 15 starts at {12, 6}, measuring 21; six alternating cuts give {9, 3},
    // measuring exactly 15.
    while (!widths.empty() && framed_measure(widths) > width) {
        std::size_t tried = 0;
        while (tried < widths.size() && widths[next] <= kPadding) {
            next = (next + 1) % widths.size();
            ++tried;
        }
        // Every column is down to its padding, so the result may still be wider than `width`.
        if (tried == widths.size()) break;
        --widths[next];
        next = (next + 1) % widths.size();
    }
    return widths;
}

void write_table(std::ostream& out, const std::vector<std::string>& headers,
                 const std::vector<std::vector<std::string>>& rows, std::size_t width) {
    // Sized by the headers, so each row must hold one cell per header.
    std::vector<std::size_t> content(headers.size(), 0);
    auto widen = [&](const std::vector<std::string>& cells) {
        for (std::size_t column = 0; column < cells.size(); ++column) {
            content[column] = std::max(content[column], display_width(cells[column]));
        }
    };
    widen(headers);
    for (const auto& row : rows) widen(row);
    const auto widths = fit_column_widths(content, width);
    write_row(out, headers, widths);
    write_rule(out, widths);
    for (const auto& row : rows) write_row(out, row, widths);
}

}  // namespace korvel::cli::term
