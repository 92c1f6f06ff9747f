// Dependency resolution: turning package specs into install and upgrade plans, and the rule
// that chooses one package among several of the same name. It only reads: the repositories'
// cached indexes and the local database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "src/common/database_error.h"
#include "src/common/result.h"
#include "src/local/installation.h"
#include "src/pkgspec.h"
#include "src/repo/candidates.h"

namespace korvel {

struct Korvel;

/// One package of a plan.
struct PlanEntry {
    /// The spec the package was planned for: the user's, or the dependency or recommendation
    /// spec as written in the manifest that pulled it in.
    PkgSpec pkgspec;
    /// The chosen candidate.
    repo::RepoPackage package;
    /// True when the package is planned only as a dependency or recommendation.
    bool auto_install = false;

    friend bool operator==(const PlanEntry&, const PlanEntry&) = default;
};

/// The switches of an install plan.
struct PlanOptions {
    /// Do not follow recommendations.
    bool no_recommends = false;
    /// Plan the requested spec even when a matching package is installed.
    bool reinstall = false;
};

/// The installed packages to take out and what to install in their place; neither list holds
/// an identity twice.
struct UpgradePlan {
    std::vector<PkgIdent> remove;
    std::vector<PlanEntry> install;
};

/// The resolver's error.
class GraphError {
public:
    /// No candidate for a spec, or no installation of an identity; `item` is its text.
    struct NotFound {
        std::string item;
    };
    /// The dependencies lead back to a spec still being expanded; `item` is that spec's text.
    struct DependencyRing {
        std::string item;
    };
    /// The list of all installations could not be read.
    struct Database {
        DatabaseError error;
    };
    using Kind = std::variant<NotFound, DependencyRing, Database>;

    GraphError(Kind kind) : kind_(std::move(kind)) {}
    const Kind& kind() const { return kind_; }

    /// "item not found: ITEM" and "dependency ring detected" from the catalogue in the current
    /// locale; the database error's own text.
    std::string fmt() const;

private:
    Kind kind_;
};

namespace graph {

/// Whether `a`'s version is lower than `b`'s; names and architectures play no part.
bool compare_candidates(const PkgIdent& a, const PkgIdent& b);

/// The newest of `candidates` (never empty, in the order found): stable-sorted by version,
/// reversed, then the first built for `host_arch`, or else the first of all. Among equal
/// versions and architectures the one found last wins.
PkgIdent select_newest(const std::vector<PkgIdent>& candidates, std::string_view host_arch);

/// The lookups of one plan, shared by all of its expansions: the repositories' cached indexes
/// opened once, the installed packages read once, and each distinct spec resolved once. The
/// plan must be made under the handle's lock, so that neither changes meanwhile; every answer
/// is the one the per-lookup statements give.
class PlanLookups {
public:
    /// What a spec resolves to, whoever meets it.
    struct Resolution {
        /// The candidate chosen among the spec's candidates; none when it has no candidate.
        std::optional<repo::RepoPackage> chosen;
        /// Whether an installed package matches the spec (a lookup that fails counts as none);
        /// only looked up when there is a candidate.
        bool installed = false;
    };

    explicit PlanLookups(Korvel& korvel);

    /// The spec's resolution: its candidates in search order, the newest chosen by
    /// `select_newest` (of the same identity in two repositories, the one searched first), and
    /// whether it is installed. Valid as long as this lives.
    const Resolution& resolve(const PkgSpec& spec);

    /// The installed packages, read once.
    local::InstalledSnapshot& installed() { return installed_; }

private:
    std::string host_arch_;
    repo::CandidateSearch candidates_;
    local::InstalledSnapshot installed_;
    std::unordered_map<PkgSpec, Resolution> resolved_;
};

/// Resolves one requested spec into its entries, each package after the packages it needs
/// (dependencies in manifest order, then recommendations), the requested package last.
/// What is installed is not planned and not followed, unless it is the requested spec itself
/// and `reinstall` is on. A package reached along several paths is expanded and listed once,
/// at its first position. No candidate for a spec is `NotFound`, a spec met again below itself
/// `DependencyRing`.
Result<std::vector<PlanEntry>, GraphError> expand(Korvel& korvel, const PkgSpec& requested,
                                                  bool no_recommends, bool reinstall);

/// `expand` with the lookups of a whole plan.
Result<std::vector<PlanEntry>, GraphError> expand(PlanLookups& lookups, const PkgSpec& requested,
                                                  bool no_recommends, bool reinstall);

/// The (identity, spec) of every entry asked for (`auto_install` false), in list order.
std::vector<std::pair<PkgIdent, PkgSpec>> requested_pairs(const std::vector<PlanEntry>& entries);

/// Keeps the first entry of each package identity, in order.
std::vector<PlanEntry> dedup_entries(std::vector<PlanEntry> entries);

/// Keeps the first of each identity, in order.
std::vector<PkgIdent> dedup_idents(std::vector<PkgIdent> idents);

/// The packages to install for `specs`, in installation order, each once; a package that the
/// user named is recorded as asked for, with the user's spec, also when it was reached first
/// as a dependency. The first expansion that fails fails the plan.
Result<std::vector<PlanEntry>, GraphError> plan_install(Korvel& korvel,
                                                        const std::vector<PkgSpec>& specs,
                                                        PlanOptions options);

/// The replacements of the installations matching `specs` (every installation when empty)
/// whose newest candidate is another package, with what those need. An installation whose
/// expansion fails is left as it is.
Result<UpgradePlan, GraphError> plan_upgrade(Korvel& korvel, const std::vector<PkgSpec>& specs);

}  // namespace graph
}  // namespace korvel
