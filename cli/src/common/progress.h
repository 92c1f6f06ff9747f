// The look of the commands' progress: the style of the download and update bars, and the
// numbered line of each step above a bar.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cli/src/term/progress.h"

namespace korvel::cli::common {

/// The style of the download and update bars: the spinner and the green prefix, the speed,
/// current, total and ETA figures (labels in the current locale), and a wide bar. On one line
/// with the figures when the terminal of standard error has more than 100 columns, the
/// figures on a line of their own otherwise; the bar always on the last line.
term::ProgressStyle progress_style();

/// A numbered line of a command's steps: "[", `number`, "/", `count`, "] " and `text`.
std::string numbered_line(std::size_t number, std::size_t count, std::string_view text);

}  // namespace korvel::cli::common
