// Installing package archives one ahead: while one archive is unpacked and put in place, the
// files of the one before it go to disk, and that one is committed next.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "src/common/result.h"
#include "src/install.h"
#include "src/korvel.h"

namespace korvel::cli::archive {

/// Called with the unpacked package and the status of the archive file it was unpacked from
/// just before its installation begins.
using BeforeInstall = std::function<void(const UnpackedPackage&, const struct stat& archive)>;

/// Installs archives in the order they are added, each as `install_package_file` does, one
/// ahead: while an added archive is unpacked and put in place, the files of the one before it
/// are still going to disk, and that one is committed next. Each package's rows are still
/// written only once its own files are on disk, and in the order added; an archive that must
/// follow the one before it (`PreparedInstall::must_follow`) waits for that one's commit
/// before it is looked at. Dropping the installer drops the package not committed yet, its
/// files removed again.
class ArchiveInstaller {
public:
    /// What the front end does around one package, in the order added: `starting` just before
    /// the package is committed, or before its failure is returned (so that what announces it
    /// comes before what its configure scripts print, or its error), `done` once it is
    /// committed. Either may be empty.
    struct Steps {
        std::function<void()> starting;
        std::function<void()> done;
    };

    explicit ArchiveInstaller(Korvel& handle);
    ~ArchiveInstaller();
    ArchiveInstaller(const ArchiveInstaller&) = delete;
    ArchiveInstaller& operator=(const ArchiveInstaller&) = delete;

    /// Opens and unpacks the archive `path`, calls `before_install` (when given) and prepares
    /// its installation with `options`; the package before it is committed meanwhile. The
    /// error of the earlier package when its commit fails (this one then dropped), else this
    /// one's: opening or unpacking it fails with the `Package` error holding the `Open` kind of
    /// `ReadPackageError` ("failed to open package file: …").
    Result<void, korvel::install::InstallError> add(std::filesystem::path path,
                                                    const korvel::install::InstallOptions& options,
                                                    const BeforeInstall& before_install,
                                                    Steps steps);

    /// Commits the package added last, if any.
    Result<void, korvel::install::InstallError> finish();

private:
    struct Pending;
    Result<void, korvel::install::InstallError> commit_pending();

    Korvel& handle_;
    std::unique_ptr<Pending> pending_;
    /// The unpacked directories of the packages committed, removed when the installer is
    /// dropped: a file system without a journal passes over the inodes of files just removed
    /// when it makes new ones, each time anew, so removing them between installations would
    /// slow down every file the later ones make.
    std::vector<std::unique_ptr<UnpackedPackage>> spent_;
};

/// Opens the archive at `path`, unpacks it as `unpack_for_install` does and installs it with
/// `options`, `before_install` (when given) called in between; the unpacked directory is
/// removed afterwards whatever the result. A failure to open or unpack is the `Package` error
/// holding the `Open` kind of `ReadPackageError` ("failed to open package file: …"), nothing
/// installed.
Result<void, korvel::install::InstallError> install_package_file(
    Korvel& handle, std::filesystem::path path, const korvel::install::InstallOptions& options,
    const BeforeInstall& before_install = {});

}  // namespace korvel::cli::archive
