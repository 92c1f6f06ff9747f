// Installing one package that the front end has unpacked: every check first, then the payload
// put into its store directory, the links file and the configure scripts kept in the state
// directory, the records committed to the local database, the default links and the configure
// run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/repo/repo.h"
#include "src/common/database.h"
#include "src/common/database_error.h"
#include "src/common/io_error.h"
#include "src/common/result.h"
#include "src/common/tree.h"
#include "src/manifest.h"
#include "src/pkgspec.h"

namespace korvel {

struct Korvel;

namespace install {

/// How one package is installed.
struct InstallOptions {
    /// The spec the package is installed for: checked against the package and recorded as the
    /// installation's install spec. When absent, the manifest's name alone is recorded.
    std::optional<PkgSpec> pkgspec;
    /// Passed on to the configure scripts (`INTERACTIVE`).
    bool interactive = false;
    /// The package is installed only as a dependency or recommendation: the installation gets
    /// the flag "auto-install".
    bool auto_install = false;
};

/// Why a package was not installed, or not wholly.
class InstallError {
public:
    /// A dependency ring; `install_package` never gives it.
    struct DependencyRing {};
    /// No installed package matches this dependency of the manifest.
    struct DependencyNotSatisfied {
        PkgSpec pkgspec;
    };
    /// The manifest or the payload could not be read, or an entry of the package is not of
    /// the kind installation takes ("bundle" a directory, "_links" and the configure scripts
    /// regular files).
    struct Package {
        ReadPackageError error;
    };
    /// The package fits neither by its identity nor by a concept it provides.
    struct IncompatiblePkgSpec {};
    /// The payload could not be copied or moved into the store directory, or a leftover of an
    /// interrupted installation there could not be removed.
    struct Copy {
        common::CopyError error;
    };
    /// A package of this very identity is installed.
    struct AlreadyInstalled {};
    /// After the commit, a default link could not be made because the system failed (see
    /// `common::IoError::is_system_failure`): the package is installed, its links and
    /// configure scripts not all done.
    struct Link {
        std::string path;
        common::IoError error;
    };
    /// A repository's failure; `install_package` never gives it.
    struct Repo {
        repo::RepoError error;
    };
    /// The local database failed, or a file kept in the state directory could not be written.
    struct Database {
        std::variant<DatabaseError, common::IoError> error;
    };
    using Kind = std::variant<DependencyRing, DependencyNotSatisfied, Package, IncompatiblePkgSpec,
                              Copy, AlreadyInstalled, Link, Repo, Database>;

    InstallError(Kind kind) : kind_(std::move(kind)) {}
    const Kind& kind() const { return kind_; }

    /// The catalogue texts of `install.InstallError.*` in the current locale for
    /// DependencyRing, DependencyNotSatisfied (with the spec's text), AlreadyInstalled and
    /// Link (with the link's place and the system error's text), Database (with the inner
    /// error's text); "incompatible pkgspec" for IncompatiblePkgSpec;
    /// the inner error's own text for Package, Copy and Repo.
    std::string fmt() const;

private:
    Kind kind_;
};

/// Installs the unpacked `package`. Nothing is changed until every check has passed, in this
/// order: the manifest reads; the package's entries are of their kinds
/// (`UnpackedPackage::check_contents`: "bundle" a directory that can be measured, "_links"
/// and each entry of "configure" regular files, no symbolic link followed); no package of
/// the same identity is installed; the install spec fits the package by name, requirement and
/// architecture, or names a concept it provides with the same architecture; every dependency
/// is installed.
///
/// Then, the package having no row: what an interrupted installation of the identity left (a
/// store directory, its temporary copy, a links file, a configure directory) is removed; the
/// payload is built under a temporary name in the store root (moved there when `package` owns
/// its directory and lies on the store's file system, else copied) and renamed to the store
/// directory, the same tree and the same failures either way: a moved payload is first made
/// what the copy would make of it (hard-linked files become separate files, symbolic links
/// get the time of new ones) and fails where the copy would (a file it could not read, a time
/// before 1970 it could not keep); "_links" and the configure scripts are copied with their permission bits; the
/// installation, dependency (the newest match, built for the host first) and concept rows are
/// written in one transaction, whose commit is the moment the package exists. A failure before
/// the commit removes again what was put in place. After it, the default links are made (each
/// failure passed over, but for the system's own: see `InstallError::Link`, the scripts then
/// not run) and the configure scripts run with ACTION=install (their outcome ignored).
Result<void, InstallError> install_package(Korvel& korvel, const UnpackedPackage& package,
                                           const InstallOptions& options);

class PreparedInstall;

/// A package readied for its installation: unpacked, its manifest read, its entries checked
/// and its payload measured (and readied to be moved) as `install_package` does first. None of
/// this depends on what is installed, and nothing of the store's packages, the state
/// directory or the local database has changed, so a package can be readied before the
/// changes it must follow: an upgrade readies what replaces a package before removing it.
/// Dropping it removes the unpacked directory it owns.
class ReadyPackage {
public:
    ReadyPackage(ReadyPackage&&) noexcept;
    ReadyPackage& operator=(ReadyPackage&&) noexcept;
    ~ReadyPackage();

    const PkgManifest& manifest() const;

    struct State;

private:
    friend Result<ReadyPackage, InstallError> ready_package(Korvel&, UnpackedPackage);
    friend Result<void, InstallError> install_package(Korvel&, const UnpackedPackage&,
                                                      const InstallOptions&);
    friend class PreparedInstall;
    friend Result<PreparedInstall, InstallError> prepare_install(Korvel&, ReadyPackage,
                                                                 const InstallOptions&);
    explicit ReadyPackage(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

/// Takes `package` over and readies it: the checks of `install_package` that read the
/// package alone (the manifest reads, the entries are of their kinds), in that order.
Result<ReadyPackage, InstallError> ready_package(Korvel& korvel, UnpackedPackage package);

/// An installation that `install_package` has done up to its rows: the checks passed, the
/// store directory, the links file and the configure scripts are in place, and their syncs
/// are running in the background. Another package can be prepared meanwhile (unless it must
/// follow this one, see `must_follow`), so that its files go to disk while this one's rows
/// are written. Dropped without its commit, it waits for its syncs and removes again what it
/// put in place, as a failed installation does. It owns the package it installs.
class PreparedInstall {
public:
    PreparedInstall(PreparedInstall&&) noexcept;
    PreparedInstall& operator=(PreparedInstall&&) noexcept;
    ~PreparedInstall();

    /// Whether the package of manifest `next` can be checked only once this one is committed:
    /// it is the same identity, or a dependency of it names this package or a concept this
    /// package provides (what it is satisfied by, and with which package, may change with
    /// this commit).
    bool must_follow(const PkgManifest& next) const;

    /// The rest of `install_package`: `commit_rows` on the handle's own connection, then
    /// `complete`.
    Result<void, InstallError> commit() &&;

    /// The first half of `commit`: waits until everything put in place is on disk (a sync's
    /// failure fails the installation, which removes its files again), then commits the rows
    /// through `db`, a read-write connection to the local database. It touches nothing but
    /// this installation and `db`, so another thread may run it while the next packages are
    /// prepared on the handle's own connection. Called once.
    Result<void, InstallError> commit_rows(common::Connection& db);

    /// The second half of `commit`, once `commit_rows` has succeeded: makes the default links
    /// and runs the configure scripts.
    Result<void, InstallError> complete() &&;

    struct State;

private:
    friend Result<PreparedInstall, InstallError> prepare_install(Korvel&, ReadyPackage,
                                                                 const InstallOptions&);
    explicit PreparedInstall(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

/// `install_package` for a readied package, up to its commit: the checks against what is
/// installed (no package of the identity, the spec fits, every dependency installed), then
/// the payload, the links file and the configure scripts put in place and their syncs started.
Result<PreparedInstall, InstallError> prepare_install(Korvel& korvel, ReadyPackage ready,
                                                      const InstallOptions& options);

/// The work of an install after its commit, as `install_package` does it, for an installation
/// whose commit an interrupted command made: each default link of its kept links file that can
/// be made (every failure passed over but the system's own, `InstallError::Link`, which ends
/// it), then its configure scripts with ACTION=install (their outcome ignored).
Result<void, InstallError> complete_installation(Korvel& korvel, const PkgIdent& ident,
                                                bool interactive);

/// The start of every temporary name in the store root: a payload's copy being built, and the
/// directory an archive is unpacked into for its installation.
inline constexpr std::string_view kTemporaryPrefix = ".tmp";

/// Removes every entry of the store root whose name begins with `kTemporaryPrefix`: payloads
/// an interrupted installation left half built and the unpacking directories of killed runs.
/// Only a command holding the lock writes them, so none belongs to a live run. Failures are
/// passed over (an installation clears its own temporary name again before it uses it).
/// Called by a writing command before its first change, while it holds the lock.
void remove_interrupted_copies(const Korvel& korvel);

/// Appends `flag` unless `flags` holds that exact text already.
void add_flag(std::vector<std::string>& flags, std::string_view flag);

/// The current time in whole seconds since 1970-01-01 UTC, negative for earlier times.
std::int64_t unix_now();

}  // namespace install
}  // namespace korvel
