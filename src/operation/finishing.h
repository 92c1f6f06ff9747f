// Finishing an interrupted operation: what is left to do of its record (the steps weighed
// against the local database), where that stops, and the command to name for the rest.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/common/result.h"
#include "src/install.h"
#include "src/operation/record.h"
#include "src/pkgspec.h"
#include "src/repo/repo.h"

namespace korvel {

struct Korvel;

namespace operation {

/// What a package file must still be to be installed from: the file read and the package its
/// manifest named.
struct ExpectedFile {
    PkgIdent ident;
    FileIdentity file;
};
/// Install step `step` from its archive.
struct InstallArchive {
    std::size_t step = 0;
    std::filesystem::path archive;
    install::InstallOptions options;
    /// For a given file; nothing for a cached archive.
    std::optional<ExpectedFile> expected;
};
/// Step `step`, an installation already committed: its default links and configure run.
struct CompleteInstallation {
    std::size_t step = 0;
    PkgIdent ident;
};
/// Remove step `step`: the package is still recorded. `unlinked` as the step's marks say.
struct RemovePackage {
    std::size_t step = 0;
    PkgIdent ident;
    std::vector<std::string> unlinked;
};
/// Remove step `step`, whose rows are gone: what the removal leaves after them.
struct RemoveLeftovers {
    std::size_t step = 0;
    PkgIdent ident;
};
using Action = std::variant<InstallArchive, CompleteInstallation, RemovePackage, RemoveLeftovers>;

/// The step an action belongs to.
std::size_t action_step(const Action& action);

/// Why a step cannot be done.
enum class BlockedReason : std::uint8_t {
    /// Its archive is not a regular file any more, or, for a cached archive, could not be
    /// verified against its index row and had again.
    ArchiveGone,
    /// A given file whose identity and file were not both recorded: nothing tells that the
    /// file at its path is the one the command was given.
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
/// not a regular file blocks, and so does one without its recorded identity and file, or whose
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

}  // namespace operation
}  // namespace korvel
