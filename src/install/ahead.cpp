// Installing packages one ahead of their commits.
#include "src/install/ahead.h"

#include <optional>
#include <utility>

namespace korvel::install {

struct InstallsAhead::Pending {
    PreparedInstall prepared;
    Steps steps;
};

InstallsAhead::InstallsAhead(Korvel& korvel) : korvel_(korvel) {}
InstallsAhead::~InstallsAhead() = default;

Result<void, InstallError> InstallsAhead::commit_pending() {
    if (!pending_) return {};
    const std::unique_ptr<Pending> pending = std::move(pending_);
    if (pending->steps.starting) pending->steps.starting();
    auto committed = std::move(pending->prepared).commit();
    spent_.push_back(std::move(pending->prepared));
    if (!committed) return committed;
    if (pending->steps.done) pending->steps.done();
    return {};
}

InstallError InstallsAhead::fail(InstallError error, Steps steps) {
    // This one's failure comes after the one before is committed, as it would one at a time.
    if (auto committed = commit_pending(); !committed) return std::move(committed).error();
    if (steps.starting) steps.starting();
    return error;
}

Result<void, InstallError> InstallsAhead::commit_before(const PkgManifest& next) {
    if (pending_ && pending_->prepared.must_follow(next)) return commit_pending();
    return {};
}

Result<void, InstallError> InstallsAhead::add(ReadyPackage package, const InstallOptions& options,
                                              Steps steps) {
    if (auto committed = commit_before(package.manifest()); !committed) return committed;
    auto prepared = prepare_install(korvel_, std::move(package), options);
    if (!prepared) return Fail{fail(std::move(prepared).error(), std::move(steps))};
    if (auto committed = commit_pending(); !committed) return committed;
    pending_ = std::make_unique<Pending>(Pending{std::move(*prepared), std::move(steps)});
    return {};
}

Result<void, InstallError> InstallsAhead::finish() { return commit_pending(); }

}  // namespace korvel::install
