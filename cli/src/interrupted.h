// Writing commands and the record of their work: the handle they open after the work an
// interrupted command left is finished, the record each package operation keeps of its
// steps, and the one line that says what became of an interrupted operation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/src/archive.h"
#include "cli/src/error.h"
#include "src/common/result.h"
#include "src/graph.h"
#include "src/korvel.h"
#include "src/operation.h"

namespace korvel::cli::interrupted {

/// The handle opened read-write (waiting for the lock), after `finish` has run on it.
Result<Korvel, CliError> open_for_writing();

/// A handle of `open_for_writing` and the operation its finishing did all of, if any.
struct OpenedForWriting {
    Korvel handle;
    std::optional<operation::Operation> finished;
};

/// `open_for_writing`, telling which operation finishing did (for a command that then passes
/// over what it asks for again, such as the package file or removal that finishing did).
Result<OpenedForWriting, CliError> open_after_finishing();

/// Finishes the operation whose record an interrupted command left, with one line on standard
/// error: that it is being finished; or, when an archive it needs is gone or a package file is
/// not known to be the one it read, which command does what is left (the steps before that one
/// are finished). The cached archives it installs from that are missing or do not match their
/// index rows are first downloaded again as install downloads them; one that cannot be had is
/// gone. A package file is installed only while it is the file read and holds the
/// package recorded then. A step that fails ends the finishing
/// with a line that gives the error and the command that does the rest. A record that cannot be
/// read is dropped with a line that says why. Whatever happens, no record is left behind.
/// The operation when all of it is done now.
std::optional<operation::Operation> finish(Korvel& handle);

/// Writes the record of `operation`, before its first change; its failure is the command's.
Result<operation::Record, CliError> keep_record(Korvel& handle, operation::Operation operation);

/// The install step of a planned package: its archive in its repository's cache.
operation::Step planned_step(const PlanEntry& entry);

/// `korvel-cli` and `args`, each quoted for a POSIX shell where it needs it.
std::string shell_command(const std::vector<std::string>& args);

}  // namespace korvel::cli::interrupted
