// Keys read one at a time from a terminal, and the terminal that prompts read them from.
#pragma once

#include "src/common/file.h"
#include "src/common/io_error.h"
#include "src/common/result.h"

namespace korvel::cli::term {

/// One key as a prompt tells keys apart.
struct Key {
    enum class Kind {
        /// A plain byte: a letter, a digit, a space, a control character.
        Character,
        Up,
        Down,
        Left,
        Right,
        /// Enter: carriage return or line feed.
        Enter,
        Tab,
        /// Shift-Tab.
        BackTab,
        /// Escape alone, or an escape sequence that names none of the keys above.
        Other,
    };
    Kind kind = Kind::Other;
    /// The byte of a `Character`; 0 for every other kind.
    char character = 0;

    friend bool operator==(const Key&, const Key&) = default;
};

/// The next byte typed on `fd`, waiting for it; the end of input is the error "unexpected end
/// of file", any other failure the system's error.
Result<char, korvel::common::IoError> read_byte(int fd);

/// Reads keys from a terminal in single-key mode, telling the escape sequences of the arrow
/// keys (ESC [ or ESC O and a letter) and Shift-Tab (ESC [ Z) apart from plain bytes. No key is
/// waited for by time: a byte after a lone Escape that starts no sequence is kept as the next
/// key.
class KeyReader {
public:
    explicit KeyReader(int fd) : fd_(fd) {}

    /// The next key; a failure as `read_byte` gives it.
    Result<Key, korvel::common::IoError> next();

private:
    Result<char, korvel::common::IoError> next_byte();
    Result<Key, korvel::common::IoError> after_escape();

    int fd_;
    /// A byte read after a lone Escape, which is the next key's.
    char held_ = 0;
    bool holding_ = false;
};

/// The terminal prompts read keys from: standard input when it is a terminal, otherwise the
/// controlling terminal "/dev/tty", opened here (close-on-exec) and closed with this value.
class KeyTerminal {
public:
    /// Fails with the error of opening "/dev/tty".
    static Result<KeyTerminal, korvel::common::IoError> open();

    int fd() const;

private:
    explicit KeyTerminal(korvel::common::FileDescriptor tty) : tty_(std::move(tty)) {}
    /// The opened controlling terminal; none held when keys come from standard input.
    korvel::common::FileDescriptor tty_;
};

}  // namespace korvel::cli::term
