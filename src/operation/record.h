// The record of a package operation under way: its text, reading and writing it, and the file
// kept open to mark the steps as they end. install, remove and upgrade write what they are about
// to do next to the local database before their first change and drop the record when they end;
// a record found by a later command is the work of one that was killed.
//
// The record "operation" in the state directory is text, one item a line, fields separated by
// one space and each written with "%", the space, control bytes and DEL as "%XX":
//
//     korvel-operation 1 KIND COUNT        KIND: install, remove or upgrade
//     remove IDENT                         COUNT step lines, in the order they are done
//     install-cached AUTO REPO IDENT SPEC  AUTO 1 or 0; the archive IDENT.pkg in REPO's cache
//     install-file PATH                    a package file by its absolute path
//     done N                               steps 0 to N are done, appended as they end
//     ident N IDENT DEV INO SIZE SEC NSEC  the identity found in the file of step N, and that
//                                          file's device, inode, size and modification time
//     file N DEV INO SIZE SEC NSEC         the file of install step N about to be unpacked, its
//                                          package not read yet
//     unlink N PLACE                       removal step N is about to remove its link at the
//                                          absolute path PLACE
//
// The head and the step lines are written once, synced and renamed into place; the marks are
// appended without a sync, but for "unlink" (see `Record`). An "ident" mark of the identity alone, as earlier
// versions wrote it, gives the identity without the file: such a step is completed when it
// was committed, never installed from its file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/common/database_error.h"
#include "src/common/file.h"
#include "src/common/io_error.h"
#include "src/common/result.h"
#include "src/install.h"
#include "src/pkgspec.h"

namespace korvel::operation {


/// The command whose work a record holds.
enum class OperationKind : std::uint8_t { Install, Remove, Upgrade };

/// "install", "remove" or "upgrade".
std::string_view kind_text(OperationKind kind);

/// The archive "IDENT.pkg" of the step's identity in the cache directory of this repository.
struct CachedArchive {
    std::string repo;
    friend bool operator==(const CachedArchive&, const CachedArchive&) = default;
};

/// A package file named on the command line, by its absolute path.
struct GivenFile {
    std::filesystem::path path;
    friend bool operator==(const GivenFile&, const GivenFile&) = default;
};

/// Which file a path named when it was read: what a file put in its place differs in.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_seconds = 0;
    std::int64_t mtime_nanoseconds = 0;

    static FileIdentity of(const struct stat& status);
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

/// One package to install, as the command installs it.
struct InstallStep {
    /// Known from the plan; for a given file only once its manifest has been read.
    std::optional<PkgIdent> ident;
    /// The spec it is installed for; absent for a given file (the manifest's name is recorded).
    std::optional<PkgSpec> pkgspec;
    bool auto_install = false;
    std::variant<CachedArchive, GivenFile> archive;
    /// For a given file: the file whose manifest gave `ident`.
    std::optional<FileIdentity> file = std::nullopt;

    /// The options the command installs it with: always interactive.
    install::InstallOptions options() const;

    friend bool operator==(const InstallStep&, const InstallStep&) = default;
};

/// One installed package to remove.
struct RemoveStep {
    PkgIdent ident;
    /// The places of the links its removal was about to remove, in that order.
    std::vector<std::string> unlinked = {};
    friend bool operator==(const RemoveStep&, const RemoveStep&) = default;
};

using Step = std::variant<InstallStep, RemoveStep>;

/// What a command is about to do, and how far it got.
struct Operation {
    OperationKind kind = OperationKind::Install;
    /// In the order they are done: an upgrade's removals before its installs.
    std::vector<Step> steps;
    /// How many steps from the first have ended, each wholly (an install with its default
    /// links and configure run).
    std::size_t done = 0;

    friend bool operator==(const Operation&, const Operation&) = default;
};

/// Why a record could not be written or read, or its work not be weighed.
class OperationError {
public:
    /// The record could not be written.
    struct Write {
        common::IoError error;
    };
    /// The record found could not be read.
    struct Read {
        common::IoError error;
    };
    /// The record found is not one this program wrote whole: `fault` says where it fails.
    struct Damaged {
        std::string fault;
    };
    /// The local database could not tell what is installed.
    struct Database {
        DatabaseError error;
    };
    using Kind = std::variant<Write, Read, Damaged, Database>;

    OperationError(Kind kind) : kind_(std::move(kind)) {}
    const Kind& kind() const { return kind_; }

    /// The catalogue text of `operation.OperationError.<variant>` in the current locale, its
    /// `%{error}` or `%{fault}` filled.
    std::string fmt() const;

private:
    Kind kind_;
};

/// "operation" in the state directory.
std::filesystem::path record_path(const std::filesystem::path& state_dir);

/// The head and the step lines of `operation` (its `done` is not written).
std::string format_record(const Operation& operation);

/// Reads a whole record, marks included. Anything but the head and the step lines as
/// `format_record` writes them, whole and consistent with the kind (a remove holds removals
/// only, an install installs only, either planned packages or given files, an upgrade its
/// removals first and then planned packages), is `Damaged`. A mark that
/// does not read, or names a step that is not there, is passed over: an append cut short
/// leaves at worst a step that counts as not done.
Result<Operation, OperationError> parse_record(std::string_view text);

/// The record of the operation under way, kept open to mark its progress. Dropping it removes
/// the file and syncs the state directory, since a command that lives to drop it has ended its
/// operation, well or not, and a record that came back after a power cut would have the next
/// command finish (run the configure scripts of) work long ended.
///
/// The head is synced before the rename and the directory after it, so the record is on disk
/// before the first change. The marks are single appended writes without a sync (but for
/// `link_unlinking`'s): a write that returned survives a kill of the process, and a power cut
/// may take back any of them, so that finishing weighs every step not marked done against the
/// local database.
class Record {
public:
    /// Writes the record of `operation` under "operation.tmp" (a leftover of that name is
    /// removed first), syncs it, renames it to "operation" and syncs the directory.
    static Result<Record, OperationError> create(const std::filesystem::path& state_dir,
                                                 Operation operation);

    /// The record an interrupted command left, opened to go on marking it; nothing when there
    /// is none. A leftover "operation.tmp" is removed. A record that is not a regular file
    /// (a symbolic link is not followed), larger than `kMaxRecordSize`, or that does not read,
    /// is `Read` or `Damaged` and stays where it is: see `discard_record`.
    static Result<std::optional<Record>, OperationError> find(
        const std::filesystem::path& state_dir);

    Record(Record&& other) noexcept;
    Record& operator=(Record&&) = delete;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ~Record();

    const Operation& operation() const { return operation_; }

    /// Marks steps 0 to `index` done. A failed write is not reported: the step then counts as
    /// not done, and its finishing, which may be done again, is done again.
    void step_done(std::size_t index);

    /// Keeps the identity read from the file of install step `index` and which file that was,
    /// before its install changes anything. A failed write is not reported: the step's file is
    /// then not installed by a later command, which names the command that installs it.
    void step_identified(std::size_t index, const PkgIdent& ident, const FileIdentity& file);

    /// Keeps which file install step `index` (a given file whose identity is not known yet)
    /// opened, before it is unpacked: a step that fails while unpacking can then be finished
    /// from that very file. A failed write is not reported, as for `step_identified`.
    void step_file_read(std::size_t index, const FileIdentity& file);

    /// Keeps the place of the link that removal step `index` is about to remove (made absolute
    /// from the working directory), so that the directories the removal empties go even when
    /// it is cut between the two, by a kill or a power cut (this mark is synced). A failed
    /// write is not reported (those directories may stay then).
    void link_unlinking(std::size_t index, const std::string& place);

    /// Leaves the record on disk for the next writing command to finish, as a kill would:
    /// dropping it afterwards removes nothing. For an operation that failed part-way.
    void leave() { path_.clear(); }

private:
    Record(std::filesystem::path path, common::FileDescriptor file, Operation operation)
        : path_(std::move(path)), file_(std::move(file)), operation_(std::move(operation)) {}
    void append(const std::string& line);

    // Empty once moved from: nothing to remove then.
    std::filesystem::path path_;
    common::FileDescriptor file_;
    Operation operation_;
};

/// The largest record read: room for about a hundred thousand steps.
inline constexpr std::size_t kMaxRecordSize = std::size_t{16} << 20;

/// Removes the record of the state directory, one that `Record::find` could not read.
void discard_record(const std::filesystem::path& state_dir);

}  // namespace korvel::operation
