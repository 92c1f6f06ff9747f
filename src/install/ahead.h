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
/// going to disk and their rows are committed, in the order added, on a thread of the
/// installer's own with a connection of its own to the local database, so that the caller's
/// thread does not wait for the commits' flushes. Each package's rows are still written only
/// once its own files are on disk; a package whose rows failed stops the commits of those
/// after it. Everything else (checking and putting each package in place, and once its rows
/// are committed, its links, configure scripts and `Steps`) is done by the caller's thread, in
/// the order added. A package that must follow one still waiting (`PreparedInstall::must_follow`)
/// waits for that one, and those before it, to be done before it is checked. Dropping the
/// installer drops the packages whose rows are not committed, their files removed again.
class InstallsAhead {
public:
    /// What the caller does around one package, in the order added: `starting` before what
    /// follows the package's commit, or before its failure is returned (so that what announces
    /// it comes before what its configure scripts print, or its error), `done` once it is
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
    /// handed over to be committed when more than `kAhead` wait. The error of an earlier
    /// package when its commit fails (the later ones then dropped), else this one's.
    Result<void, InstallError> add(ReadyPackage package, const InstallOptions& options,
                                   Steps steps);

    /// Commits, in order, the packages waiting up to the last one that the package of manifest
    /// `next` must follow.
    Result<void, InstallError> commit_before(const PkgManifest& next);

    /// Commits every package waiting, in order.
    Result<void, InstallError> finish();

    /// Completes the package whose rows are being committed on the committing thread, if any:
    /// what follows its commit, with its `Steps`, as though the commit had been waited for when
    /// it was decided. The error of that package. A caller that returns an error of its own
    /// while packages wait calls it first, so that every commit decided is completed and its
    /// failure comes before the caller's.
    Result<void, InstallError> catch_up();

private:
    struct Pending;
    class Committer;
    /// Commits the oldest package waiting here and now, after the one handed over.
    Result<void, InstallError> commit_oldest();
    /// Hands the oldest package waiting over to the committing thread, once the one handed
    /// over before is completed; commits it here when no such thread can be had.
    Result<void, InstallError> hand_oldest_over();
    /// Commits the `count` oldest packages waiting, after the one handed over; a failure drops
    /// the rest.
    Result<void, InstallError> commit_first(std::size_t count);
    /// What follows the rows' commit of `pending` (or their failure `rows`): its `starting`,
    /// its links and configure scripts, its `done`. A failure drops the packages waiting.
    Result<void, InstallError> complete(Pending pending, Result<void, InstallError> rows);
    /// Drops every package waiting, the latest first.
    void drop_waiting();
    InstallError fail(InstallError error, Steps steps);

    Korvel& korvel_;
    std::deque<Pending> pending_;
    /// Commits the rows of one package at a time; started with the first commit handed over.
    std::unique_ptr<Committer> committer_;
    bool committer_tried_ = false;
    /// The packages committed, whose unpacked directories go when the installer is dropped: a
    /// file system without a journal passes over the inodes of files just removed when it
    /// makes new ones, each time anew, so removing them between installations would slow down
    /// every file the later ones make.
    std::vector<PreparedInstall> spent_;
};

}  // namespace install
}  // namespace korvel
