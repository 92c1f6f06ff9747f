// Running an operation's steps under its record, through the library's runner.
#include "cli/src/writing_command.h"

#include <string>
#include <utility>
#include <variant>

#include "cli/messages/messages.h"
#include "cli/src/archive.h"
#include "cli/src/interrupted.h"
#include "src/common/overloaded.h"

namespace korvel::cli::writing_command {

// A failure of interrupted::keep_record is returned before any RecordedOperation exists, so run is
// only ever called on an operation whose record was written.
Result<RecordedOperation, CliError> RecordedOperation::keep(Korvel& handle,
                                                            operation::Operation operation) {
    auto record = interrupted::keep_record(handle, std::move(operation));
    if (!record) return Fail{std::move(record).error()};
    return RecordedOperation(handle, std::move(record).value());
}

Result<void, CliError> RecordedOperation::run(const StepReports& reports) {
    // The actions are derived from the operation held in the record, so they describe the same
    // steps the record does.
    const auto actions = operation::command_actions(*handle_, record_.operation());
    Korvel& handle = *handle_;
    // The unpack callback captures the handle by reference; it is used only inside run_actions
    // below.
    const operation::UnpackFile unpack = [&handle](korvel::common::FileDescriptor file,
                                                   const std::filesystem::path& path) {
        return archive::install_package_file(handle, std::move(file), path);
    };
    // Only starting and done are handed to the runner; removal_failure is consulted later, when a
    // failure is converted.
    auto done = operation::run_actions(handle, record_, actions, unpack,
                                       operation::StepEvents{reports.starting, reports.done});
    if (!done) return Fail{failure(std::move(done).error(), reports)};
    return {};
}

// Converts the failed step's error by its alternative. A removal error goes through the command's
// removal_failure when one is set. A changed file names its path. Every other kind uses
// CliError::from.
CliError RecordedOperation::failure(operation::StepFailure failed, const StepReports& reports) {
    CliError error = std::visit(
        korvel::common::Overloaded{
            [&reports](korvel::remove::RemoveError removal) {
                if (reports.removal_failure) return reports.removal_failure(std::move(removal));
                return CliError::from(std::move(removal));
            },
            [](const operation::FileChanged& changed) {
                return CliError{messages::format_message("operation.file_changed",
                                                         {{"path", changed.path.native()}}),
                                std::nullopt};
            },
            [](auto other) { return CliError::from(std::move(other)); },
        },
        std::move(failed.error));
    // When the run stopped part-way, the note names the command for what is left, built from
    // failed.step. leave() keeps the record so the next writing command can finish it.
    if (failed.left_part_way) {
        const operation::Operation& stopped = record_.operation();
        error.note = messages::format_message(
            "operation.left_part_way",
            {{"command", std::string(operation::kind_text(stopped.kind))},
             {"run", interrupted::shell_command(
                         operation::remaining_command(stopped, failed.step))}});
        record_.leave();
    }
    return error;
}

}  // namespace korvel::cli::writing_command
