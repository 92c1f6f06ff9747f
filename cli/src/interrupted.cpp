#include "cli/src/interrupted.h"

#include <iostream>
#include <string_view>
#include <utility>

#include "cli/messages/messages.h"
#include "src/common/overloaded.h"
#include "src/install.h"
#include "src/local/installation.h"
#include "src/remove.h"

namespace korvel::cli::interrupted {
namespace {

using messages::format_message;
using operation::Operation;

void print_line(const std::string& line) { std::cerr << line << '\n' << std::flush; }

std::string run_text(const Operation& operation, std::size_t from) {
    return shell_command(operation::remaining_command(operation, from));
}

// The error of one step, as its own library error shows it; success when it was done.
Result<void, std::string> run_action(Korvel& handle, operation::Record& record,
                                     const operation::Action& action) {
    return std::visit(
        korvel::common::Overloaded{
            [&](const operation::InstallArchive& install) -> Result<void, std::string> {
                auto installed =
                    archive::install_package_file(handle, install.archive, install.options,
                                                  identify_step(handle, record, install.step));
                if (!installed) return Fail{installed.error().fmt()};
                return {};
            },
            [&](const operation::CompleteInstallation& complete) -> Result<void, std::string> {
                operation::complete_installation(handle, complete.ident, true);
                return {};
            },
            [&](const operation::RemovePackage& remove) -> Result<void, std::string> {
                operation::remove_directories_of_removed_links(handle, remove.ident);
                auto removed = korvel::remove::remove_package(handle, remove.ident.exact_spec());
                if (!removed) return Fail{removed.error().fmt()};
                return {};
            },
            [&](const operation::RemoveLeftovers& leftovers) -> Result<void, std::string> {
                operation::remove_leftovers(handle, leftovers.ident);
                return {};
            },
        },
        action);
}

void finish_record(Korvel& handle, operation::Record& record) {
    const Operation& operation = record.operation();
    const std::string command(operation::kind_text(operation.kind));
    auto finishing = operation::plan_finishing(handle, operation);
    if (!finishing) {
        print_line(format_message("operation.failed",
                                  {{"command", command},
                                   {"error", finishing.error().fmt()},
                                   {"run", run_text(operation, operation.done)}}));
        return;
    }
    if (finishing->actions.empty() && !finishing->blocked) return;  // it had ended
    if (const auto& blocked = finishing->blocked) {
        print_line(format_message("operation.archive_gone",
                                  {{"command", command},
                                   {"path", blocked->second.native()},
                                   {"run", run_text(operation, blocked->first)}}));
    } else {
        print_line(format_message("operation.finishing", {{"command", command}}));
    }
    for (const auto& action : finishing->actions) {
        const std::size_t step = operation::action_step(action);
        if (auto done = run_action(handle, record, action); !done) {
            print_line(format_message("operation.failed", {{"command", command},
                                                           {"error", done.error()},
                                                           {"run", run_text(operation, step)}}));
            return;
        }
        record.step_done(step);
    }
}

// Letters, digits and the marks a shell takes as they are.
bool needs_quotes(std::string_view arg) {
    if (arg.empty()) return true;
    for (const char c : arg) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || std::string_view("-_./=@:+,%").find(c) !=
                                                         std::string_view::npos;
        if (!plain) return true;
    }
    return false;
}

}  // namespace

Result<Korvel, CliError> open_for_writing() {
    auto handle = KorvelBuilder::create().build();
    if (!handle) return Fail{CliError::from(std::move(handle).error())};
    korvel::install::remove_interrupted_copies(*handle);
    finish(*handle);
    return std::move(handle).value();
}

void finish(Korvel& handle) {
    auto found = operation::Record::find(handle.state_dir);
    if (!found) {
        print_line(format_message("operation.unreadable", {{"error", found.error().fmt()}}));
        operation::discard_record(handle.state_dir);
        return;
    }
    // Dropping the record when this scope ends removes it, finished or not.
    if (*found) finish_record(handle, **found);
}

Result<operation::Record, CliError> keep_record(Korvel& handle, operation::Operation operation) {
    auto record = operation::Record::create(handle.state_dir, std::move(operation));
    if (!record) return Fail{CliError::from(std::move(record).error())};
    return std::move(record).value();
}

archive::BeforeInstall identify_step(Korvel& handle, operation::Record& record,
                                     std::size_t step) {
    const auto& install = std::get<operation::InstallStep>(record.operation().steps.at(step));
    if (install.ident) return {};  // known from the plan
    return [&handle, &record, step](const UnpackedPackage& package) {
        auto manifest = package.read_manifest();
        if (!manifest) return;  // the install fails on it before any change
        const PkgIdent ident = manifest->ident();
        auto installed = local::find_installed(handle, ident.exact_spec());
        if (installed && installed->empty()) record.step_identified(step, ident);
    };
}

operation::Step planned_step(const PlanEntry& entry) {
    // Every planned package was found through a configured repository.
    return operation::InstallStep{entry.package.ident(), entry.pkgspec, entry.auto_install,
                                  operation::CachedArchive{entry.package.repo.value_or("")}};
}

std::string shell_command(const std::vector<std::string>& args) {
    std::string text = "korvel-cli";
    for (const auto& arg : args) {
        text += ' ';
        if (!needs_quotes(arg)) {
            text += arg;
            continue;
        }
        text += '\'';
        for (const char c : arg) {
            if (c == '\'') {
                text += "'\\''";
            } else {
                text += c;
            }
        }
        text += '\'';
    }
    return text;
}

}  // namespace korvel::cli::interrupted
