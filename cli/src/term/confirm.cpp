/*
 * Asks a yes/no question with single keys: raw mode is switched on for the call, the question line
 * is redrawn in place on each y or n, and Enter writes the final answer line. Every failure to
 * switch, read or write answers no.
 */
#include "cli/src/term/confirm.h"

#include <unistd.h>

#include <string>

#include "cli/src/term/keys.h"
#include "cli/src/term/raw_mode.h"
#include "cli/src/term/terminal.h"

namespace korvel::cli::term {

namespace {

// A carriage return and then erase-whole-line, so each redraw replaces the question on the same
// row.
constexpr std::string_view kClearLine = "\r\x1b[2K";

std::string question(std::string_view prompt, bool choice) {
    return std::string(prompt) + (choice ? " [Y/n] " : " [y/N] ");
}

}  // namespace

bool ask_yes_no(int key_fd, int out_fd, std::string_view prompt, bool default_yes) {
    // The guard is held in scope across every return below.
    const RawMode raw(key_fd);
    if (!raw.active()) return false;
    bool choice = default_yes;
    if (!write_all(out_fd, question(prompt, choice))) return false;
    for (;;) {
        const auto key = read_byte(key_fd);
        // End of input and read errors both decline.
        if (!key) return false;
        switch (*key) {
            case 'y':
            case 'Y':
            case 'n':
            case 'N':
                // The pressed answer becomes the shown default; pressing n turns "[Y/n]" into
                // "[y/N]".
                choice = *key == 'y' || *key == 'Y';
                if (!write_all(out_fd, std::string(kClearLine) + question(prompt, choice))) {
                    return false;
                }
                break;
            case '\r':
            case '\n': {
                const std::string answer = std::string(kClearLine) + std::string(prompt) +
                                           (choice ? " yes\n" : " no\n");
                // The answer line is written first; if that write fails the result is false even
                // after a yes.
                return write_all(out_fd, answer) && choice;
            }
            default:
                break;
        }
    }
}

}  // namespace korvel::cli::term
