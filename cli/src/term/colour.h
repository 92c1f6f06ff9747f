// Colours on the terminal: the rule that decides whether text carries them, and SGR painting.
#pragma once

#include <string>
#include <string_view>

namespace korvel::cli::term {

/// The SGR colours the front end uses.
enum class Colour { Red = 31, Green = 32, Blue = 34 };

/// Whether text meant for the stream `fd` carries colour: `fd` is a terminal, `NO_COLOR` is not
/// set, `TERM` is set and not "dumb", and `CLICOLOR` is not "0"; or else `CLICOLOR_FORCE` is set
/// to anything but "0".
bool colours_enabled(int fd);

/// `colours_enabled(STDOUT_FILENO)`, with the check whether standard output is a terminal made
/// once, at its first need, and kept: standard output stays the same stream while a command
/// runs, so every row the command prints shares that one check.
bool stdout_colours();

/// `text` wrapped in the colour's SGR sequence and the reset (SGR 0) when `enabled`; otherwise
/// `text` as it is.
std::string paint(std::string_view text, Colour colour, bool enabled);

}  // namespace korvel::cli::term
