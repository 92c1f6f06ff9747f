/*
 * Thin wrappers over `isatty` and the TIOCGWINSZ query, plus `write_all`, which reduces the common
 * helper's result to a bool.
 */
#include "cli/src/term/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "src/common/file.h"

namespace korvel::cli::term {

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::optional<TerminalSize> terminal_size(int fd) {
    struct winsize size {};
    // A zero size is treated as unknown, so `columns_or` falls back.
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
        return std::nullopt;
    }
    return TerminalSize{size.ws_row, size.ws_col};
}

std::size_t columns_or(int fd, std::size_t fallback) {
    const auto size = terminal_size(fd);
    return size ? size->columns : fallback;
}

bool write_all(int fd, std::string_view bytes) { return common::write_all(fd, bytes).ok(); }

}  // namespace korvel::cli::term
