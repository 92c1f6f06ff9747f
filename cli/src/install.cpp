/*
 * Runs the install subcommand after the handle is opened and any interrupted operation is
 * finished. Archive files are made absolute, those the finishing already installed are dropped,
 * and the rest become one recorded operation that prints nothing. Specs are parsed and planned
 * against the repositories. The plan is then shown with its sizes, confirmed, downloaded and
 * installed as a recorded operation whose step reports drive a progress bar.
 */
#include "cli/src/install.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "cli/messages/messages.h"
#include "cli/src/common/confirmation.h"
#include "cli/src/common/downloads.h"
#include "cli/src/common/progress.h"
#include "cli/src/interrupted.h"
#include "cli/src/term/colour.h"
#include "cli/src/term/progress.h"
#include "cli/src/term/units.h"
#include "cli/src/writing_command.h"
#include "src/graph.h"
#include "src/korvel.h"
#include "src/operation.h"
#include "src/pkgspec.h"

namespace korvel::cli::install {
namespace {

using messages::format_message;

// The files by their absolute paths, so that a command run from another directory finishes
// the work.
Result<operation::Operation, CliError> files_operation(const std::vector<std::string>& items) {
    operation::Operation files{operation::OperationKind::Install, {}, 0};
    for (const auto& item : items) {
        std::error_code error;
        // Resolved against the current directory now, so "pkg.tar" given in /tmp is recorded as
        // /tmp/pkg.tar. Resolution is lexical and does not check that the file exists.
        auto path = std::filesystem::absolute(item, error);
        // The first path that cannot be made absolute fails the command before anything is
        // recorded.
        if (error) return Fail{CliError::from(korvel::common::IoError::from_code(error.value()))};
        // No identity or spec is known and the step is not automatic; only the file is given.
        files.steps.emplace_back(
            operation::InstallStep{std::nullopt, std::nullopt, false, operation::GivenFile{path}});
    }
    return files;
}

// The package files an operation that finishing just did was given.
std::vector<std::filesystem::path> finished_files(
    const std::optional<operation::Operation>& finished) {
    std::vector<std::filesystem::path> files;
    // No finished operation, or one that was not an install, contributes no files, so nothing is
    // skipped.
    if (!finished || finished->kind != operation::OperationKind::Install) return files;
    for (const auto& step : finished->steps) {
        const auto* install = std::get_if<operation::InstallStep>(&step);
        // Only install steps whose archive is a given file count; cached-archive steps are passed
        // over.
        const auto* file = install ? std::get_if<operation::GivenFile>(&install->archive) : nullptr;
        if (file != nullptr) files.push_back(file->path);
    }
    return files;
}

Result<void, CliError> install_files(Korvel& handle, const std::vector<std::string>& items,
                                     const std::optional<operation::Operation>& finished) {
    auto files = files_operation(items);
    if (!files) return Fail{std::move(files).error()};
    // A file that the finished operation was given is installed now: the same command run
    // again once what stopped it is gone ends as if it had not stopped.
    const auto done = finished_files(finished);
    std::erase_if(files->steps, [&done](const operation::Step& step) {
        // Both std::get calls hold because files_operation builds only install steps with given
        // files.
        const auto& install = std::get<operation::InstallStep>(step);
        const auto& given = std::get<operation::GivenFile>(install.archive);
        // A step is dropped when its absolute path equals one the finished operation was given.
        return std::find(done.begin(), done.end(), given.path) != done.end();
    });
    // If the finishing already installed every file, the command succeeds without writing a
    // record.
    if (files->steps.empty()) return {};
    auto recorded = writing_command::RecordedOperation::keep(handle, std::move(*files));
    if (!recorded) return Fail{std::move(recorded).error()};
    // Empty step reports, so file installs print nothing.
    return recorded->run({});
}

Result<std::vector<PkgSpec>, CliError> read_specs(const std::vector<std::string>& items) {
    std::vector<PkgSpec> specs;
    specs.reserve(items.size());
    for (const auto& item : items) {
        auto spec = PkgSpec::from_str(item);
        // The first spec that does not parse fails the command before any planning.
        if (!spec) return Fail{CliError::from(std::move(spec).error())};
        specs.push_back(std::move(*spec));
    }
    return specs;
}

void print_plan(const std::vector<common::PendingInstall>& pending) {
    const common::PlanSizes sizes = common::plan_sizes(pending);
    std::cout << format_message("install.prompt_to_install") << "\n\n";
    // One table row for each pending entry, in plan order.
    common::print_change_table(collect_changes(pending));
    std::cout << '\n'
              << format_message("install.download_size",
                                {{"size", term::format_bytes(sizes.download)}})
              << '\n'
              << format_message("install.installed_size",
                                {{"size", term::format_bytes(sizes.installed)}})
              << '\n';
    // Flushed so the plan is on standard output before the prompt appears on standard error.
    std::cout.flush();
}

std::string installing_line(std::size_t number, std::size_t count, const PkgSpec& spec) {
    const std::string hint = format_message(
        "install.installing_hint",
        {{"pkgspec", term::paint(spec.fmt(), term::Colour::Green,
                                 term::stdout_colours())}});
    // The spec is painted green only when standard output takes colour.
    return common::numbered_line(number, count, hint);
}

Result<void, CliError> install_planned(Korvel& handle,
                                       const std::vector<common::PendingInstall>& pending) {
    operation::Operation planned{operation::OperationKind::Install, {}, 0};
    // Steps follow plan order, so the record's step indices match the indices into pending that
    // the reports use.
    for (const auto& entry : pending) planned.steps.emplace_back(interrupted::planned_step(entry.package));
    auto recorded = writing_command::RecordedOperation::keep(handle, std::move(planned));
    if (!recorded) return Fail{std::move(recorded).error()};

    term::ProgressBar bar(pending.size());
    writing_command::StepReports reports;
    // Step indices start at zero and the line shows i + 1, so the first of three packages reads as
    // 1 of 3.
    reports.starting = [&bar, &pending](std::size_t i) {
        bar.println(installing_line(i + 1, pending.size(), pending[i].package.pkgspec));
    };
    // The bar advances once for each finished step and reaches pending.size() when all are done.
    reports.done = [&bar](std::size_t) { bar.inc(); };
    return recorded->run(reports);
}

Result<void, CliError> install_specs(Korvel& handle, bool yes,
                                     const std::vector<std::string>& items) {
    auto specs = read_specs(items);
    if (!specs) return Fail{std::move(specs).error()};
    auto plan = graph::plan_install(handle, *specs, PlanOptions{false, false});
    if (!plan) return Fail{CliError::from(std::move(plan).error())};
    auto pending = common::prepare_downloads(std::move(*plan));
    // An empty plan is not a failure: a message goes to standard error and the command succeeds.
    if (pending.empty()) {
        std::cerr << format_message("install.no_package_to_install") << '\n';
        return {};
    }
    print_plan(pending);
    // Declining is not an error either: an aborting message is printed and the command exits with
    // success.
    if (!common::confirmed(yes, std::cerr, format_message("install.confirm_installation"), true)) {
        std::cerr << format_message("install.aborting") << '\n';
        return {};
    }
    // A failed download ends the command before the install record is written.
    if (auto downloaded = common::download_packages(handle, pending); !downloaded) {
        return Fail{std::move(downloaded).error()};
    }
    return install_planned(handle, pending);
}

}  // namespace

Result<void, CliError> run(Cli cli) {
    auto opened = interrupted::open_after_finishing();
    if (!opened) return Fail{std::move(opened).error()};
    // With no files, the command succeeds after the opening and finishing already done.
    if (cli.file) {
        if (cli.items.empty()) return {};
        return install_files(opened->handle, cli.items, opened->finished);
    }
    // yes matters only for specs; file installs are never confirmed.
    return install_specs(opened->handle, cli.yes, cli.items);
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
