// The failure of a subcommand as the program shows it: an error line and an optional note.
#pragma once

#include <concepts>
#include <optional>
#include <ostream>
#include <string>

namespace korvel::cli {

/// What went wrong in a subcommand, as text only; `cli::main` alone prints it.
struct CliError {
    std::string error;
    std::optional<std::string> note;

    /// The error of any library or system error value: its display text (in the current
    /// locale), without a note.
    template <class E>
        requires requires(const E& source) {
            { source.fmt() } -> std::convertible_to<std::string>;
        }
    static CliError from(E source) {
        return CliError{source.fmt(), std::nullopt};
    }
};

/// Writes "error: …" in red and, when there is a note, "note: …" in blue (with `colour`), each
/// followed by a line break; texts holding line breaks stay inside their one coloured stretch.
void print_cli_error(const CliError& failure, std::ostream& out, bool colour);

/// The one line "error: …" in red (with `colour`) followed by a line break.
void print_error_line(const std::string& error, std::ostream& out, bool colour);

}  // namespace korvel::cli
