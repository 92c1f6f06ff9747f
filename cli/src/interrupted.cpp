#include "cli/src/interrupted.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <iostream>
#include <string_view>
#include <utility>

#include "cli/messages/messages.h"
#include "cli/src/common/downloads.h"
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

// A given file, installed only while it is the file read before and holds the package
// recorded then: another file in its place is never installed unasked.
Result<void, std::string> install_expected_file(Korvel& handle,
                                                const operation::InstallArchive& install) {
    const operation::ExpectedFile& expected = *install.expected;
    const std::string changed =
        format_message("operation.file_changed", {{"path", install.archive.native()}});
    const auto open_failure = [](korvel::common::IoError error) {
        return Fail{korvel::install::InstallError{korvel::install::InstallError::Package{
                        ReadPackageError{ReadPackageError::Kind::Open, std::move(error)}}}
                        .fmt()};
    };
    korvel::common::FileDescriptor file(::open(install.archive.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!file.valid() || ::fstat(file.get(), &status) != 0) {
        return open_failure(korvel::common::IoError::last());
    }
    if (!(operation::FileIdentity::of(status) == expected.file)) return Fail{changed};
    auto unpacked = archive::unpack_for_install(handle, std::move(file), install.archive);
    if (!unpacked) return open_failure(std::move(unpacked).error());
    auto manifest = unpacked->read_manifest();
    if (!manifest || !(manifest->ident() == expected.ident)) return Fail{changed};
    auto installed = korvel::install::install_package(handle, *unpacked, install.options);
    if (!installed) return Fail{installed.error().fmt()};
    return {};
}

// The error of one step, as its own library error shows it; success when it was done.
Result<void, std::string> run_action(Korvel& handle, operation::Record& record,
                                     const operation::Action& action) {
    return std::visit(
        korvel::common::Overloaded{
            [&](const operation::InstallArchive& install) -> Result<void, std::string> {
                if (install.expected) return install_expected_file(handle, install);
                auto installed =
                    archive::install_package_file(handle, install.archive, install.options);
                if (!installed) return Fail{installed.error().fmt()};
                return {};
            },
            [&](const operation::CompleteInstallation& complete) -> Result<void, std::string> {
                korvel::install::complete_installation(handle, complete.ident, true);
                return {};
            },
            [&](const operation::RemovePackage& remove) -> Result<void, std::string> {
                korvel::remove::remove_directories_of_unlinked(remove.unlinked);
                auto removed = korvel::remove::remove_package(
                    handle, remove.ident.exact_spec(), mark_unlinking(record, remove.step));
                if (!removed) return Fail{removed.error().fmt()};
                return {};
            },
            [&](const operation::RemoveLeftovers& leftovers) -> Result<void, std::string> {
                korvel::remove::remove_leftovers(handle, leftovers.ident);
                return {};
            },
        },
        action);
}

// Why the step cannot be done and the command that does what is left from it on.
std::string blocked_line(const Operation& operation, const operation::Blocked& blocked) {
    const std::string command(operation::kind_text(operation.kind));
    const std::string path = blocked.archive.native();
    const std::string run = run_text(operation, blocked.step);
    if (blocked.reason == operation::BlockedReason::ArchiveGone) {
        return format_message("operation.archive_gone",
                              {{"command", command}, {"path", path}, {"run", run}});
    }
    const char* fault = blocked.reason == operation::BlockedReason::FileChanged
                            ? "operation.file_changed"
                            : "operation.file_unknown";
    return format_message("operation.failed",
                          {{"command", command},
                           {"error", format_message(fault, {{"path", path}})},
                           {"run", run}});
}

// The package a file reads as, unpacked away from the store.
std::optional<PkgIdent> identify_file(const std::filesystem::path& path) {
    auto unpacked = archive::unpack_package_archive(path);
    if (!unpacked) return std::nullopt;
    auto manifest = unpacked->read_manifest();
    if (!manifest) return std::nullopt;
    return manifest->ident();
}

// Downloads again, as install does, the cached archives that the actions need and that are
// not whole; the first that cannot be had stops the finishing before it.
void fetch_archives(Korvel& handle, const Operation& operation,
                    operation::Finishing& finishing) {
    if (finishing.fetches.empty()) return;
    std::vector<common::PendingInstall> pending;
    for (const auto& fetch : finishing.fetches) {
        const auto& install = std::get<operation::InstallStep>(operation.steps[fetch.step]);
        pending.push_back(common::PendingInstall{
            PlanEntry{*install.pkgspec, fetch.package, install.auto_install}, {}});
    }
    // Its failure shows above its bar; the line of the finishing says what is left.
    if (common::download_packages(handle, pending)) return;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (!pending[i].path.empty()) continue;
        const auto& fetch = finishing.fetches[i];
        operation::stop_at(finishing, operation,
                           operation::Blocked{fetch.step, fetch.archive,
                                              operation::BlockedReason::ArchiveGone});
        return;
    }
}

void finish_record(Korvel& handle, operation::Record& record) {
    const Operation& operation = record.operation();
    const std::string command(operation::kind_text(operation.kind));
    auto finishing = operation::plan_finishing(handle, operation, identify_file);
    if (!finishing) {
        print_line(format_message("operation.failed",
                                  {{"command", command},
                                   {"error", finishing.error().fmt()},
                                   {"run", run_text(operation, operation.done)}}));
        return;
    }
    fetch_archives(handle, operation, *finishing);
    if (finishing->actions.empty() && !finishing->blocked) return;  // it had ended
    if (const auto& blocked = finishing->blocked) {
        print_line(blocked_line(operation, *blocked));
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
    const auto& steps = record.operation().steps;
    const auto* install =
        step < steps.size() ? std::get_if<operation::InstallStep>(&steps[step]) : nullptr;
    if (install == nullptr || install->ident) return {};  // known from the plan
    return [&handle, &record, step](const UnpackedPackage& package, const struct stat& archive) {
        auto manifest = package.read_manifest();
        if (!manifest) return;  // the install fails on it before any change
        const PkgIdent ident = manifest->ident();
        auto installed = local::find_installed(handle, ident.exact_spec());
        if (installed && installed->empty()) {
            record.step_identified(step, ident, operation::FileIdentity::of(archive));
        }
    };
}

korvel::remove::BeforeUnlink mark_unlinking(operation::Record& record, std::size_t step) {
    return [&record, step](const std::string& place) { record.link_unlinking(step, place); };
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
