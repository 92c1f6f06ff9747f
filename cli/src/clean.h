// The clean subcommand: removes the downloaded package archives from the cache.
#pragma once

#include <filesystem>

#include "cli/src/command.h"
#include "cli/src/error.h"
#include "src/common/io_error.h"
#include "src/common/result.h"

namespace korvel::cli::clean {

/// Removes every file whose name ends in ".pkg" in each repository's cache directory, warning
/// on standard error about whatever cannot be read or removed; `verbose` reports each removed
/// file. Fails only when the handle cannot be opened.
Result<void, CliError> run(bool packages, bool verbose);

/// "warning: failed to read repository cache directory: …" on standard error.
void warn_repos_dir(const korvel::common::IoError& error);

/// "warning: failed to read cache directory of repository "NAME": …" on standard error.
void warn_repo_dir(const std::filesystem::path& entry, const korvel::common::IoError& error);

}  // namespace korvel::cli::clean
