/*
 * Removes installed packages after a confirmation. run opens the handle after finishing any
 * interrupted operation. find_all resolves each spec, skipping those the finished operation
 * already removed, and print_plan shows the change table. remove_each records a Remove operation
 * with one RemoveStep per installation and runs it through writing_command. Its report callbacks
 * print numbered lines, advance the progress bar and turn a removal failure into a CliError.
 */
#include "cli/src/remove.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <variant>
#include <string>

#include "cli/messages/messages.h"
#include "cli/src/common/confirmation.h"
#include "cli/src/common/installed_package.h"
#include "cli/src/common/progress.h"
#include "cli/src/interrupted.h"
#include "cli/src/term/colour.h"
#include "cli/src/term/progress.h"
#include "cli/src/writing_command.h"
#include "src/korvel.h"
#include "src/local/installation.h"
#include "src/operation.h"
#include "src/remove.h"

namespace korvel::cli::remove {
namespace {

using messages::format_message;

// The packages that an operation finishing just did removed.
std::vector<PkgIdent> finished_removals(const std::optional<operation::Operation>& finished) {
    std::vector<PkgIdent> removed;
    // With no finished operation the list is empty, and find_all then skips the
    // removed_by_finishing check entirely.
    if (!finished) return removed;
    for (const auto& step : finished->steps) {
        // Only RemoveStep entries count; other step kinds in the finished operation are ignored.
        if (const auto* removal = std::get_if<operation::RemoveStep>(&step)) {
            removed.push_back(removal->ident);
        }
    }
    return removed;
}

// Whether `spec` asks only for a package that finishing just removed: the same command run
// again once what stopped it is gone ends as if it had not stopped.
bool removed_by_finishing(Korvel& handle, const PkgSpec& spec,
                          const std::vector<PkgIdent>& removed) {
    // Example: if finishing removed foo 1.0 and the user asks for "foo", the spec matches. It is
    // skipped only when no foo remains installed, so another foo version is still looked up
    // normally.
    const bool asked = std::any_of(removed.begin(), removed.end(), [&spec](const PkgIdent& ident) {
        return spec.matches(ident.name, ident.version, ident.arch);
    });
    if (!asked) return false;
    auto installed = local::find_installed(handle, spec);
    // A failed lookup returns false, so the spec goes on to find_installed_package and any error
    // surfaces there.
    return installed && installed->empty();
}

Result<std::vector<Installation>, CliError> find_all(
    Korvel& handle, const std::vector<PkgSpec>& items,
    const std::optional<operation::Operation>& finished) {
    const std::vector<PkgIdent> removed = finished_removals(finished);
    std::vector<Installation> installations;
    installations.reserve(items.size());
    for (const auto& spec : items) {
        // Every spec is resolved before anything is removed, so the first one that fails ends the
        // command with nothing touched.
        if (!removed.empty() && removed_by_finishing(handle, spec, removed)) continue;
        auto found = common::find_installed_package(handle, spec);
        if (!found) return Fail{std::move(found).error()};
        installations.push_back(std::move(found).value());
    }
    return installations;
}

void print_plan(const std::vector<Installation>& installations) {
    std::cout << format_message("remove.prompt_to_remove") << "\n\n";
    common::print_change_table(collect_changes(installations));
    std::cout << '\n';
    std::cout.flush();
}

// Straight to standard output, so the line shows also when the bar on standard error does not.
void print_step(term::ProgressBar& bar, std::size_t number, std::size_t count,
                const PkgIdent& ident) {
    const std::string package =
        term::paint(ident.fmt(), term::Colour::Red, term::stdout_colours());
    const std::string line = common::numbered_line(
        number, count, format_message("remove.action_hint", {{"package", package}}));
    bar.suspend([&line] {
        std::cout << line << '\n';
        std::cout.flush();
    });
}

Result<void, CliError> remove_each(Korvel& handle, const std::vector<Installation>& installations) {
    const std::size_t count = installations.size();
    operation::Operation removal{operation::OperationKind::Remove, {}, 0};
    for (const auto& installation : installations) {
        // Steps follow the order of installations, so the zero-based index given to the report
        // callbacks indexes installations directly.
        removal.steps.emplace_back(operation::RemoveStep{installation.ident()});
    }
    auto recorded = writing_command::RecordedOperation::keep(handle, std::move(removal));
    if (!recorded) return Fail{std::move(recorded).error()};
    term::ProgressBar bar(count);
    writing_command::StepReports reports;
    reports.starting = [&bar, &installations, count](std::size_t i) {
        // Adding one turns the zero-based step index into the display number, for example "1" of 3
        // for the first step.
        print_step(bar, i + 1, count, installations[i].ident());
    };
    // The bar was created with length count and moves once per completed removal.
    reports.done = [&bar](std::size_t) { bar.inc(); };
    reports.removal_failure = [](const korvel::remove::RemoveError& error) {
        return CliError{format_message("remove.action_failure", {{"error", error.fmt()}}),
                        std::nullopt};
    };
    return recorded->run(reports);
}

}  // namespace

// Each change pairs the spec the package was installed with and its identity, marked as a removal,
// in input order.
std::vector<common::Change> collect_changes(const std::vector<Installation>& installations) {
    std::vector<common::Change> changes;
    changes.reserve(installations.size());
    for (const auto& installation : installations) {
        changes.push_back(
            common::Change{installation.install_pkgspec, installation.ident(), common::kRemove});
    }
    return changes;
}

Result<void, CliError> run(Cli cli) {
    auto opened = interrupted::open_after_finishing();
    if (!opened) return Fail{std::move(opened).error()};
    Korvel& handle = opened->handle;
    auto installations = find_all(handle, cli.items, opened->finished);
    if (!installations) return Fail{std::move(installations).error()};
    if (installations->empty()) {
        // Items were named but all were skipped, so finishing already removed them all. That
        // counts as success; only an empty command line is an error.
        if (!cli.items.empty()) return {};  // finishing removed all of them
        return Fail{CliError{format_message("remove.no_packages_to_remove"), std::nullopt}};
    }
    print_plan(*installations);
    // The final false makes "no" the default answer.
    if (!common::confirmed(cli.yes, std::cout, format_message("remove.confirm_removal"), false)) {
        std::cout << format_message("remove.aborting") << '\n';
        return {};
    }
    return remove_each(handle, *installations);
}

}  // namespace korvel::cli::remove
