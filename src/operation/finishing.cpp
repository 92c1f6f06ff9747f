// Finishing an interrupted operation: the steps left weighed, where finishing stops, the
// command that does the rest, and the actions done.
#include "src/operation/finishing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <span>
#include <unordered_map>

#include "src/common/checksum.h"
#include "src/common/overloaded.h"
#include "src/korvel.h"
#include "src/local/installation.h"
#include "src/remove.h"

namespace korvel::operation {
namespace {

namespace fs = std::filesystem;
using common::IoError;

// The regular file at `path`, followed through links as the install opens it.
std::optional<FileIdentity> archive_file(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return FileIdentity::of(status);
}

bool matches_checksum(const fs::path& path, const std::string& checksum) {
    if (!archive_file(path)) return false;
    auto matches = common::checksum::verify_file(path, checksum);
    return matches && *matches;
}

// The steps weighed in order against the local database as read once and as the actions
// planned before each leave it: a removal planned makes its package count as gone for the
// steps after it, an install as there.
class Planner {
public:
    Planner(Korvel& korvel, const Operation& operation, const IdentifyFile& identify)
        : korvel_(korvel), operation_(operation), identify_(identify),
          installed_(korvel.local_db) {}

    Result<Finishing, OperationError> run() {
        const auto& steps = operation_.steps;
        for (std::size_t i = operation_.done; i < steps.size(); ++i) {
            std::visit([&](const auto& step) { weigh(i, step); }, steps[i]);
            if (failure_) {
                return Fail{OperationError(OperationError::Database{std::move(*failure_)})};
            }
            if (finishing_.blocked) break;
        }
        return std::move(finishing_);
    }

private:
    void weigh(std::size_t step, const RemoveStep& remove) {
        if (!installed(remove.ident)) {
            finishing_.actions.emplace_back(RemoveLeftovers{step, remove.ident});
            return;
        }
        finishing_.actions.emplace_back(RemovePackage{step, remove.ident, remove.unlinked});
        planned_.insert_or_assign(remove.ident, false);
    }

    void weigh(std::size_t step, const InstallStep& install) {
        if (auto committed = committed_ident(install)) {
            finishing_.actions.emplace_back(CompleteInstallation{step, *committed});
            planned_.insert_or_assign(std::move(*committed), true);
            return;
        }
        if (failure_) return;
        if (const auto* cached = std::get_if<CachedArchive>(&install.archive)) {
            install_cached(step, install, *cached);
        } else {
            install_given(step, install);
        }
    }

    // The identity of an install that is committed already. A given file whose identity was
    // never marked (or whose mark a power cut took) tells it by what it reads as now.
    std::optional<PkgIdent> committed_ident(const InstallStep& install) {
        if (install.ident) {
            return installed(*install.ident) ? install.ident : std::nullopt;
        }
        const auto* file = std::get_if<GivenFile>(&install.archive);
        if (file == nullptr || !identify_ || !archive_file(file->path)) return std::nullopt;
        auto read = identify_(file->path);
        if (!read || !installed(*read)) return std::nullopt;
        return read;
    }

    void install_cached(std::size_t step, const InstallStep& install, const CachedArchive& cached) {
        fs::path archive = archive_path(korvel_, install);
        auto row = index_row(cached.repo, *install.ident);
        if (!row || !matches_checksum(archive, row->checksum)) {
            // The cache trusts an archive by its name: one that does not match its row must
            // not stay under it for a later command to install from.
            ::unlink(archive.c_str());
            if (!row) {
                stop_at(finishing_, operation_,
                        Blocked{step, std::move(archive), BlockedReason::ArchiveGone});
                return;
            }
            finishing_.fetches.push_back(ArchiveToFetch{step, archive, std::move(*row)});
        }
        finishing_.actions.emplace_back(
            InstallArchive{step, std::move(archive), install.options(), std::nullopt});
        planned_.insert_or_assign(*install.ident, true);
    }

    void install_given(std::size_t step, const InstallStep& install) {
        fs::path archive = archive_path(korvel_, install);
        const auto found = archive_file(archive);
        std::optional<BlockedReason> reason;
        if (!found) {
            reason = BlockedReason::ArchiveGone;
        } else if (!install.file) {
            // Only the file that was read, holding the package recorded when its manifest
            // was read, is installed unasked.
            reason = BlockedReason::FileUnknown;
        } else if (!(*found == *install.file)) {
            reason = BlockedReason::FileChanged;
        }
        if (reason) {
            stop_at(finishing_, operation_, Blocked{step, std::move(archive), *reason});
            return;
        }
        finishing_.actions.emplace_back(
            InstallArchive{step, std::move(archive), install.options(),
                           ExpectedFile{install.ident, *install.file}});
        if (install.ident) planned_.insert_or_assign(*install.ident, true);
    }

    bool installed(const PkgIdent& ident) {
        if (const auto planned = planned_.find(ident); planned != planned_.end()) {
            return planned->second;
        }
        auto found = installed_.find_installed(ident.exact_spec());
        if (!found) {
            failure_ = std::move(found).error();
            return false;
        }
        return !found->empty();
    }

    // The row of `ident` in the cached index of `repo_name`, each index opened once.
    std::optional<repo::RepoPackage> index_row(const std::string& repo_name,
                                               const PkgIdent& ident) {
        auto index = indexes_.find(repo_name);
        if (index == indexes_.end()) {
            auto opened = repo::open_cached_index(
                repo::repo_cache_dir(korvel_.cache_dir, repo_name), repo_name);
            std::optional<repo::RepoDb> kept;
            if (opened) kept = std::move(opened).value();
            index = indexes_.emplace(repo_name, std::move(kept)).first;
        }
        if (!index->second) return std::nullopt;
        auto row = repo::get_package(*index->second, ident);
        if (!row) return std::nullopt;
        return std::move(row).value();
    }

    Korvel& korvel_;
    const Operation& operation_;
    const IdentifyFile& identify_;
    local::InstalledSnapshot installed_;
    std::unordered_map<PkgIdent, bool> planned_;
    std::map<std::string, std::optional<repo::RepoDb>> indexes_;
    std::optional<DatabaseError> failure_;
    Finishing finishing_;
};

std::vector<std::string> prefixed(std::vector<std::string> command,
                                  std::vector<std::string> args) {
    command.insert(command.end(), std::make_move_iterator(args.begin()),
                   std::make_move_iterator(args.end()));
    return command;
}

// The package names of the removals, each once: an upgrade of them plans their removals and
// the packages that replace them again.
std::vector<std::string> names_of_removals(std::span<const Step> steps) {
    std::vector<std::string> names;
    for (const Step& step : steps) {
        const auto* remove = std::get_if<RemoveStep>(&step);
        if (remove == nullptr) continue;
        if (std::find(names.begin(), names.end(), remove->ident.name) == names.end()) {
            names.push_back(remove->ident.name);
        }
    }
    return names;
}

std::vector<std::string> given_paths(const std::vector<const InstallStep*>& installs) {
    std::vector<std::string> paths;
    for (const auto* install : installs) {
        if (const auto* file = std::get_if<GivenFile>(&install->archive)) {
            paths.push_back(file->path.native());
        }
    }
    return paths;
}

// Downloads again, as install does, the cached archives that the actions need and that are
// not whole; the first that cannot be had stops the finishing before it.
void fetch_archives(const Operation& operation, Finishing& finishing, const FetchArchives& fetch) {
    if (finishing.fetches.empty()) return;
    std::vector<PlanEntry> entries;
    for (const auto& archive : finishing.fetches) {
        const auto& install = std::get<InstallStep>(operation.steps[archive.step]);
        entries.push_back(PlanEntry{*install.pkgspec, archive.package, install.auto_install});
    }
    const auto failed = fetch(entries);
    if (!failed) return;
    const auto& archive = finishing.fetches.at(*failed);
    stop_at(finishing, operation, Blocked{archive.step, archive.archive, BlockedReason::ArchiveGone});
}

// Whether the whole operation is done now.
bool finish_record(Korvel& korvel, Record& record, const FinishingTools& tools) {
    const Operation& operation = record.operation();
    auto finishing = plan_finishing(korvel, operation, tools.identify);
    if (!finishing) {
        tools.report(FinishingFailed{operation.kind, std::move(finishing).error(),
                                     remaining_command(operation, operation.done)});
        return false;
    }
    fetch_archives(operation, *finishing, tools.fetch);
    if (finishing->actions.empty() && !finishing->blocked) return true;  // it had ended
    const auto& blocked = finishing->blocked;
    tools.report(FinishingStarts{operation.kind, blocked,
                                 blocked ? remaining_command(operation, blocked->step)
                                         : std::vector<std::string>{}});
    auto done = run_actions(korvel, record, finishing->actions, tools.unpack, {});
    if (!done) {
        // Finishing that fails again blocks no later command: the record goes.
        tools.report(FinishingFailed{operation.kind, std::move(done).error().error,
                                     remaining_command(operation, done.error().step)});
        return false;
    }
    return !blocked;
}

}  // namespace

Result<Finishing, OperationError> plan_finishing(Korvel& korvel, const Operation& operation,
                                                 const IdentifyFile& identify) {
    return Planner(korvel, operation, identify).run();
}

void stop_at(Finishing& finishing, const Operation& operation, const Blocked& blocked) {
    std::size_t stop = blocked.step;
    if (operation.kind == OperationKind::Upgrade) {
        const auto removal = std::find_if(finishing.actions.begin(), finishing.actions.end(),
                                          [](const Action& action) {
                                              return std::holds_alternative<RemovePackage>(action);
                                          });
        if (removal != finishing.actions.end()) stop = std::min(stop, action_step(*removal));
    }
    std::erase_if(finishing.actions,
                  [stop](const Action& action) { return action_step(action) >= stop; });
    std::erase_if(finishing.fetches,
                  [stop](const ArchiveToFetch& fetch) { return fetch.step >= stop; });
    finishing.blocked = Blocked{stop, blocked.archive, blocked.reason};
}

std::vector<std::string> remaining_command(const Operation& operation, std::size_t from) {
    const auto left = std::span(operation.steps).subspan(std::min(from, operation.steps.size()));
    std::vector<std::string> removals;
    std::vector<const InstallStep*> installs;
    for (const Step& step : left) {
        if (const auto* remove = std::get_if<RemoveStep>(&step)) {
            removals.push_back(remove->ident.fmt());
        } else if (const auto* install = std::get_if<InstallStep>(&step)) {
            installs.push_back(install);
        }
    }
    if (operation.kind == OperationKind::Remove) return prefixed({"remove"}, std::move(removals));
    if (operation.kind == OperationKind::Upgrade && !removals.empty()) {
        return prefixed({"upgrade"}, names_of_removals(left));
    }
    const bool given_files = std::any_of(installs.begin(), installs.end(), [](const auto* install) {
        return std::holds_alternative<GivenFile>(install->archive);
    });
    if (given_files) return prefixed({"install", "--file"}, given_paths(installs));
    // The packages pulled in come again with what they were pulled in for, marked as such.
    const bool any_asked = std::any_of(installs.begin(), installs.end(),
                                       [](const auto* install) { return !install->auto_install; });
    std::vector<std::string> specs;
    for (const auto* install : installs) {
        if ((!any_asked || !install->auto_install) && install->pkgspec) {
            specs.push_back(install->pkgspec->fmt());
        }
    }
    return prefixed({"install"}, std::move(specs));
}

std::optional<Operation> finish_interrupted(Korvel& korvel, const FinishingTools& tools) {
    auto found = Record::find(korvel.state_dir);
    if (!found) {
        tools.report(RecordDropped{std::move(found).error()});
        discard_record(korvel.state_dir);
        return std::nullopt;
    }
    if (!*found) return std::nullopt;
    // Dropping the record when this scope ends removes it, finished or not.
    if (!finish_record(korvel, **found, tools)) return std::nullopt;
    return (*found)->operation();
}

}  // namespace korvel::operation
