#include "src/common/io_error.h"

#include <cerrno>
#include <cstring>

namespace korvel::common {

IoError IoError::last() { return from_code(errno); }

bool IoError::is_system_failure() const {
    switch (code) {
        case EIO:
        case ENOSPC:
        case EDQUOT:
        case EROFS:
        case ENOMEM:
        case EMFILE:
        case ENFILE:
        case ESTALE:
        case EUCLEAN:
            return true;
        default:
            return false;
    }
}

std::string IoError::fmt() const {
    if (!message.empty()) return message;
    char buffer[256];
    // The GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* description = strerror_r(code, buffer, sizeof buffer);
    return std::string(description) + " (os error " + std::to_string(code) + ")";
}

}  // namespace korvel::common
