#include "cli/src/term/keys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cli/src/term/escape.h"
#include "cli/src/term/terminal.h"

namespace korvel::cli::term {

namespace {

Key character(char byte) { return Key{Key::Kind::Character, byte}; }
Key named(Key::Kind kind) { return Key{kind, 0}; }

// The key a sequence's final letter names; Other for the sequences of keys a prompt does not
// tell apart (Home, Delete, function keys).
Key sequence_key(char final_byte) {
    switch (final_byte) {
        case 'A': return named(Key::Kind::Up);
        case 'B': return named(Key::Kind::Down);
        case 'C': return named(Key::Kind::Right);
        case 'D': return named(Key::Kind::Left);
        case 'Z': return named(Key::Kind::BackTab);
        default: return named(Key::Kind::Other);
    }
}

// A control sequence ends with a byte from "@" to "~"; parameters and intermediates come
// before it.
bool ends_control_sequence(char byte) { return byte >= '@' && byte <= '~'; }

}  // namespace

Result<char, korvel::common::IoError> read_byte(int fd) {
    char byte = 0;
    for (;;) {
        const ssize_t count = ::read(fd, &byte, 1);
        if (count == 1) return byte;
        if (count == 0) return Fail{korvel::common::IoError::custom("unexpected end of file")};
        if (errno != EINTR) return Fail{korvel::common::IoError::last()};
    }
}

Result<char, korvel::common::IoError> KeyReader::next_byte() {
    if (holding_) {
        holding_ = false;
        return held_;
    }
    return read_byte(fd_);
}

Result<Key, korvel::common::IoError> KeyReader::next() {
    auto byte = next_byte();
    if (!byte) return Fail{std::move(byte).error()};
    switch (*byte) {
        case kEscape: return after_escape();
        case '\r':
        case '\n': return named(Key::Kind::Enter);
        case '\t': return named(Key::Kind::Tab);
        default: return character(*byte);
    }
}

Result<Key, korvel::common::IoError> KeyReader::after_escape() {
    auto introducer = read_byte(fd_);
    if (!introducer) return Fail{std::move(introducer).error()};
    if (*introducer != '[' && *introducer != 'O') {
        // Escape on its own: what follows is a key of its own.
        held_ = *introducer;
        holding_ = true;
        return named(Key::Kind::Other);
    }
    for (;;) {
        auto byte = read_byte(fd_);
        if (!byte) return Fail{std::move(byte).error()};
        if (*introducer == 'O' || ends_control_sequence(*byte)) return sequence_key(*byte);
    }
}

Result<KeyTerminal, korvel::common::IoError> KeyTerminal::open() {
    if (is_terminal(STDIN_FILENO)) return KeyTerminal(korvel::common::FileDescriptor());
    korvel::common::FileDescriptor tty(::open("/dev/tty", O_RDONLY | O_CLOEXEC));
    if (!tty.valid()) return Fail{korvel::common::IoError::last()};
    return KeyTerminal(std::move(tty));
}

int KeyTerminal::fd() const { return tty_.valid() ? tty_.get() : STDIN_FILENO; }

}  // namespace korvel::cli::term
