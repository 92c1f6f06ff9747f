// Planning over large synthetic repository indexes: the install plan of one package with a
// large closure into an empty system, and the upgrade plan of a system with many installed
// packages. Each benchmark reports "specs", the distinct specs resolved per plan, and
// "per_spec", the time of one spec's lookups (candidate search, installed check), which should
// stay flat as the index and the closure grow.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "src/graph.h"
#include "src/korvel.h"
#include "tests/unit/support/package_world.h"

namespace korvel {
namespace {

using test::PackageDef;
using test::PackageWorld;

constexpr std::size_t kRepoCount = 3;
constexpr std::size_t kSharedLibraries = 16;

std::string repo_name(std::size_t i) { return "repo" + std::to_string(i % kRepoCount); }

// The closure group: "g0" needs the rest of the group, and nothing outside it but the shared
// libraries. g<k> needs g<k+1> (a chain), g<2k+1> and g<2k+2> (a tree whose branches meet
// the chain again: diamonds), two of the widely shared libraries, and every tenth one a
// concept that a later member provides.
std::vector<PackageDef> closure_group(std::size_t size, const std::string& version) {
    std::vector<PackageDef> defs;
    for (std::size_t k = 0; k < size; ++k) {
        PackageDef def{"g" + std::to_string(k) + "=" + version + "@h"};
        for (const std::size_t next : {k + 1, 2 * k + 1, 2 * k + 2}) {
            if (next < size) def.dependencies.push_back("g" + std::to_string(next) + " (>=1)");
        }
        def.dependencies.push_back("lib" + std::to_string(k % kSharedLibraries));
        def.dependencies.push_back("lib" + std::to_string((k * 7 + 3) % kSharedLibraries));
        if (k % 10 == 0 && k + 5 < size) def.recommendations.push_back("gvirt" + std::to_string(k));
        if (k % 10 == 5) def.provides.push_back("gvirt" + std::to_string(k - 5));
        defs.push_back(std::move(def));
    }
    return defs;
}

// Everything else of the index: chains of 20 packages, each also needing shared libraries,
// some of the other architecture, some providing concepts.
std::vector<PackageDef> filler(std::size_t count) {
    std::vector<PackageDef> defs;
    for (std::size_t i = 0; i < count; ++i) {
        const char* arch = i % 9 == 0 ? "o" : "h";
        PackageDef def{"f" + std::to_string(i) + "=1." + std::to_string(i % 4) + "@" + arch};
        if (i % 20 != 19) def.dependencies.push_back("f" + std::to_string(i + 1));
        def.dependencies.push_back("lib" + std::to_string(i % kSharedLibraries));
        if (i % 8 == 0) def.provides.push_back("fvirt" + std::to_string(i / 8));
        if (i % 8 == 4) def.recommendations.push_back("fvirt" + std::to_string(i / 8));
        defs.push_back(std::move(def));
    }
    return defs;
}

std::vector<PackageDef> shared_libraries() {
    std::vector<PackageDef> defs;
    for (std::size_t i = 0; i < kSharedLibraries; ++i) {
        PackageDef def{"lib" + std::to_string(i) + "=1.0@h"};
        if (i > 0) def.dependencies.push_back("lib" + std::to_string(i - 1));
        def.provides.push_back("libvirt" + std::to_string(i));
        defs.push_back(std::move(def));
    }
    return defs;
}

// Spreads the packages over the repositories, the shared libraries in every one of them.
void publish(PackageWorld& world, const std::vector<PackageDef>& defs, bool everywhere) {
    std::vector<std::vector<PackageDef>> by_repo(kRepoCount);
    for (std::size_t i = 0; i < defs.size(); ++i) {
        for (std::size_t r = 0; r < kRepoCount; ++r) {
            if (everywhere || r == i % kRepoCount) by_repo[r].push_back(defs[i]);
        }
    }
    for (std::size_t r = 0; r < kRepoCount; ++r) world.publish_all(repo_name(r), by_repo[r]);
}

// index size: all packages; closure: the group's size. With `installed`, the group at 1.0
// and the shared libraries are installed, and the index offers the group at 2.0 as well.
PackageWorld& world_for(std::size_t index_size, std::size_t closure, bool installed) {
    static std::map<std::tuple<std::size_t, std::size_t, bool>, std::unique_ptr<PackageWorld>>
        worlds;
    auto& slot = worlds[{index_size, closure, installed}];
    if (slot) return *slot;
    slot = std::make_unique<PackageWorld>();
    PackageWorld& world = *slot;
    const auto libraries = shared_libraries();
    const auto group = closure_group(closure, "1.0");
    publish(world, libraries, true);
    publish(world, group, false);
    std::size_t filler_count = index_size - libraries.size() - group.size();
    if (installed) {
        const auto newer = closure_group(closure, "2.0");
        publish(world, newer, false);
        filler_count -= newer.size();
        world.begin_local();
        for (const auto& def : libraries) world.install(def);
        for (const auto& def : group) {
            world.install(def, def.ident.substr(0, def.ident.find('=')) + " (>=1)");
        }
        world.commit_local();
    }
    publish(world, filler(filler_count), false);
    return world;
}

void report(benchmark::State& state, std::size_t specs) {
    state.counters["specs"] = static_cast<double>(specs);
    state.counters["per_spec"] = benchmark::Counter(
        static_cast<double>(specs) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The distinct specs an install plan resolves: those of the closure's manifests and the root.
std::size_t distinct_specs(const std::vector<PlanEntry>& plan, const PkgSpec& root) {
    std::unordered_set<PkgSpec> specs{root};
    for (const auto& entry : plan) {
        for (const auto& spec : entry.package.manifest.dependencies) specs.insert(spec);
        for (const auto& spec : entry.package.manifest.recommendations) specs.insert(spec);
    }
    return specs.size();
}

// args: index size, closure size
void BM_PlanInstallIntoEmptySystem(benchmark::State& state) {
    const auto index_size = static_cast<std::size_t>(state.range(0));
    const auto closure = static_cast<std::size_t>(state.range(1));
    PackageWorld& world = world_for(index_size, closure, false);
    const std::vector<PkgSpec> request{test::must_spec("g0")};
    std::size_t planned = 0, specs = 0;
    for (auto _ : state) {
        auto plan = graph::plan_install(world.korvel(), request, {});
        if (!plan) {
            state.SkipWithError(plan.error().fmt().c_str());
            return;
        }
        planned = plan->size();
        specs = distinct_specs(*plan, request[0]);
        benchmark::DoNotOptimize(plan);
    }
    state.counters["planned"] = static_cast<double>(planned);
    report(state, specs);
}
BENCHMARK(BM_PlanInstallIntoEmptySystem)
    ->Args({25'000, 2'000})
    ->Args({50'000, 2'000})
    ->Args({100'000, 2'000})
    ->Args({50'000, 1'000})
    ->Args({50'000, 4'000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// args: index size, installed closure size
void BM_PlanUpgradeOfEverything(benchmark::State& state) {
    const auto index_size = static_cast<std::size_t>(state.range(0));
    const auto closure = static_cast<std::size_t>(state.range(1));
    PackageWorld& world = world_for(index_size, closure, true);
    std::size_t replaced = 0, specs = 0;
    for (auto _ : state) {
        auto plan = graph::plan_upgrade(world.korvel(), {});
        if (!plan) {
            state.SkipWithError(plan.error().fmt().c_str());
            return;
        }
        replaced = plan->remove.size();
        // Each installation's spec, and each dependency and recommendation of its
        // replacement, is resolved once in its expansion.
        specs = 0;
        for (const auto& entry : plan->install) {
            specs += 1 + entry.package.manifest.dependencies.size() +
                     entry.package.manifest.recommendations.size();
        }
        specs += closure + kSharedLibraries - replaced;
        benchmark::DoNotOptimize(plan);
    }
    state.counters["replaced"] = static_cast<double>(replaced);
    report(state, specs);
}
BENCHMARK(BM_PlanUpgradeOfEverything)
    ->Args({25'000, 2'000})
    ->Args({50'000, 2'000})
    ->Args({100'000, 2'000})
    ->Args({50'000, 4'000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace korvel
