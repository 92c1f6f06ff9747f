#include "cli/src/chroot.h"

#include <sched.h>
#include <unistd.h>

namespace korvel::cli {

Result<void, common::IoError> enter_chroot(const std::filesystem::path& root) {
    // The user namespace first: it grants the rights to make the mount namespace and to chroot.
    if (::unshare(CLONE_NEWUSER) != 0) return Fail{common::IoError::last()};
    if (::unshare(CLONE_NEWNS) != 0) return Fail{common::IoError::last()};
    if (::chroot(root.c_str()) != 0) return Fail{common::IoError::last()};
    if (::chdir("/") != 0) return Fail{common::IoError::last()};
    return {};
}

}  // namespace korvel::cli
