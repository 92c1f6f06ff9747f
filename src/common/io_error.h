// The system's I/O error as a value: an error number, or a text the system made itself.
#pragma once

#include <string>

namespace korvel::common {

struct IoError {
    /// The error number; 0 when the error carries only a text of its own.
    int code = 0;
    /// A text of the error's own (such as "failed to fill whole buffer"); empty for a plain
    /// error number.
    std::string message;

    /// The error of the calling thread's current errno.
    static IoError last();
    static IoError from_code(int code) { return IoError{code, {}}; }
    static IoError custom(std::string message) { return IoError{0, std::move(message)}; }

    /// Whether the system failed to make a change it would otherwise make (an I/O error, a
    /// full disk or quota, a read-only file system, no memory or descriptors), rather than
    /// what is on disk refusing it (a name taken, no such entry, not a directory, no right to
    /// it). Work that met the first kind is to be done again once its cause is gone.
    bool is_system_failure() const;

    /// The C library's description of the number, " (os error N)"; or the error's own text.
    std::string fmt() const;
};

}  // namespace korvel::common
