// Links: the symbolic links a package declares into its store directory, the links file that
// keeps an installation's descriptions, and creating and removing one link.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/file.h"
#include "src/common/io_error.h"
#include "src/common/json.h"
#include "src/common/result.h"
#include "src/pkgspec.h"

namespace korvel {

struct Korvel;

namespace links {

/// One link a package declares.
struct LinkDescription {
    /// The link's target, relative to the package's store directory (one beginning with "/"
    /// replaces the store directory).
    std::string from;
    /// Where the symbolic link is placed; a relative path counts from the working directory.
    std::string to;
    /// Whether installing the package creates this link.
    bool default_ = false;

    /// The expectation text of the reader's type faults for the whole document.
    static constexpr std::string_view expecting = "struct LinkDescription";
    /// The expectation text of the reader's length faults for the array form.
    static constexpr std::string_view expecting_elements = "struct LinkDescription with 3 elements";

    /// Reads one JSON document: an object with the strings "from" and "to" (required) and the
    /// boolean "default" (false when absent), other keys skipped, a known key twice refused;
    /// or an array of two or three elements in the order from, to, default. Only white space
    /// may follow the value. Every fault is positioned (`JsonError::fmt`).
    static Result<LinkDescription, common::JsonError> deserialize(std::string_view text);

    friend bool operator==(const LinkDescription&, const LinkDescription&) = default;
};

/// One item of a links file: a description, or the invalid-data error of a line that does not
/// read as one (its text the JSON reader's message). Callers pass over the errors.
using LinksItem = Result<LinkDescription, common::IoError>;

/// An open links file read line by line through a buffer of `kBufferSize` bytes. Lines end
/// with "\n" or "\r\n"; the last needs no line end. Move-only.
class LinksReader {
public:
    static constexpr std::size_t kBufferSize = 8192;

    /// The next item, or nothing at the end of the file, where the file is closed; every later
    /// call gives nothing again. A line that is not UTF-8 is passed over. A read of the file
    /// that fails twice in a row ends the file, so a device that keeps failing cannot hold a
    /// caller's loop.
    std::optional<LinksItem> next();

    /// The next line as it is, without its "\n" or "\r\n", or nothing at the end of the file,
    /// which ends it as `next` does: for readers that parse the lines themselves.
    std::optional<std::string> next_line();

private:
    friend Result<LinksReader, common::IoError> open_links_file(const std::filesystem::path& path);
    explicit LinksReader(std::unique_ptr<common::FileDescriptor> file);

    /// Refills the buffer; false at the end of the file or when reading keeps failing.
    bool fill();

    /// The open file; none once the end has been reported.
    std::unique_ptr<common::FileDescriptor> file_;
    /// Bytes read and not yet taken: `buffer_[start_, end_)`.
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

/// Opens the links file at `path` read-only (close-on-exec); fails with the error of opening.
Result<LinksReader, common::IoError> open_links_file(const std::filesystem::path& path);

/// Creates the symbolic link `link.to` whose text is the target (the store directory of
/// `ident` joined with `link.from`), after creating its parent directory and every missing
/// ancestor with mode 0777 less the umask. Fails with invalid input ("invalid input
/// parameter") when `to` has no parent (it is empty or the root), or with the system's error
/// of making a directory or the link; in particular a file or link already at `to` is left
/// as it was and the call fails. Directories made before a failure stay. The link and the
/// directories made for it are on disk when it returns (their directories are synced).
Result<void, common::IoError> create_link(Korvel& korvel, const PkgIdent& ident,
                                          const LinkDescription& link);

/// Removes the symbolic link `link.to` when it is this package's: its text, compared with the
/// target component by component (repeated, trailing and inner "." components making no
/// difference), must name this package's target, and the target must exist. Then every
/// ancestor of `to` up to the root is tried with rmdir, failures ignored, so directories that
/// held nothing but the link go. Fails with the system's error when nothing or no symbolic
/// link is at `to`, with invalid data ("invalid data") when the link points elsewhere, with
/// not-found ("entity not found") when the target is missing; nothing is removed then.
/// `create_link` and `remove_link` refuse a `from` or `to` holding NUL with invalid input.
/// `before_unlink`, when given, is called with `to` once the link is known to be this
/// package's, just before it goes. Once the link is gone, the nearest directory left above
/// it is synced, so that the removal is on disk; a failure of that sync is returned.
Result<void, common::IoError> remove_link(
    Korvel& korvel, const PkgIdent& ident, const LinkDescription& link,
    const std::function<void(const std::string&)>& before_unlink = {});

/// Removes the entry at `path` (a link its caller has checked), tries every ancestor with
/// rmdir as `remove_empty_ancestors` does, and then syncs the nearest directory left, so that
/// the removal is on disk when it returns. Fails with the error of the unlink (nothing was
/// removed), of the sync (the link is gone, but a power cut may bring it back), or of an
/// ancestor's rmdir that the system failed (`remove_empty_ancestors`).
Result<void, common::IoError> remove_link_at(const std::string& path);

/// Tries every ancestor of `path`, from its parent up to the root, with rmdir: only empty
/// directories go, and a failure says nothing about the next one up. The first rmdir that the
/// system failed (`IoError::is_system_failure`: not a directory that is not empty) is
/// returned once the walk is over, so that its caller can do it again later.
Result<void, common::IoError> remove_empty_ancestors(std::string_view path);

}  // namespace links
}  // namespace korvel
