#include "src/install.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include "messages/messages.h"
#include "src/common/file.h"
#include "src/common/overloaded.h"
#include "src/common/utf8.h"
#include "src/configure.h"
#include "src/graph.h"
#include "src/korvel.h"
#include "src/links.h"
#include "src/local/installation.h"

namespace korvel::install {
namespace {

namespace fs = std::filesystem;
using common::IoError;

// What the checks found out, everything the changes need: nothing is read twice.
struct CheckedPackage {
    PkgManifest manifest;
    PkgIdent ident;
    std::uint64_t installed_size = 0;
    PkgSpec install_spec;
    /// The chosen installed package of each dependency, in manifest order.
    std::vector<PkgIdent> dependencies;
    /// "_links" when the package has one.
    std::optional<fs::path> links_file;
    /// The file names in "configure", in listing order.
    std::vector<std::string> configure_entries;
};

template <class Inner>
Fail<InstallError> database_error(Inner inner) {
    return Fail{InstallError(InstallError::Database{std::move(inner)})};
}

// By the package's own identity, or by a concept it provides whose architecture is the
// spec's (both absent or both equal); a concept is matched without the requirement.
bool spec_fits(const PkgSpec& spec, const PkgManifest& manifest) {
    if (spec.name == manifest.name && spec.version_req.matches(manifest.version) &&
        (!spec.arch || *spec.arch == manifest.arch)) {
        return true;
    }
    return std::any_of(manifest.provides.begin(), manifest.provides.end(),
                       [&](const Concept& provided) {
                           return provided.name == spec.name && provided.arch == spec.arch;
                       });
}

Result<void, InstallError> check_dependencies(Korvel& korvel, CheckedPackage& checked) {
    for (const PkgSpec& dependency : checked.manifest.dependencies) {
        auto found = local::find_installed(korvel, dependency);
        if (!found) return database_error(std::move(found).error());
        if (found->empty()) {
            return Fail{InstallError(InstallError::DependencyNotSatisfied{dependency})};
        }
        std::vector<PkgIdent> idents;
        for (const Installation& installation : *found) idents.push_back(installation.ident());
        checked.dependencies.push_back(graph::select_newest(idents, korvel.profile.host_arch));
    }
    return {};
}

// Everything that decides whether the package may be installed; reads only.
Result<CheckedPackage, InstallError> check_package(Korvel& korvel, const UnpackedPackage& package,
                                                   const InstallOptions& options) {
    auto manifest = package.read_manifest();
    if (!manifest) return Fail{InstallError(InstallError::Package{std::move(manifest).error()})};
    CheckedPackage checked;
    checked.manifest = std::move(*manifest);
    checked.ident = checked.manifest.ident();

    auto contents = package.check_contents();
    if (!contents) return Fail{InstallError(InstallError::Package{std::move(contents).error()})};
    checked.installed_size = contents->bundle_size;
    checked.links_file = std::move(contents->links_file);
    checked.configure_entries = std::move(contents->configure_entries);

    checked.install_spec = options.pkgspec
                               ? *options.pkgspec
                               : PkgSpec{checked.manifest.name, VersionReq{VersionReq::Any{}},
                                         std::nullopt};

    auto installed = local::find_installed(korvel, checked.ident.exact_spec());
    if (!installed) return database_error(std::move(installed).error());
    if (!installed->empty()) return Fail{InstallError(InstallError::AlreadyInstalled{})};

    if (!spec_fits(checked.install_spec, checked.manifest)) {
        return Fail{InstallError(InstallError::IncompatiblePkgSpec{})};
    }
    if (auto satisfied = check_dependencies(korvel, checked); !satisfied) {
        return Fail{std::move(satisfied).error()};
    }
    return checked;
}

Installation installation_record(const CheckedPackage& checked, const InstallOptions& options) {
    Installation record;
    if (options.auto_install) add_flag(record.install_flags, local::kAutoInstallFlag);
    record.manifest = checked.manifest;
    record.install_date = unix_now();
    record.update_date = unix_now();
    record.installed_size = static_cast<std::int64_t>(checked.installed_size);
    record.install_pkgspec = checked.install_spec;
    return record;
}

Result<void, InstallError> write_records(Korvel& korvel, const CheckedPackage& checked,
                                         const InstallOptions& options) {
    // One statement per row, each committing on its own.
    if (auto inserted = local::insert_installation(korvel.local_db,
                                                   installation_record(checked, options));
        !inserted) {
        return database_error(std::move(inserted).error());
    }
    for (const PkgIdent& dependency : checked.dependencies) {
        auto inserted = local::insert_dependency(korvel.local_db, checked.ident, dependency);
        if (!inserted) return database_error(std::move(inserted).error());
    }
    for (const Concept& provided : checked.manifest.provides) {
        auto inserted = local::insert_concept(korvel.local_db, provided, checked.ident);
        if (!inserted) return database_error(std::move(inserted).error());
    }
    return {};
}

Result<void, InstallError> keep_file(const fs::path& src, const fs::path& dst) {
    auto copied = common::copy_file(src, dst, common::ExistingFile::Replace);
    if (!copied) return database_error(std::move(copied).error());
    return {};
}

// The links file and the configure scripts, in the state directory.
Result<void, InstallError> keep_files(Korvel& korvel, const UnpackedPackage& package,
                                      const CheckedPackage& checked) {
    if (checked.links_file) {
        if (auto kept = keep_file(*checked.links_file, korvel.links_file_path(checked.ident));
            !kept) {
            return kept;
        }
    }
    for (const auto& name : checked.configure_entries) {
        const fs::path dst = local::configure_file_path(korvel.state_dir, checked.ident,
                                                        common::utf8::lossy(name));
        if (auto kept = keep_file(package.dir / "configure" / name, dst); !kept) return kept;
    }
    return {};
}

// Each default link that can be made; an unreadable line or a link that cannot be made is
// passed over. The descriptions are read from the "_links" the checks found to be a regular
// file, never from whatever may have taken its place.
void create_default_links(Korvel& korvel, const CheckedPackage& checked) {
    if (!checked.links_file) return;
    auto reader = links::open_links_file(*checked.links_file);
    if (!reader) return;
    while (auto item = reader->next()) {
        if (item->ok() && item->value().default_) {
            static_cast<void>(links::create_link(korvel, checked.ident, item->value()));
        }
    }
}

}  // namespace

std::string InstallError::fmt() const {
    return std::visit(
        common::Overloaded{
            [](const DependencyRing&) {
                return messages::format_message("install.InstallError.DependencyRing");
            },
            [](const DependencyNotSatisfied& unsatisfied) {
                return messages::format_message("install.InstallError.DependencyNotSatisfied",
                                                {{"pkgspec", unsatisfied.pkgspec.fmt()}});
            },
            [](const Package& package) { return package.error.fmt(); },
            [](const IncompatiblePkgSpec&) { return std::string("incompatible pkgspec"); },
            [](const Copy& copy) { return copy.error.fmt(); },
            [](const AlreadyInstalled&) {
                return messages::format_message("install.InstallError.AlreadyInstalled");
            },
            [](const Repo& repo) { return repo.error.fmt(); },
            [](const Database& database) {
                const std::string inner =
                    std::visit([](const auto& error) { return error.fmt(); }, database.error);
                return messages::format_message("install.InstallError.Database",
                                                {{"error", inner}});
            },
        },
        kind_);
}

Result<void, InstallError> install_package(Korvel& korvel, const UnpackedPackage& package,
                                           const InstallOptions& options) {
    auto checked = check_package(korvel, package, options);
    if (!checked) return Fail{std::move(checked).error()};

    // An existing store directory fails the copy and is left as it was.
    if (auto copied = common::copy_tree(package.dir / "bundle", korvel.store_dir(checked->ident));
        !copied) {
        return Fail{InstallError(InstallError::Copy{std::move(copied).error()})};
    }
    // From here on a failure undoes nothing: the rows, files and scripts written stay.
    if (auto written = write_records(korvel, *checked, options); !written) return written;
    if (auto kept = keep_files(korvel, package, *checked); !kept) return kept;

    create_default_links(korvel, *checked);
    configure::ConfigureOptions run{
        .args = {},
        .prefix = std::nullopt,
        .interactive = options.interactive,
        .action = configure::ConfigureAction::Install,
    };
    // A failing script leaves the package installed; its outcome is not reported.
    static_cast<void>(
        configure::run_configure(korvel, checked->ident, std::nullopt, std::move(run)));
    return {};
}

void add_flag(std::vector<std::string>& flags, std::string_view flag) {
    if (std::find(flags.begin(), flags.end(), flag) == flags.end()) flags.emplace_back(flag);
}

std::int64_t unix_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

}  // namespace korvel::install
