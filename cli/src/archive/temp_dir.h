// The fresh temporary directory an archive is unpacked into, owned from its making by the
// guard that removes it with everything in it.
#pragma once

#include <filesystem>

#include "src/common/io_error.h"
#include "src/common/result.h"
#include "src/common/tree.h"

namespace korvel::cli::archive {

/// `TMPDIR`, else "/tmp".
std::filesystem::path system_temp_dir();

/// Makes a directory in `parent` named `korvel::install::kTemporaryPrefix` (".tmp") and 6
/// random letters and digits, of a name not in use yet, with mode 0777 less the umask (as
/// `mkdtemp` does, but for the mode); the guard returned removes it when dropped. Fails with
/// the error of the last attempt.
Result<common::TreeRemoval, common::IoError> create_temp_dir(const std::filesystem::path& parent);

}  // namespace korvel::cli::archive
