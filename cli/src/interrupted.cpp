/*
 * Opens the read-write handle and finishes the operation an interrupted command recorded. It gives
 * the library's finisher the tools it calls back: identifying a file by unpacking it, installing a
 * package file, downloading archives again, and printing each event as one line on standard error.
 * Every line that tells the user what is left carries a shell command, with arguments
 * single-quoted where needed.
 */
#include "cli/src/interrupted.h"

#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

#include "cli/messages/messages.h"
#include "cli/src/common/downloads.h"
#include "src/common/overloaded.h"
#include "src/install.h"

namespace korvel::cli::interrupted {
namespace {

using messages::format_message;

// Flushed after each line so events appear at once and in order on standard error.
void print_line(const std::string& line) { std::cerr << line << '\n' << std::flush; }

// The text of what ended the finishing, as the error of what failed shows it.
std::string error_text(const operation::FinishingError& error) {
    return std::visit(
        korvel::common::Overloaded{
            [](const operation::FileChanged& changed) {
                // A changed file names its path through the catalogue; every other failure uses
                // its own fmt text.
                return format_message("operation.file_changed",
                                      {{"path", changed.path.native()}});
            },
            [](const auto& failure) { return failure.fmt(); },
        },
        error);
}

// Why the step cannot be done and the command that does what is left from it on.
std::string blocked_line(const std::string& command, const operation::Blocked& blocked,
                         const std::string& run) {
    const std::string path = blocked.archive.native();
    // A missing archive has its own message. Any other reason is reported inside the generic
    // failure message, as a changed file or an unknown one.
    if (blocked.reason == operation::BlockedReason::ArchiveGone) {
        return format_message("operation.archive_gone",
                              {{"command", command}, {"path", path}, {"run", run}});
    }
    // Every reason other than FileChanged gets the unknown-file text.
    const char* fault = blocked.reason == operation::BlockedReason::FileChanged
                            ? "operation.file_changed"
                            : "operation.file_unknown";
    return format_message("operation.failed",
                          {{"command", command},
                           {"error", format_message(fault, {{"path", path}})},
                           {"run", run}});
}

void print_event(const operation::FinishingEvent& event) {
    std::visit(
        korvel::common::Overloaded{
            [](const operation::RecordDropped& dropped) {
                // One line with the error that made the record unreadable.
                print_line(
                    format_message("operation.unreadable", {{"error", dropped.error.fmt()}}));
            },
            [](const operation::FinishingStarts& starts) {
                const std::string command(operation::kind_text(starts.kind));
                // A blocked start prints the command for what remains instead of the "finishing"
                // line.
                if (const auto& blocked = starts.blocked) {
                    print_line(blocked_line(command, *blocked, shell_command(starts.remaining)));
                } else {
                    print_line(format_message("operation.finishing", {{"command", command}}));
                }
            },
            [](const operation::FinishingFailed& failed) {
                // The same message key a blocked step uses, filled with the step's actual error.
                print_line(format_message(
                    "operation.failed",
                    {{"command", std::string(operation::kind_text(failed.kind))},
                     {"error", error_text(failed.error)},
                     {"run", shell_command(failed.remaining)}}));
            },
        },
        event);
}

// The package a file reads as, unpacked away from the store.
std::optional<PkgIdent> identify_file(const std::filesystem::path& path) {
    // A failure to unpack or to read the manifest yields nullopt rather than an error.
    auto unpacked = archive::unpack_package_archive(path);
    if (!unpacked) return std::nullopt;
    auto manifest = unpacked->read_manifest();
    if (!manifest) return std::nullopt;
    return manifest->ident();
}

// Downloads the archives as install does; its failure shows above its bar, and the line of
// the finishing says what is left.
std::optional<std::size_t> fetch_archives(Korvel& handle, const std::vector<PlanEntry>& entries) {
    std::vector<common::PendingInstall> pending;
    // Each entry starts with an empty path, and a path still empty afterwards marks an archive
    // that was not fetched.
    for (const auto& entry : entries) pending.push_back(common::PendingInstall{entry, {}});
    // A successful download is reported as nullopt, meaning no archive is missing.
    if (common::download_packages(handle, pending)) return std::nullopt;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        // The index of the first entry without a path, for example 1 when the second of three
        // could not be had.
        if (pending[i].path.empty()) return i;
    }
    // The download failed, yet every entry has a path, so there is no index to report.
    return std::nullopt;
}

// Letters, digits and the marks a shell takes as they are.
bool needs_quotes(std::string_view arg) {
    // An empty argument must be quoted, or it would vanish from the command line.
    if (arg.empty()) return true;
    for (const char c : arg) {
        // Anything outside this set, such as a space, a quote or "$", forces quoting.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || std::string_view("-_./=@:+,%").find(c) !=
                                                         std::string_view::npos;
        if (!plain) return true;
    }
    return false;
}

}  // namespace

Result<OpenedForWriting, CliError> open_after_finishing() {
    auto handle = KorvelBuilder::create().build();
    if (!handle) return Fail{CliError::from(std::move(handle).error())};
    // Runs on every open for writing, before the finishing.
    korvel::install::remove_interrupted_copies(*handle);
    auto finished = finish(*handle);
    // Succeeds even when the finishing stopped short; finished is empty unless it did all of an
    // operation.
    return OpenedForWriting{std::move(handle).value(), std::move(finished)};
}

Result<Korvel, CliError> open_for_writing() {
    auto opened = open_after_finishing();
    if (!opened) return Fail{std::move(opened).error()};
    // Drops the finished operation for commands that do not pass over its work.
    return std::move(opened->handle);
}

std::optional<operation::Operation> finish(Korvel& handle) {
    return operation::finish_interrupted(
        handle,
        operation::FinishingTools{
            identify_file,
            [&handle](korvel::common::FileDescriptor file, const std::filesystem::path& path) {
                return archive::install_package_file(handle, std::move(file), path);
            },
            [&handle](const std::vector<PlanEntry>& entries) {
                return fetch_archives(handle, entries);
            },
            print_event,
        });
}

Result<operation::Record, CliError> keep_record(Korvel& handle, operation::Operation operation) {
    auto record = operation::Record::create(handle.state_dir, std::move(operation));
    // A record that cannot be written becomes the command's error.
    if (!record) return Fail{CliError::from(std::move(record).error())};
    return std::move(record).value();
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
        // Plain arguments go in bare, for example install or foo=1.0.
        if (!needs_quotes(arg)) {
            text += arg;
            continue;
        }
        text += '\'';
        for (const char c : arg) {
            if (c == '\'') {
                // Nothing escapes inside single quotes, so a quote closes the quoting, adds an
                // escaped quote and reopens it: it's becomes 'it'\''s'.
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
