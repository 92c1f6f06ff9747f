// The bars' style, fitted to the width of standard error's terminal, and the step lines.
#include "cli/src/common/progress.h"

#include <unistd.h>

#include "cli/messages/messages.h"
#include "cli/src/term/colour.h"
#include "cli/src/term/terminal.h"

namespace korvel::cli::common {

term::ProgressStyle progress_style() {
    using messages::format_message;
    const bool colour = term::stdout_colours();
    // The spinner and prefix placeholders are filled in by the bar; the prefix is painted green
    // only when standard output shows colours.
    const std::string head =
        "{spinner} " + term::paint("{prefix}", term::Colour::Green, colour);
    const std::string figures =
        format_message("common.progress_style.speed") + "{bytes_per_sec}   " +
        format_message("common.progress_style.current") + "{bytes}   " +
        format_message("common.progress_style.total") + "{total_bytes}   " +
        format_message("common.progress_style.eta") + "{eta}";
    const auto size = term::terminal_size(STDERR_FILENO);
    // A terminal size that cannot be read counts as narrow: 120 columns puts the head and the
    // figures on one line, while 100 columns or no terminal puts the figures on a line of their
    // own.
    const bool wide = size && size->columns > 100;
    return term::ProgressStyle::with_template((wide ? head + "   " : head + "\n") + figures +
                                              "\n{wide_bar}");
}

std::string numbered_line(std::size_t number, std::size_t count, std::string_view text) {
    // For example, 2, 5 and "x" give "[2/5] x".
    return "[" + std::to_string(number) + "/" + std::to_string(count) + "] " + std::string(text);
}

}  // namespace korvel::cli::common
