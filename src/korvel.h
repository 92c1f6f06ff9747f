// The library handle: the compiled-in profile, the options for opening, the open handle with
// its lock, local database and repository entries, and the error of opening.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "src/common/database.h"
#include "src/common/database_error.h"
#include "src/common/io_error.h"
#include "src/common/lock.h"
#include "src/common/result.h"
#include "src/config/repo.h"
#include "src/pkgspec.h"

namespace korvel {

/// The configuration: compiled in, never read from a file or from the environment.
struct Profile {
    /// The store root; an installation's directory lies directly below it.
    std::string pkg_dir;
    /// The lock file, "local.db", the installations' link files and configure directories.
    std::string state_dir;
    /// The repositories' cached indexes and downloaded archives.
    std::string cache_dir;
    /// Holds "repos.d", the repository entries.
    std::string config_dir;
    /// The build target's processor name, "-tamrel-" and its operating-system name, such as
    /// "aarch64-tamrel-linux".
    std::string host_arch;

    /// "/pkg", "/var/lib/korvel", "/var/cache/korvel", "/var/config/korvel" and the build
    /// target's architecture.
    static Profile default_profile();
};

/// The error of opening the handle.
class BuildKorvelError {
public:
    /// The lock file could not be opened or locked.
    struct Lock {
        common::IoError error;
    };
    /// The local database could not be opened.
    struct Database {
        DatabaseError error;
    };
    using Kind = std::variant<Lock, Database>;

    BuildKorvelError(Kind kind) : kind_(std::move(kind)) {}
    const Kind& kind() const { return kind_; }

    /// `Lock`: "failed to lock korvel database: " and the system error, in the current locale;
    /// `Database`: the database error's own text.
    std::string fmt() const;

private:
    Kind kind_;
};

/// The open library handle, owned by one subcommand. Dropping it closes the local database
/// first, then releases the repository map and the paths, and last unlocks and closes the
/// lock file, so that a process waiting for the lock never meets the open connection.
struct Korvel {
    // Members are destroyed last to first: this order is the closing order, read backwards.

    /// The open lock file under its exclusive lock; absent in a read-only handle.
    std::optional<common::LockFile> lock;
    /// The builder's profile.
    Profile profile;
    /// A copy of `profile.state_dir`.
    std::filesystem::path state_dir;
    /// A copy of `profile.cache_dir`.
    std::filesystem::path cache_dir;
    /// Repository name to entry; whoever walks it gets the map's own order.
    std::map<std::string, config::repo::RepoEntry> repos;
    /// The connection to "local.db", read-write or read-only.
    common::Connection local_db;

    /// The store directory of `ident`: the store root joined with the identity's digest.
    std::filesystem::path store_dir(const PkgIdent& ident) const;
    /// The links file of `ident` in the state directory (`local::links_file_path`,
    /// which creates the directory "links_files" when missing).
    std::filesystem::path links_file_path(const PkgIdent& ident) const;
};

/// The options for opening the handle.
struct KorvelBuilder {
    Profile profile = Profile::default_profile();
    /// Create nothing, take no lock, open the local database read-only.
    bool read_only = false;
    /// Fail at once, instead of waiting, when another process holds the lock.
    bool no_wait = false;

    /// The default profile with `read_only` and `no_wait` off.
    static KorvelBuilder create() { return KorvelBuilder{}; }

    /// Opens the handle: unless read-only, creates the state, cache, configuration and store
    /// directories (failures ignored) and takes the lock on "korvel.lock"; then opens
    /// "local.db" (creating it and its tables unless read-only; on failure the lock is released
    /// first) and loads the repository entries of "repos.d".
    Result<Korvel, BuildKorvelError> build() const;
};

}  // namespace korvel
