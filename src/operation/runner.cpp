// The one runner of a recorded operation's steps.
#include "src/operation/runner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <utility>

#include "src/common/overloaded.h"
#include "src/install/ahead.h"
#include "src/korvel.h"
#include "src/local/installation.h"
#include "src/repo/repo.h"

namespace korvel::operation {
namespace {

namespace fs = std::filesystem;
using common::IoError;

// A check or a package that refused the step, which the same command run again would meet
// again; every other failure (a full disk, a read-only store, an I/O error, the database) may
// be gone by then.
bool refused(const FinishingError& error) {
    // Sorts failures by whether running the command again would meet them again. The check or
    // package refusals count, as does a changed file, and so do install kinds not named here. A
    // failure that is only a system failure while opening or copying does not count, and neither
    // does a database, repository or record failure, nor a removal failing to remove files or
    // reach the database.
    return std::visit(
        common::Overloaded{
            [](const install::InstallError& failure) {
                return std::visit(
                    common::Overloaded{
                        // An archive that does not unpack is damaged, unless the system failed.
                        [](const install::InstallError::Package& package) {
                            // Any package read failure other than opening counts as refused, and
                            // so does an open failure that is not a system failure.
                            return package.error.kind != ReadPackageError::Kind::Open ||
                                   !package.error.error.is_system_failure();
                        },
                        [](const install::InstallError::Copy& copy) {
                            return !copy.error.error.is_system_failure();
                        },
                        [](const install::InstallError::Database&) { return false; },
                        [](const install::InstallError::Repo&) { return false; },
                        [](const auto&) { return true; },
                    },
                    failure.kind());
            },
            [](const remove::RemoveError& failure) {
                return !std::holds_alternative<remove::RemoveError::RemoveFiles>(failure.kind()) &&
                       !std::holds_alternative<remove::RemoveError::Database>(failure.kind());
            },
            [](const OperationError&) { return false; },
            [](const FileChanged&) { return true; },
        },
        error);
}

// Carries out one pass over `actions` against `record`. Installs are handed to `installs_`, which
// may hold several before committing them, while each removal, completion or leftover removal
// first commits those held. `current_`, `any_done_` and `removed_` decide how a failure is
// reported.
class Runner {
public:
    Runner(Korvel& korvel, Record& record, const std::vector<Action>& actions,
           const UnpackFile& unpack, const StepEvents& events)
        : korvel_(korvel), record_(record), actions_(actions), unpack_(unpack), events_(events),
          installs_(korvel) {
        const auto& steps = record.operation().steps;
        // `done` is clamped so that a mark naming more steps than the record holds cannot run the
        // scan past the end.
        const std::size_t done = std::min(record.operation().done, steps.size());
        any_done_ = done > 0;
        // A removal among the steps already done means the packages an install was planned against
        // may be gone.
        removed_ = std::any_of(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(done),
                               [](const Step& step) {
                                   return std::holds_alternative<RemoveStep>(step);
                               });
    }

    Result<void, StepFailure> run() {
        for (std::size_t i = 0; i < actions_.size(); ++i) {
            const Action& action = actions_[i];
            // Only an upgrade, and only at its first removal, checks every removal ahead and
            // readies every install ahead. Any refusal is therefore met before anything is
            // removed.
            if (!checked_removals_ && is_upgrade() &&
                std::holds_alternative<RemovePackage>(action)) {
                checked_removals_ = true;
                if (auto ready = ready_before_removals(i); !ready) {
                    // An install whose commit was decided before comes first.
                    if (auto caught_up = installs_.catch_up(); !caught_up) {
                        return install_failure(std::move(caught_up).error());
                    }
                    return ready;
                }
            }
            auto done = std::visit([this](const auto& chosen) { return act(chosen); }, action);
            if (!done) return done;
        }
        // Commits whatever installs are still held once the last action has been taken.
        return settle();
    }

private:
    bool is_upgrade() const { return record_.operation().kind == OperationKind::Upgrade; }

    bool is_install(std::size_t step) const {
        const auto& steps = record_.operation().steps;
        return step < steps.size() && std::holds_alternative<InstallStep>(steps[step]);
    }

    // The flag is set when the step had begun its change, or when a removal is done and the
    // failing step is an install. It is also set when some step is done and the failure may be
    // gone on a later run. For example, a full disk after step 0 is done gives true, and the same
    // failure with nothing done gives false.
    Fail<StepFailure> failure(std::size_t step, FinishingError error, bool began = false) const {
        const bool left = began || (removed_ && is_install(step)) ||
                          (any_done_ && !refused(error));
        return Fail{StepFailure{step, std::move(error), left}};
    }

    void starting(std::size_t step) {
        current_ = step;
        if (events_.starting) events_.starting(step);
    }

    void done(std::size_t step) {
        record_.step_done(step);
        any_done_ = true;
        if (events_.done) events_.done(step);
    }

    // The failure of the install announced last; one that came after its commit has begun
    // to change what is installed.
    Fail<StepFailure> install_failure(install::InstallError error) const {
        // Only a `Link` failure counts as begun: the commit had started changing what is
        // installed.
        const bool committed = std::holds_alternative<install::InstallError::Link>(error.kind());
        return failure(current_, std::move(error), committed);
    }

    // The installs added so far, committed; a failure is that of the one being committed.
    Result<void, StepFailure> settle() {
        // A failure here belongs to the install being committed, and `current_` names it because
        // `starting` ran from that install's callbacks.
        if (auto committed = installs_.finish(); !committed) {
            return install_failure(std::move(committed).error());
        }
        return {};
    }

    // Every removal left checked as it will be met, and what every install after them
    // installs readied, before the first removal.
    Result<void, StepFailure> ready_before_removals(std::size_t from) {
        std::vector<PkgIdent> removals;
        std::vector<std::size_t> steps;
        // Collects the removals from `from` on, in order. `steps` runs in parallel, so that an
        // index from `first_refused_removal` maps back to its step.
        for (std::size_t i = from; i < actions_.size(); ++i) {
            if (const auto* removal = std::get_if<RemovePackage>(&actions_[i])) {
                removals.push_back(removal->ident);
                steps.push_back(removal->step);
            }
        }
        auto refusal = remove::first_refused_removal(korvel_, removals);
        // A check that could not run at all is charged to the first removal. That removal exists
        // because `from` is the index of a `RemovePackage`.
        if (!refusal) return failure(steps.front(), std::move(refusal).error());
        if (*refusal) return failure(steps.at((*refusal)->first), std::move((*refusal)->second));
        for (std::size_t i = from; i < actions_.size(); ++i) {
            const auto* install = std::get_if<InstallArchive>(&actions_[i]);
            if (install == nullptr) continue;
            auto ready = ready_archive(*install);
            if (!ready) return failure(install->step, std::move(ready).error());
            // Keyed by step, so that `act` takes the readied package instead of reading the file
            // again.
            readied_.emplace(install->step, std::move(*ready));
        }
        return {};
    }

    // A package readied from an archive, with the status of the very file read.
    struct ReadyArchive {
        install::ReadyPackage package;
        struct stat file;
    };

    // Opened, unpacked and readied, as the step's file was when it was read.
    Result<ReadyArchive, FinishingError> ready_archive(const InstallArchive& install) {
        const auto open_failure = [](IoError error) {
            return Fail{FinishingError{install::InstallError{install::InstallError::Package{
                ReadPackageError{ReadPackageError::Kind::Open, std::move(error)}}}}};
        };
        const auto changed = Fail{FinishingError{FileChanged{install.archive}}};
        // The identity and the unpacking both come from this one descriptor, so a file swapped in
        // after the `fstat` cannot be the one unpacked.
        common::FileDescriptor file(::open(install.archive.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat status {};
        if (!file.valid() || ::fstat(file.get(), &status) != 0) {
            return open_failure(IoError::last());
        }
        const auto& expected = install.expected;
        // A step whose file was recorded must find the same device, inode, size and modification
        // time, or it is `FileChanged`.
        if (expected && !(FileIdentity::of(status) == expected->file)) return changed;
        // Marked before unpacking, so that an unpack cut part-way still leaves which file it was.
        mark_file_read(install.step, status);
        auto unpacked = unpack_(std::move(file), install.archive);
        if (!unpacked) return open_failure(std::move(unpacked).error());
        if (expected && expected->ident) {
            auto manifest = unpacked->read_manifest();
            // A manifest that does not read is treated the same as one naming another package.
            if (!manifest || !(manifest->ident() == *expected->ident)) return changed;
        }
        auto ready = install::ready_package(korvel_, std::move(*unpacked));
        if (!ready) return Fail{FinishingError{std::move(ready).error()}};
        return ReadyArchive{std::move(ready).value(), status};
    }

    // Which file a given file's step opened, before its unpacking can fail part-way.
    void mark_file_read(std::size_t step, const struct stat& file) {
        const auto& steps = record_.operation().steps;
        const auto* recorded =
            step < steps.size() ? std::get_if<InstallStep>(&steps[step]) : nullptr;
        // Marks only a given file that has neither an identity nor a file recorded yet. Steps from
        // the plan, and steps already marked, are passed over.
        if (recorded == nullptr || recorded->ident || recorded->file ||
            !std::holds_alternative<GivenFile>(recorded->archive)) {
            return;
        }
        record_.step_file_read(step, FileIdentity::of(file));
    }

    // A given file's identity, kept with the file read before its install changes anything,
    // so that a later command finishes only that file; none when a package of that identity
    // is installed already, since the install then fails before any change.
    void identify(std::size_t step, const PkgManifest& manifest, const struct stat& file) {
        const auto& steps = record_.operation().steps;
        const auto* recorded =
            step < steps.size() ? std::get_if<InstallStep>(&steps[step]) : nullptr;
        if (recorded == nullptr || recorded->ident) return;
        const PkgIdent ident = manifest.ident();
        // The mark is written only when the lookup succeeds and finds nothing. A failed lookup
        // writes no mark, and the step keeps no identity.
        auto installed = local::find_installed(korvel_, ident.exact_spec());
        if (installed && installed->empty()) {
            record_.step_identified(step, ident, FileIdentity::of(file));
        }
    }

    Result<void, StepFailure> act(const InstallArchive& install) {
        const std::size_t step = install.step;
        std::optional<ReadyArchive> ready;
        // A package readied ahead of the removals is used once and dropped from `readied_`.
        if (auto readied = readied_.find(step); readied != readied_.end()) {
            ready.emplace(std::move(readied->second));
            readied_.erase(readied);
        } else {
            auto made = ready_archive(install);
            if (!made) {
                // Its failure comes after the one before is committed, as one at a time.
                if (auto settled = settle(); !settled) return settled;
                starting(step);
                return failure(step, std::move(made).error());
            }
            ready.emplace(std::move(*made));
        }
        // The package before it may change what it is checked against: then that one first.
        if (auto committed = installs_.commit_before(ready->package.manifest()); !committed) {
            return install_failure(std::move(committed).error());
        }
        // The identity is marked before `add`, so it is on disk before this install can change
        // anything.
        identify(step, ready->package.manifest(), ready->file);
        // Installs may be committed later, so the step is announced and marked done from within
        // `InstallsAhead` when its commit actually happens.
        install::InstallsAhead::Steps around{[this, step] { starting(step); },
                                             [this, step] { done(step); }};
        auto added =
            installs_.add(std::move(ready->package), install.options, std::move(around));
        if (!added) return install_failure(std::move(added).error());
        return {};
    }

    Result<void, StepFailure> act(const CompleteInstallation& complete) {
        if (auto settled = settle(); !settled) return settled;
        starting(complete.step);
        auto completed = install::complete_installation(korvel_, complete.ident, true);
        // Passing `true` as `began` means a completion that fails is always counted as begun.
        if (!completed) return failure(complete.step, std::move(completed).error(), true);
        done(complete.step);
        return {};
    }

    Result<void, StepFailure> act(const RemovePackage& removal) {
        // A removal follows the installs before it.
        if (auto settled = settle(); !settled) return settled;
        starting(removal.step);
        // Clears directories emptied by links that an earlier run's record says it was about to
        // remove.
        remove::remove_directories_of_unlinked(removal.unlinked);
        auto checked = remove::check_removal(korvel_, removal.ident.exact_spec());
        // A refused check changes nothing, so it does not set `began`.
        if (!checked) return failure(removal.step, std::move(checked).error());
        auto removed =
            remove::remove_checked(korvel_, *checked, mark_unlinking(record_, removal.step));
        // Past the check, the removal may have removed part of the package, so its failure counts
        // as begun.
        if (!removed) return failure(removal.step, std::move(removed).error(), true);
        removed_ = true;
        done(removal.step);
        return {};
    }

    Result<void, StepFailure> act(const RemoveLeftovers& leftovers) {
        if (auto settled = settle(); !settled) return settled;
        starting(leftovers.step);
        // Treated like a removal: any failure counts as begun, and success sets `removed_`.
        auto removed = remove::remove_leftovers(korvel_, leftovers.ident);
        if (!removed) return failure(leftovers.step, std::move(removed).error(), true);
        removed_ = true;
        done(leftovers.step);
        return {};
    }

    Korvel& korvel_;
    Record& record_;
    const std::vector<Action>& actions_;
    const UnpackFile& unpack_;
    const StepEvents& events_;
    // Holds installs added but not yet committed. `settle` commits them.
    install::InstallsAhead installs_;
    std::map<std::size_t, ReadyArchive> readied_;
    // The step last announced: the one whose commit or failure comes next.
    std::size_t current_ = 0;
    bool checked_removals_ = false;
    bool any_done_ = false;
    bool removed_ = false;
};

}  // namespace

std::size_t action_step(const Action& action) {
    return std::visit([](const auto& chosen) { return chosen.step; }, action);
}

// A cached archive needs `step.ident` set, and a planned step has one. A given file is used by its
// recorded absolute path.
fs::path archive_path(Korvel& korvel, const InstallStep& step) {
    return std::visit(common::Overloaded{
                          [&](const CachedArchive& cached) {
                              return repo::repo_cache_dir(korvel.cache_dir, cached.repo) /
                                     repo::archive_file_name(*step.ident);
                          },
                          [](const GivenFile& file) { return file.path; },
                      },
                      step.archive);
}

// Maps step i to one action with step i, in order. Removals carry no unlinked places, and installs
// carry no expected file, so nothing is checked against an earlier reading.
std::vector<Action> command_actions(Korvel& korvel, const Operation& operation) {
    std::vector<Action> actions;
    actions.reserve(operation.steps.size());
    for (std::size_t i = 0; i < operation.steps.size(); ++i) {
        std::visit(common::Overloaded{
                       [&](const RemoveStep& removal) {
                           actions.emplace_back(RemovePackage{i, removal.ident, {}});
                       },
                       [&](const InstallStep& install) {
                           actions.emplace_back(InstallArchive{
                               i, archive_path(korvel, install), install.options(), std::nullopt});
                       },
                   },
                   operation.steps[i]);
    }
    return actions;
}

// The callback keeps a reference to `record`, so `record` must outlive any removal that calls it.
remove::BeforeUnlink mark_unlinking(Record& record, std::size_t step) {
    return [&record, step](const std::string& place) { record.link_unlinking(step, place); };
}

Result<void, StepFailure> run_actions(Korvel& korvel, Record& record,
                                      const std::vector<Action>& actions,
                                      const UnpackFile& unpack, const StepEvents& events) {
    // A fresh `Runner` on each call: nothing carries over between calls but what `record` holds.
    return Runner(korvel, record, actions, unpack, events).run();
}

}  // namespace korvel::operation
