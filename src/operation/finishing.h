// Finishing an interrupted operation: what is left to do of its record (the steps weighed
// against the local database), where that stops, the command to name for the rest, and doing
// it, with what happened reported as values for the front end to show.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/common/file.h"
#include "src/common/io_error.h"
#include "src/common/result.h"
#include "src/graph.h"
#include "src/install.h"
#include "src/manifest.h"
#include "src/operation/record.h"
#include "src/operation/runner.h"
#include "src/pkgspec.h"
#include "src/remove.h"
#include "src/repo/repo.h"

namespace korvel {

struct Korvel;

namespace operation {

/// Why a step cannot be done.
enum class BlockedReason : std::uint8_t {
    /// Its archive is not a regular file any more, or, for a cached archive, could not be
    /// verified against its index row and had again.
    ArchiveGone,
    /// A given file whose file read was not recorded: nothing tells that the file at its path
    /// is the one the command was given.
    FileUnknown,
    /// A given file whose path names another file than the one read.
    FileChanged,
};

/// Where finishing stops: the actions end before step `step`, and what is left from it on is
/// for the command `remaining_command` names. `archive` is the archive of the step that cannot
/// be done, which for an upgrade with removals left is a later step than `step`.
struct Blocked {
    std::size_t step = 0;
    std::filesystem::path archive;
    BlockedReason reason = BlockedReason::ArchiveGone;
};

/// A cached archive that an action installs from and that is not whole: missing, or not of the
/// checksum of its index row (such a file is removed, since the cache trusts an archive by its
/// name). It is to be downloaded again, from `package`, before any action runs.
struct ArchiveToFetch {
    std::size_t step = 0;
    std::filesystem::path archive;
    /// The row of the step's identity in its repository's cached index, `repo` set.
    repo::RepoPackage package;
};

/// What finishing an interrupted operation does, in order.
struct Finishing {
    std::vector<Action> actions;
    /// The actions stop before it.
    std::optional<Blocked> blocked;
    /// In step order, each before the step that needs it; one that cannot be had goes to
    /// `stop_at`.
    std::vector<ArchiveToFetch> fetches;
};

/// The identity that the manifest of the package file at a path gives, or nothing when the
/// file does not read as a package.
using IdentifyFile = std::function<std::optional<PkgIdent>(const std::filesystem::path&)>;

/// What is left of `operation`. The marks of the steps past `done` may have been lost, so each
/// of those steps is weighed against the local database, read once, as the earlier actions of
/// the finishing leave it: an install whose identity is installed is committed and gets
/// `CompleteInstallation`; a removal whose identity is no longer installed gets
/// `RemoveLeftovers`; every other step is done as the command does it. A given file whose
/// identity was not recorded counts as committed when `identify` reads it as a package that is
/// installed.
///
/// A cached archive is installed from only when its checksum is that of its row in the
/// repository's cached index; one that is not is in `fetches`, and one without a row (or whose
/// index does not open) blocks as `ArchiveGone`, removed. An install from a given file that is
/// not a regular file blocks, and so does one without its recorded file read, or whose
/// path now names another file (`expected` is set for every other, to be checked again on the
/// file opened). A block in an upgrade whose removals are not all done stops before the first
/// removal left: an old version goes only once what replaces it can be installed.
Result<Finishing, OperationError> plan_finishing(Korvel& korvel, const Operation& operation,
                                                 const IdentifyFile& identify);

/// Stops `finishing` at `blocked`, as `plan_finishing` does at a step that blocks: the actions
/// and fetches from that step on are dropped, in an upgrade from its first removal left on.
/// For a fetch that failed (`ArchiveGone` with its step and archive).
void stop_at(Finishing& finishing, const Operation& operation, const Blocked& blocked);

/// The arguments (after the program's name) of the one command that does what is left of
/// `operation` from step `from` on, for a person to run when finishing cannot: remove with
/// the identities left; install --file with the paths left; upgrade with the names of the
/// packages left to remove when an upgrade's removals are not all done (the packages they
/// are replaced by come with them); otherwise install with the specs of the installs left
/// that were asked for (those pulled in follow them), or all of their specs when none was.
std::vector<std::string> remaining_command(const Operation& operation, std::size_t from);

/// Downloads again the archives of the planned packages given, in that order, each to its
/// place in its repository's cache: the index of the first that could not be had, or nothing
/// when the download failed at none of them.
using FetchArchives = std::function<std::optional<std::size_t>(const std::vector<PlanEntry>&)>;

/// A record was found that could not be read: it has been dropped.
struct RecordDropped {
    OperationError error;
};
/// The actions of the finishing start: all that is left, or, when `blocked`, the steps before
/// it, the rest for the command `remaining`.
struct FinishingStarts {
    OperationKind kind = OperationKind::Install;
    std::optional<Blocked> blocked;
    std::vector<std::string> remaining;
};
/// The finishing ended at `error`; the command `remaining` does what is left.
struct FinishingFailed {
    OperationKind kind = OperationKind::Install;
    FinishingError error;
    std::vector<std::string> remaining;
};
/// What the finishing tells as it goes: at most one of each, in this order.
using FinishingEvent = std::variant<RecordDropped, FinishingStarts, FinishingFailed>;

/// What finishing needs from the front end, which owns unpacking, downloading and the
/// terminal.
struct FinishingTools {
    IdentifyFile identify;
    UnpackFile unpack;
    FetchArchives fetch;
    /// Called with each event as it happens, before what follows it runs.
    std::function<void(const FinishingEvent&)> report;
};

/// Finishes the operation whose record an interrupted command left, if any, and drops the
/// record, finished or not. A record that cannot be read is dropped (`RecordDropped`). Otherwise
/// its finishing is planned (a failure: `FinishingFailed`, with the command from the first
/// step not marked done); the cached archives to fetch are downloaded again, and the first that
/// cannot be had stops the finishing before its step, as a gone archive does. When something
/// is left, `FinishingStarts` comes, then the actions, run by `run_actions` as the command
/// that started the operation runs them. The first action that fails ends the finishing with
/// `FinishingFailed` and the command from its step on.
///
/// The operation of the record when all of it is done now (also one that had ended before it
/// was cut off), so that the command that follows can pass over what it asks for again;
/// nothing when there was no record or some of it is left.
std::optional<Operation> finish_interrupted(Korvel& korvel, const FinishingTools& tools);

}  // namespace operation
}  // namespace korvel
