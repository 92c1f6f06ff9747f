/*
 * Runs the upgrade command. It opens the store for writing and asks the graph for an upgrade plan.
 * It then prints the change table and the download and installed sizes. After confirmation it
 * downloads the new archives and runs one recorded operation whose steps are the removals followed
 * by the installs. The operation, the step reports and the progress bar all index steps the same
 * way: an index below remove.size() names a removal, and any other index names pending[step -
 * remove.size()]. All three must therefore be built from the same two vectors in the same order.
 */
#include "cli/src/upgrade.h"

#include <cstdint>
#include <iostream>
#include <string>
#include <utility>

#include "cli/messages/messages.h"
#include "cli/src/common/confirmation.h"
#include "cli/src/common/downloads.h"
#include "cli/src/common/progress.h"
#include "cli/src/interrupted.h"
#include "cli/src/term/progress.h"
#include "cli/src/term/units.h"
#include "cli/src/writing_command.h"
#include "src/korvel.h"
#include "src/operation.h"

namespace korvel::cli::upgrade {
namespace {

using messages::format_message;

// Formats the message under `key` with the byte count, rendered by term::format_bytes, in its
// "size" placeholder.
std::string size_line(std::string_view key, std::uint64_t bytes) {
    return format_message(key, {{"size", term::format_bytes(bytes)}});
}

// Only what is to be installed counts: the removed packages free space but are not shown.
void print_sizes(const std::vector<common::PendingInstall>& pending) {
    // The flush puts both size lines on the terminal before the confirmation prompt, which goes to
    // standard error.
    const common::PlanSizes sizes = common::plan_sizes(pending);
    std::cout << size_line("upgrade.download_size", sizes.download) << '\n'
              << size_line("upgrade.installed_size", sizes.installed) << '\n';
    std::cout.flush();
}

// The numbered line of the step the bar is at.
void print_step(term::ProgressBar& bar, std::string_view text) {
    // position() counts the steps already done, so the step about to start is position + 1 out of
    // length. For example, with 2 of 5 steps done, the line is numbered 3 of 5.
    bar.println(common::numbered_line(static_cast<std::size_t>(bar.position()) + 1,
                                      static_cast<std::size_t>(bar.length()), text));
}

// The steps are numbered across both lists, as the bar counts them.
writing_command::StepReports step_reports(const std::vector<PkgIdent>& remove,
                                          const std::vector<common::PendingInstall>& pending,
                                          term::ProgressBar& bar) {
    writing_command::StepReports reports;
    // The lambdas hold remove, pending and bar by reference, so the reports must not outlive them;
    // run keeps all three alive until recorded->run returns.
    reports.starting = [&remove, &pending, &bar](std::size_t step) {
        if (step < remove.size()) {
            print_step(bar, format_message("upgrade.removing_hint",
                                           {{"pkg", common::style_operation(common::kRemove,
                                                                            remove[step])}}));
            return;
        }
        // Indices past the removals map into pending. With 2 removals, step 2 is pending[0] and
        // step 4 is pending[2].
        const PlanEntry& planned = pending[step - remove.size()].package;
        print_step(bar, format_message("upgrade.installing_hint",
                                       {{"pkg", common::style_operation(common::kInstall,
                                                                        planned.pkgspec)}}));
    };
    // The bar advances only after a step is done, which keeps print_step numbering the step that
    // is starting.
    reports.done = [&bar](std::size_t) { bar.inc(); };
    return reports;
}

// The removals first, then the installs: the order they are done in.
operation::Operation upgrade_operation(const std::vector<PkgIdent>& remove,
                                       const std::vector<common::PendingInstall>& pending) {
    // Starts with no steps. Removals are appended before installs so that each step's index
    // matches the index step_reports decodes.
    operation::Operation upgrade{operation::OperationKind::Upgrade, {}, 0};
    for (const auto& ident : remove) upgrade.steps.emplace_back(operation::RemoveStep{ident});
    for (const auto& entry : pending) {
        upgrade.steps.emplace_back(interrupted::planned_step(entry.package));
    }
    return upgrade;
}

}  // namespace

std::vector<common::Change> plan_changes(const UpgradePlan& plan) {
    std::vector<common::Change> changes;
    changes.reserve(plan.install.size() + plan.remove.size());
    for (const auto& entry : plan.install) {
        changes.push_back(common::Change{entry.pkgspec, entry.package.ident(), common::kInstall});
    }
    // A removal is shown under a spec of its bare name accepting any version, paired with the
    // exact ident being removed.
    for (const auto& ident : plan.remove) {
        changes.push_back(common::Change{PkgSpec{ident.name, VersionReq{VersionReq::Any{}},
                                                 std::nullopt},
                                         ident, common::kRemove});
    }
    return changes;
}

Result<void, CliError> run(Cli cli) {
    auto handle = interrupted::open_for_writing();
    if (!handle) return Fail{std::move(handle).error()};
    // When no items are given, the planner receives an empty list.
    auto plan = graph::plan_upgrade(*handle, cli.items.value_or(std::vector<PkgSpec>{}));
    if (!plan) return Fail{CliError::from(std::move(plan).error())};
    // An empty plan succeeds after a note on standard error, before any prompt, download or
    // record.
    if (plan->remove.empty() && plan->install.empty()) {
        std::cerr << format_message("upgrade.nothing_to_do") << '\n';
        return {};
    }

    std::cout << format_message("upgrade.prompt_to_upgrade") << "\n\n";
    common::print_change_table(plan_changes(*plan));
    std::cout << '\n';
    // Both vectors are moved out of the plan here and must stay unchanged until run returns,
    // because the operation and the step reports index into them.
    const std::vector<PkgIdent> remove = std::move(plan->remove);
    auto pending = common::prepare_downloads(std::move(plan->install));
    print_sizes(pending);

    // Declining is not an error: the command prints the abort message and returns success.
    if (!common::confirmed(cli.yes, std::cerr, format_message("upgrade.confirm_upgradation"),
                           true)) {
        std::cerr << format_message("upgrade.aborting") << '\n';
        return {};
    }
    // Every archive is downloaded before the record is written, so a download failure leaves the
    // installed packages untouched.
    if (auto downloaded = common::download_packages(*handle, pending); !downloaded) {
        return Fail{std::move(downloaded).error()};
    }

    // The record is written before the first change, so a run that stops part-way can be finished
    // by a later writing command.
    auto recorded =
        writing_command::RecordedOperation::keep(*handle, upgrade_operation(remove, pending));
    if (!recorded) return Fail{std::move(recorded).error()};
    // The bar's length is the total step count, so the numbered lines run from 1 to remove.size()
    // + pending.size().
    term::ProgressBar bar(remove.size() + pending.size());
    return recorded->run(step_reports(remove, pending, bar));
}

}  // namespace korvel::cli::upgrade
