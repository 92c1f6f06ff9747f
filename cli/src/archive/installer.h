// Installing one package archive: opened, unpacked into the store root, installed.
#pragma once

#include <filesystem>

#include "src/common/result.h"
#include "src/install.h"
#include "src/korvel.h"

namespace korvel::cli::archive {

/// Opens the archive at `path`, unpacks it as `unpack_for_install` does and installs it with
/// `options`; the unpacked directory is removed afterwards whatever the result. A failure to
/// open or unpack is the `Package` error holding the `Open` kind of `ReadPackageError`
/// ("failed to open package file: …"), nothing installed. The writing commands install their
/// archives through the library's runner, which does the same one ahead.
Result<void, korvel::install::InstallError> install_package_file(
    Korvel& handle, std::filesystem::path path, const korvel::install::InstallOptions& options);

}  // namespace korvel::cli::archive
