// The change of root for --chroot: every later path of the process lies inside the new root.
#pragma once

#include <filesystem>

#include "src/common/io_error.h"
#include "src/common/result.h"

namespace korvel::cli {

/// Enters a new user namespace (no ID mapping) and a new mount namespace, changes the root to
/// `root` (relative to the working directory when relative) and the directory to "/". Stops at
/// the first step that fails and gives its system error. The process must be single-threaded.
Result<void, korvel::common::IoError> enter_chroot(const std::filesystem::path& root);

}  // namespace korvel::cli
