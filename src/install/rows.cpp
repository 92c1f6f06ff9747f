// The rows of an installation in the local database, written in one transaction.
#include "src/install/rows.h"

#include <cstdint>
#include <utility>

#include "src/common/database.h"
#include "src/local/installation.h"

namespace korvel::install {
namespace {

// Both dates call `unix_now` separately, so a second boundary falling between the calls leaves
// `update_date` one greater than `install_date`. The auto-install flag is added through
// `add_flag`, which never adds it twice.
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

}  // namespace

Result<void, InstallError> write_records(common::Connection& db, const CheckedPackage& checked,
                                         const InstallOptions& options) {
    // Every early return below happens before `commit`, so a failed insert leaves the whole
    // transaction uncommitted and keeps no partial rows.
    auto transaction = common::Transaction::begin(db);
    if (!transaction) return database_error(std::move(transaction).error());
    if (auto inserted = local::insert_installation(db, installation_record(checked, options));
        !inserted) {
        return database_error(std::move(inserted).error());
    }
    // Each dependency row is keyed by this package's identity.
    for (const PkgIdent& dependency : checked.dependencies) {
        auto inserted = local::insert_dependency(db, checked.ident, dependency);
        if (!inserted) return database_error(std::move(inserted).error());
    }
    // Each concept row ties a provided concept to this identity.
    for (const Concept& provided : checked.manifest.provides) {
        auto inserted = local::insert_concept(db, provided, checked.ident);
        if (!inserted) return database_error(std::move(inserted).error());
    }
    // This commit is the moment the package becomes installed. It is also what `PreparedInstall`
    // sets `committed` after.
    if (auto committed = transaction->commit(); !committed) {
        return database_error(std::move(committed).error());
    }
    return {};
}

}  // namespace korvel::install
