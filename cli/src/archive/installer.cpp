// Installing one package archive, unpacked into the store root first.
#include "cli/src/archive/installer.h"

#include <fcntl.h>

#include <utility>

#include "cli/src/archive.h"
#include "src/common/file.h"
#include "src/common/io_error.h"

namespace korvel::cli::archive {

Result<void, korvel::install::InstallError> install_package_file(
    Korvel& handle, std::filesystem::path path, const korvel::install::InstallOptions& options) {
    const auto open_failure = [](korvel::common::IoError error) {
        return Fail{korvel::install::InstallError{korvel::install::InstallError::Package{
            ReadPackageError{ReadPackageError::Kind::Open, std::move(error)}}}};
    };
    korvel::common::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return open_failure(korvel::common::IoError::last());
    auto unpacked = unpack_for_install(handle, std::move(file), path);
    if (!unpacked) return open_failure(std::move(unpacked).error());
    // The package owns its directory: dropping it removes the directory, installed or not.
    return korvel::install::install_package(handle, *unpacked, options);
}

}  // namespace korvel::cli::archive
