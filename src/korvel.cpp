/*
 * Opens the library handle and supplies the values it is built from: a default profile whose
 * architecture comes from the build target, the text of an opening error, and the store and links
 * paths of an identity. Opening follows a fixed order. Unless read-only, it creates the
 * directories and takes the lock, then opens the local database, then loads the repository
 * entries. A database failure releases the lock before it returns.
 */
#include "src/korvel.h"

#include <system_error>

#include "messages/messages.h"
#include "src/common/overloaded.h"
#include "src/local.h"
#include "src/local/installation.h"

namespace korvel {

namespace {

// The build target's names, not the running kernel's.
#if defined(__aarch64__)
constexpr const char* kTargetProcessor = "aarch64";
#elif defined(__x86_64__)
constexpr const char* kTargetProcessor = "x86_64";
#else
#error "unsupported build target: add its processor name"
#endif
#if defined(__linux__)
constexpr const char* kTargetSystem = "linux";
#else
#error "unsupported build target: add its operating-system name"
#endif

}  // namespace

// For example, an x86_64 Linux build gets `host_arch` "x86_64-tamrel-linux".
Profile Profile::default_profile() {
    return Profile{
        .pkg_dir = "/pkg",
        .state_dir = "/var/lib/korvel",
        .cache_dir = "/var/cache/korvel",
        .config_dir = "/var/config/korvel",
        .host_arch = std::string(kTargetProcessor) + "-tamrel-" + kTargetSystem,
    };
}

std::string BuildKorvelError::fmt() const {
    return std::visit(common::Overloaded{
                          [](const Lock& lock) {
                              return messages::format_message("BuildKorvelError.Lock",
                                                              {{"error", lock.error.fmt()}});
                          },
                          [](const Database& database) { return database.error.fmt(); },
                      },
                      kind_);
}

// For example, the default profile puts an installation at "/pkg/" followed by its identity's
// digest.
std::filesystem::path Korvel::store_dir(const PkgIdent& ident) const {
    return std::filesystem::path(profile.pkg_dir) / ident.digest();
}

std::filesystem::path Korvel::links_file_path(const PkgIdent& ident) const {
    return local::links_file_path(state_dir, ident);
}

Result<Korvel, BuildKorvelError> KorvelBuilder::build() const {
    const std::filesystem::path state_dir = profile.state_dir;
    std::optional<common::LockFile> lock;
    // A read-only handle creates nothing and takes no lock, so `lock` stays empty.
    if (!read_only) {
        // Mode 0777 less the umask. A failure shows itself in the steps below.
        for (const auto& dir :
             {profile.state_dir, profile.cache_dir, profile.config_dir, profile.pkg_dir}) {
            std::error_code ignored;
            // Errors are dropped here. A missing state directory then fails the lock or the
            // database open instead.
            std::filesystem::create_directories(dir, ignored);
        }
        auto locked = common::lock_file(state_dir / "korvel.lock", no_wait);
        if (!locked) return Fail{BuildKorvelError(BuildKorvelError::Lock{locked.error()})};
        lock = std::move(locked).value();
    }

    const auto db_path = local::database_path(state_dir);
    // Only the read-write open may create the database. The read-only one needs it to exist.
    auto local_db = read_only ? local::open_read_only(db_path) : local::open(db_path);
    if (!local_db) {
        lock.reset();  // unlock before the error travels up
        return Fail{BuildKorvelError(BuildKorvelError::Database{std::move(local_db).error()})};
    }

    // `load_repos` hands back the map directly, so loading the entries adds no failure path to
    // opening.
    auto repos = config::repo::load_repos(std::filesystem::path(profile.config_dir) / "repos.d");
    return Korvel{
        .lock = std::move(lock),
        .profile = profile,
        .state_dir = state_dir,
        .cache_dir = profile.cache_dir,
        .repos = std::move(repos),
        .local_db = std::move(local_db).value(),
    };
}

}  // namespace korvel
