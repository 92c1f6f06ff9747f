#include "src/graph.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "messages/messages.h"
#include "src/common/overloaded.h"
#include "src/korvel.h"
#include "src/local/installation.h"

namespace korvel {

std::string GraphError::fmt() const {
    return std::visit(
        common::Overloaded{
            [](const NotFound& not_found) {
                return messages::format_message("graph.GraphError.NotFound",
                                                {{"item", not_found.item}});
            },
            [](const DependencyRing&) {
                return messages::format_message("graph.GraphError.DependencyRing");
            },
            [](const Database& database) { return database.error.fmt(); },
        },
        kind_);
}

namespace graph {
namespace {

// One distinct spec met in an expansion, resolved once. The plain walk would resolve a spec
// again each time a path reaches it, always with the same outcome, since the indexes and the
// local database do not change during the expansion.
struct SpecNode {
    PkgSpec spec;
    const repo::RepoPackage* chosen = nullptr;
    // Installed (and not the spec to reinstall): no entry, nothing of its manifest followed.
    bool skipped = false;
    // Still being expanded: the walk is somewhere below it.
    bool open = true;
    // Dependencies in manifest order, then recommendations unless they are not followed.
    std::vector<std::size_t> children;
};

// The expansion of one requested spec. It runs in two passes over the graph of distinct specs.
//
// The plain walk pops specs from a stack, resolving each and pushing its dependencies and then
// its recommendations; its list, reversed, is a post-order walk of the tree that unfolds the
// graph, every package listed on every path that reaches it. That tree can be exponentially
// larger than the graph, and a ring makes it infinite.
//
// Pass one walks in the plain walk's own order, but resolves each distinct spec once: a spec
// met again after its expansion has finished would unfold the very same sub-tree, which met
// no failure the first time. So the first failure met is the one the plain walk meets. A spec
// met again while it is still open lies on the path below itself: there the plain walk would
// never end, and the expansion fails with a ring.
//
// Pass two lists the entries in post-order with each spec's children in order, visiting each
// spec once. A sub-tree skipped on a later visit only repeats packages listed before it, so
// after dropping later duplicates of an identity the list equals the plain walk's list after
// the same dropping, which is all that the plan operations keep of it.
class Expansion {
public:
    Expansion(PlanLookups& lookups, const PkgSpec& requested, bool no_recommends, bool reinstall)
        : lookups_(lookups),
          requested_(requested),
          no_recommends_(no_recommends),
          reinstall_(reinstall) {}

    Result<std::vector<PlanEntry>, GraphError> run() {
        if (auto resolved = resolve_all(); !resolved) return Fail{std::move(resolved).error()};
        return dedup_entries(entries_in_post_order());
    }

private:
    // A step of pass one: resolve a spec, or close the node whose children were all walked.
    struct Step {
        std::optional<PkgSpec> visit;
        std::size_t close = 0;
    };

    Result<void, GraphError> resolve_all() {
        std::vector<Step> stack{Step{requested_, 0}};
        std::vector<std::pair<std::size_t, std::vector<PkgSpec>>> pending_children;
        while (!stack.empty()) {
            Step step = std::move(stack.back());
            stack.pop_back();
            if (!step.visit) {
                nodes_[step.close].open = false;
                continue;
            }
            if (auto met = index_.find(*step.visit); met != index_.end()) {
                if (nodes_[met->second].open) {
                    return Fail{GraphError(GraphError::DependencyRing{step.visit->fmt()})};
                }
                continue;
            }
            auto id = resolve(std::move(*step.visit));
            if (!id) return Fail{std::move(id).error()};
            SpecNode& node = nodes_[*id];
            if (node.skipped) {
                node.open = false;
                continue;
            }
            stack.push_back(Step{std::nullopt, *id});
            std::vector<PkgSpec> children = children_of(node.chosen->manifest);
            for (const auto& child : children) stack.push_back(Step{child, 0});
            pending_children.emplace_back(*id, std::move(children));
        }
        // Every child was resolved by now: a failure would have ended the walk.
        for (const auto& [id, children] : pending_children) {
            for (const auto& child : children) nodes_[id].children.push_back(index_.at(child));
        }
        return {};
    }

    std::vector<PkgSpec> children_of(const PkgManifest& manifest) const {
        std::vector<PkgSpec> children = manifest.dependencies;
        if (!no_recommends_) {
            children.insert(children.end(), manifest.recommendations.begin(),
                            manifest.recommendations.end());
        }
        return children;
    }

    // Resolves one spec met for the first time into a new node.
    Result<std::size_t, GraphError> resolve(PkgSpec spec) {
        const PlanLookups::Resolution& resolution = lookups_.resolve(spec);
        if (!resolution.chosen) return Fail{GraphError(GraphError::NotFound{spec.fmt()})};

        SpecNode node;
        node.chosen = &*resolution.chosen;
        node.skipped = resolution.installed && (!(spec == requested_) || !reinstall_);
        node.spec = std::move(spec);

        const std::size_t id = nodes_.size();
        index_.emplace(node.spec, id);
        nodes_.push_back(std::move(node));
        return id;
    }

    std::vector<PlanEntry> entries_in_post_order() const {
        std::vector<PlanEntry> entries;
        entries.reserve(nodes_.size());
        std::vector<bool> visited(nodes_.size(), false);
        // (node, index of its next child to walk)
        std::vector<std::pair<std::size_t, std::size_t>> path{{0, 0}};
        visited[0] = true;
        while (!path.empty()) {
            auto& [id, next] = path.back();
            const SpecNode& node = nodes_[id];
            if (next < node.children.size()) {
                const std::size_t child = node.children[next++];
                if (!visited[child]) {
                    visited[child] = true;
                    path.emplace_back(child, 0);
                }
                continue;
            }
            if (!node.skipped) {
                entries.push_back(PlanEntry{node.spec, *node.chosen, !(node.spec == requested_)});
            }
            path.pop_back();
        }
        return entries;
    }

    PlanLookups& lookups_;
    const PkgSpec& requested_;
    const bool no_recommends_;
    const bool reinstall_;
    std::vector<SpecNode> nodes_;
    std::unordered_map<PkgSpec, std::size_t> index_;
};

template <class T, class Key>
std::vector<T> keep_first_of_each(std::vector<T> values, Key key) {
    std::unordered_set<PkgIdent> seen;
    seen.reserve(values.size());
    std::vector<T> kept;
    kept.reserve(values.size());
    for (auto& value : values) {
        if (seen.insert(key(value)).second) kept.push_back(std::move(value));
    }
    return kept;
}

// The installations an upgrade considers, in order.
Result<std::vector<Installation>, GraphError> gather_installations(
    local::InstalledSnapshot& installed, const std::vector<PkgSpec>& specs) {
    if (specs.empty()) {
        auto all = installed.all_installations();
        if (!all) return Fail{GraphError(GraphError::Database{std::move(all).error()})};
        return std::move(all).value();
    }
    std::vector<Installation> gathered;
    for (const auto& spec : specs) {
        auto found = installed.find_installed(spec);
        if (!found) continue;  // counts as nothing matching
        for (auto& installation : *found) gathered.push_back(std::move(installation));
    }
    return gathered;
}

}  // namespace

PlanLookups::PlanLookups(Korvel& korvel)
    : host_arch_(korvel.profile.host_arch),
      candidates_(repo::open_repo_dbs(korvel)),
      installed_(korvel.local_db) {}

const PlanLookups::Resolution& PlanLookups::resolve(const PkgSpec& spec) {
    if (auto known = resolved_.find(spec); known != resolved_.end()) return known->second;

    Resolution resolution;
    std::vector<repo::RepoPackage> candidates = candidates_.find_candidates(spec);
    if (!candidates.empty()) {
        std::vector<PkgIdent> idents;
        idents.reserve(candidates.size());
        for (const auto& candidate : candidates) idents.push_back(candidate.ident());
        const PkgIdent chosen = select_newest(idents, host_arch_);
        // The first in search order: of the same identity in two repositories, the one
        // searched first.
        const auto first = std::find(idents.begin(), idents.end(), chosen);
        resolution.chosen =
            std::move(candidates[static_cast<std::size_t>(first - idents.begin())]);
        auto installed = installed_.find_installed(spec);
        resolution.installed = installed && !installed->empty();
    }
    return resolved_.emplace(spec, std::move(resolution)).first->second;
}

bool compare_candidates(const PkgIdent& a, const PkgIdent& b) { return a.version < b.version; }

PkgIdent select_newest(const std::vector<PkgIdent>& candidates, std::string_view host_arch) {
    std::vector<PkgIdent> ordered = candidates;
    std::stable_sort(ordered.begin(), ordered.end(), compare_candidates);
    std::reverse(ordered.begin(), ordered.end());
    const auto native = std::find_if(ordered.begin(), ordered.end(),
                                     [&](const PkgIdent& ident) { return ident.arch == host_arch; });
    return native != ordered.end() ? *native : ordered.front();
}

Result<std::vector<PlanEntry>, GraphError> expand(Korvel& korvel, const PkgSpec& requested,
                                                  bool no_recommends, bool reinstall) {
    PlanLookups lookups(korvel);
    return expand(lookups, requested, no_recommends, reinstall);
}

Result<std::vector<PlanEntry>, GraphError> expand(PlanLookups& lookups, const PkgSpec& requested,
                                                  bool no_recommends, bool reinstall) {
    return Expansion(lookups, requested, no_recommends, reinstall).run();
}

std::vector<std::pair<PkgIdent, PkgSpec>> requested_pairs(const std::vector<PlanEntry>& entries) {
    std::vector<std::pair<PkgIdent, PkgSpec>> pairs;
    for (const auto& entry : entries) {
        if (!entry.auto_install) pairs.emplace_back(entry.package.ident(), entry.pkgspec);
    }
    return pairs;
}

std::vector<PlanEntry> dedup_entries(std::vector<PlanEntry> entries) {
    return keep_first_of_each(std::move(entries),
                              [](const PlanEntry& entry) { return entry.package.ident(); });
}

std::vector<PkgIdent> dedup_idents(std::vector<PkgIdent> idents) {
    return keep_first_of_each(std::move(idents), [](const PkgIdent& ident) { return ident; });
}

Result<std::vector<PlanEntry>, GraphError> plan_install(Korvel& korvel,
                                                        const std::vector<PkgSpec>& specs,
                                                        PlanOptions options) {
    PlanLookups lookups(korvel);
    std::vector<PlanEntry> joined;
    for (const auto& spec : specs) {
        auto expansion = expand(lookups, spec, options.no_recommends, options.reinstall);
        if (!expansion) return Fail{std::move(expansion).error()};
        for (auto& entry : *expansion) joined.push_back(std::move(entry));
    }

    // The first note of an identity is the one that counts.
    std::unordered_map<PkgIdent, PkgSpec> requested;
    for (auto& [ident, spec] : requested_pairs(joined)) requested.emplace(std::move(ident), spec);

    std::vector<PlanEntry> plan = dedup_entries(std::move(joined));
    for (auto& entry : plan) {
        if (auto note = requested.find(entry.package.ident()); note != requested.end()) {
            entry.auto_install = false;
            entry.pkgspec = note->second;
        }
    }
    return plan;
}

Result<UpgradePlan, GraphError> plan_upgrade(Korvel& korvel, const std::vector<PkgSpec>& specs) {
    PlanLookups lookups(korvel);
    auto gathered = gather_installations(lookups.installed(), specs);
    if (!gathered) return Fail{std::move(gathered).error()};

    UpgradePlan plan;
    for (const auto& installation : *gathered) {
        const PkgIdent ident = installation.ident();
        auto current = lookups.installed().get_installation(ident);
        if (!current) return Fail{GraphError(GraphError::NotFound{ident.fmt()})};

        auto expansion = expand(lookups, current->install_pkgspec, false, true);
        if (!expansion || expansion->empty()) continue;  // left as it is
        // With reinstall on, the install spec itself always has an entry, and it comes last.
        if (expansion->back().package.ident() == ident) continue;
        plan.remove.push_back(ident);
        for (auto& entry : *expansion) plan.install.push_back(std::move(entry));
    }
    plan.remove = dedup_idents(std::move(plan.remove));
    plan.install = dedup_entries(std::move(plan.install));
    return plan;
}

}  // namespace graph
}  // namespace korvel
