#include "cli/src/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/common/owned.h"
#include "src/common/tree.h"

namespace korvel::cli::archive {
namespace {

namespace fs = std::filesystem;
using common::FileDescriptor;

// How much of a file being unpacked is written before its writing out is started.
constexpr la_int64_t kWriteOutStep = la_int64_t{8} << 20;
using common::IoError;

using OwnedZstdDecoder = common::Owned<ZSTD_DCtx, ZSTD_freeDCtx>;
using OwnedArchiveReader = common::Owned<struct archive, archive_read_free>;

/// Reads what the file gives at once, up to `size` bytes; 0 at its end.
Result<std::size_t, IoError> read_some(int fd, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t count = ::read(fd, buffer, size);
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return Fail{IoError::last()};
    }
}

/// Reads exactly `size` bytes, failing with the short-read error at an early end.
Result<void, IoError> read_exact(int fd, unsigned char* buffer, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        auto count = read_some(fd, buffer + filled, size - filled);
        if (!count) return Fail{std::move(count).error()};
        if (*count == 0) return Fail{IoError::custom("failed to fill whole buffer")};
        filled += *count;
    }
    return {};
}

// The decoders keep their input buffer's position in the decoder's own structures, so they
// stay where they were made (behind the pointer `open_package_reader` returns).

class ZstdReader final : public PackageReader {
public:
    ZstdReader(FileDescriptor file, OwnedZstdDecoder decoder)
        : file_(std::move(file)), decoder_(std::move(decoder)), input_(ZSTD_DStreamInSize()) {}

    Result<std::size_t, IoError> read(std::span<std::byte> out) override {
        for (;;) {
            if (in_.pos == in_.size && !at_end_) {
                auto count = read_some(file_.get(), input_.data(), input_.size());
                if (!count) return Fail{std::move(count).error()};
                in_ = ZSTD_inBuffer{input_.data(), *count, 0};
                at_end_ = *count == 0;
            }
            if (at_end_ && in_.pos == in_.size) {
                // A frame decoded and flushed whole: another call would only wait for the next.
                if (frame_hint_ == 0) return std::size_t{0};
                // A full output buffer may leave decoded bytes inside the decoder; only a call
                // that leaves room shows that nothing more will come.
                if (!output_was_full_) {
                    return Fail{IoError::custom("zstd data ends inside a frame")};
                }
            }
            ZSTD_outBuffer output{out.data(), out.size(), 0};
            const std::size_t hint = ZSTD_decompressStream(decoder_.get(), &output, &in_);
            if (ZSTD_isError(hint)) {
                return Fail{IoError::custom(std::string("corrupt zstd data: ") +
                                            ZSTD_getErrorName(hint))};
            }
            frame_hint_ = hint;
            output_was_full_ = output.pos == output.size;
            if (output.pos > 0) return output.pos;
        }
    }

private:
    FileDescriptor file_;
    OwnedZstdDecoder decoder_;
    std::vector<std::byte> input_;
    ZSTD_inBuffer in_{nullptr, 0, 0};
    bool at_end_ = false;
    bool output_was_full_ = false;
    /// The decoder's last answer: 0 once a frame has been decoded and flushed whole.
    std::size_t frame_hint_ = 1;
};

/// A zlib inflate stream for gzip members, ended when dropped.
class InflateStream {
public:
    InflateStream() = default;
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;
    ~InflateStream() {
        if (initialised_) inflateEnd(&stream_);
    }

    Result<void, IoError> init() {
        const int rc = inflateInit2(&stream_, 16 + MAX_WBITS);
        if (rc != Z_OK) return Fail{error(rc)};
        initialised_ = true;
        return {};
    }

    z_stream& get() { return stream_; }

    IoError error(int rc) const {
        return IoError::custom(std::string("corrupt gzip data: ") +
                               (stream_.msg != nullptr ? stream_.msg : zError(rc)));
    }

private:
    z_stream stream_{};
    bool initialised_ = false;
};

class GzipReader final : public PackageReader {
public:
    explicit GzipReader(FileDescriptor file)
        : file_(std::move(file)), input_(kGzipInputBufferSize) {}

    Result<void, IoError> init() { return inflate_.init(); }

    Result<std::size_t, IoError> read(std::span<std::byte> out) override {
        z_stream& stream = inflate_.get();
        for (;;) {
            if (stream.avail_in == 0 && !at_end_) {
                auto count = read_some(file_.get(), input_.data(), input_.size());
                if (!count) return Fail{std::move(count).error()};
                stream.next_in = reinterpret_cast<Bytef*>(input_.data());
                stream.avail_in = static_cast<uInt>(*count);
                at_end_ = *count == 0;
            }
            if (member_ended_) {
                if (stream.avail_in == 0) {
                    if (at_end_) return std::size_t{0};
                    continue;
                }
                // Another member follows the one just ended.
                if (const int rc = inflateReset(&stream); rc != Z_OK) {
                    return Fail{inflate_.error(rc)};
                }
                member_ended_ = false;
            }
            const std::size_t room = std::min<std::size_t>(out.size(), std::numeric_limits<uInt>::max());
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = static_cast<uInt>(room);
            const int rc = inflate(&stream, Z_NO_FLUSH);
            const std::size_t produced = room - stream.avail_out;
            if (rc == Z_STREAM_END) {
                member_ended_ = true;
            } else if (rc == Z_BUF_ERROR) {
                // No progress was possible: only more input helps, and there is none.
                if (at_end_ && stream.avail_in == 0 && produced == 0) {
                    return Fail{IoError::custom("gzip data ends inside a member")};
                }
            } else if (rc != Z_OK) {
                return Fail{inflate_.error(rc)};
            }
            if (produced > 0) return produced;
        }
    }

private:
    FileDescriptor file_;
    std::vector<std::byte> input_;
    InflateStream inflate_;
    bool at_end_ = false;
    bool member_ended_ = false;
};

Result<std::unique_ptr<PackageReader>, IoError> open_zstd_reader(FileDescriptor file) {
    OwnedZstdDecoder decoder(ZSTD_createDCtx());
    if (!decoder) return Fail{IoError::custom("failed to create the zstd decoder")};
    return std::unique_ptr<PackageReader>(
        std::make_unique<ZstdReader>(std::move(file), std::move(decoder)));
}

Result<std::unique_ptr<PackageReader>, IoError> open_gzip_reader(FileDescriptor file) {
    auto reader = std::make_unique<GzipReader>(std::move(file));
    if (auto ready = reader->init(); !ready) return Fail{std::move(ready).error()};
    return std::unique_ptr<PackageReader>(std::move(reader));
}

// --- The temporary directory ---------------------------------------------------------------

fs::path system_temp_dir() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
}

std::string random_temp_name() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += kAlphabet[pick(random)];
    return name;
}

/// Makes a directory of a name not in use yet in `parent`; the guard returned removes it when
/// dropped.
Result<common::TreeRemoval, IoError> create_temp_dir(const fs::path& parent) {
    constexpr int kAttempts = 1000;
    IoError last_error = IoError::from_code(EEXIST);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        fs::path dir = parent / random_temp_name();
        if (::mkdir(dir.c_str(), 0777) == 0) return common::TreeRemoval(std::move(dir));
        last_error = IoError::last();
        if (errno != EEXIST) break;
    }
    return Fail{std::move(last_error)};
}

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
    if (text != nullptr) return IoError::custom(text);
    const int code = archive_errno(reader);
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
    return IoError::custom("failed to unpack " + std::string(path) + ": " +
                           IoError::from_code(code).fmt());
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

/// The umask, which the creation of a file applies to its mode.
mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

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
        : decoder_(reader), directories_(std::move(root)), umask_(current_umask()) {}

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
                return Fail{IoError::custom("failed to unpack " + path + ": " +
                                            written.error().fmt())};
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
        return IoError::custom("failed to give an unpacked directory its mode and time: " +
                               IoError::from_code(code).fmt());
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

Result<bool, IoError> has_magic(const FileDescriptor& file, std::span<const unsigned char> magic) {
    std::vector<unsigned char> start(magic.size(), 0);
    if (auto read = read_exact(file.get(), start.data(), start.size()); !read) {
        return Fail{std::move(read).error()};
    }
    if (::lseek(file.get(), 0, SEEK_SET) < 0) return Fail{IoError::last()};
    return std::equal(start.begin(), start.end(), magic.begin(), magic.end());
}

Result<std::unique_ptr<PackageReader>, IoError> open_package_reader(FileDescriptor file) {
    auto zstd = has_magic(file, kZstdMagic);
    if (!zstd) return Fail{std::move(zstd).error()};
    if (*zstd) return open_zstd_reader(std::move(file));
    auto gzip = has_magic(file, kGzipMagic);
    if (!gzip) return Fail{std::move(gzip).error()};
    if (*gzip) return open_gzip_reader(std::move(file));
    return Fail{IoError::custom("Unknown compression algorithm")};
}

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

Result<UnpackedPackage, IoError> unpack_for_install(const Korvel& handle, FileDescriptor file,
                                                    const fs::path& path) {
    // In the store root, where only a command holding the lock writes: the next writing
    // command clears what a killed one left there (`remove_interrupted_copies`), and the payload
    // lies on the store's file system, to be moved into its store directory.
    return unpack_opened_archive(std::move(file), path, handle.profile.pkg_dir);
}

struct ArchiveInstaller::Pending {
    // The package first: the installation refers to it, and goes before it.
    std::unique_ptr<UnpackedPackage> package;
    std::optional<korvel::install::PreparedInstall> prepared;
    Steps steps;
};

ArchiveInstaller::ArchiveInstaller(Korvel& handle) : handle_(handle) {}
ArchiveInstaller::~ArchiveInstaller() = default;

Result<void, korvel::install::InstallError> ArchiveInstaller::commit_pending() {
    if (!pending_) return {};
    const std::unique_ptr<Pending> pending = std::move(pending_);
    if (pending->steps.starting) pending->steps.starting();
    auto committed = std::move(*pending->prepared).commit();
    pending->prepared.reset();
    spent_.push_back(std::move(pending->package));
    if (!committed) return committed;
    if (pending->steps.done) pending->steps.done();
    return {};
}

Result<void, korvel::install::InstallError> ArchiveInstaller::add(
    std::filesystem::path path, const korvel::install::InstallOptions& options,
    const BeforeInstall& before_install, Steps steps) {
    // This one's failure comes after the one before is committed, as it would one at a time.
    const auto failed = [&](korvel::install::InstallError error) {
        if (auto committed = commit_pending(); !committed) return committed;
        if (steps.starting) steps.starting();
        return Result<void, korvel::install::InstallError>(Fail{std::move(error)});
    };
    const auto open_failure = [](IoError error) {
        return korvel::install::InstallError{korvel::install::InstallError::Package{
            ReadPackageError{ReadPackageError::Kind::Open, std::move(error)}}};
    };
    // The status of the very file read, for a caller that must tell it from a later one.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat archive {};
    if (!file.valid() || ::fstat(file.get(), &archive) != 0) {
        return failed(open_failure(IoError::last()));
    }
    auto unpacked = unpack_for_install(handle_, std::move(file), path);
    if (!unpacked) return failed(open_failure(std::move(unpacked).error()));
    auto next = std::make_unique<Pending>(
        Pending{std::make_unique<UnpackedPackage>(std::move(*unpacked)), std::nullopt,
                std::move(steps)});
    if (pending_ && pending_->prepared->must_follow(*next->package)) {
        if (auto committed = commit_pending(); !committed) return committed;
    }
    if (before_install) before_install(*next->package, archive);
    // The package owns its directory: dropping it removes the directory, installed or not.
    auto prepared = korvel::install::prepare_install(handle_, *next->package, options);
    if (!prepared) {
        steps = std::move(next->steps);
        return failed(std::move(prepared).error());
    }
    next->prepared.emplace(std::move(*prepared));
    if (auto committed = commit_pending(); !committed) return committed;
    pending_ = std::move(next);
    return {};
}

Result<void, korvel::install::InstallError> ArchiveInstaller::finish() { return commit_pending(); }

Result<void, korvel::install::InstallError> install_package_file(
    Korvel& handle, std::filesystem::path path, const korvel::install::InstallOptions& options,
    const BeforeInstall& before_install) {
    ArchiveInstaller installer(handle);
    if (auto added = installer.add(std::move(path), options, before_install, {}); !added) {
        return added;
    }
    return installer.finish();
}

}  // namespace korvel::cli::archive
