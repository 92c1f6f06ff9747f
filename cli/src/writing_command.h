// The one shape of the commands that change the installed packages (install, upgrade,
// remove): the record of the operation kept before its first change, its steps run by the
// library's runner, the record dropped when the command is through with it, or left for the
// next writing command when the operation stopped part-way.
#pragma once

#include <cstddef>
#include <functional>

#include "cli/src/error.h"
#include "src/common/result.h"
#include "src/korvel.h"
#include "src/operation.h"
#include "src/remove.h"

namespace korvel::cli::writing_command {

/// What a command shows and says around the steps of its operation, each step by its index
/// in the operation. Any of them may be empty.
struct StepReports {
    /// Just before the step makes its change; for an install, just before it is committed or
    /// its failure is returned (so that it comes before what the configure scripts print).
    std::function<void(std::size_t)> starting;
    /// Once the step is made and marked done in the record.
    std::function<void(std::size_t)> done;
    /// The command's error for a removal that failed; the error's own text when empty.
    std::function<CliError(korvel::remove::RemoveError)> removal_failure;
};

/// An operation whose record is kept: made by `keep`, the record dropped with it.
class RecordedOperation {
public:
    /// Writes the record of `operation` before its first change; its failure is the command's.
    static Result<RecordedOperation, CliError> keep(Korvel& handle,
                                                    operation::Operation operation);

    /// Runs the steps in their order (`operation::run_actions`), each unpacked archive in the
    /// store root. The first failure ends the run with its error. When it leaves the operation
    /// part-way, the record stays for the next writing command to finish, and the error's note
    /// names the command that does what is left.
    Result<void, CliError> run(const StepReports& reports);

private:
    RecordedOperation(Korvel& handle, operation::Record record)
        : handle_(&handle), record_(std::move(record)) {}

    CliError failure(operation::StepFailure failed, const StepReports& reports);

    Korvel* handle_;
    operation::Record record_;
};

}  // namespace korvel::cli::writing_command
