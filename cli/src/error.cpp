/*
 * Formats a failure through the message catalogue and paints it, the error line first and then the
 * optional note. The stream is flushed once both are written.
 */
#include "cli/src/error.h"

#include "cli/messages/messages.h"
#include "cli/src/term/colour.h"

namespace korvel::cli {

void print_error_line(const std::string& error, std::ostream& out, bool colour) {
    out << term::paint(messages::format_message("main.error", {{"error", error}}),
                       term::Colour::Red, colour)
        << '\n';
}

void print_cli_error(const CliError& failure, std::ostream& out, bool colour) {
    print_error_line(failure.error, out, colour);
    if (failure.note) {
        out << term::paint(messages::format_message("main.note", {{"note", *failure.note}}),
                           term::Colour::Blue, colour)
            << '\n';
    }
    // Flushed so both lines are out before the caller returns its exit status.
    out.flush();
}

}  // namespace korvel::cli
