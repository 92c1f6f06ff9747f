/*
 * Decides from environment variables and, last of all, a terminal check whether output carries
 * ANSI colour, and wraps text in SGR sequences. Both public deciders share one rule and differ
 * only in the check: it is made on each call for any descriptor, and made once and kept for
 * standard output.
 */
#include "cli/src/term/colour.h"

#include <unistd.h>

#include <cstdlib>

namespace korvel::cli::term {

namespace {

bool is_set_to(const char* name, std::string_view value) {
    const char* actual = std::getenv(name);
    return actual != nullptr && value == actual;
}

// The rule, asking `is_terminal()` only when the environment leaves the answer to it.
template <class IsTerminal>
bool colours_by_rule(IsTerminal is_terminal) {
    const char* force = std::getenv("CLICOLOR_FORCE");
    // Any set value but "0", the empty string included, forces colour before NO_COLOR, TERM or the
    // terminal check are looked at.
    if (force != nullptr && std::string_view(force) != "0") return true;
    const char* term = std::getenv("TERM");
    // The terminal check comes last, so `&&` reaches it only when the environment allows colour.
    return std::getenv("NO_COLOR") == nullptr && term != nullptr &&
           std::string_view(term) != "dumb" && !is_set_to("CLICOLOR", "0") && is_terminal();
}

}  // namespace

bool colours_enabled(int fd) {
    return colours_by_rule([fd] { return ::isatty(fd) == 1; });
}

bool stdout_colours() {
    return colours_by_rule([] {
        // A function-local static is initialised on the first call only, so isatty runs once for
        // the process.
        static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
        return terminal;
    });
}

std::string paint(std::string_view text, Colour colour, bool enabled) {
    if (!enabled) return std::string(text);
    // For example, Green gives "\x1b[32m", the text, then "\x1b[0m".
    return "\x1b[" + std::to_string(static_cast<int>(colour)) + "m" + std::string(text) +
           "\x1b[0m";
}

}  // namespace korvel::cli::term
