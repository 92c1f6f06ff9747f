// Installing packages ahead of their commits: while packages are put in place, the files of
// the ones before them go to disk, and those are committed in order once far enough behind.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "src/common/result.h"
#include "src/install.h"

namespace korvel {

struct Korvel;

namespace install {

/// Installs readied packages in the order they are added, each as `install_package` does, a few
/// ahead: while added packages are put in place, the files of the ones before them are still
/// going to disk, and the oldest is committed once `kAhead` are waiting. Each package's rows
/// are still written only once its own files are on disk, and in the order added; a package
/// that must follow one still waiting (`PreparedInstall::must_follow`) waits for that one's
/// commit, and those before it, before it is checked. Every file change and every commit is
/// made by the caller's thread, in an order that depends on nothing but the packages: only the
/// syncs run beside it. Dropping the installer drops the packages not committed yet, their
/// files removed again.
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

    /// How many prepared packages wait for their commits at most: enough that the syncs of
    /// several packages run together and are done before their commits, few enough that the
    /// packages put in place ahead stay few.
    static constexpr std::size_t kAhead = 4;

    /// Prepares the installation of `package` with `options`; the oldest package waiting is
    /// committed next when there are `kAhead`. The error of an earlier package when its commit
    /// fails (the later ones then dropped), else this one's.
    Result<void, InstallError> add(ReadyPackage package, const InstallOptions& options,
                                   Steps steps);

    /// Commits, in order, the packages waiting up to the last one that the package of manifest
    /// `next` must follow.
    Result<void, InstallError> commit_before(const PkgManifest& next);

    /// Commits every package waiting, in order.
    Result<void, InstallError> finish();

private:
    struct Pending;
    /// Commits the oldest package waiting.
    Result<void, InstallError> commit_oldest();
    /// Commits the `count` oldest packages waiting; a failure drops the rest.
    Result<void, InstallError> commit_first(std::size_t count);
    InstallError fail(InstallError error, Steps steps);

    Korvel& korvel_;
    std::deque<Pending> pending_;
    /// The packages committed, whose unpacked directories go when the installer is dropped: a
    /// file system without a journal passes over the inodes of files just removed when it
    /// makes new ones, each time anew, so removing them between installations would slow down
    /// every file the later ones make.
    std::vector<PreparedInstall> spent_;
};

}  // namespace install
}  // namespace korvel
