// Listing one directory: its names, read errors told apart from its end, and each entry's
// file type where the listing leaves it out.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/common/file.h"
#include "src/common/io_error.h"
#include "src/common/owned.h"
#include "src/common/result.h"

namespace korvel::common {

/// An open directory listing, closed when dropped.
using OwnedDir = Owned<DIR, closedir>;

/// One entry of a listing: its name and its type as the listing reports it (DT_DIR,
/// DT_UNKNOWN, ...).
struct DirEntry {
    std::string name;
    unsigned char type;
};

/// The file-type bits (S_IFDIR, S_IFLNK, ...) of the entry `name` of the open directory
/// `directory`, a link not followed: those of `listed_type` when the listing gave one, else
/// read from the entry's status, since some file systems leave the type out of the listing.
Result<mode_t, IoError> entry_file_type(int directory, const std::string& name,
                                        unsigned char listed_type);

/// What a listing does with a symbolic link given as the directory to list.
enum class DirLink : std::uint8_t {
    /// The link is not followed: opening the listing fails with "not a directory".
    NotFollowed,
    /// The directory the link leads to is listed.
    Followed,
};

/// An open listing of one directory, whose read errors are told apart from its end.
class DirListing {
public:
    /// Opens the listing of `dir`; fails with the error of opening it.
    static Result<DirListing, IoError> open(const std::filesystem::path& dir, DirLink link);
    /// Opens the listing of the open directory `directory` from its start, through a
    /// descriptor of its own: `directory` stays open and usable once the listing is dropped.
    static Result<DirListing, IoError> of(int directory);

    /// The next name in listing order, "." and ".." left out; no value at the end.
    Result<std::optional<std::string>, IoError> next();
    /// The next entry in listing order, "." and ".." left out; no value at the end.
    Result<std::optional<DirEntry>, IoError> next_entry();

private:
    explicit DirListing(OwnedDir handle) : handle_(std::move(handle)) {}
    /// The listing of `directory`, which it closes from then on.
    static Result<DirListing, IoError> adopt(FileDescriptor directory);
    OwnedDir handle_;
};

/// The names in the directory `dir` in listing order, "." and ".." left out; a symbolic link
/// as `dir` itself is followed only when `link` says so. None when it cannot be listed, and
/// those read before a listing fault when the listing breaks off.
std::vector<std::string> entry_names(const std::filesystem::path& dir,
                                     DirLink link = DirLink::NotFollowed);

}  // namespace korvel::common
