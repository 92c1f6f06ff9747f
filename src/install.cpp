#include "src/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include "messages/messages.h"
#include "src/common/database.h"
#include "src/common/file.h"
#include "src/common/overloaded.h"
#include "src/common/syncs.h"
#include "src/common/utf8.h"
#include "src/configure.h"
#include "src/graph.h"
#include "src/korvel.h"
#include "src/links.h"
#include "src/local/installation.h"

namespace korvel::install {
namespace {

namespace fs = std::filesystem;
using common::FileDescriptor;
using common::IoError;

}  // namespace

// (Outside the unnamed namespace: a prepared installation holds these.)
// The unpacked package an installation is made from, held by the installation itself: no
// reference to it is kept anywhere, so nothing the installation reads can go before it does.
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

    fs::path bundle() const { return package.dir / "bundle"; }
};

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
    /// Where copying the payload would fail, which moving it must fail in its place.
    std::optional<common::CopyError> move_failure;
};

namespace {

template <class Inner>
Fail<InstallError> database_error(Inner inner) {
    return Fail{InstallError(InstallError::Database{std::move(inner)})};
}

// By the package's own identity, or by a concept it provides whose architecture is the
// spec's (both absent or both equal); a concept is matched without the requirement.
bool spec_fits(const PkgSpec& spec, const PkgManifest& manifest) {
    if (spec.matches(manifest.name, manifest.version, manifest.arch)) return true;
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

// The name a payload is built under inside the store root, renamed to the store directory
// once whole: a store directory is complete whenever it exists.
fs::path temporary_store_dir(const Korvel& korvel, const PkgIdent& ident) {
    return fs::path(korvel.profile.pkg_dir) / (std::string(kTemporaryPrefix) + "-" + ident.digest());
}

// What the copy says of a modification time it cannot set, and of a kind of file it does not
// copy: a moved payload fails where the copy fails, with the same words.
IoError time_before_1970() {
    return IoError::custom("modification time before 1970-01-01 cannot be kept");
}

IoError kind_not_copied() {
    return IoError::custom("only regular files, directories and symbolic links can be copied");
}

// Measures the payload as `common::tree_size` does and, in the same walk (one status per entry
// is what the walk costs), readies it to be moved rather than copied: the store directory a
// move gives must be the one the copy gives, and a move must fail where the copy fails.
//
// So, in a payload the package owns: a hard-linked file becomes a file of its own, written anew
// beside the package's entries (outside the tree being listed) and renamed over its name with
// its mode and modification time, its directory keeping its own; a symbolic link gets the time
// of a link made now. Changing them changes nothing a copy reads. And in any payload, the
// first fault the copy meets is kept, with the pair of paths the copy names (`copy` being where
// it writes), in the copy's order: a file it could not read, a file or directory whose time it
// could not keep (a directory's once everything below it is done), a kind it does not copy.
// Each step acts on the entry's name in the walk's open directory, never through a link.
class PayloadMeasure {
public:
    PayloadMeasure(const Source& source, fs::path copy)
        : package_dir_(source.package.dir), owned_(source.payload_movable),
          copy_(std::move(copy)) {}

    Result<std::uint64_t, IoError> operator()(const fs::path& bundle) {
        bundle_ = bundle;
        auto walk = common::walk_dir(bundle);
        if (!walk) return Fail{walk.error()};
        // Entries come without their relative paths, which cost their depth each: a path is
        // made only for a failure.
        while (auto item = walk->advance()) {
            if (!item->ok()) return Fail{item->error()};
            auto status = walk->last_status();
            if (!status) return Fail{std::move(status).error()};
            count(*status);
            if (!copy_failure_) take(*walk, *status);
        }
        if (!copy_failure_ && !unkept_times_.empty()) keep_unkept_time();
        return size_;
    }

    /// The copy's first failure, which a move of the payload must give in its place.
    std::optional<common::CopyError> copy_failure() && { return std::move(copy_failure_); }

private:
    void count(const struct stat& status) {
        // A directory is met once; so is any other entry of one link, unless it is the last
        // name of a file whose other names were split off.
        const std::pair key{status.st_dev, status.st_ino};
        bool first = true;
        if (!S_ISDIR(status.st_mode) && status.st_nlink > 1) {
            first = seen_.insert(key).second;
        } else if (!S_ISDIR(status.st_mode) && !seen_.empty()) {
            first = seen_.count(key) == 0;
        }
        if (first) size_ += static_cast<std::uint64_t>(status.st_size);
    }

    void take(const common::WalkDir& walk, const struct stat& status) {
        if (!unkept_times_.empty() && unkept_times_.back().depth >= walk.last_depth()) {
            keep_unkept_time();
            return;
        }
        if (auto taken = prepare(walk, status); !taken) {
            const fs::path relative = walk.last_relative_path();
            copy_failure_ = common::CopyError{bundle_ / relative, copy_ / relative,
                                              std::move(taken).error()};
        }
    }

    void keep_unkept_time() {
        const fs::path& relative = unkept_times_.back().relative_path;
        copy_failure_ = common::CopyError{bundle_ / relative, copy_ / relative, time_before_1970()};
    }

    Result<void, IoError> prepare(const common::WalkDir& walk, const struct stat& status) {
        const int directory = walk.last_directory();
        const char* name = walk.last_name().c_str();
        if (S_ISLNK(status.st_mode)) {
            const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
            if (owned_ && ::utimensat(directory, name, now, AT_SYMLINK_NOFOLLOW) != 0) {
                return Fail{IoError::last()};
            }
            return {};
        }
        if (S_ISDIR(status.st_mode)) {
            if (status.st_mtim.tv_sec < 0) {
                unkept_times_.push_back({walk.last_depth(), walk.last_relative_path()});
            }
            return {};
        }
        if (!S_ISREG(status.st_mode)) return Fail{kind_not_copied()};
        if (auto readable = check_readable(directory, name, status); !readable) return readable;
        if (status.st_mtim.tv_sec < 0) return Fail{time_before_1970()};
        if (owned_ && status.st_nlink > 1) return split_link(directory, name, status);
        return {};
    }

    // The owner's read bit settles it for the file's owner; anyone else, or a reader with a
    // right of its own to override modes, is asked of the system by opening the file.
    Result<void, IoError> check_readable(int directory, const char* name,
                                         const struct stat& status) const {
        if (status.st_uid == user_ && (status.st_mode & S_IRUSR) != 0) return {};
        const FileDescriptor file(::openat(directory, name, kReading));
        if (!file.valid()) return Fail{IoError::last()};
        return {};
    }

    Result<void, IoError> split_link(int directory, const char* name, const struct stat& status) {
        const FileDescriptor in(::openat(directory, name, kReading));
        if (!in.valid()) return Fail{IoError::last()};
        if (!package_.valid()) {
            package_ = FileDescriptor(::open(package_dir_.c_str(), kPlace));
            if (!package_.valid()) return Fail{IoError::last()};
        }
        auto spare = create_spare();
        if (!spare) return Fail{std::move(spare).error()};
        auto written = write_spare(in.get(), std::move(*spare), status);
        if (written) written = rename_over(directory, name);
        if (!written) ::unlinkat(package_.get(), spare_name_.c_str(), 0);
        return written;
    }

    // A name beside the package's entries that none of them takes.
    Result<FileDescriptor, IoError> create_spare() {
        for (unsigned attempt = 0;; ++attempt) {
            spare_name_ = "bundle.split" + std::to_string(attempt);
            FileDescriptor out(::openat(package_.get(), spare_name_.c_str(), kCreating, 0600));
            if (out.valid()) return out;
            if (errno != EEXIST) return Fail{IoError::last()};
        }
    }

    // The new file is counted as seen: a listing that gives its name again measures it once.
    Result<void, IoError> write_spare(int in, FileDescriptor out, const struct stat& status) {
        if (auto copied = common::copy_file_contents(in, out.get()); !copied) return copied;
        const struct timespec times[2] = {{0, UTIME_NOW}, status.st_mtim};
        struct stat written {};
        if (::fchmod(out.get(), status.st_mode & 07777) != 0 ||
            ::futimens(out.get(), times) != 0 || ::fstat(out.get(), &written) != 0 ||
            !out.close()) {
            return Fail{IoError::last()};
        }
        seen_.emplace(written.st_dev, written.st_ino);
        return {};
    }

    // Replacing the name changes its directory, which keeps its mode and time; a directory
    // without its owner's write right gets it for the while.
    Result<void, IoError> rename_over(int directory, const char* name) const {
        struct stat before {};
        if (::fstat(directory, &before) != 0) return Fail{IoError::last()};
        const bool locked = (before.st_mode & S_IWUSR) == 0;
        if (locked && ::fchmod(directory, (before.st_mode & 07777) | S_IWUSR) != 0) {
            return Fail{IoError::last()};
        }
        const bool renamed = ::renameat(package_.get(), spare_name_.c_str(), directory, name) == 0;
        const int rename_error = errno;
        const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
        const bool restored = (!locked || ::fchmod(directory, before.st_mode & 07777) == 0) &&
                              ::futimens(directory, times) == 0;
        if (!renamed) return Fail{IoError::from_code(rename_error)};
        if (!restored) return Fail{IoError::last()};
        return {};
    }

    static constexpr int kReading = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    static constexpr int kCreating = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    static constexpr int kPlace = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

    // A directory whose time the copy cannot keep: it fails the copy once its contents are in.
    struct UnkeptTime {
        std::size_t depth;
        fs::path relative_path;
    };

    const fs::path package_dir_;
    const bool owned_;
    const fs::path copy_;
    const uid_t user_ = ::geteuid();
    fs::path bundle_;
    std::uint64_t size_ = 0;
    std::set<std::pair<dev_t, ino_t>> seen_;
    std::vector<UnkeptTime> unkept_times_;
    std::optional<common::CopyError> copy_failure_;
    FileDescriptor package_;
    std::string spare_name_;
};

// What decides whether the package can be installed at all, whatever is installed: the
// manifest reads and the entries are of their kinds. Reads only, but for readying a movable
// payload to be moved (`PayloadMeasure`).
Result<CheckedPackage, InstallError> check_contents(Korvel& korvel, const Source& source) {
    const UnpackedPackage& package = source.package;
    auto manifest = package.read_manifest();
    if (!manifest) return Fail{InstallError(InstallError::Package{std::move(manifest).error()})};
    CheckedPackage checked;
    checked.manifest = std::move(*manifest);
    checked.ident = checked.manifest.ident();

    PayloadMeasure measure(source, temporary_store_dir(korvel, checked.ident));
    auto contents = package.check_contents(std::ref(measure));
    if (!contents) return Fail{InstallError(InstallError::Package{std::move(contents).error()})};
    checked.move_failure = std::move(measure).copy_failure();
    checked.installed_size = contents->bundle_size;
    checked.links_file = std::move(contents->links_file);
    checked.configure_entries = std::move(contents->configure_entries);
    return checked;
}

// The rest of the checks, which weigh the package against what is installed now.
Result<void, InstallError> check_against_installed(Korvel& korvel, CheckedPackage& checked,
                                                   const InstallOptions& options) {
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
    checked.dependencies.clear();
    return check_dependencies(korvel, checked);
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

// The rows of one package in one transaction: its commit is the moment the package exists,
// and a failure (or a kill) before it leaves none of them.
Result<void, InstallError> write_records(Korvel& korvel, const CheckedPackage& checked,
                                         const InstallOptions& options) {
    auto transaction = common::Transaction::begin(korvel.local_db);
    if (!transaction) return database_error(std::move(transaction).error());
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
    if (auto committed = transaction->commit(); !committed) {
        return database_error(std::move(committed).error());
    }
    return {};
}

// Removes what may lie at `path`: the error of a removal that fails, nothing when there was
// nothing to remove.
template <class Error>
Result<void, InstallError> clear_away(const fs::path& path, Error to_error) {
    if (auto removed = common::remove_tree_if_present(path); !removed) {
        return Fail{to_error(std::move(removed).error())};
    }
    return {};
}

// Everything an installation of `ident` puts in place before its rows: the payload's
// temporary and store directories, the links file and the configure directory. None of them
// is named by a row while this runs, so each is the leftover of an installation that did not
// reach its commit.
Result<void, InstallError> remove_uncommitted_files(Korvel& korvel, const Source& source,
                                                    const PkgIdent& ident) {
    const fs::path bundle = source.bundle();
    for (const fs::path& dir : {temporary_store_dir(korvel, ident), korvel.store_dir(ident)}) {
        auto cleared = clear_away(dir, [&](IoError error) {
            return InstallError(InstallError::Copy{common::CopyError{bundle, dir, std::move(error)}});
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
// system. The tree below
// is the one a copy makes, readied when it was measured (`PayloadMeasure`), and the move fails
// with the copy's `failure` where the copy would fail; each entry keeps its mode and
// modification time as unpacked. The root gets what a copy's root gets: the mode `mkdir` gives
// it and the current times, before it appears as the store directory. Moving a directory to another parent rewrites its "..", which needs
// its owner's rights: a mode without them is given under the temporary name, once moved. False
// when it could not be moved, with nothing changed that a copy reads; an error when it was
// moved but not finished.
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

// The payload in the store directory, which appears whole or not at all: moved there whole,
// or copied under the temporary name and then renamed.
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

Result<void, InstallError> keep_file(const fs::path& src, const fs::path& dst) {
    auto copied = common::copy_file(src, dst, common::ExistingFile::Replace);
    if (!copied) return database_error(std::move(copied).error());
    return {};
}

// The links file and the configure scripts, in the state directory.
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

bool same_file_system(const fs::path& one, const fs::path& other) {
    struct stat first {};
    struct stat second {};
    return ::stat(one.c_str(), &first) == 0 && ::stat(other.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev;
}

}  // namespace

// The syncs that put on disk everything the rows of an installation name: the store
// directory with all its files and its entry in the store root, the links file and the
// configure scripts. After a power cut that follows the commit, no row may name a file whose
// data was lost. All of it is written already, so every sync is started before any is waited
// for, and the waiting can come later.
struct Durability {
    common::PendingSyncs payload;
    Result<void, IoError> payload_started;
    common::PendingSyncs kept;
    Result<void, IoError> kept_started;

    void start(Korvel& korvel, const CheckedPackage& checked) {
        const fs::path& store_root = korvel.profile.pkg_dir;
        if (common::file_system_sync_pays(store_root, checked.installed_size)) {
            // One flush for the whole package, and for the kept files too when they lie on
            // the same file system: a sync of each would wait for a flush of its own.
            payload_started = payload.add_file_system(store_root);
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

    Result<void, InstallError> wait(Korvel& korvel, const Source& source,
                                    const CheckedPackage& checked) {
        auto payload_synced = payload.wait();
        if (!payload_started) payload_synced = std::move(payload_started);
        if (!payload_synced) {
            return Fail{InstallError(InstallError::Copy{
                common::CopyError{source.bundle(), korvel.store_dir(checked.ident),
                                  std::move(payload_synced).error()}})};
        }
        auto kept_synced = kept.wait();
        if (!kept_started) kept_synced = std::move(kept_started);
        if (!kept_synced) return database_error(std::move(kept_synced).error());
        return {};
    }
};

namespace {

// What follows the commit: each default link of `links_file` that can be made (an unreadable
// line or a link that what is on disk refuses is passed over), then the configure scripts
// with ACTION=install, a failing one leaving the package installed. A link that the system
// failed to make ends it before the scripts, as a kill there would: it is all done again.
Result<void, InstallError> finish_committed(Korvel& korvel, const PkgIdent& ident,
                                            const std::optional<fs::path>& links_file,
                                            bool interactive) {
    if (links_file) {
        if (auto reader = links::open_links_file(*links_file)) {
            while (auto item = reader->next()) {
                if (!item->ok() || !item->value().default_) continue;
                auto made = links::create_link(korvel, ident, item->value());
                if (!made && made.error().is_system_failure()) {
                    return Fail{InstallError(
                        InstallError::Link{item->value().to, std::move(made).error()})};
                }
            }
        }
    }
    configure::ConfigureOptions run{
        .args = {},
        .prefix = std::nullopt,
        .interactive = interactive,
        .action = configure::ConfigureAction::Install,
    };
    static_cast<void>(configure::run_configure(korvel, ident, std::nullopt, std::move(run)));
    return {};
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
            [](const Link& link) {
                return messages::format_message("install.InstallError.Link",
                                                {{"path", link.path}, {"error", link.error.fmt()}});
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

// A package readied: the unpacked package, owned here (see `Source`), and what its checks of
// the package alone found.
struct ReadyPackage::State {
    Source source;
    CheckedPackage checked;

    // `source` checked as `ready_package` does.
    static Result<std::unique_ptr<State>, InstallError> ready(Korvel& korvel, Source source) {
        auto checked = check_contents(korvel, source);
        if (!checked) return Fail{std::move(checked).error()};
        return std::make_unique<State>(State{std::move(source), std::move(*checked)});
    }
};

ReadyPackage::ReadyPackage(std::unique_ptr<State> state) : state_(std::move(state)) {}
ReadyPackage::ReadyPackage(ReadyPackage&&) noexcept = default;
ReadyPackage& ReadyPackage::operator=(ReadyPackage&&) noexcept = default;
ReadyPackage::~ReadyPackage() = default;

const PkgManifest& ReadyPackage::manifest() const { return state_->checked.manifest; }

// What a prepared installation holds: its files are removed again unless it was committed.
struct PreparedInstall::State {
    Korvel& korvel;
    std::unique_ptr<ReadyPackage::State> ready;
    InstallOptions options;
    Durability durability;
    bool committed = false;

    const Source& source() const { return ready->source; }
    const CheckedPackage& checked() const { return ready->checked; }

    ~State() {
        if (committed) return;
        // No sync may still be running on what is removed.
        static_cast<void>(durability.payload.wait());
        static_cast<void>(durability.kept.wait());
        // Removal failures are left for the next installation of the identity to meet.
        static_cast<void>(remove_uncommitted_files(korvel, source(), checked().ident));
    }
};

PreparedInstall::PreparedInstall(std::unique_ptr<State> state) : state_(std::move(state)) {}
PreparedInstall::PreparedInstall(PreparedInstall&&) noexcept = default;
PreparedInstall& PreparedInstall::operator=(PreparedInstall&&) noexcept = default;
PreparedInstall::~PreparedInstall() = default;

bool PreparedInstall::must_follow(const PkgManifest& next) const {
    const PkgManifest& own = state_->checked().manifest;
    if (next.ident() == state_->checked().ident) return true;
    return std::any_of(
        next.dependencies.begin(), next.dependencies.end(), [&](const PkgSpec& spec) {
            return spec.name == own.name ||
                   std::any_of(own.provides.begin(), own.provides.end(),
                               [&](const Concept& provided) { return provided.name == spec.name; });
        });
}

Result<void, InstallError> PreparedInstall::commit() && {
    State& state = *state_;
    if (auto durable = state.durability.wait(state.korvel, state.source(), state.checked());
        !durable) {
        return durable;
    }
    if (auto written = write_records(state.korvel, state.checked(), state.options); !written) {
        return written;
    }
    state.committed = true;

    // The package is installed: what follows leaves it installed, failing or not. The descriptions
    // are read from the "_links" the checks found to be a regular file, never from whatever
    // may have taken its place.
    return finish_committed(state.korvel, state.checked().ident, state.checked().links_file,
                            state.options.interactive);
}

Result<void, InstallError> complete_installation(Korvel& korvel, const PkgIdent& ident,
                                                bool interactive) {
    return finish_committed(korvel, ident, korvel.links_file_path(ident), interactive);
}

Result<ReadyPackage, InstallError> ready_package(Korvel& korvel, UnpackedPackage package) {
    auto state = ReadyPackage::State::ready(korvel, Source::owned(std::move(package)));
    if (!state) return Fail{std::move(state).error()};
    return ReadyPackage(std::move(state).value());
}

Result<PreparedInstall, InstallError> prepare_install(Korvel& korvel, ReadyPackage ready,
                                                      const InstallOptions& options) {
    std::unique_ptr<ReadyPackage::State> readied = std::move(ready.state_);
    if (auto checked = check_against_installed(korvel, readied->checked, options); !checked) {
        return Fail{std::move(checked).error()};
    }
    if (auto cleared = remove_uncommitted_files(korvel, readied->source, readied->checked.ident);
        !cleared) {
        return Fail{std::move(cleared).error()};
    }
    // From here on, a failure removes again what was put in place.
    std::unique_ptr<PreparedInstall::State> state(
        new PreparedInstall::State{korvel, std::move(readied), options, {}, false});
    if (auto placed = place_payload(korvel, state->source(), state->checked()); !placed) {
        return Fail{InstallError(InstallError::Copy{std::move(placed).error()})};
    }
    if (auto kept = keep_files(korvel, state->source(), state->checked()); !kept) {
        return Fail{std::move(kept).error()};
    }
    state->durability.start(korvel, state->checked());
    return PreparedInstall(std::move(state));
}

// The installation is made and ends within this call, so it cannot outlive the caller's
// package, which it names without taking over (`Source::borrowed`).
Result<void, InstallError> install_package(Korvel& korvel, const UnpackedPackage& package,
                                           const InstallOptions& options) {
    auto state = ReadyPackage::State::ready(korvel, Source::borrowed(package));
    if (!state) return Fail{std::move(state).error()};
    auto prepared = prepare_install(korvel, ReadyPackage(std::move(state).value()), options);
    if (!prepared) return Fail{std::move(prepared).error()};
    return std::move(*prepared).commit();
}

void remove_interrupted_copies(const Korvel& korvel) {
    const fs::path& pkg_dir = korvel.profile.pkg_dir;
    for (const auto& name : common::entry_names(pkg_dir, common::DirLink::Followed)) {
        if (name.starts_with(kTemporaryPrefix)) {
            static_cast<void>(common::remove_tree(pkg_dir / name));
        }
    }
}

void add_flag(std::vector<std::string>& flags, std::string_view flag) {
    if (std::find(flags.begin(), flags.end(), flag) == flags.end()) flags.emplace_back(flag);
}

std::int64_t unix_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

}  // namespace korvel::install
