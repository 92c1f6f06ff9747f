// The durability of a prepared installation: the syncs that put on disk everything its rows
// will name, started together and waited for before the commit.
#include "src/install/durability.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "src/common/utf8.h"
#include "src/korvel.h"
#include "src/local/installation.h"

namespace korvel::install {
namespace {

namespace fs = std::filesystem;

bool same_file_system(const fs::path& one, const fs::path& other) {
    struct stat first {};
    struct stat second {};
    return ::stat(one.c_str(), &first) == 0 && ::stat(other.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev;
}

}  // namespace

void Durability::start(Korvel& korvel, const CheckedPackage& checked) {
    const fs::path& store_root = korvel.profile.pkg_dir;
    if (common::file_system_sync_pays(store_root, checked.installed_size)) {
        // One flush for the whole package, and for the kept files too when they lie on
        // the same file system: a sync of each would wait for a flush of its own.
        // A small package's flush costs its wait more than its bytes, so it is shared with
        // the packages that follow; a large one's bytes start for the disk at once.
        const auto when = checked.installed_size >= kSyncNowFrom
                              ? common::PendingSyncs::FileSystemSync::Now
                              : common::PendingSyncs::FileSystemSync::WhenWaited;
        payload_started = payload.add_file_system(store_root, when);
        if (payload_started && same_file_system(store_root, korvel.state_dir)) return;
    } else {
        payload_started = payload.add_tree(korvel.store_dir(checked.ident));
        if (payload_started) payload_started = payload.add_directory(store_root);
    }
    if (checked.links_file) {
        const fs::path links = korvel.links_file_path(checked.ident);
        kept_started = kept.add_file(links);
        if (kept_started) kept_started = kept.add_directory(links.parent_path());
    }
    if (!kept_started || checked.configure_entries.empty()) return;
    for (const auto& name : checked.configure_entries) {
        kept_started = kept.add_file(local::configure_file_path(
            korvel.state_dir, checked.ident, common::utf8::lossy(name)));
        if (!kept_started) return;
    }
    // The package's configure directory, and its entry in the directory above.
    const fs::path scripts = local::configure_dir_path(korvel.state_dir, checked.ident);
    kept_started = kept.add_directory(scripts);
    if (kept_started) kept_started = kept.add_directory(scripts.parent_path());
}

Result<void, InstallError> Durability::wait(Korvel& korvel, const Source& source,
                                            const CheckedPackage& checked) {
    auto payload_synced = payload.wait();
    if (!payload_started) payload_synced = std::move(payload_started);
    if (!payload_synced) {
        return Fail{InstallError(InstallError::Copy{common::CopyError{
            source.bundle(), korvel.store_dir(checked.ident), std::move(payload_synced).error()}})};
    }
    auto kept_synced = kept.wait();
    if (!kept_started) kept_synced = std::move(kept_started);
    if (!kept_synced) return database_error(std::move(kept_synced).error());
    return {};
}

}  // namespace korvel::install
