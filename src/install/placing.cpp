// Putting an installation's files in place before its rows, and removing them again: the
// payload moved or copied into its store directory under a temporary name, the links file and
// the configure scripts kept in the state directory.
#include "src/install/placing.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "src/common/file.h"
#include "src/common/utf8.h"
#include "src/korvel.h"
#include "src/local/installation.h"

namespace korvel::install {
namespace {

namespace fs = std::filesystem;
using common::IoError;

// Removes what may lie at `path`: the error of a removal that fails, nothing when there was
// nothing to remove.
template <class Error>
Result<void, InstallError> clear_away(const fs::path& path, Error to_error) {
    if (auto removed = common::remove_tree_if_present(path); !removed) {
        return Fail{to_error(std::move(removed).error())};
    }
    return {};
}

// The mode and group bit `mkdir` gives a directory made with 0777 in `parent` (the umask's
// bits taken away, the set-group-ID bit passed down), when nothing else decides it: none when
// the parent has a default ACL.
std::optional<mode_t> made_directory_mode(const struct stat& parent, const fs::path& parent_path) {
    const ssize_t acl = ::getxattr(parent_path.c_str(), "system.posix_acl_default", nullptr, 0);
    if (acl >= 0 || (errno != ENODATA && errno != ENOTSUP)) return std::nullopt;
    return (0777 & ~common::current_umask()) | (parent.st_mode & S_ISGID);
}

// Moves the payload to the store directory in place of copying it, when it is movable (the
// package owns its unpacked directory: nobody looks at it again) and both lie on one file
// system. The tree below is the one a copy makes, readied when it was measured
// (`PayloadMeasure`), and the move fails with the copy's `failure` where the copy would fail;
// each entry keeps its mode and modification time as unpacked. The root gets what a copy's
// root gets: the mode `mkdir` gives it and the current times, before it appears as the store
// directory. Moving a directory to another parent rewrites its "..", which needs its owner's
// rights: a mode without them is given under the temporary name, once moved. False when it
// could not be moved, with nothing changed that a copy reads; an error when it was moved but
// not finished.
Result<bool, common::CopyError> move_payload(const Source& source,
                                             const std::optional<common::CopyError>& failure,
                                             const fs::path& bundle, const fs::path& temporary,
                                             const fs::path& store) {
    if (!source.payload_movable) return false;
    const fs::path parent = store.parent_path();
    struct stat status_bundle {};
    struct stat status_parent {};
    if (::lstat(bundle.c_str(), &status_bundle) != 0 || !S_ISDIR(status_bundle.st_mode) ||
        ::stat(parent.c_str(), &status_parent) != 0 ||
        status_bundle.st_dev != status_parent.st_dev) {
        return false;
    }
    const auto mode = made_directory_mode(status_parent, parent);
    if (!mode) return false;
    if (failure) return Fail{*failure};
    const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    if ((*mode & S_IRWXU) == S_IRWXU) {
        return ::chmod(bundle.c_str(), *mode) == 0 &&
               ::utimensat(AT_FDCWD, bundle.c_str(), now, AT_SYMLINK_NOFOLLOW) == 0 &&
               ::rename(bundle.c_str(), store.c_str()) == 0;
    }
    if (::chmod(bundle.c_str(), S_IRWXU) != 0 ||
        ::rename(bundle.c_str(), temporary.c_str()) != 0) {
        return false;
    }
    if (::chmod(temporary.c_str(), *mode) != 0 ||
        ::utimensat(AT_FDCWD, temporary.c_str(), now, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail{common::CopyError{bundle, temporary, IoError::last()}};
    }
    if (::rename(temporary.c_str(), store.c_str()) != 0) {
        return Fail{common::CopyError{temporary, store, IoError::last()}};
    }
    return true;
}

Result<void, InstallError> keep_file(const fs::path& src, const fs::path& dst) {
    auto copied = common::copy_file(src, dst, common::ExistingFile::Replace);
    if (!copied) return database_error(std::move(copied).error());
    return {};
}

}  // namespace

fs::path temporary_store_dir(const Korvel& korvel, const PkgIdent& ident) {
    return fs::path(korvel.profile.pkg_dir) /
           (std::string(kTemporaryPrefix) + "-" + ident.digest());
}

Result<void, InstallError> remove_uncommitted_files(Korvel& korvel, const Source& source,
                                                    const PkgIdent& ident) {
    const fs::path bundle = source.bundle();
    for (const fs::path& dir : {temporary_store_dir(korvel, ident), korvel.store_dir(ident)}) {
        auto cleared = clear_away(dir, [&](IoError error) {
            return InstallError(
                InstallError::Copy{common::CopyError{bundle, dir, std::move(error)}});
        });
        if (!cleared) return cleared;
    }
    for (const fs::path& kept : {korvel.links_file_path(ident),
                                 local::configure_dir_path(korvel.state_dir, ident)}) {
        auto cleared = clear_away(kept, [](IoError error) {
            return InstallError(InstallError::Database{std::move(error)});
        });
        if (!cleared) return cleared;
    }
    return {};
}

Result<void, common::CopyError> place_payload(Korvel& korvel, const Source& source,
                                              const CheckedPackage& checked) {
    const fs::path bundle = source.bundle();
    const fs::path temporary = temporary_store_dir(korvel, checked.ident);
    const fs::path store = korvel.store_dir(checked.ident);
    auto moved = move_payload(source, checked.move_failure, bundle, temporary, store);
    if (!moved) return Fail{std::move(moved).error()};
    if (*moved) return {};
    if (auto copied = common::copy_tree(bundle, temporary); !copied) return copied;
    common::TreeRemoval unfinished(temporary);
    if (::rename(temporary.c_str(), store.c_str()) != 0) {
        return Fail{common::CopyError{temporary, store, IoError::last()}};
    }
    unfinished.commit();
    return {};
}

Result<void, InstallError> keep_files(Korvel& korvel, const Source& source,
                                      const CheckedPackage& checked) {
    if (checked.links_file) {
        if (auto kept = keep_file(*checked.links_file, korvel.links_file_path(checked.ident));
            !kept) {
            return kept;
        }
    }
    for (const auto& name : checked.configure_entries) {
        const fs::path dst = local::configure_file_path(
            korvel.state_dir, checked.ident, common::utf8::lossy(name));
        if (auto kept = keep_file(source.package.dir / "configure" / name, dst); !kept) {
            return kept;
        }
    }
    // The configure run after the commit makes the directory of a package without scripts:
    // made here, a failure to make it comes before the rows, not after them. Empty, it holds
    // nothing a power cut could lose that the next run would miss.
    const fs::path scripts = local::configure_dir(korvel.state_dir, checked.ident);
    struct stat status {};
    if (::stat(scripts.c_str(), &status) != 0 && ::mkdir(scripts.c_str(), 0777) != 0) {
        return database_error(IoError::last());
    }
    return {};
}

void remove_interrupted_copies(const Korvel& korvel) {
    const fs::path& pkg_dir = korvel.profile.pkg_dir;
    for (const auto& name : common::entry_names(pkg_dir, common::DirLink::Followed)) {
        if (name.starts_with(kTemporaryPrefix)) {
            static_cast<void>(common::remove_tree(pkg_dir / name));
        }
    }
}

}  // namespace korvel::install
