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
// Syncs made by several threads of a program reach it in some order; their count does not
// depend on it.
//
// A file's data is buffered whole: from its first change after a sync, the file's image (its
// backing contents with every later write and size change) lives here and answers its reads
// and its size. The tests that use it write small files only.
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
#include <utility>

namespace {

int backing_root = -1;
std::mutex state_lock;
// The unsynced contents of each file changed since its last sync, by backing inode: an inode
// names the file whatever it is renamed to, and stays in use while a descriptor holds it.
std::map<ino_t, std::string> unsynced;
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

// The file's image, read from the backing file the first time it is changed after a sync.
std::string* image_of(int fd) {
    const ino_t inode = inode_of(fd);
    auto found = unsynced.find(inode);
    if (found != unsynced.end()) return &found->second;
    struct stat status;
    if (::fstat(fd, &status) != 0) return nullptr;
    std::string contents(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t filled = 0;
    while (filled < contents.size()) {
        const ssize_t got = ::pread(fd, contents.data() + filled, contents.size() - filled,
                                    static_cast<off_t>(filled));
        if (got <= 0) return nullptr;
        filled += static_cast<std::size_t>(got);
    }
    return &unsynced.emplace(inode, std::move(contents)).first->second;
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
        const std::string& contents = found->second;
        std::size_t written = 0;
        while (written < contents.size()) {
            const ssize_t put = ::pwrite(fd, contents.data() + written, contents.size() - written,
                                         static_cast<off_t>(written));
            if (put < 0) return fail();
            written += static_cast<std::size_t>(put);
        }
        if (::ftruncate(fd, static_cast<off_t>(contents.size())) != 0) return fail();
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
        status->st_size = static_cast<off_t>(found->second.size());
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
    std::string* image = image_of(fd);
    if (image == nullptr) return fail();
    image->resize(static_cast<std::size_t>(size), '\0');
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
        const std::string& contents = found->second;
        if (static_cast<std::size_t>(offset) >= contents.size()) return 0;
        const std::size_t count =
            std::min(size, contents.size() - static_cast<std::size_t>(offset));
        std::memcpy(buffer, contents.data() + offset, count);
        return static_cast<int>(count);
    }
    const ssize_t got = ::pread(fd, buffer, size, offset);
    return got < 0 ? fail() : static_cast<int>(got);
}

int on_write(const char*, const char* data, size_t size, off_t offset,
             struct fuse_file_info* file) {
    std::lock_guard guard(state_lock);
    std::string* image = image_of(static_cast<int>(file->fh));
    if (image == nullptr) return fail();
    const std::size_t start =
        (file->flags & O_APPEND) != 0 ? image->size() : static_cast<std::size_t>(offset);
    if (image->size() < start + size) image->resize(start + size, '\0');
    std::memcpy(image->data() + start, data, size);
    if (const int rc = touch(static_cast<int>(file->fh)); rc != 0) return rc;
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
    return fuse_main(6, fuse_argv, &ops, nullptr);
}
