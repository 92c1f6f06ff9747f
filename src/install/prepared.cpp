// A package readied and an installation prepared up to its commit, the commit, and what
// follows it: the default links and the configure run.
#include "src/install/prepared.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "src/configure.h"
#include "src/install/checks.h"
#include "src/install/placing.h"
#include "src/install/rows.h"
#include "src/korvel.h"
#include "src/links.h"

namespace korvel::install {
namespace {

namespace fs = std::filesystem;

// What follows the commit: each default link of `links_file` that can be made (an unreadable
// line or a link that what is on disk refuses is passed over), then the configure scripts
// with ACTION=install, a failing one leaving the package installed. A link that the system
// failed to make ends it before the scripts, as a kill there would: it is all done again.
Result<void, InstallError> finish_committed(Korvel& korvel, const PkgIdent& ident,
                                            const std::optional<fs::path>& links_file,
                                            bool interactive) {
    if (links_file) {
        if (auto reader = links::open_links_file(*links_file)) {
            while (auto item = reader->next()) {
                if (!item->ok() || !item->value().default_) continue;
                auto made = links::create_link(korvel, ident, item->value());
                if (!made && made.error().is_system_failure()) {
                    return Fail{InstallError(
                        InstallError::Link{item->value().to, std::move(made).error()})};
                }
            }
        }
    }
    configure::ConfigureOptions run{
        .args = {},
        .prefix = std::nullopt,
        .interactive = interactive,
        .action = configure::ConfigureAction::Install,
    };
    static_cast<void>(configure::run_configure(korvel, ident, std::nullopt, std::move(run)));
    return {};
}

}  // namespace

Result<std::unique_ptr<ReadyPackage::State>, InstallError> ReadyPackage::State::ready(
    Korvel& korvel, Source source) {
    auto checked = check_contents(korvel, source);
    if (!checked) return Fail{std::move(checked).error()};
    return std::make_unique<State>(State{std::move(source), std::move(*checked)});
}

ReadyPackage::ReadyPackage(std::unique_ptr<State> state) : state_(std::move(state)) {}
ReadyPackage::ReadyPackage(ReadyPackage&&) noexcept = default;
ReadyPackage& ReadyPackage::operator=(ReadyPackage&&) noexcept = default;
ReadyPackage::~ReadyPackage() = default;

const PkgManifest& ReadyPackage::manifest() const { return state_->checked.manifest; }

PreparedInstall::State::~State() {
    if (committed) return;
    // No sync may still be running on what is removed.
    static_cast<void>(durability.payload.wait());
    static_cast<void>(durability.kept.wait());
    // Removal failures are left for the next installation of the identity to meet.
    static_cast<void>(remove_uncommitted_files(korvel, source(), checked().ident));
}

PreparedInstall::PreparedInstall(std::unique_ptr<State> state) : state_(std::move(state)) {}
PreparedInstall::PreparedInstall(PreparedInstall&&) noexcept = default;
PreparedInstall& PreparedInstall::operator=(PreparedInstall&&) noexcept = default;
PreparedInstall::~PreparedInstall() = default;

bool PreparedInstall::must_follow(const PkgManifest& next) const {
    const PkgManifest& own = state_->checked().manifest;
    if (next.ident() == state_->checked().ident) return true;
    return std::any_of(
        next.dependencies.begin(), next.dependencies.end(), [&](const PkgSpec& spec) {
            return spec.name == own.name ||
                   std::any_of(own.provides.begin(), own.provides.end(),
                               [&](const Concept& provided) { return provided.name == spec.name; });
        });
}

Result<void, InstallError> PreparedInstall::commit() && {
    if (auto rows = commit_rows(state_->korvel.local_db); !rows) return rows;
    return std::move(*this).complete();
}

Result<void, InstallError> PreparedInstall::commit_rows(common::Connection& db) {
    State& state = *state_;
    if (auto durable = state.durability.wait(state.korvel, state.source(), state.checked());
        !durable) {
        return durable;
    }
    if (auto written = write_records(db, state.checked(), state.options); !written) {
        return written;
    }
    state.committed = true;
    return {};
}

Result<void, InstallError> PreparedInstall::complete() && {
    const State& state = *state_;
    // The package is installed: what follows leaves it installed, failing or not. The descriptions
    // are read from the "_links" the checks found to be a regular file, never from whatever
    // may have taken its place.
    return finish_committed(state.korvel, state.checked().ident, state.checked().links_file,
                            state.options.interactive);
}

Result<void, InstallError> complete_installation(Korvel& korvel, const PkgIdent& ident,
                                                bool interactive) {
    return finish_committed(korvel, ident, korvel.links_file_path(ident), interactive);
}

Result<ReadyPackage, InstallError> ready_package(Korvel& korvel, UnpackedPackage package) {
    auto state = ReadyPackage::State::ready(korvel, Source::owned(std::move(package)));
    if (!state) return Fail{std::move(state).error()};
    return ReadyPackage(std::move(state).value());
}

Result<PreparedInstall, InstallError> prepare_install(Korvel& korvel, ReadyPackage ready,
                                                      const InstallOptions& options) {
    std::unique_ptr<ReadyPackage::State> readied = std::move(ready.state_);
    if (auto checked = check_against_installed(korvel, readied->checked, options); !checked) {
        return Fail{std::move(checked).error()};
    }
    if (auto cleared = remove_uncommitted_files(korvel, readied->source, readied->checked.ident);
        !cleared) {
        return Fail{std::move(cleared).error()};
    }
    // From here on, a failure removes again what was put in place.
    std::unique_ptr<PreparedInstall::State> state(
        new PreparedInstall::State{korvel, std::move(readied), options, {}, false});
    if (auto placed = place_payload(korvel, state->source(), state->checked()); !placed) {
        return Fail{InstallError(InstallError::Copy{std::move(placed).error()})};
    }
    if (auto kept = keep_files(korvel, state->source(), state->checked()); !kept) {
        return Fail{std::move(kept).error()};
    }
    state->durability.start(korvel, state->checked());
    return PreparedInstall(std::move(state));
}

}  // namespace korvel::install
