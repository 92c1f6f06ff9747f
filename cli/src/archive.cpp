// Unpacking package archives: the decompressed tar stream written into a fresh temporary
// directory, each entry relative to the open directory it goes in.
#include "cli/src/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cli/src/archive/temp_dir.h"
#include "src/common/owned.h"
#include "src/common/tree.h"

namespace korvel::cli::archive {
namespace {

namespace fs = std::filesystem;
using common::FileDescriptor;

// How much of a file being unpacked is written before its writing out is started.
constexpr la_int64_t kWriteOutStep = la_int64_t{8} << 20;
using common::IoError;

using OwnedArchiveReader = common::Owned<struct archive, archive_read_free>;

// --- Unpacking the tar stream ----------------------------------------------------------------

/// The entry path `name` below the directory ("a/b", "" for the directory itself), empty
/// and "." components dropped; nothing when it is absolute or holds "..".
std::optional<std::string> path_below(std::string_view name) {
    if (!name.empty() && name.front() == '/') return std::nullopt;
    std::string below;
    while (!name.empty()) {
        const std::size_t slash = name.find('/');
        const std::string_view part = name.substr(0, slash);
        name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        if (!below.empty()) below += '/';
        below += part;
    }
    return below;
}

std::string_view text_of(const char* text) { return text != nullptr ? text : ""; }

/// What an entry of a kind that is never unpacked is, for its refusal.
std::optional<std::string_view> refused_kind(mode_t file_type) {
    switch (file_type) {
        case AE_IFREG:
        case AE_IFDIR:
        case AE_IFLNK:
            return std::nullopt;
        case AE_IFCHR:
        case AE_IFBLK:
            return "a device file";
        case AE_IFIFO:
            return "a FIFO";
        case AE_IFSOCK:
            return "a socket";
        default:
            return "of an unknown kind";
    }
}

/// The tar reader's error as it reports it.
IoError reader_error(struct archive* reader) {
    const char* text = archive_error_string(reader);
    const int code = archive_errno(reader);
    // The number is kept beside the reader's text: whether the system failed tells a full
    // disk from a damaged archive.
    if (text != nullptr) return IoError{code > 0 ? code : 0, text};
    return code > 0 ? IoError::from_code(code) : IoError::custom("damaged tar archive");
}

/// The names of a path below the directory ("a/b" gives "a", "b"; "" gives none).
std::vector<std::string> names_of(std::string_view below) {
    std::vector<std::string> names;
    while (!below.empty()) {
        const std::size_t slash = below.find('/');
        names.emplace_back(below.substr(0, slash));
        below = slash == std::string_view::npos ? std::string_view() : below.substr(slash + 1);
    }
    return names;
}

std::string joined(std::span<const std::string> names) {
    std::string path;
    for (const std::string& name : names) {
        if (!path.empty()) path += '/';
        path += name;
    }
    return path;
}

/// A system error met while unpacking the entry at `path`.
IoError entry_error(std::string_view path, int code) {
    return IoError{code, "failed to unpack " + std::string(path) + ": " +
                             IoError::from_code(code).fmt()};
}

IoError through_link(std::string_view path) {
    return IoError::custom("Cannot extract through symlink " + std::string(path));
}

constexpr int kPathOnly = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// Opens the directory `names.back()` in `parent`, `names` being its path below the unpacking
/// directory, without following a link; a missing one is made (mode 0777 less the umask) when
/// `make_missing`. A symbolic link in the way is refused, as is anything else that is not a
/// directory.
Result<FileDescriptor, IoError> open_directory_in(int parent, std::span<const std::string> names,
                                                  bool make_missing) {
    const char* name = names.back().c_str();
    FileDescriptor directory(::openat(parent, name, kPathOnly));
    if (!directory.valid() && errno == ENOENT && make_missing) {
        if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST) {
            return Fail{entry_error(joined(names), errno)};
        }
        directory = FileDescriptor(::openat(parent, name, kPathOnly));
    }
    if (directory.valid()) return directory;
    const int code = errno;
    struct stat status {};
    if (code == ENOTDIR && ::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(status.st_mode)) {
        return Fail{through_link(joined(names))};
    }
    return Fail{entry_error(joined(names), code)};
}

/// The directories below the unpacking directory, each opened relative to the one above it
/// and never through a symbolic link. The chain of the last directory asked for is kept, so
/// that the entries of one directory, which a tar stream mostly gives one after another, walk
/// nothing again; only its last few levels stay open (see `common::DirectoryChain`), so any
/// depth costs a bounded number of descriptors.
class OpenDirectories {
public:
    explicit OpenDirectories(FileDescriptor root) : root_(std::move(root)) {}

    /// The directory `names` below the root (none: the root itself), missing directories made
    /// on the way. The descriptor stays valid until the next call.
    Result<int, IoError> open(std::span<const std::string> names) {
        if (!chain_) {
            if (auto started = start_chain(); !started) return Fail{std::move(started).error()};
        }
        std::size_t kept = 0;
        while (kept < chain_->depth() && kept < names.size() &&
               chain_->name_at(kept + 1) == names[kept]) {
            ++kept;
        }
        while (chain_->depth() > kept) {
            if (auto left = chain_->leave(); !left) {
                chain_.reset();
                return Fail{std::move(left).error()};
            }
        }
        for (std::size_t i = kept; i < names.size(); ++i) {
            auto directory = open_directory_in(chain_->current(), names.first(i + 1), true);
            if (!directory) return Fail{std::move(directory).error()};
            if (auto entered = chain_->enter(names[i], std::move(*directory)); !entered) {
                return Fail{std::move(entered).error()};
            }
        }
        return chain_->current();
    }

    /// The directory `names` below the root opened apart from the kept chain, making nothing.
    Result<FileDescriptor, IoError> open_existing(std::span<const std::string> names) const {
        FileDescriptor directory(::openat(root_.get(), ".", kPathOnly));
        if (!directory.valid()) return Fail{IoError::last()};
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto next = open_directory_in(directory.get(), names.first(i + 1), false);
            if (!next) return Fail{std::move(next).error()};
            directory = std::move(*next);
        }
        return directory;
    }

    int root() const { return root_.get(); }

private:
    Result<void, IoError> start_chain() {
        FileDescriptor top(::openat(root_.get(), ".", kPathOnly));
        if (!top.valid()) return Fail{IoError::last()};
        auto chain = common::DirectoryChain::start(std::move(top), O_PATH);
        if (!chain) return Fail{std::move(chain).error()};
        chain_.emplace(std::move(*chain));
        return {};
    }

    FileDescriptor root_;
    std::optional<common::DirectoryChain> chain_;
};

/// A directory's permission bits and time, set once everything in it is in place: making its
/// entries would change its time again, and its bits may forbid making them.
struct PendingDirectory {
    mode_t mode;
    std::optional<struct timespec> mtime;
};

/// The entry's modification time, when it has one.
std::optional<struct timespec> mtime_of(struct archive_entry* entry) {
    if (!archive_entry_mtime_is_set(entry)) return std::nullopt;
    return timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
}

// Entries are written by this unpacker itself, each relative to the open directory it goes
// in (libarchive's own disk writer checks every entry's whole path on every entry): nothing
// through a symbolic link, permission bits (never set-user-ID, set-group-ID or sticky) and
// modification times kept, no owner, no extended attributes, ACLs or file flags. A later entry
// of a name replaces what is there, a symbolic link included, which goes itself; a symbolic
// link on the way to an entry is refused.
class TarUnpacker {
public:
    TarUnpacker(PackageReader& reader, FileDescriptor root)
        : decoder_(reader), directories_(std::move(root)), umask_(common::current_umask()) {}

    /// Unpacks the whole stream; running out of memory is the error ENOMEM.
    Result<void, IoError> run() {
        try {
            return unpack();
        } catch (const std::bad_alloc&) {
            return Fail{IoError::from_code(ENOMEM)};
        }
    }

private:
    Result<void, IoError> unpack() {
        OwnedArchiveReader tar(archive_read_new());
        if (!tar) return Fail{IoError::from_code(ENOMEM)};
        archive_read_support_format_tar(tar.get());
        if (archive_read_open(tar.get(), this, nullptr, &TarUnpacker::feed, nullptr) !=
            ARCHIVE_OK) {
            return Fail{tar_failure(tar.get())};
        }
        for (;;) {
            struct archive_entry* entry = nullptr;
            const int rc = archive_read_next_header(tar.get(), &entry);
            if (rc == ARCHIVE_EOF) break;
            if (rc < ARCHIVE_WARN) return Fail{tar_failure(tar.get())};
            if (auto written = write_entry(tar.get(), entry); !written) return written;
        }
        if (auto finished = finish_directories(); !finished) return finished;
        return drain();
    }

    // Called by the tar reader, which is C: nothing may be thrown through it.
    static la_ssize_t feed(struct archive* tar, void* context, const void** block) noexcept {
        try {
            return self_feed(tar, *static_cast<TarUnpacker*>(context), block);
        } catch (const std::bad_alloc&) {
            archive_set_error(tar, ENOMEM, "out of memory");
            return -1;
        }
    }

    static la_ssize_t self_feed(struct archive* tar, TarUnpacker& self, const void** block) {
        auto count = self.decoder_.read(self.block_);
        if (!count) {
            archive_set_error(tar, EIO, "%s", count.error().fmt().c_str());
            self.decoder_error_ = std::move(count).error();
            return -1;
        }
        *block = self.block_.data();
        return static_cast<la_ssize_t>(*count);
    }

    /// The decoder's own error when the stream broke there, else the tar reader's.
    IoError tar_failure(struct archive* tar) {
        if (decoder_error_) return std::move(*decoder_error_);
        return reader_error(tar);
    }

    /// The tar reader stops at the archive's end marker; the rest of the compressed stream
    /// must still end cleanly, or a cut-off file would pass.
    Result<void, IoError> drain() {
        for (;;) {
            auto count = decoder_.read(block_);
            if (!count) return Fail{std::move(count).error()};
            if (*count == 0) return {};
        }
    }

    static Fail<IoError> refusal(std::string_view what, std::string_view name) {
        return Fail{IoError::custom(std::string(what) + std::string(name))};
    }

    /// Checks the entry (nothing outside the directory, no kind never unpacked) and writes it.
    /// An entry naming the directory itself is left out, the directory staying as it was made.
    Result<void, IoError> write_entry(struct archive* tar, struct archive_entry* entry) {
        const std::string_view name = text_of(archive_entry_pathname(entry));
        const auto below = path_below(name);
        if (!below) return refusal("archive entry leads outside the directory: ", name);
        const char* hardlink = archive_entry_hardlink(entry);
        std::optional<std::string> link_target;
        if (hardlink != nullptr) {
            link_target = path_below(hardlink);
            if (!link_target || link_target->empty() || below->empty()) {
                return refusal("archive entry is a hard link to outside the directory: ",
                               std::string(name) + " -> " + hardlink);
            }
        } else if (const auto kind = refused_kind(archive_entry_filetype(entry))) {
            return refusal(std::string("archive entry is ") + std::string(*kind) + ": ", name);
        }
        if (below->empty()) {
            if (archive_entry_filetype(entry) == AE_IFDIR) return {};
            return refusal("archive entry would replace the directory itself: ", name);
        }
        const std::vector<std::string> names = names_of(*below);
        const std::span<const std::string> parent_names(names.data(), names.size() - 1);
        if (link_target) return make_hard_link(names, names_of(*link_target));
        auto parent = directories_.open(parent_names);
        if (!parent) return Fail{std::move(parent).error()};
        const Place place{*parent, names.back(), *below};
        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR: return make_directory(place, entry);
            case AE_IFLNK: return make_symlink(place, entry);
            default: return make_file(place, tar, entry);
        }
    }

    /// Where an entry goes: its directory, its name there and its path below the root.
    struct Place {
        int directory;
        const std::string& name;
        const std::string& path;
    };

    /// Clears the way for a new entry where another is: a directory goes only when empty.
    Result<void, IoError> remove_existing(const Place& place) {
        struct stat status {};
        if (::fstatat(place.directory, place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return Fail{entry_error(place.path, errno)};
        }
        const bool directory = S_ISDIR(status.st_mode);
        if (::unlinkat(place.directory, place.name.c_str(), directory ? AT_REMOVEDIR : 0) != 0) {
            return Fail{entry_error(place.path, errno)};
        }
        if (directory) pending_.erase({status.st_dev, status.st_ino});
        return {};
    }

    /// Runs `make` (a creation that fails with EEXIST where something is) once more after the
    /// existing entry was removed.
    template <class Make>
    Result<void, IoError> replacing(const Place& place, Make make) {
        if (make() == 0) return {};
        if (errno != EEXIST) return Fail{entry_error(place.path, errno)};
        if (auto removed = remove_existing(place); !removed) return removed;
        if (make() != 0) return Fail{entry_error(place.path, errno)};
        return {};
    }

    Result<void, IoError> make_directory(const Place& place, struct archive_entry* entry) {
        // Made open to its owner; its own bits and time come once its contents are in.
        if (::mkdirat(place.directory, place.name.c_str(), 0700) != 0) {
            struct stat status {};
            const bool is_directory =
                errno == EEXIST &&
                ::fstatat(place.directory, place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(status.st_mode);
            if (!is_directory) {
                auto made = replacing(place, [&] {
                    return ::mkdirat(place.directory, place.name.c_str(), 0700);
                });
                if (!made) return made;
            }
        }
        struct stat made {};
        if (::fstatat(place.directory, place.name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0) {
            return Fail{entry_error(place.path, errno)};
        }
        pending_.insert_or_assign({made.st_dev, made.st_ino},
                                  PendingDirectory{archive_entry_perm(entry) & 0777, mtime_of(entry)});
        return {};
    }

    Result<void, IoError> make_symlink(const Place& place, struct archive_entry* entry) {
        const char* text = archive_entry_symlink(entry);
        auto made = replacing(place, [&] {
            return ::symlinkat(text != nullptr ? text : "", place.directory, place.name.c_str());
        });
        if (!made) return made;
        if (const auto mtime = mtime_of(entry)) {
            const struct timespec times[2] = {{0, UTIME_NOW}, *mtime};
            if (::utimensat(place.directory, place.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
                return Fail{entry_error(place.path, errno)};
            }
        }
        return {};
    }

    /// A second name for an earlier entry; a link that the target names is linked itself.
    Result<void, IoError> make_hard_link(const std::vector<std::string>& names,
                                         const std::vector<std::string>& target) {
        auto target_directory =
            directories_.open_existing(std::span(target.data(), target.size() - 1));
        if (!target_directory) return Fail{std::move(target_directory).error()};
        auto parent = directories_.open(std::span(names.data(), names.size() - 1));
        if (!parent) return Fail{std::move(parent).error()};
        const std::string path = joined(names);
        return replacing(Place{*parent, names.back(), path}, [&] {
            return ::linkat(target_directory->get(), target.back().c_str(), *parent,
                            names.back().c_str(), 0);
        });
    }

    Result<void, IoError> make_file(const Place& place, struct archive* tar,
                                    struct archive_entry* entry) {
        const mode_t mode = archive_entry_perm(entry) & 0777;
        int fd = -1;
        auto made = replacing(place, [&] {
            fd = ::openat(place.directory, place.name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            return fd < 0 ? -1 : 0;
        });
        if (!made) return made;
        FileDescriptor file(fd);
        if (auto copied = copy_data(tar, entry, file.get(), place.path); !copied) return copied;
        // The creation lost the bits of the umask.
        if ((mode & umask_) != 0 && ::fchmod(file.get(), mode) != 0) {
            return Fail{entry_error(place.path, errno)};
        }
        if (const auto mtime = mtime_of(entry)) {
            const struct timespec times[2] = {{0, UTIME_NOW}, *mtime};
            if (::futimens(file.get(), times) != 0) return Fail{entry_error(place.path, errno)};
        }
        if (!file.close()) return Fail{entry_error(place.path, errno)};
        return {};
    }

    /// The entry's data into `fd`, holes of a sparse entry left as holes.
    Result<void, IoError> copy_data(struct archive* tar, struct archive_entry* entry, int fd,
                                    const std::string& path) {
        la_int64_t position = 0;
        la_int64_t written_out = 0;
        for (;;) {
            const void* data = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            const int rc = archive_read_data_block(tar, &data, &size, &offset);
            if (rc == ARCHIVE_EOF) break;
            if (rc < ARCHIVE_WARN) return Fail{tar_failure(tar)};
            if (offset != position && ::lseek(fd, offset, SEEK_SET) < 0) {
                return Fail{entry_error(path, errno)};
            }
            const std::string_view bytes(static_cast<const char*>(data), size);
            if (auto written = common::write_all(fd, bytes); !written) {
                return Fail{IoError{written.error().code,
                                    "failed to unpack " + path + ": " + written.error().fmt()}};
            }
            position = offset + static_cast<la_int64_t>(size);
            // The installation syncs every file before its rows: a large one is written out
            // as it comes, so that its sync does not wait for all of it at the end. A small
            // one is left to the sync, which writes it out on another thread. A hint only, so
            // a failure is the sync's to report.
            if (position - written_out >= kWriteOutStep) {
                ::sync_file_range(fd, written_out, position - written_out, SYNC_FILE_RANGE_WRITE);
                written_out = position;
            }
        }
        if (written_out > 0 && position > written_out) {
            ::sync_file_range(fd, written_out, position - written_out, SYNC_FILE_RANGE_WRITE);
        }
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > position &&
            ::ftruncate(fd, archive_entry_size(entry)) != 0) {
            return Fail{entry_error(path, errno)};
        }
        return {};
    }

    /// Gives every directory entry its bits and time, each after everything below it, so
    /// that its bits never stand in the way of what is left to do. The directories are met
    /// by a walk of the tree and known by their device and inode, so no path is made.
    Result<void, IoError> finish_directories() {
        if (pending_.empty()) return {};
        return common::finish_directories_below(
            directories_.root(), [this](int directory) -> Result<void, IoError> {
                struct stat status {};
                if (::fstat(directory, &status) != 0) return Fail{finishing_error(errno)};
                const auto found = pending_.find({status.st_dev, status.st_ino});
                if (found == pending_.end()) return {};
                if (::fchmod(directory, found->second.mode) != 0) {
                    return Fail{finishing_error(errno)};
                }
                if (const auto mtime = found->second.mtime) {
                    const struct timespec times[2] = {{0, UTIME_NOW}, *mtime};
                    if (::futimens(directory, times) != 0) return Fail{finishing_error(errno)};
                }
                return {};
            });
    }

    static IoError finishing_error(int code) {
        return IoError{code, "failed to give an unpacked directory its mode and time: " +
                                 IoError::from_code(code).fmt()};
    }

    PackageReader& decoder_;
    OpenDirectories directories_;
    const mode_t umask_;
    /// The directory entries by device and inode.
    std::map<std::pair<dev_t, ino_t>, PendingDirectory> pending_;
    std::array<std::byte, 65536> block_{};
    std::optional<IoError> decoder_error_;
};

}  // namespace

namespace {

/// The archive `path`, opened as `file`, unpacked into a fresh directory in `parent`.
Result<UnpackedPackage, IoError> unpack_opened_archive(FileDescriptor file, const fs::path& path,
                                                       const fs::path& parent) {
    auto reader = open_package_reader(std::move(file));
    if (!reader) return Fail{std::move(reader).error()};
    auto dir = create_temp_dir(parent);
    if (!dir) return Fail{std::move(dir).error()};
    FileDescriptor root(::open(dir->root().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) return Fail{IoError::last()};
    if (auto unpacked = TarUnpacker(**reader, std::move(root)).run(); !unpacked) {
        return Fail{std::move(unpacked).error()};
    }
    reader->reset();
    fs::path unpacked_dir = dir->root();
    return UnpackedPackage{path, std::move(unpacked_dir), std::move(dir).value()};
}

}  // namespace

Result<UnpackedPackage, IoError> unpack_package_archive(const fs::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return Fail{IoError::last()};
    return unpack_opened_archive(std::move(file), path, system_temp_dir());
}

Result<UnpackedPackage, IoError> unpack_package_archive(std::string_view path) {
    return unpack_package_archive(fs::path(path));
}

Result<UnpackedPackage, IoError> install_package_file(const Korvel& handle, FileDescriptor file,
                                                      const fs::path& path) {
    // In the store root, where only a command holding the lock writes: the next writing
    // command clears what a killed one left there (`remove_interrupted_copies`), and the payload
    // lies on the store's file system, to be moved into its store directory.
    return unpack_opened_archive(std::move(file), path, handle.profile.pkg_dir);
}

}  // namespace korvel::cli::archive
