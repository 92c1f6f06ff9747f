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

    /// The C library's description of the number, " (os error N)"; or the error's own text.
    std::string fmt() const;
};

}  // namespace korvel::common
