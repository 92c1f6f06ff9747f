// A FUSE file system over a backing directory that behaves as a disk does across a power cut:
// the data written to a file stays in this process's memory until that file is fsynced or
// fdatasynced, and only then reaches the backing file; everything else (creating, renaming,
// removing, linking, modes, times, directories) goes straight to the backing directory. Ending
// this process, by any signal, is the power cut: unsynced data is simply gone, and the backing
// directory holds what a machine would find on its disk after the reboot.
//
//     powercut-fs BACKING MOUNTPOINT [CUT_AT]   (in the foreground until killed or unmounted)
//
// It prints "mounted" on its standard output once the mount point can be used, and "synced"
// after each sync request (a file's fsync or fdatasync, a directory's fsync) it has answered.
// With CUT_AT, the power fails just as the CUT_AT-th sync request arrives: the file system
// prints "cut" and ends before it applies that sync, by SIGKILL, as a cut from outside ends it.
// A line "cut N" on its standard input moves the cut to the N-th sync request from then on
// (none for 0): it answers "armed" once the syncs before the line are all reported. So a cut
// can be counted from a moment of the test's own, past the syncs of mounting and preparing.
// Syncs made by several threads of a program reach it in some order; their count does not
// depend on it.
//
// A file's unsynced data is kept by pages: a page changed since the file's last sync lives here
// and answers its reads, the rest still comes from the backing file, and the file's size is
// its own. So a disk image whose device flushes it (a loop device under a real file system)
// costs only the pages changed between flushes.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace {

int backing_root = -1;
std::mutex state_lock;
constexpr off_t kPage = 4096;

// What a file holds beyond its backing file since its last sync.
struct Image {
    // The file's size.
    off_t size = 0;
    // The bytes of the backing file that still hold the file's data below `size` (a
    // truncation since the sync cuts them short); past them, what no page holds reads as 0.
    off_t backing_valid = 0;
    // The pages written since the sync, each kPage bytes, by page number.
    std::map<off_t, std::string> pages;
};

// The image of each file changed since its last sync, by backing inode: an inode names the
// file whatever it is renamed to, and stays in use while a descriptor holds it.
std::map<ino_t, Image> unsynced;
// The sync request the power cut falls on (counting from 1; 0 for none), and those received.
unsigned long cut_at_sync = 0;
unsigned long syncs_received = 0;

// The path below the backing root that the kernel's absolute path names.
const char* below(const char* path) {
    while (*path == '/') ++path;
    return *path == '\0' ? "." : path;
}

int fail() { return -errno; }

ino_t inode_of(int fd) {
    struct stat status;
    return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}

// The file's image, begun from the backing file the first time it is changed after a sync.
Image* image_of(int fd) {
    const ino_t inode = inode_of(fd);
    auto found = unsynced.find(inode);
    if (found != unsynced.end()) return &found->second;
    struct stat status;
    if (::fstat(fd, &status) != 0) return nullptr;
    Image image;
    image.size = status.st_size;
    image.backing_valid = status.st_size;
    return &unsynced.emplace(inode, std::move(image)).first->second;
}

// Reads the file's bytes from `offset` up to `size` of them, as its image has them; gives
// the count read, or -1 with errno.
ssize_t read_image(int fd, const Image& image, char* buffer, std::size_t size, off_t offset) {
    if (offset >= image.size) return 0;
    const std::size_t count = std::min(size, static_cast<std::size_t>(image.size - offset));
    std::memset(buffer, 0, count);
    // What the backing file still holds first, then the pages written over it.
    if (offset < image.backing_valid) {
        const std::size_t wanted =
            std::min(count, static_cast<std::size_t>(image.backing_valid - offset));
        std::size_t filled = 0;
        while (filled < wanted) {
            const ssize_t got = ::pread(fd, buffer + filled, wanted - filled,
                                        offset + static_cast<off_t>(filled));
            if (got < 0) return -1;
            if (got == 0) break;  // the rest reads as 0
            filled += static_cast<std::size_t>(got);
        }
    }
    const off_t end = offset + static_cast<off_t>(count);
    for (auto page = image.pages.lower_bound(offset / kPage);
         page != image.pages.end() && page->first * kPage < end; ++page) {
        const off_t from = std::max(offset, page->first * kPage);
        const off_t to = std::min(end, (page->first + 1) * kPage);
        std::memcpy(buffer + (from - offset), page->second.data() + (from - page->first * kPage),
                    static_cast<std::size_t>(to - from));
    }
    return static_cast<ssize_t>(count);
}

// The page `number` of the image, made from what the file holds there when not yet written.
std::string* page_of(int fd, Image& image, off_t number) {
    auto found = image.pages.find(number);
    if (found != image.pages.end()) return &found->second;
    std::string page(static_cast<std::size_t>(kPage), '\0');
    if (read_image(fd, image, page.data(), page.size(), number * kPage) < 0) return nullptr;
    return &image.pages.emplace(number, std::move(page)).first->second;
}

// Writes `size` bytes at `offset` into the image; -1 with errno when the backing file cannot
// be read.
int write_image(int fd, Image& image, const char* data, std::size_t size, off_t offset) {
    const off_t end = offset + static_cast<off_t>(size);
    for (off_t number = offset / kPage; number * kPage < end; ++number) {
        std::string* page = page_of(fd, image, number);
        if (page == nullptr) return -1;
        const off_t from = std::max(offset, number * kPage);
        const off_t to = std::min(end, (number + 1) * kPage);
        std::memcpy(page->data() + (from - number * kPage), data + (from - offset),
                    static_cast<std::size_t>(to - from));
    }
    image.size = std::max(image.size, end);
    return 0;
}

// The image cut or grown to `size`: what lies past a cut reads as 0 when it grows again.
void resize_image(Image& image, off_t size) {
    if (size < image.size) {
        image.pages.erase(image.pages.lower_bound((size + kPage - 1) / kPage), image.pages.end());
        if (auto last = image.pages.find(size / kPage); last != image.pages.end()) {
            const std::size_t kept = static_cast<std::size_t>(size % kPage);
            std::fill(last->second.begin() + static_cast<std::ptrdiff_t>(kept),
                      last->second.end(), '\0');
        }
        image.backing_valid = std::min(image.backing_valid, size);
    }
    image.size = size;
}

// Forgets the image of a file whose last name is about to go, so that a new file given the
// same inode later starts from its own contents.
void forget_if_last_link(const char* path) {
    struct stat status;
    if (::fstatat(backing_root, path, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode) && status.st_nlink <= 1) {
        unsynced.erase(status.st_ino);
    }
}

// A change of a file's data changes its modification time at once, as every other change of
// its metadata does: the time is the backing file's, whenever its data gets there.
int touch(int fd) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    return ::futimens(fd, times) == 0 ? 0 : fail();
}

// Writes the file's image to its backing file and syncs that: what a sync promises. The
// backing file keeps the times it had, which the writes here would change.
int write_back(int fd) {
    auto found = unsynced.find(inode_of(fd));
    if (found != unsynced.end()) {
        struct stat status;
        if (::fstat(fd, &status) != 0) return fail();
        const struct timespec times[2] = {status.st_atim, status.st_mtim};
        const Image& image = found->second;
        // Bytes cut off since the last sync are gone before any page lands over them.
        if (status.st_size > image.backing_valid &&
            ::ftruncate(fd, image.backing_valid) != 0) {
            return fail();
        }
        for (const auto& [number, page] : image.pages) {
            const off_t start = number * kPage;
            const std::size_t length =
                static_cast<std::size_t>(std::min(kPage, image.size - start));
            std::size_t written = 0;
            while (written < length) {
                const ssize_t put = ::pwrite(fd, page.data() + written, length - written,
                                             start + static_cast<off_t>(written));
                if (put < 0) return fail();
                written += static_cast<std::size_t>(put);
            }
        }
        if (::ftruncate(fd, image.size) != 0) return fail();
        if (::futimens(fd, times) != 0) return fail();
        unsynced.erase(found);
    }
    return ::fsync(fd) == 0 ? 0 : fail();
}

void* on_init(struct fuse_conn_info*, struct fuse_config* config) {
    // The kernel keeps no attributes or names of its own: the sizes come from the images.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->use_ino = 1;
    // An open file that is unlinked goes at once, as on a disk, rather than under a hidden
    // name until it is closed: a cut would leave that name behind.
    config->hard_remove = 1;
    // The kernel sends its first request once the file system is mounted: a test that reads
    // this line may use the mount point.
    std::puts("mounted");
    std::fflush(stdout);
    return nullptr;
}

int on_getattr(const char* path, struct stat* status, struct fuse_file_info* file) {
    std::lock_guard guard(state_lock);
    const int rc = file != nullptr ? ::fstat(static_cast<int>(file->fh), status)
                                   : ::fstatat(backing_root, below(path), status,
                                               AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return fail();
    if (auto found = unsynced.find(status->st_ino); found != unsynced.end()) {
        status->st_size = found->second.size;
        status->st_blocks = (status->st_size + 511) / 512;
    }
    return 0;
}

int on_readlink(const char* path, char* buffer, size_t size) {
    const ssize_t length = ::readlinkat(backing_root, below(path), buffer, size - 1);
    if (length < 0) return fail();
    buffer[length] = '\0';
    return 0;
}

int on_mknod(const char* path, mode_t mode, dev_t device) {
    return ::mknodat(backing_root, below(path), mode, device) == 0 ? 0 : fail();
}

int on_mkdir(const char* path, mode_t mode) {
    return ::mkdirat(backing_root, below(path), mode) == 0 ? 0 : fail();
}

int on_unlink(const char* path) {
    std::lock_guard guard(state_lock);
    forget_if_last_link(below(path));
    return ::unlinkat(backing_root, below(path), 0) == 0 ? 0 : fail();
}

int on_rmdir(const char* path) {
    return ::unlinkat(backing_root, below(path), AT_REMOVEDIR) == 0 ? 0 : fail();
}

int on_symlink(const char* target, const char* path) {
    return ::symlinkat(target, backing_root, below(path)) == 0 ? 0 : fail();
}

int on_rename(const char* from, const char* to, unsigned int flags) {
    std::lock_guard guard(state_lock);
    if ((flags & RENAME_EXCHANGE) == 0) forget_if_last_link(below(to));
    return ::renameat2(backing_root, below(from), backing_root, below(to), flags) == 0 ? 0
                                                                                      : fail();
}

int on_link(const char* from, const char* to) {
    return ::linkat(backing_root, below(from), backing_root, below(to), 0) == 0 ? 0 : fail();
}

int on_chmod(const char* path, mode_t mode, struct fuse_file_info* file) {
    if (file != nullptr) return ::fchmod(static_cast<int>(file->fh), mode) == 0 ? 0 : fail();
    return ::fchmodat(backing_root, below(path), mode, 0) == 0 ? 0 : fail();
}

int on_chown(const char* path, uid_t owner, gid_t group, struct fuse_file_info* file) {
    if (file != nullptr) {
        return ::fchown(static_cast<int>(file->fh), owner, group) == 0 ? 0 : fail();
    }
    return ::fchownat(backing_root, below(path), owner, group, AT_SYMLINK_NOFOLLOW) == 0
               ? 0
               : fail();
}

int resize(int fd, off_t size) {
    Image* image = image_of(fd);
    if (image == nullptr) return fail();
    resize_image(*image, size);
    return touch(fd);
}

int on_truncate(const char* path, off_t size, struct fuse_file_info* file) {
    std::lock_guard guard(state_lock);
    if (file != nullptr) return resize(static_cast<int>(file->fh), size);
    const int fd = ::openat(backing_root, below(path), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail();
    const int rc = resize(fd, size);
    ::close(fd);
    return rc;
}

int on_utimens(const char* path, const struct timespec times[2], struct fuse_file_info* file) {
    if (file != nullptr) return ::futimens(static_cast<int>(file->fh), times) == 0 ? 0 : fail();
    return ::utimensat(backing_root, below(path), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

// Every backing file is opened for reading and writing (this process is root), whatever the
// caller asked: the kernel has checked the caller's rights already, and an image needs both.
int open_backing(const char* path, struct fuse_file_info* file, int extra, mode_t mode) {
    const int fd = ::openat(backing_root, below(path),
                            O_RDWR | O_CLOEXEC | O_NOFOLLOW | extra, mode);
    if (fd < 0) return fail();
    file->fh = static_cast<uint64_t>(fd);
    if ((file->flags & O_TRUNC) != 0) {
        std::lock_guard guard(state_lock);
        return resize(fd, 0);
    }
    return 0;
}

int on_open(const char* path, struct fuse_file_info* file) {
    return open_backing(path, file, 0, 0);
}

int on_create(const char* path, mode_t mode, struct fuse_file_info* file) {
    return open_backing(path, file, O_CREAT | (file->flags & O_EXCL), mode);
}

int on_read(const char*, char* buffer, size_t size, off_t offset, struct fuse_file_info* file) {
    std::lock_guard guard(state_lock);
    const int fd = static_cast<int>(file->fh);
    if (auto found = unsynced.find(inode_of(fd)); found != unsynced.end()) {
        const ssize_t got = read_image(fd, found->second, buffer, size, offset);
        return got < 0 ? fail() : static_cast<int>(got);
    }
    const ssize_t got = ::pread(fd, buffer, size, offset);
    return got < 0 ? fail() : static_cast<int>(got);
}

int on_write(const char*, const char* data, size_t size, off_t offset,
             struct fuse_file_info* file) {
    std::lock_guard guard(state_lock);
    const int fd = static_cast<int>(file->fh);
    Image* image = image_of(fd);
    if (image == nullptr) return fail();
    const off_t start = (file->flags & O_APPEND) != 0 ? image->size : offset;
    if (write_image(fd, *image, data, size, start) != 0) return fail();
    if (const int rc = touch(fd); rc != 0) return rc;
    return static_cast<int>(size);
}

int on_statfs(const char*, struct statvfs* status) {
    return ::fstatvfs(backing_root, status) == 0 ? 0 : fail();
}

int on_release(const char*, struct fuse_file_info* file) {
    ::close(static_cast<int>(file->fh));
    return 0;
}

// Counts a sync request, and ends the file system when the cut falls on it; "cut" tells the
// test so before the program sees the disk go.
void on_sync_request() {
    if (++syncs_received != cut_at_sync) return;
    std::puts("cut");
    std::fflush(stdout);
    ::raise(SIGKILL);
}

int answered_sync(int rc) {
    std::puts("synced");
    std::fflush(stdout);
    return rc;
}

int on_fsync(const char*, int, struct fuse_file_info* file) {
    std::lock_guard guard(state_lock);
    on_sync_request();
    return answered_sync(write_back(static_cast<int>(file->fh)));
}

int on_opendir(const char* path, struct fuse_file_info* file) {
    const int fd = ::openat(backing_root, below(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail();
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return fail();
    }
    file->fh = reinterpret_cast<uint64_t>(listing);
    return 0;
}

int on_readdir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info* file,
               enum fuse_readdir_flags) {
    DIR* listing = reinterpret_cast<DIR*>(file->fh);
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing)) {
        struct stat status {};
        status.st_ino = entry->d_ino;
        status.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        if (fill(buffer, entry->d_name, &status, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) {
            break;
        }
    }
    return 0;
}

int on_releasedir(const char*, struct fuse_file_info* file) {
    ::closedir(reinterpret_cast<DIR*>(file->fh));
    return 0;
}

// Directory entries reach the backing directory at once: syncing one has nothing to add.
int on_fsyncdir(const char*, int, struct fuse_file_info*) {
    std::lock_guard guard(state_lock);
    on_sync_request();
    return answered_sync(0);
}

int on_access(const char* path, int mask) {
    return ::faccessat(backing_root, below(path), mask, AT_EACCESS) == 0 ? 0 : fail();
}

// Reads the lines "cut N" of standard input until it ends.
void read_commands() {
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        unsigned long count = 0;
        if (std::sscanf(line, "cut %lu", &count) != 1) continue;
        std::lock_guard guard(state_lock);
        cut_at_sync = count == 0 ? 0 : syncs_received + count;
        std::puts("armed");
        std::fflush(stdout);
    }
}

fuse_operations operations() {
    fuse_operations ops{};
    ops.init = on_init;
    ops.getattr = on_getattr;
    ops.readlink = on_readlink;
    ops.mknod = on_mknod;
    ops.mkdir = on_mkdir;
    ops.unlink = on_unlink;
    ops.rmdir = on_rmdir;
    ops.symlink = on_symlink;
    ops.rename = on_rename;
    ops.link = on_link;
    ops.chmod = on_chmod;
    ops.chown = on_chown;
    ops.truncate = on_truncate;
    ops.utimens = on_utimens;
    ops.open = on_open;
    ops.create = on_create;
    ops.read = on_read;
    ops.write = on_write;
    ops.statfs = on_statfs;
    ops.release = on_release;
    ops.fsync = on_fsync;
    ops.opendir = on_opendir;
    ops.readdir = on_readdir;
    ops.releasedir = on_releasedir;
    ops.fsyncdir = on_fsyncdir;
    ops.access = on_access;
    return ops;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: powercut-fs BACKING MOUNTPOINT [CUT_AT]\n");
        return 2;
    }
    if (argc == 4) {
        char* end = nullptr;
        cut_at_sync = std::strtoul(argv[3], &end, 10);
        if (*argv[3] == '\0' || *end != '\0' || cut_at_sync == 0) {
            std::fprintf(stderr, "powercut-fs: CUT_AT must be a positive number\n");
            return 2;
        }
    }
    backing_root = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (backing_root < 0) {
        std::perror(argv[1]);
        return 1;
    }
    ::umask(0);  // the kernel has applied the caller's umask to every mode it passes on
    // Foreground, one thread; other users (the tests' changed roots) may enter, and the kernel
    // checks rights by the modes, as on a disk.
    char program[] = "powercut-fs";
    char foreground[] = "-f";
    char single_thread[] = "-s";
    char options_flag[] = "-o";
    char options[] = "allow_other,default_permissions,fsname=powercut,subtype=powercut";
    char* fuse_argv[] = {program, foreground, single_thread, options_flag, options, argv[2],
                         nullptr};
    const fuse_operations ops = operations();
    std::thread(read_commands).detach();
    return fuse_main(6, fuse_argv, &ops, nullptr);
}
