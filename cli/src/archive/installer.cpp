// Installing package archives one ahead, each unpacked into the store root first.
#include "cli/src/archive/installer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <utility>

#include "cli/src/archive.h"
#include "src/common/file.h"
#include "src/common/io_error.h"

namespace korvel::cli::archive {

using common::FileDescriptor;
using common::IoError;

struct ArchiveInstaller::Pending {
    // The package first: the installation refers to it, and goes before it.
    std::unique_ptr<UnpackedPackage> package;
    std::optional<korvel::install::PreparedInstall> prepared;
    Steps steps;
};

ArchiveInstaller::ArchiveInstaller(Korvel& handle) : handle_(handle) {}
ArchiveInstaller::~ArchiveInstaller() = default;

Result<void, korvel::install::InstallError> ArchiveInstaller::commit_pending() {
    if (!pending_) return {};
    const std::unique_ptr<Pending> pending = std::move(pending_);
    if (pending->steps.starting) pending->steps.starting();
    auto committed = std::move(*pending->prepared).commit();
    pending->prepared.reset();
    spent_.push_back(std::move(pending->package));
    if (!committed) return committed;
    if (pending->steps.done) pending->steps.done();
    return {};
}

Result<void, korvel::install::InstallError> ArchiveInstaller::add(
    std::filesystem::path path, const korvel::install::InstallOptions& options,
    const BeforeInstall& before_install, Steps steps) {
    // This one's failure comes after the one before is committed, as it would one at a time.
    const auto failed = [&](korvel::install::InstallError error) {
        if (auto committed = commit_pending(); !committed) return committed;
        if (steps.starting) steps.starting();
        return Result<void, korvel::install::InstallError>(Fail{std::move(error)});
    };
    const auto open_failure = [](IoError error) {
        return korvel::install::InstallError{korvel::install::InstallError::Package{
            ReadPackageError{ReadPackageError::Kind::Open, std::move(error)}}};
    };
    // The status of the very file read, for a caller that must tell it from a later one.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat archive {};
    if (!file.valid() || ::fstat(file.get(), &archive) != 0) {
        return failed(open_failure(IoError::last()));
    }
    auto unpacked = unpack_for_install(handle_, std::move(file), path);
    if (!unpacked) return failed(open_failure(std::move(unpacked).error()));
    auto next = std::make_unique<Pending>(
        Pending{std::make_unique<UnpackedPackage>(std::move(*unpacked)), std::nullopt,
                std::move(steps)});
    if (pending_ && pending_->prepared->must_follow(*next->package)) {
        if (auto committed = commit_pending(); !committed) return committed;
    }
    if (before_install) before_install(*next->package, archive);
    // The package owns its directory: dropping it removes the directory, installed or not.
    auto prepared = korvel::install::prepare_install(handle_, *next->package, options);
    if (!prepared) {
        steps = std::move(next->steps);
        return failed(std::move(prepared).error());
    }
    next->prepared.emplace(std::move(*prepared));
    if (auto committed = commit_pending(); !committed) return committed;
    pending_ = std::move(next);
    return {};
}

Result<void, korvel::install::InstallError> ArchiveInstaller::finish() { return commit_pending(); }

Result<void, korvel::install::InstallError> install_package_file(
    Korvel& handle, std::filesystem::path path, const korvel::install::InstallOptions& options,
    const BeforeInstall& before_install) {
    ArchiveInstaller installer(handle);
    if (auto added = installer.add(std::move(path), options, before_install, {}); !added) {
        return added;
    }
    return installer.finish();
}

}  // namespace korvel::cli::archive
