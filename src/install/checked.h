// What the pieces of an installation share: the unpacked package it is made from, what the
// checks found out about it, and the failure of the local database or the state directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/common/result.h"
#include "src/common/tree.h"
#include "src/install.h"
#include "src/manifest.h"
#include "src/pkgspec.h"

namespace korvel::install {

/// The unpacked package an installation is made from, held by the installation itself: no
/// reference to it is kept anywhere, so nothing the installation reads can go before it does.
struct Source {
    /// The package. When it owns its directory, dropping the installation removes it.
    UnpackedPackage package;
    /// Whether the payload may be moved out of "bundle" rather than copied: the directory is
    /// the package's own, which nobody reads again.
    bool payload_movable = false;

    /// `package` taken over, with its directory.
    static Source owned(UnpackedPackage package) {
        const bool movable = package.dir_removal.has_value();
        return Source{std::move(package), movable};
    }

    /// The caller's `package`, named by its paths without taking its directory over: the
    /// directory stays the caller's to remove, and the installation made from it must end
    /// before the call that was given it returns. Its payload is movable as `owned` would
    /// make it.
    static Source borrowed(const UnpackedPackage& package) {
        return Source{UnpackedPackage{package.file, package.dir, std::nullopt},
                      package.dir_removal.has_value()};
    }

    std::filesystem::path bundle() const { return package.dir / "bundle"; }
};

/// What the checks found out, everything the changes need: nothing is read twice.
struct CheckedPackage {
    PkgManifest manifest;
    PkgIdent ident;
    std::uint64_t installed_size = 0;
    PkgSpec install_spec;
    /// The chosen installed package of each dependency, in manifest order.
    std::vector<PkgIdent> dependencies;
    /// "_links" when the package has one.
    std::optional<std::filesystem::path> links_file;
    /// The file names in "configure", in listing order.
    std::vector<std::string> configure_entries;
    /// Where copying the payload would fail, which moving it must fail in its place.
    std::optional<common::CopyError> move_failure;
};

/// The `Database` failure holding `inner`, a `DatabaseError` or a `common::IoError`.
template <class Inner>
Fail<InstallError> database_error(Inner inner) {
    return Fail{InstallError(InstallError::Database{std::move(inner)})};
}

}  // namespace korvel::install
