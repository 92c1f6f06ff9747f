// Listing one directory: the one readdir loop of the module, and each entry's type.
#include "src/common/tree/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::common {

namespace {

// Maps a listing's d_type to its S_IF bits; 0 covers DT_UNKNOWN and any other value, and sends the
// caller to fstatat instead.
mode_t file_type_of(unsigned char d_type) {
    switch (d_type) {
    case DT_DIR: return S_IFDIR;
    case DT_REG: return S_IFREG;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
    }
}

}  // namespace

Result<mode_t, IoError> entry_file_type(int directory, const std::string& name,
                                        unsigned char listed_type) {
    // A listed DT_LNK yields S_IFLNK here with no status read.
    if (const mode_t type = file_type_of(listed_type); type != 0) return type;
    struct stat status;
    // AT_SYMLINK_NOFOLLOW reads a link's own status, so a link to a directory reports S_IFLNK, not
    // S_IFDIR.
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail{IoError::last()};
    }
    // S_IFMT masks off the permission bits, leaving only the type.
    return static_cast<mode_t>(status.st_mode & S_IFMT);
}

Result<DirListing, IoError> DirListing::adopt(FileDescriptor directory) {
    // fdopendir takes the descriptor over only on success; on failure `directory` still owns it
    // and closes it when dropped.
    OwnedDir handle(::fdopendir(directory.get()));
    if (handle == nullptr) return Fail{IoError::last()};
    directory.release();  // the listing closes it
    return DirListing(std::move(handle));
}

Result<DirListing, IoError> DirListing::open(const std::filesystem::path& dir, DirLink link) {
    // With Followed the flag is 0, so open resolves a link at `dir` to its target.
    const int no_follow = link == DirLink::NotFollowed ? O_NOFOLLOW : 0;
    FileDescriptor directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | no_follow));
    if (!directory.valid()) return Fail{IoError::last()};
    return adopt(std::move(directory));
}

Result<DirListing, IoError> DirListing::of(int directory) {
    // The copy gets close-on-exec, and closing the listing later closes only the copy.
    FileDescriptor copy(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return Fail{IoError::last()};
    auto listing = adopt(std::move(copy));
    // The copy shares its offset with `directory`, which may have been listed before.
    if (listing) ::rewinddir(listing->handle_.get());
    return listing;
}

Result<std::optional<DirEntry>, IoError> DirListing::next_entry() {
    for (;;) {
        // readdir tells its end from a fault only by errno.
        errno = 0;
        // The name is copied into a std::string before the next readdir call may reuse the dirent
        // storage.
        const dirent* entry = ::readdir(handle_.get());
        if (entry == nullptr) {
            if (errno != 0) return Fail{IoError::last()};
            return std::optional<DirEntry>();
        }
        const std::string_view name = entry->d_name;
        // "." and ".." loop back for the next entry rather than ending the listing.
        if (name != "." && name != "..") {
            return std::optional<DirEntry>(DirEntry{std::string(name), entry->d_type});
        }
    }
}

Result<std::optional<std::string>, IoError> DirListing::next() {
    auto entry = next_entry();
    if (!entry) return Fail{std::move(entry).error()};
    if (!*entry) return std::optional<std::string>();
    return std::optional<std::string>(std::move((*entry)->name));
}

std::vector<std::string> entry_names(const std::filesystem::path& dir, DirLink link) {
    std::vector<std::string> names;
    auto listing = DirListing::open(dir, link);
    // A failure to open gives an empty vector, the same as an empty directory.
    if (!listing) return names;
    for (;;) {
        auto name = listing->next();
        // A read error stops the loop just as the end does, keeping the names gathered so far.
        if (!name || !*name) return names;
        names.push_back(std::move(**name));
    }
}

}  // namespace korvel::common
