// Installing one package that the front end has unpacked: every check first, then the payload
// copied into its store directory, the records in the local database, the links file and the
// configure scripts kept in the state directory, the default links and the configure run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/repo/repo.h"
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
    /// The payload could not be copied into the store directory (which may exist already).
    struct Copy {
        common::CopyError error;
    };
    /// A package of this very identity is installed.
    struct AlreadyInstalled {};
    /// A repository's failure; `install_package` never gives it.
    struct Repo {
        repo::RepoError error;
    };
    /// The local database failed, or a file kept in the state directory could not be written.
    struct Database {
        std::variant<DatabaseError, common::IoError> error;
    };
    using Kind = std::variant<DependencyRing, DependencyNotSatisfied, Package, IncompatiblePkgSpec,
                              Copy, AlreadyInstalled, Repo, Database>;

    InstallError(Kind kind) : kind_(std::move(kind)) {}
    const Kind& kind() const { return kind_; }

    /// The catalogue texts of `install.InstallError.*` in the current locale for
    /// DependencyRing, DependencyNotSatisfied (with the spec's text), AlreadyInstalled and
    /// Database (with the inner error's text); "incompatible pkgspec" for IncompatiblePkgSpec;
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
/// is installed. Then: the payload is copied to the
/// store directory, which must not exist yet; the installation, dependency (the newest match,
/// built for the host first) and concept rows are written, one statement each; "_links" and
/// the configure scripts are copied with their permission bits; the default links are made
/// (each failure passed over); the configure scripts run with ACTION=install (their outcome
/// ignored). A failure after the copy ends the operation and undoes nothing.
Result<void, InstallError> install_package(Korvel& korvel, const UnpackedPackage& package,
                                           const InstallOptions& options);

/// Appends `flag` unless `flags` holds that exact text already.
void add_flag(std::vector<std::string>& flags, std::string_view flag);

/// The current time in whole seconds since 1970-01-01 UTC, negative for earlier times.
std::int64_t unix_now();

}  // namespace install
}  // namespace korvel
