// A plain text table: a header row, a rule under it, "|" between columns, no frame, fitted to
// a width by narrowing columns and breaking cells over several lines.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace korvel::cli::term {

/// The widths of the columns, padding included, after fitting cells of these widths (without
/// padding, one entry per column) into `width` columns. The table is measured as if framed:
/// the column widths, one separator between neighbours and one frame character at each end.
/// While the measure exceeds `width`, the columns lose one column each in turn, first to last
/// and round again, passing over any that is down to its two padding spaces, until the measure
/// fits or none can lose more.
std::vector<std::size_t> fit_column_widths(const std::vector<std::size_t>& content_widths,
                                           std::size_t width);

/// Writes the table: the header row, a line of "-" across each column with "+" where it
/// meets a separator, then the rows in order. Every cell is left-aligned between one space on
/// each side; columns are as wide as their widest cell (counted in terminal columns) and fitted
/// to `width` with `fit_column_widths`; a cell longer than its column is broken at character
/// boundaries over as many lines as it needs, and a column with no room left shows its cells
/// empty. Each line ends with a line break. Every row holds one cell per header.
void write_table(std::ostream& out, const std::vector<std::string>& headers,
                 const std::vector<std::vector<std::string>>& rows, std::size_t width);

}  // namespace korvel::cli::term
