// The record of an operation: its text, written and read, and its file.
#include "src/operation/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <span>
#include <system_error>

#include "messages/messages.h"
#include "src/common/overloaded.h"
#include "src/common/percent_encoding.h"
#include "src/repo/repo.h"

namespace korvel::operation {
namespace {

namespace fs = std::filesystem;
using common::IoError;

// The head line of a record starts with this word and the format version below; a record whose
// head carries other values is refused as damaged by `parse_record`.
constexpr std::string_view kMagic = "korvel-operation";
constexpr std::string_view kFormatVersion = "1";
// The first field of each step line, one word for each kind of step; `step_line` writes them and
// `read_step` matches them together with the field count of each kind.
constexpr std::string_view kRemoveLine = "remove";
constexpr std::string_view kCachedLine = "install-cached";
constexpr std::string_view kFileLine = "install-file";
// The first field of each mark appended after the step lines; the second field is always the index
// of the step the mark is for.
constexpr std::string_view kDoneMark = "done";
constexpr std::string_view kIdentMark = "ident";
constexpr std::string_view kUnlinkMark = "unlink";
constexpr std::string_view kFileMark = "file";
// The record's file name under the state directory; `common::temporary_path` of it is where
// `Record::create` writes before renaming.
constexpr const char* kRecordName = "operation";

// ---- Fields

// Every field is one run of bytes without a space or a line break.
std::string escape(std::string_view text) {
    // Fields are percent-encoded, so a space or line break in a path or identity never splits a
    // field or a line when `split` reads it back.
    std::string out;
    out.reserve(text.size());
    common::append_percent_encoded(out, text, common::EncodeSet::LineField);
    return out;
}

// Always returns at least one piece: a text without the separator is one piece, and a trailing
// separator gives an empty last piece, which `parse_record` relies on when it drops the last line.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t end = text.find(separator); end != std::string_view::npos;
         end = text.find(separator, start)) {
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// Decimal digits alone, a "-" first for a signed type.
template <typename Number>
std::optional<Number> read_number(std::string_view text) {
    // `from_chars` takes no leading '+' or space, and for an unsigned type no '-', so "12a", " 12"
    // and "-1" all fail here; the trailing-text check refuses "12a".
    Number value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
    return value;
}

std::optional<std::size_t> read_count(std::string_view text) {
    return read_number<std::size_t>(text);
}

// An identity whose text reads back and that can name its archive file.
std::optional<PkgIdent> read_ident(std::string_view field) {
    // The round trip refuses any text that parses but formats otherwise, so what is read is what
    // `fmt` would write again; the file-name check keeps the identity's archive name inside one
    // directory.
    const std::string text = common::percent_decode(field);
    auto ident = PkgIdent::from_str(text);
    if (!ident || ident->fmt() != text) return std::nullopt;
    if (!common::is_one_file_name(repo::archive_file_name(*ident))) return std::nullopt;
    return std::move(ident).value();
}

std::optional<PkgSpec> read_spec(std::string_view field) {
    auto spec = PkgSpec::from_str(common::percent_decode(field));
    if (!spec) return std::nullopt;
    return std::move(spec).value();
}

std::optional<OperationKind> read_kind(std::string_view text) {
    // Each kind is tried in turn against its `kind_text`, so reading accepts exactly the words
    // writing produces.
    for (const auto kind : {OperationKind::Install, OperationKind::Remove, OperationKind::Upgrade}) {
        if (kind_text(kind) == text) return kind;
    }
    return std::nullopt;
}

// ---- Lines

std::string step_line(const Step& step) {
    return std::visit(
        common::Overloaded{
            [](const RemoveStep& remove) {
                // Two fields, as `read_step` expects for a removal.
                return std::string(kRemoveLine) + ' ' + escape(remove.ident.fmt());
            },
            [](const InstallStep& install) {
                // A cached install gives five fields (word, auto flag "1" or "0", repository,
                // identity, spec), a given file two; `read_step` checks those counts.
                return std::visit(
                    common::Overloaded{
                        [&](const CachedArchive& cached) {
                            // A planned package always has its identity and spec.
                            return std::string(kCachedLine) + ' ' +
                                   (install.auto_install ? "1" : "0") + ' ' +
                                   escape(cached.repo) + ' ' + escape(install.ident->fmt()) +
                                   ' ' + escape(install.pkgspec->fmt());
                        },
                        [](const GivenFile& file) {
                            return std::string(kFileLine) + ' ' + escape(file.path.native());
                        },
                    },
                    install.archive);
            },
        },
        step);
}

std::optional<Step> read_step(std::string_view line) {
    // `split` never returns an empty vector, so `fields[0]` exists even for an empty line, which
    // then matches no kind and is refused.
    const auto fields = split(line, ' ');
    if (fields[0] == kRemoveLine && fields.size() == 2) {
        auto ident = read_ident(fields[1]);
        if (!ident) return std::nullopt;
        return RemoveStep{std::move(*ident)};
    }
    if (fields[0] == kCachedLine && fields.size() == 5) {
        // Only "0" and "1" are accepted for the auto flag; the repository must be one file name,
        // since it names a cache directory.
        if (fields[1] != "0" && fields[1] != "1") return std::nullopt;
        const std::string repo = common::percent_decode(fields[2]);
        auto ident = read_ident(fields[3]);
        auto spec = read_spec(fields[4]);
        if (!common::is_one_file_name(repo) || !ident || !spec) return std::nullopt;
        return InstallStep{std::move(ident), std::move(spec), fields[1] == "1",
                           CachedArchive{repo}};
    }
    if (fields[0] == kFileLine && fields.size() == 2) {
        const std::string path = common::percent_decode(fields[1]);
        // A given path must be absolute and hold no NUL byte, so the finishing opens it the same
        // way whatever the working directory.
        if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
            return std::nullopt;
        }
        // The identity and file read of a given file are unknown here; they come only from later
        // "ident" or "file" marks.
        return InstallStep{std::nullopt, std::nullopt, false, GivenFile{path}};
    }
    return std::nullopt;
}

// A remove holds removals only, an install installs only, an upgrade its removals first and
// then installs of planned packages.
bool fits_kind(OperationKind kind, const std::vector<Step>& steps) {
    // An empty step list fits every kind.
    const auto is_removal = [](const Step& step) { return std::holds_alternative<RemoveStep>(step); };
    const auto is_planned = [](const Step& step) {
        const auto* install = std::get_if<InstallStep>(&step);
        return install != nullptr && std::holds_alternative<CachedArchive>(install->archive);
    };
    switch (kind) {
        case OperationKind::Remove:
            return std::all_of(steps.begin(), steps.end(), is_removal);
        case OperationKind::Install:
            // One command installs either planned packages or given files.
            return std::none_of(steps.begin(), steps.end(), is_removal) &&
                   (std::all_of(steps.begin(), steps.end(), is_planned) ||
                    std::none_of(steps.begin(), steps.end(), is_planned));
        case OperationKind::Upgrade: {
            // Every step after the first non-removal must be a planned install, so a removal that
            // follows an install makes the whole list refused.
            const auto installs = std::find_if_not(steps.begin(), steps.end(), is_removal);
            return std::all_of(installs, steps.end(), is_planned);
        }
    }
    // Reached only for a kind value outside the enumeration.
    return false;
}

// DEV INO SIZE SEC NSEC, as `file_fields` writes them.
std::optional<FileIdentity> read_file_identity(std::span<const std::string_view> fields) {
    // Exactly five fields, in the order `file_fields` writes them.
    if (fields.size() != 5) return std::nullopt;
    const auto device = read_number<std::uint64_t>(fields[0]);
    const auto inode = read_number<std::uint64_t>(fields[1]);
    const auto size = read_number<std::uint64_t>(fields[2]);
    const auto seconds = read_number<std::int64_t>(fields[3]);
    const auto nanoseconds = read_number<std::uint64_t>(fields[4]);
    // Nanoseconds are read unsigned and below one second, so "-1" or "1000000000" refuse the whole
    // identity; seconds may be negative.
    if (!device || !inode || !size || !seconds || !nanoseconds || *nanoseconds >= 1000000000) {
        return std::nullopt;
    }
    return FileIdentity{*device, *inode, *size, *seconds,
                        static_cast<std::int64_t>(*nanoseconds)};
}

std::string file_fields(const FileIdentity& file) {
    // Decimal fields separated by spaces, none of which can hold a space or line break, so no
    // escaping is needed.
    return std::to_string(file.device) + ' ' + std::to_string(file.inode) + ' ' +
           std::to_string(file.size) + ' ' + std::to_string(file.mtime_seconds) + ' ' +
           std::to_string(file.mtime_nanoseconds);
}

// "ident N IDENT" and the file's fields, or the identity alone as earlier versions wrote it.
void apply_ident_mark(InstallStep& install, std::span<const std::string_view> fields) {
    // Marks for a cached install are ignored: only a given file's identity is learnt at run time.
    if (!std::holds_alternative<GivenFile>(install.archive)) return;
    // Three fields for the identity alone, eight with the five file fields; any other count or a
    // bad field leaves the step as it was.
    if (fields.size() != 3 && fields.size() != 8) return;
    auto ident = read_ident(fields[2]);
    if (!ident) return;
    std::optional<FileIdentity> file;
    if (fields.size() == 8) {
        file = read_file_identity(fields.subspan(3));
        if (!file) return;
    }
    // Both are set together, so a partly read mark never changes the step.
    install.ident = std::move(ident);
    install.file = file;
}

// "file N" and the file's fields: the identity is read from the file itself.
void apply_file_mark(InstallStep& install, std::span<const std::string_view> fields) {
    // Once an identity is set, a "file" mark is ignored, as `step_file_read` never writes one
    // then.
    if (!std::holds_alternative<GivenFile>(install.archive) || install.ident) return;
    if (fields.size() != 7) return;
    // "file", the index and five file fields: seven in all.
    if (auto file = read_file_identity(fields.subspan(2))) install.file = file;
}

void apply_unlink_mark(RemoveStep& remove, std::span<const std::string_view> fields) {
    if (fields.size() != 3) return;
    std::string place = common::percent_decode(fields[2]);
    // An empty or NUL-holding place is ignored; places add up in the order their marks were
    // appended.
    if (place.empty() || place.find('\0') != std::string::npos) return;
    remove.unlinked.push_back(std::move(place));
}

void apply_mark(Operation& operation, std::string_view line) {
    const auto fields = split(line, ' ');
    // Malformed marks, unknown mark words and indexes past the steps are skipped rather than
    // refused, since a mark cut short by a full disk must not lose the record.
    if (fields.size() < 2) return;
    const auto index = read_count(fields[1]);
    if (!index || *index >= operation.steps.size()) return;
    Step& step = operation.steps[*index];
    if (fields[0] == kDoneMark && fields.size() == 2) {
        // Done marks may come in any order; the count only grows, e.g. marks for 2 then 0 leave
        // `done` at 3.
        operation.done = std::max(operation.done, *index + 1);
    } else if (auto* install = std::get_if<InstallStep>(&step); install && fields[0] == kIdentMark) {
        apply_ident_mark(*install, fields);
    } else if (auto* given = std::get_if<InstallStep>(&step); given && fields[0] == kFileMark) {
        apply_file_mark(*given, fields);
    } else if (auto* remove = std::get_if<RemoveStep>(&step); remove && fields[0] == kUnlinkMark) {
        apply_unlink_mark(*remove, fields);
    }
}

Fail<OperationError> damaged(std::string fault) {
    return Fail{OperationError(OperationError::Damaged{std::move(fault)})};
}

Fail<OperationError> write_failure(IoError error) {
    return Fail{OperationError(OperationError::Write{std::move(error)})};
}

Fail<OperationError> read_failure(IoError error) {
    return Fail{OperationError(OperationError::Read{std::move(error)})};
}

// ---- Files

// The whole record, read without following a link or blocking on a FIFO in its place.
Result<std::string, OperationError> read_open_record(const common::FileDescriptor& file) {
    // The open descriptor is checked, not the path, so the file read is the one tested.
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return read_failure(IoError::last());
    if (!S_ISREG(status.st_mode)) return damaged("not a regular file");
    // The size is checked before allocating, so a huge file never becomes a huge string.
    if (static_cast<std::uint64_t>(status.st_size) > kMaxRecordSize) {
        return damaged("larger than " + std::to_string(kMaxRecordSize) + " bytes");
    }
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t filled = 0;
    // Reads until the size seen by `fstat` is filled, retrying on EINTR; a file that shrank
    // meanwhile stops at end of file and the text is cut to what was read.
    while (filled < text.size()) {
        const ssize_t count = ::read(file.get(), text.data() + filled, text.size() - filled);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return read_failure(IoError::last());
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    text.resize(filled);
    return text;
}

}  // namespace

std::string_view kind_text(OperationKind kind) {
    switch (kind) {
        case OperationKind::Install:
            return "install";
        case OperationKind::Remove:
            return "remove";
        case OperationKind::Upgrade:
            return "upgrade";
    }
    // Reached only for a value outside the enumeration.
    return "install";
}

FileIdentity FileIdentity::of(const struct stat& status) {
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                        static_cast<std::uint64_t>(status.st_ino),
                        static_cast<std::uint64_t>(status.st_size),
                        static_cast<std::int64_t>(status.st_mtim.tv_sec),
                        static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

// The spec and auto-install flag of the step are passed through to the install as the record holds
// them.
install::InstallOptions InstallStep::options() const {
    return install::InstallOptions{pkgspec, true, auto_install};
}

std::string OperationError::fmt() const {
    // Each error kind formats through its own message key, with the underlying error or fault text
    // as its one parameter.
    return std::visit(
        common::Overloaded{
            [](const Write& write) {
                return messages::format_message("operation.OperationError.Write",
                                                {{"error", write.error.fmt()}});
            },
            [](const Read& read) {
                return messages::format_message("operation.OperationError.Read",
                                                {{"error", read.error.fmt()}});
            },
            [](const Damaged& fault) {
                return messages::format_message("operation.OperationError.Damaged",
                                                {{"fault", fault.fault}});
            },
            [](const Database& database) {
                return messages::format_message("operation.OperationError.Database",
                                                {{"error", database.error.fmt()}});
            },
        },
        kind_);
}

fs::path record_path(const fs::path& state_dir) { return state_dir / kRecordName; }

std::string format_record(const Operation& operation) {
    // The head counts the steps so `parse_record` can tell step lines from the marks appended
    // after them; the record starts with no marks.
    std::string text = std::string(kMagic) + ' ' + std::string(kFormatVersion) + ' ' +
                       std::string(kind_text(operation.kind)) + ' ' +
                       std::to_string(operation.steps.size()) + '\n';
    for (const Step& step : operation.steps) text += step_line(step) + '\n';
    return text;
}

Result<Operation, OperationError> parse_record(std::string_view text) {
    // What follows the last line break is an append cut short.
    auto lines = split(text, '\n');
    lines.pop_back();
    if (lines.empty()) return damaged("no head line");
    const auto head = split(lines[0], ' ');
    if (head.size() != 4 || head[0] != kMagic || head[1] != kFormatVersion) {
        return damaged("not a record of this program");
    }
    const auto kind = read_kind(head[2]);
    const auto count = read_count(head[3]);
    if (!kind || !count) return damaged("line 1: unknown kind or count");
    // `lines` is not empty here, so `lines.size() - 1` cannot wrap; it is the count of lines after
    // the head.
    if (*count > lines.size() - 1) return damaged("fewer step lines than the head counts");

    Operation operation;
    operation.kind = *kind;
    for (std::size_t i = 1; i <= *count; ++i) {
        auto step = read_step(lines[i]);
        if (!step) return damaged("line " + std::to_string(i + 1) + ": not a step");
        operation.steps.push_back(std::move(*step));
    }
    if (!fits_kind(operation.kind, operation.steps)) return damaged("steps of another command");
    // Marks are applied only after the steps fit their kind, in the order they were appended; a
    // later mark for the same step overrides an earlier one's fields.
    for (std::size_t i = *count + 1; i < lines.size(); ++i) apply_mark(operation, lines[i]);
    return operation;
}

Result<Record, OperationError> Record::create(const fs::path& state_dir, Operation operation) {
    const fs::path target = record_path(state_dir);
    // The record appears under its own name only whole, by rename, so a reader never sees it half
    // written.
    const fs::path temporary = common::temporary_path(target);
    // Created anew, never through whatever a kill or another hand left at the name.
    ::unlink(temporary.c_str());
    // O_EXCL with the unlink above makes this a new file; O_APPEND lets every later mark go to the
    // end of the file that is renamed into place.
    common::FileDescriptor file(::open(temporary.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644));
    if (!file.valid()) return write_failure(IoError::last());
    // Declared after the file: removed while the file is still open, as it was written.
    common::RemovedUnlessKept unfinished(temporary);
    // The text written has no marks, so the kept operation must have no steps counted as done.
    operation.done = 0;
    if (auto written = common::write_all(file.get(), format_record(operation)); !written) {
        return write_failure(std::move(written).error());
    }
    // Synced before the rename, so after a power cut the name never points at a file whose
    // contents were lost.
    if (::fsync(file.get()) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
        return write_failure(IoError::last());
    }
    // From here the open descriptor is the record itself, since a rename keeps the same file.
    unfinished.keep();  // renamed: the record's own name now
    // If the directory cannot be synced the record is taken back, so no record stays that the
    // caller was told failed.
    if (auto synced = common::sync_directory(state_dir); !synced) {
        ::unlink(target.c_str());
        return write_failure(std::move(synced).error());
    }
    return Record(target, std::move(file), std::move(operation));
}

Result<std::optional<Record>, OperationError> Record::find(const fs::path& state_dir) {
    const fs::path path = record_path(state_dir);
    ::unlink(common::temporary_path(path).c_str());
    common::FileDescriptor file(
        ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        // No record at all is not an error: the result is an empty optional.
        if (errno == ENOENT) return std::optional<Record>{};
        return read_failure(IoError::last());
    }
    auto text = read_open_record(file);
    if (!text) return Fail{std::move(text).error()};
    auto operation = parse_record(*text);
    if (!operation) return Fail{std::move(operation).error()};
    return std::optional<Record>(Record(path, std::move(file), std::move(operation).value()));
}

// The moved-from record gets an empty path, so its destructor removes nothing.
Record::Record(Record&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())),
      file_(std::move(other.file_)),
      operation_(std::move(other.operation_)) {}

Record::~Record() {
    // A moved-from record has an empty path and owns no file.
    if (path_.empty()) return;
    // The removal is what says the operation ended: it must outlast a power cut.
    if (::unlink(path_.c_str()) == 0) {
        // The directory is synced only when the unlink succeeded, and its failure is ignored.
        static_cast<void>(common::sync_directory(path_.parent_path()));
    }
}

void Record::append(const std::string& line) {
    // One write: a kill leaves the mark whole or absent, and a mark cut short by a full disk
    // runs into the next line, which then does not read.
    static_cast<void>(common::write_all(file_.get(), line + '\n'));
}

void Record::step_done(std::size_t index) {
    // After `step_done(3)`, `done` is at least 4, the same value `apply_mark` reads back from this
    // mark.
    append(std::string(kDoneMark) + ' ' + std::to_string(index));
    operation_.done = std::max(operation_.done, index + 1);
}

void Record::step_identified(std::size_t index, const PkgIdent& ident, const FileIdentity& file) {
    // An index past the steps or of a removal writes nothing and changes nothing.
    if (index >= operation_.steps.size()) return;
    auto* install = std::get_if<InstallStep>(&operation_.steps[index]);
    if (install == nullptr) return;
    // Eight fields: word, index, identity and the five file fields, the longer form
    // `apply_ident_mark` reads.
    append(std::string(kIdentMark) + ' ' + std::to_string(index) + ' ' + escape(ident.fmt()) +
           ' ' + file_fields(file));
    install->ident = ident;
    install->file = file;
}

void Record::step_file_read(std::size_t index, const FileIdentity& file) {
    if (index >= operation_.steps.size()) return;
    auto* install = std::get_if<InstallStep>(&operation_.steps[index]);
    // Nothing is written once an identity is known, matching `apply_file_mark`, which ignores such
    // a mark.
    if (install == nullptr || install->ident) return;
    // Seven fields: word, index and the five file fields.
    append(std::string(kFileMark) + ' ' + std::to_string(index) + ' ' + file_fields(file));
    install->file = file;
}

void Record::link_unlinking(std::size_t index, const std::string& place) {
    if (index >= operation_.steps.size()) return;
    auto* remove = std::get_if<RemoveStep>(&operation_.steps[index]);
    // A relative place counts from this command's working directory, not a later one's.
    std::error_code error;
    // Made absolute before the step is checked; a place that cannot be made absolute writes no
    // mark.
    const fs::path absolute = fs::absolute(place, error);
    if (remove == nullptr || error) return;
    append(std::string(kUnlinkMark) + ' ' + std::to_string(index) + ' ' +
           escape(absolute.native()));
    // Synced, unlike the other marks: a power cut that keeps the unlink but takes back this
    // mark would leave the directories it empties, which nothing else names.
    static_cast<void>(::fdatasync(file_.get()));
    remove->unlinked.push_back(absolute.native());
}

// The result of the unlink is ignored; a missing record leaves nothing to do.
void discard_record(const fs::path& state_dir) { ::unlink(record_path(state_dir).c_str()); }

}  // namespace korvel::operation
