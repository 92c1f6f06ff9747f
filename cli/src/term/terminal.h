// The few facts about a terminal the front end asks for, and whole writes to a descriptor.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace korvel::cli::term {

/// A terminal's size in character cells.
struct TerminalSize {
    std::size_t rows = 0;
    std::size_t columns = 0;
};

/// Whether `fd` is a terminal.
bool is_terminal(int fd);

/// The size of the terminal on `fd`; nothing when `fd` is no terminal, its size cannot be read,
/// or either of its rows and columns is 0.
std::optional<TerminalSize> terminal_size(int fd);

/// The columns of the terminal on `fd`, or `fallback` when `terminal_size` gives nothing.
std::size_t columns_or(int fd, std::size_t fallback);

/// Writes all of `bytes` to `fd`, going on after partial writes and interruptions; false on
/// any other failure.
bool write_all(int fd, std::string_view bytes);

}  // namespace korvel::cli::term
