// Running the steps of a recorded operation, one runner for the commands that start an
// operation and for the finishing of one an interrupted command left: each step done in
// order and marked done in the record, installs one ahead of their commits, and what a
// failure part-way leaves said as a value.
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
#include "src/install.h"
#include "src/manifest.h"
#include "src/operation/record.h"
#include "src/pkgspec.h"
#include "src/remove.h"

namespace korvel {

struct Korvel;

namespace operation {

/// What a package file must still be to be installed from: the file read and, when its
/// manifest was read, the package it named.
struct ExpectedFile {
    std::optional<PkgIdent> ident;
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

/// A package file that is no longer the file read, or does not hold the package recorded then.
struct FileChanged {
    std::filesystem::path path;
};

/// Why finishing ended early: its steps could not be weighed, or a step failed with the error
/// of what did it.
using FinishingError =
    std::variant<OperationError, install::InstallError, remove::RemoveError, FileChanged>;

/// For removal step `step` of `record`: marks the place of each link just before it goes.
remove::BeforeUnlink mark_unlinking(Record& record, std::size_t step);

/// The package file at the path given, already opened, unpacked for its installation.
using UnpackFile = std::function<Result<UnpackedPackage, common::IoError>(
    common::FileDescriptor file, const std::filesystem::path& path)>;

/// What the runner tells around each step, by the step's index in the operation. Either may
/// be empty.
struct StepEvents {
    /// Just before the step makes its change; for an install, just before it is committed or
    /// its failure is returned (so that it comes before what the configure scripts print).
    std::function<void(std::size_t)> starting;
    /// Once the step is made and marked done in the record.
    std::function<void(std::size_t)> done;
};

/// Where and why a run of actions ended early.
struct StepFailure {
    std::size_t step = 0;
    FinishingError error;
    /// The operation is left part-way, to be finished as a killed one is: its record is to
    /// stay. So when the step failed after it changed what is installed (a removal that had
    /// begun), when a package of the operation was removed before it (what replaces it must
    /// still come), or when steps were done before it and it failed for a cause that may go
    /// (a full disk, a read-only store, an I/O error; not a check that refused it): the same
    /// command run again would not do those steps again.
    bool left_part_way = false;
};

/// The actions of a new operation, every step as its command does it: a removal with nothing
/// unlinked yet, an install from its archive (a cached archive in its repository's cache
/// directory, a given file by its path) with the step's options.
std::vector<Action> command_actions(Korvel& korvel, const Operation& operation);

/// The archive an install step installs from: "IDENT.pkg" in its repository's cache
/// directory, or the given file's path.
std::filesystem::path archive_path(Korvel& korvel, const InstallStep& step);

/// Does `actions` (steps of `record`'s operation, in step order), marking each step done in
/// the record as it ends and telling `events`:
/// - an archive is opened and unpacked with `unpack` (a given file only while it is the file
///   read, and its package the one recorded, when `expected` is set: else `FileChanged`); a
///   given file whose identity the record does not hold gets it marked, with the file read,
///   before its install changes anything (unless that package is installed already); it is
///   installed one ahead of its commit;
/// - a committed installation is completed;
/// - a removal takes the directories of the links it had removed, then the package, marking
///   each link before it goes;
/// - a removal whose rows are gone takes its leftovers.
/// In an upgrade, before its first removal: every removal left is checked against the
/// dependents that would remain, and every install after it is readied (unpacked, checked and
/// measured), so that a refused removal, a damaged archive or a payload that does not fit
/// fails the upgrade before anything is removed. The first failure ends the run.
Result<void, StepFailure> run_actions(Korvel& korvel, Record& record,
                                      const std::vector<Action>& actions,
                                      const UnpackFile& unpack, const StepEvents& events);

}  // namespace operation
}  // namespace korvel
