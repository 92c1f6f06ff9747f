// Speed and allocations of the values read and compared everywhere: versions, requirements,
// package specs and identities, and the store digest.
//
// Each benchmark reports "allocs": heap allocations per iteration, counted by the global
// operator new below, so that a change that makes parsing allocate more shows up at once.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "src/pkgspec.h"
#include "src/version.h"

namespace {

std::atomic<std::size_t> allocation_count{0};

}  // namespace

// GCC sees the replaced operator new inlined next to free() and takes them for a mismatched
// pair; here they are a matched malloc/free pair by construction.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace korvel {
namespace {

// Counts the allocations of the timed loop and reports them per iteration.
class AllocationCounter {
public:
    explicit AllocationCounter(benchmark::State& state)
        : state_(state), start_(allocation_count.load(std::memory_order_relaxed)) {}
    ~AllocationCounter() {
        const auto allocations = allocation_count.load(std::memory_order_relaxed) - start_;
        state_.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations),
                                                       benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State& state_;
    std::size_t start_;
};

const std::vector<std::string_view> kVersionTexts = {
    "1",
    "1.2.3",
    "2:10.4.17",
    "1.0-rc.1",
    "3.14.159-beta.2+build.20240101",
    "0:1.0-a:b.1",
    "4294967295.4294967295.4294967295.4294967295",
};

void BM_VersionFromStr(benchmark::State& state) {
    const std::string_view text = kVersionTexts[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(std::string(text));
    AllocationCounter counter(state);
    for (auto _ : state) {
        auto version = Version::from_str(text);
        benchmark::DoNotOptimize(version);
    }
}
BENCHMARK(BM_VersionFromStr)->DenseRange(0, static_cast<int>(kVersionTexts.size()) - 1);

void BM_VersionFromStrFailing(benchmark::State& state) {
    AllocationCounter counter(state);
    for (auto _ : state) {
        auto version = Version::from_str("1.2.3-rc.x+build");
        benchmark::DoNotOptimize(version);
    }
}
BENCHMARK(BM_VersionFromStrFailing);

void BM_VersionFmt(benchmark::State& state) {
    const Version version = Version::from_str("2:3.14.159-beta.2+build.20240101").value();
    AllocationCounter counter(state);
    for (auto _ : state) {
        std::string text = version.fmt();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_VersionFmt);

void BM_VersionCmp(benchmark::State& state) {
    std::vector<Version> versions;
    for (std::string_view text :
         {"1.2.3", "1.2.3-rc.1", "1.2.3+b", "1.2.4", "1.2", "1:0.1", "1.2.3-rc.2", "1.2.3"}) {
        versions.push_back(Version::from_str(text).value());
    }
    AllocationCounter counter(state);
    for (auto _ : state) {
        for (std::size_t i = 0; i + 1 < versions.size(); ++i) {
            benchmark::DoNotOptimize(Version::cmp(versions[i], versions[i + 1]));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(versions.size() - 1));
}
BENCHMARK(BM_VersionCmp);

void BM_VersionReqFromStrAndMatch(benchmark::State& state) {
    const Version version = Version::from_str("1.4.2").value();
    AllocationCounter counter(state);
    for (auto _ : state) {
        auto requirement = VersionReq::from_str(">=1.0, <=2.0, ~1");
        benchmark::DoNotOptimize(requirement->matches(version));
    }
}
BENCHMARK(BM_VersionReqFromStrAndMatch);

const std::vector<std::string_view> kSpecTexts = {
    "glibc",
    "glibc=2.38-rc.1@aarch64-tamrel-linux",
    "glibc (>=2.36, <=2.40) @aarch64-tamrel-linux",
    // Several "=" in the requirement: the identity reading tried first must not copy them.
    "glibc (>=2.36.0.1, <=2.40.0.1) @aarch64-tamrel-linux",
    "libfoo-dev (~1.2)",
};

void BM_PkgSpecFromStr(benchmark::State& state) {
    const std::string_view text = kSpecTexts[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(std::string(text));
    AllocationCounter counter(state);
    for (auto _ : state) {
        auto spec = PkgSpec::from_str(text);
        benchmark::DoNotOptimize(spec);
    }
}
BENCHMARK(BM_PkgSpecFromStr)->DenseRange(0, static_cast<int>(kSpecTexts.size()) - 1);

void BM_PkgIdentFromStr(benchmark::State& state) {
    AllocationCounter counter(state);
    for (auto _ : state) {
        auto ident = PkgIdent::from_str("glibc=2.38-rc.1@aarch64-tamrel-linux");
        benchmark::DoNotOptimize(ident);
    }
}
BENCHMARK(BM_PkgIdentFromStr);

void BM_PkgIdentDigest(benchmark::State& state) {
    const PkgIdent ident = PkgIdent::from_str("glibc=2.38-rc.1@aarch64-tamrel-linux").value();
    AllocationCounter counter(state);
    for (auto _ : state) {
        std::string digest = ident.digest();
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(BM_PkgIdentDigest);

void BM_PkgIdentHash(benchmark::State& state) {
    const PkgIdent ident = PkgIdent::from_str("glibc=2.38-rc.1@aarch64-tamrel-linux").value();
    AllocationCounter counter(state);
    for (auto _ : state) benchmark::DoNotOptimize(std::hash<PkgIdent>{}(ident));
}
BENCHMARK(BM_PkgIdentHash);

}  // namespace
}  // namespace korvel
