// Installing packages one ahead: while one package is put in place, the files of the one
// before it go to disk, and that one is committed next.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "src/common/result.h"
#include "src/install.h"

namespace korvel {

struct Korvel;

namespace install {

/// Installs readied packages in the order they are added, each as `install_package` does, one
/// ahead: while an added package is put in place, the files of the one before it are still
/// going to disk, and that one is committed next. Each package's rows are still written only
/// once its own files are on disk, and in the order added; a package that must follow the one
/// before it (`PreparedInstall::must_follow`) waits for that one's commit before it is checked.
/// Dropping the installer drops the package not committed yet, its files removed again.
class InstallsAhead {
public:
    /// What the caller does around one package, in the order added: `starting` just before
    /// the package is committed, or before its failure is returned (so that what announces it
    /// comes before what its configure scripts print, or its error), `done` once it is
    /// committed. Either may be empty.
    struct Steps {
        std::function<void()> starting;
        std::function<void()> done;
    };

    explicit InstallsAhead(Korvel& korvel);
    ~InstallsAhead();
    InstallsAhead(const InstallsAhead&) = delete;
    InstallsAhead& operator=(const InstallsAhead&) = delete;

    /// Prepares the installation of `package` with `options`; the package before it is
    /// committed meanwhile. The error of the earlier package when its commit fails (this one
    /// then dropped), else this one's.
    Result<void, InstallError> add(ReadyPackage package, const InstallOptions& options,
                                   Steps steps);

    /// Commits the package added last when the package of manifest `next` must follow it.
    Result<void, InstallError> commit_before(const PkgManifest& next);

    /// Commits the package added last, if any.
    Result<void, InstallError> finish();

private:
    struct Pending;
    Result<void, InstallError> commit_pending();
    InstallError fail(InstallError error, Steps steps);

    Korvel& korvel_;
    std::unique_ptr<Pending> pending_;
    /// The packages committed, whose unpacked directories go when the installer is dropped: a
    /// file system without a journal passes over the inodes of files just removed when it
    /// makes new ones, each time anew, so removing them between installations would slow down
    /// every file the later ones make.
    std::vector<PreparedInstall> spent_;
};

}  // namespace install
}  // namespace korvel
