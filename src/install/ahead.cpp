// Installing packages ahead of their commits.
#include "src/install/ahead.h"

#include <optional>
#include <utility>

namespace korvel::install {

struct InstallsAhead::Pending {
    PreparedInstall prepared;
    Steps steps;
};

InstallsAhead::InstallsAhead(Korvel& korvel) : korvel_(korvel) {}

InstallsAhead::~InstallsAhead() {
    // The latest first: each removal of files put in place undoes what came after the one
    // before it.
    while (!pending_.empty()) pending_.pop_back();
}

Result<void, InstallError> InstallsAhead::commit_oldest() {
    Pending pending = std::move(pending_.front());
    pending_.pop_front();
    if (pending.steps.starting) pending.steps.starting();
    auto committed = std::move(pending.prepared).commit();
    spent_.push_back(std::move(pending.prepared));
    if (!committed) return committed;
    if (pending.steps.done) pending.steps.done();
    return {};
}

Result<void, InstallError> InstallsAhead::commit_first(std::size_t count) {
    for (std::size_t i = 0; i < count && !pending_.empty(); ++i) {
        if (auto committed = commit_oldest(); !committed) {
            // Nothing after a failed package is committed: it would change the order.
            while (!pending_.empty()) pending_.pop_back();
            return committed;
        }
    }
    return {};
}

InstallError InstallsAhead::fail(InstallError error, Steps steps) {
    // This one's failure comes after the ones before are committed, as it would one at a time.
    if (auto committed = finish(); !committed) return std::move(committed).error();
    if (steps.starting) steps.starting();
    return error;
}

Result<void, InstallError> InstallsAhead::commit_before(const PkgManifest& next) {
    for (std::size_t i = pending_.size(); i > 0; --i) {
        if (pending_[i - 1].prepared.must_follow(next)) return commit_first(i);
    }
    return {};
}

Result<void, InstallError> InstallsAhead::add(ReadyPackage package, const InstallOptions& options,
                                              Steps steps) {
    if (auto committed = commit_before(package.manifest()); !committed) return committed;
    auto prepared = prepare_install(korvel_, std::move(package), options);
    if (!prepared) return Fail{fail(std::move(prepared).error(), std::move(steps))};
    pending_.push_back(Pending{std::move(*prepared), std::move(steps)});
    if (pending_.size() > kAhead) return commit_first(1);
    return {};
}

Result<void, InstallError> InstallsAhead::finish() { return commit_first(pending_.size()); }

}  // namespace korvel::install
