// The checks of an installation, made before anything changes: of the package alone, then of
// the package against what is installed.
#include "src/install/checks.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "src/graph.h"
#include "src/install/payload_measure.h"
#include "src/install/placing.h"
#include "src/korvel.h"
#include "src/local/installation.h"

namespace korvel::install {
namespace {

// By the package's own identity, or by a concept it provides whose architecture is the
// spec's (both absent or both equal); a concept is matched without the requirement.
bool spec_fits(const PkgSpec& spec, const PkgManifest& manifest) {
    // A provided concept carries no version of its own, so a spec with a version requirement still
    // fits by name and arch alone. With no arch in the spec, only concepts that also have no arch
    // fit.
    if (spec.matches(manifest.name, manifest.version, manifest.arch)) return true;
    return std::any_of(manifest.provides.begin(), manifest.provides.end(),
                       [&](const Concept& provided) {
                           return provided.name == spec.name && provided.arch == spec.arch;
                       });
}

// Stops at the first dependency that fails, so `DependencyNotSatisfied` names only the first unmet
// one in manifest order. It appends to `checked.dependencies`, so the caller must empty the list
// first.
Result<void, InstallError> check_dependencies(Korvel& korvel, CheckedPackage& checked) {
    for (const PkgSpec& dependency : checked.manifest.dependencies) {
        auto found = local::find_installed(korvel, dependency);
        // A failed lookup becomes a `Database` error, not a missing dependency, so a database
        // fault never reads as an unmet dependency.
        if (!found) return database_error(std::move(found).error());
        if (found->empty()) {
            return Fail{InstallError(InstallError::DependencyNotSatisfied{dependency})};
        }
        std::vector<PkgIdent> idents;
        for (const Installation& installation : *found) idents.push_back(installation.ident());
        // Several installed packages may satisfy one spec; exactly one ident is kept per
        // dependency, chosen for the host arch.
        checked.dependencies.push_back(graph::select_newest(idents, korvel.profile.host_arch));
    }
    return {};
}

}  // namespace

// The manifest is read first because its ident names the temporary store directory. That directory
// is the target `PayloadMeasure` predicts copy failures against. A failure of either read is
// reported as a `Package` error.
Result<CheckedPackage, InstallError> check_contents(Korvel& korvel, const Source& source) {
    const UnpackedPackage& package = source.package;
    auto manifest = package.read_manifest();
    if (!manifest) return Fail{InstallError(InstallError::Package{std::move(manifest).error()})};
    CheckedPackage checked;
    checked.manifest = std::move(*manifest);
    checked.ident = checked.manifest.ident();

    PayloadMeasure measure(source, temporary_store_dir(korvel, checked.ident));
    // The measure runs inside the package's own contents check, so the payload is walked once for
    // both size and move readiness.
    auto contents = package.check_contents(std::ref(measure));
    if (!contents) return Fail{InstallError(InstallError::Package{std::move(contents).error()})};
    // `copy_failure` consumes the measure, so `measure` must not be used after this line.
    checked.move_failure = std::move(measure).copy_failure();
    checked.installed_size = contents->bundle_size;
    checked.links_file = std::move(contents->links_file);
    checked.configure_entries = std::move(contents->configure_entries);
    return checked;
}

Result<void, InstallError> check_against_installed(Korvel& korvel, CheckedPackage& checked,
                                                   const InstallOptions& options) {
    // Without an explicit spec, any version of the manifest's own name is accepted, with no arch.
    checked.install_spec = options.pkgspec
                               ? *options.pkgspec
                               : PkgSpec{checked.manifest.name, VersionReq{VersionReq::Any{}},
                                         std::nullopt};

    auto installed = local::find_installed(korvel, checked.ident.exact_spec());
    if (!installed) return database_error(std::move(installed).error());
    // Any installed package with exactly this identity blocks the install. A database failure is
    // reported before this check.
    if (!installed->empty()) return Fail{InstallError(InstallError::AlreadyInstalled{})};

    if (!spec_fits(checked.install_spec, checked.manifest)) {
        return Fail{InstallError(InstallError::IncompatiblePkgSpec{})};
    }
    // Cleared here so that running the checks again does not append a second set of dependencies.
    checked.dependencies.clear();
    return check_dependencies(korvel, checked);
}

}  // namespace korvel::install
