// A library handle over a scratch profile, with repositories whose cached indexes are real
// "repo.db" files written through the library's own writers, and installations written into
// the real "local.db".
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/url.h"
#include "src/korvel.h"
#include "src/local.h"
#include "src/repo/served.h"
#include "tests/unit/support/values.h"
#include "tests/unit/support/scratch_dir.h"

namespace korvel::test {

/// A package as a test writes it: its identity text, the spec texts of its dependencies and
/// recommendations, and the concept texts it provides.
struct PackageDef {
    std::string ident;
    std::vector<std::string> dependencies = {};
    std::vector<std::string> recommendations = {};
    std::vector<std::string> provides = {};
};

// The names the resolver and index tests use for the shared readers of test texts.
inline PkgSpec must_spec(std::string_view text) { return spec(text); }
inline PkgIdent must_ident(std::string_view text) { return ident(text); }

inline PkgManifest manifest_of(const PackageDef& def) {
    const PkgIdent id = must_ident(def.ident);
    PkgManifest manifest;
    manifest.name = id.name;
    manifest.version = id.version;
    manifest.arch = id.arch;
    for (const auto& text : def.dependencies) manifest.dependencies.push_back(must_spec(text));
    for (const auto& text : def.recommendations) {
        manifest.recommendations.push_back(must_spec(text));
    }
    for (const auto& text : def.provides) manifest.provides.push_back(Concept::from_str(text));
    return manifest;
}

/// The record a repository row holds for `def`, with sizes and a checksum derived from it.
inline repo::RepoPackage repo_package_of(const PackageDef& def) {
    repo::RepoPackage package;
    package.manifest = manifest_of(def);
    package.checksum = "sha3-512:" + std::string(128, 'a');
    package.download_size = static_cast<std::int64_t>(def.ident.size()) * 100;
    package.installed_size = static_cast<std::int64_t>(def.ident.size()) * 1000;
    return package;
}

template <class T, class E>
T must(Result<T, E> result) {
    if (!result) throw std::runtime_error(result.error().fmt());
    return std::move(result).value();
}

inline void must(Result<void, DatabaseError> result) {
    if (!result) throw std::runtime_error(result.error().fmt());
}

class PackageWorld {
public:
    /// The host architecture of the handle: a short text, so that tables stay readable.
    static constexpr std::string_view kHostArch = "h";

    PackageWorld() : korvel_(open_handle(dir_)) { skip_syncs(korvel_.local_db); }

    Korvel& korvel() { return korvel_; }
    const ScratchDir& dir() const { return dir_; }

    /// Configures the repository `name` (without writing an index for it).
    void configure(const std::string& name) {
        korvel_.repos.insert_or_assign(
            name, config::repo::RepoEntry::from_url(
                      common::Url::parse("http://127.0.0.1/" + name + "/").value()));
    }

    /// The read-write index of the configured repository `name` in its cache directory,
    /// created (and the repository configured) on first use.
    repo::RepoDb& index(const std::string& name) {
        auto found = served_.find(name);
        if (found == served_.end()) {
            configure(name);
            const auto dir = repo::repo_cache_dir(korvel_.cache_dir, name);
            found = served_.emplace(name, must(repo::ServedRepo::open(dir))).first;
            skip_syncs(found->second.db.conn);
        }
        return found->second.db;
    }

    /// Writes the package's row and its concept rows into the index of `repo_name`.
    void publish(const std::string& repo_name, const PackageDef& def) {
        repo::RepoDb& db = index(repo_name);
        const repo::RepoPackage package = repo_package_of(def);
        must(repo::insert_package(db, package));
        for (const auto& provided : package.manifest.provides) {
            must(repo::insert_concept(db, provided, package.ident()));
        }
    }

    /// Writes many packages in one transaction, which only makes a large fixture quick.
    void publish_all(const std::string& repo_name, const std::vector<PackageDef>& defs) {
        repo::RepoDb& db = index(repo_name);
        must(db.conn.execute_batch("BEGIN"));
        for (const auto& def : defs) publish(repo_name, def);
        must(db.conn.execute_batch("COMMIT"));
    }

    /// Records `def` as installed by `spec_text` (its name when empty), with its concept rows.
    void install(const PackageDef& def, std::string_view spec_text = {}) {
        Installation record;
        record.manifest = manifest_of(def);
        record.install_pkgspec = must_spec(spec_text.empty() ? record.manifest.name : spec_text);
        must(local::insert_installation(korvel_.local_db, record));
        for (const auto& provided : record.manifest.provides) {
            must(local::insert_concept(korvel_.local_db, provided, record.ident()));
        }
    }

    void begin_local() { must(korvel_.local_db.execute_batch("BEGIN")); }
    void commit_local() { must(korvel_.local_db.execute_batch("COMMIT")); }

private:
    // A scratch file needs no durability; waiting for the disk would only slow the tests.
    static void skip_syncs(common::Connection& db) {
        must(db.execute_batch("PRAGMA synchronous = OFF"));
    }

    static Korvel open_handle(const ScratchDir& dir) {
        KorvelBuilder builder = KorvelBuilder::create();
        builder.profile.pkg_dir = (dir / "pkg").string();
        builder.profile.state_dir = (dir / "state").string();
        builder.profile.cache_dir = (dir / "cache").string();
        builder.profile.config_dir = (dir / "config").string();
        builder.profile.host_arch = std::string(kHostArch);
        auto korvel = builder.build();
        if (!korvel) throw std::runtime_error(korvel.error().fmt());
        return std::move(korvel).value();
    }

    ScratchDir dir_;
    Korvel korvel_;
    std::map<std::string, repo::ServedRepo> served_;
};

}  // namespace korvel::test
