#include "cli/src/upgrade.h"

#include <cstdint>
#include <iostream>
#include <string>
#include <utility>

#include "cli/messages/messages.h"
#include "cli/src/archive.h"
#include "cli/src/common/confirmation.h"
#include "cli/src/common/downloads.h"
#include "cli/src/common/progress.h"
#include "cli/src/interrupted.h"
#include "cli/src/term/progress.h"
#include "cli/src/term/units.h"
#include "src/install.h"
#include "src/korvel.h"
#include "src/operation.h"
#include "src/remove.h"

namespace korvel::cli::upgrade {
namespace {

using messages::format_message;

std::string size_line(std::string_view key, std::uint64_t bytes) {
    return format_message(key, {{"size", term::format_bytes(bytes)}});
}

// Only what is to be installed counts: the removed packages free space but are not shown.
void print_sizes(const std::vector<common::PendingInstall>& pending) {
    const common::PlanSizes sizes = common::plan_sizes(pending);
    std::cout << size_line("upgrade.download_size", sizes.download) << '\n'
              << size_line("upgrade.installed_size", sizes.installed) << '\n';
    std::cout.flush();
}

bool confirmed(bool yes) {
    if (yes) {
        std::cerr << "y\n";
        return true;
    }
    return common::confirm(format_message("upgrade.confirm_upgradation"), true);
}

// The numbered line of the step the bar is at.
void print_step(term::ProgressBar& bar, std::string_view text) {
    bar.println(common::numbered_line(static_cast<std::size_t>(bar.position()) + 1,
                                      static_cast<std::size_t>(bar.length()), text));
}

// The steps are numbered across both lists, as the bar counts them.
Result<void, CliError> remove_old(Korvel& handle, const std::vector<PkgIdent>& remove,
                                  operation::Record& record, term::ProgressBar& bar) {
    for (std::size_t i = 0; i < remove.size(); ++i) {
        const PkgIdent& ident = remove[i];
        print_step(bar, format_message("upgrade.removing_hint",
                                       {{"pkg", common::style_operation(common::kRemove, ident)}}));
        auto removed = korvel::remove::remove_package(handle, ident.exact_spec(),
                                                      interrupted::mark_unlinking(record, i));
        if (!removed) return Fail{CliError::from(std::move(removed).error())};
        record.step_done(i);
        bar.inc();
    }
    return {};
}

Result<void, CliError> install_new(Korvel& handle,
                                   const std::vector<common::PendingInstall>& pending,
                                   std::size_t first_step, operation::Record& record,
                                   term::ProgressBar& bar) {
    archive::ArchiveInstaller installer(handle);
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const PlanEntry& planned = pending[i].package;
        korvel::install::InstallOptions options;
        options.pkgspec = planned.pkgspec;
        options.interactive = true;
        options.auto_install = planned.auto_install;
        archive::ArchiveInstaller::Steps steps{
            [&bar, &planned] {
                print_step(bar, format_message("upgrade.installing_hint",
                                               {{"pkg", common::style_operation(
                                                            common::kInstall, planned.pkgspec)}}));
            },
            [&record, &bar, step = first_step + i] {
                record.step_done(step);
                bar.inc();
            }};
        auto installed = installer.add(pending[i].path, options, {}, std::move(steps));
        if (!installed) return Fail{CliError::from(std::move(installed).error())};
    }
    if (auto installed = installer.finish(); !installed) {
        return Fail{CliError::from(std::move(installed).error())};
    }
    return {};
}

// The removals first, then the installs: the order they are done in.
operation::Operation upgrade_operation(const std::vector<PkgIdent>& remove,
                                       const std::vector<common::PendingInstall>& pending) {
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
    auto plan = graph::plan_upgrade(*handle, cli.items.value_or(std::vector<PkgSpec>{}));
    if (!plan) return Fail{CliError::from(std::move(plan).error())};
    if (plan->remove.empty() && plan->install.empty()) {
        std::cerr << format_message("upgrade.nothing_to_do") << '\n';
        return {};
    }

    std::cout << format_message("upgrade.prompt_to_upgrade") << "\n\n";
    common::print_change_table(plan_changes(*plan));
    std::cout << '\n';
    const std::vector<PkgIdent> remove = std::move(plan->remove);
    auto pending = common::prepare_downloads(std::move(plan->install));
    print_sizes(pending);

    if (!confirmed(cli.yes)) {
        std::cerr << format_message("upgrade.aborting") << '\n';
        return {};
    }
    if (auto downloaded = common::download_packages(*handle, pending); !downloaded) {
        return Fail{std::move(downloaded).error()};
    }

    auto record = interrupted::keep_record(*handle, upgrade_operation(remove, pending));
    if (!record) return Fail{std::move(record).error()};
    term::ProgressBar bar(remove.size() + pending.size());
    if (auto removed = remove_old(*handle, remove, *record, bar); !removed) return removed;
    return install_new(*handle, pending, remove.size(), *record, bar);
}

}  // namespace korvel::cli::upgrade
