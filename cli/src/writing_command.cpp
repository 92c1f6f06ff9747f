// Running an operation's steps under its record: removals one by one, installs pipelined.
#include "cli/src/writing_command.h"

#include <utility>
#include <variant>

#include "cli/src/archive.h"
#include "cli/src/interrupted.h"

namespace korvel::cli::writing_command {

Result<RecordedOperation, CliError> RecordedOperation::keep(Korvel& handle,
                                                            operation::Operation operation) {
    auto record = interrupted::keep_record(handle, std::move(operation));
    if (!record) return Fail{std::move(record).error()};
    return RecordedOperation(handle, std::move(record).value());
}

Result<void, CliError> RecordedOperation::run(const std::vector<std::filesystem::path>& archives,
                                              const StepReports& reports) {
    archive::ArchiveInstaller installer(*handle_);
    const auto commit_last = [&installer]() -> Result<void, CliError> {
        if (auto installed = installer.finish(); !installed) {
            return Fail{CliError::from(std::move(installed).error())};
        }
        return {};
    };
    std::size_t next_archive = 0;
    const auto& steps = record_.operation().steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (const auto* removal = std::get_if<operation::RemoveStep>(&steps[i])) {
            // A removal follows the installs before it.
            if (auto committed = commit_last(); !committed) return committed;
            if (auto removed = remove(i, *removal, reports); !removed) return removed;
            continue;
        }
        const auto options = std::get<operation::InstallStep>(steps[i]).options();
        archive::ArchiveInstaller::Steps around{
            [&reports, i] {
                if (reports.starting) reports.starting(i);
            },
            [this, &reports, i] {
                record_.step_done(i);
                if (reports.done) reports.done(i);
            }};
        auto installed =
            installer.add(archives.at(next_archive++), options,
                          interrupted::identify_step(*handle_, record_, i), std::move(around));
        if (!installed) return Fail{CliError::from(std::move(installed).error())};
    }
    return commit_last();
}

Result<void, CliError> RecordedOperation::remove(std::size_t index,
                                                 const operation::RemoveStep& step,
                                                 const StepReports& reports) {
    if (reports.starting) reports.starting(index);
    auto removed = korvel::remove::remove_package(*handle_, step.ident.exact_spec(),
                                                  interrupted::mark_unlinking(record_, index));
    if (!removed) {
        if (reports.removal_failure) return Fail{reports.removal_failure(std::move(removed).error())};
        return Fail{CliError::from(std::move(removed).error())};
    }
    record_.step_done(index);
    if (reports.done) reports.done(index);
    return {};
}

}  // namespace korvel::cli::writing_command
