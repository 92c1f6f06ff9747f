#include "cli/src/install.h"

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "cli/messages/messages.h"
#include "cli/src/archive.h"
#include "cli/src/common/confirmation.h"
#include "cli/src/common/downloads.h"
#include "cli/src/common/progress.h"
#include "cli/src/interrupted.h"
#include "cli/src/term/colour.h"
#include "cli/src/term/progress.h"
#include "cli/src/term/units.h"
#include "src/graph.h"
#include "src/install.h"
#include "src/korvel.h"
#include "src/operation.h"
#include "src/pkgspec.h"

namespace korvel::cli::install {
namespace {

using messages::format_message;
using korvel::install::InstallOptions;

// The files by their absolute paths, so that a command run from another directory finishes
// the work.
Result<operation::Operation, CliError> files_operation(const std::vector<std::string>& items) {
    operation::Operation files{operation::OperationKind::Install, {}, 0};
    for (const auto& item : items) {
        std::error_code error;
        auto path = std::filesystem::absolute(item, error);
        if (error) return Fail{CliError::from(korvel::common::IoError::from_code(error.value()))};
        files.steps.emplace_back(
            operation::InstallStep{std::nullopt, std::nullopt, false, operation::GivenFile{path}});
    }
    return files;
}

Result<void, CliError> install_files(Korvel& handle, const std::vector<std::string>& items) {
    if (items.empty()) return {};
    auto files = files_operation(items);
    if (!files) return Fail{std::move(files).error()};
    auto record = interrupted::keep_record(handle, std::move(*files));
    if (!record) return Fail{std::move(record).error()};
    const InstallOptions options{std::nullopt, true, false};
    archive::ArchiveInstaller installer(handle);
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto installed = installer.add(std::filesystem::path(items[i]), options,
                                       interrupted::identify_step(handle, *record, i),
                                       {{}, [&record, i] { record->step_done(i); }});
        if (!installed) return Fail{CliError::from(std::move(installed).error())};
    }
    if (auto installed = installer.finish(); !installed) {
        return Fail{CliError::from(std::move(installed).error())};
    }
    return {};
}

Result<std::vector<PkgSpec>, CliError> read_specs(const std::vector<std::string>& items) {
    std::vector<PkgSpec> specs;
    specs.reserve(items.size());
    for (const auto& item : items) {
        auto spec = PkgSpec::from_str(item);
        if (!spec) return Fail{CliError::from(std::move(spec).error())};
        specs.push_back(std::move(*spec));
    }
    return specs;
}

void print_plan(const std::vector<common::PendingInstall>& pending) {
    const common::PlanSizes sizes = common::plan_sizes(pending);
    std::cout << format_message("install.prompt_to_install") << "\n\n";
    common::print_change_table(collect_changes(pending));
    std::cout << '\n'
              << format_message("install.download_size",
                                {{"size", term::format_bytes(sizes.download)}})
              << '\n'
              << format_message("install.installed_size",
                                {{"size", term::format_bytes(sizes.installed)}})
              << '\n';
    std::cout.flush();
}

bool confirmed(bool yes) {
    if (yes) {
        std::cerr << "y\n";
        return true;
    }
    return common::confirm(format_message("install.confirm_installation"), true);
}

std::string installing_line(std::size_t number, std::size_t count, const PkgSpec& spec) {
    const std::string hint = format_message(
        "install.installing_hint",
        {{"pkgspec", term::paint(spec.fmt(), term::Colour::Green,
                                 term::stdout_colours())}});
    return common::numbered_line(number, count, hint);
}

Result<void, CliError> install_planned(Korvel& handle,
                                       const std::vector<common::PendingInstall>& pending) {
    operation::Operation planned{operation::OperationKind::Install, {}, 0};
    for (const auto& entry : pending) planned.steps.emplace_back(interrupted::planned_step(entry.package));
    auto record = interrupted::keep_record(handle, std::move(planned));
    if (!record) return Fail{std::move(record).error()};

    term::ProgressBar bar(pending.size());
    archive::ArchiveInstaller installer(handle);
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const PlanEntry& entry = pending[i].package;
        const InstallOptions options{entry.pkgspec, true, entry.auto_install};
        archive::ArchiveInstaller::Steps steps{
            [&bar, &pending, &entry, i] {
                bar.println(installing_line(i + 1, pending.size(), entry.pkgspec));
            },
            [&record, &bar, i] {
                record->step_done(i);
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

Result<void, CliError> install_specs(Korvel& handle, bool yes,
                                     const std::vector<std::string>& items) {
    auto specs = read_specs(items);
    if (!specs) return Fail{std::move(specs).error()};
    auto plan = graph::plan_install(handle, *specs, PlanOptions{false, false});
    if (!plan) return Fail{CliError::from(std::move(plan).error())};
    auto pending = common::prepare_downloads(std::move(*plan));
    if (pending.empty()) {
        std::cerr << format_message("install.no_package_to_install") << '\n';
        return {};
    }
    print_plan(pending);
    if (!confirmed(yes)) {
        std::cerr << format_message("install.aborting") << '\n';
        return {};
    }
    if (auto downloaded = common::download_packages(handle, pending); !downloaded) {
        return Fail{std::move(downloaded).error()};
    }
    return install_planned(handle, pending);
}

}  // namespace

Result<void, CliError> run(Cli cli) {
    auto handle = interrupted::open_for_writing();
    if (!handle) return Fail{std::move(handle).error()};
    if (cli.file) return install_files(*handle, cli.items);
    return install_specs(*handle, cli.yes, cli.items);
}

std::vector<common::Change> collect_changes(const std::vector<common::PendingInstall>& pending) {
    std::vector<common::Change> changes;
    changes.reserve(pending.size());
    for (const auto& entry : pending) {
        changes.push_back(common::Change{entry.package.pkgspec, entry.package.package.ident(),
                                         common::kInstall});
    }
    return changes;
}

}  // namespace korvel::cli::install
