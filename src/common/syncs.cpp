#include "src/common/syncs.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/common/file.h"
#include "src/common/quiet_thread.h"
#include "src/common/tree.h"

namespace korvel::common {

namespace {

// A name below the directory it lies in, up to a whole path at the top. The path that names a
// failed sync is made from these only then, so that a deep tree costs no path per entry.
struct Place {
    std::string name;
    std::shared_ptr<const Place> parent;

    std::string path() const {
        std::string joined = name;
        for (const Place* above = parent.get(); above != nullptr; above = above->parent.get()) {
            joined.insert(0, above->name + "/");
        }
        return joined;
    }
};

// The syncs of whole file systems, shared by every set of the process: one sync covers what
// every set wrote before it began, so sets that wait one after another share a sync where each
// would otherwise make its own, and a file system sees one flush for several packages. The
// syncs of one file system run one at a time, numbered from 1 as they start.
class FileSystemSyncs {
public:
    static FileSystemSyncs& instance() {
        static FileSystemSyncs syncs;
        return syncs;
    }

    /// The number of the syncs of `device` started so far: the writes made until now are
    /// covered by the sync that follows.
    std::uint64_t ticket(dev_t device) {
        const std::lock_guard lock(mutex_);
        return devices_[device].started;
    }

    /// Waits for the first sync of the file system `device_number` started after `ticket` was
    /// taken, making it here through the directory `dir` on it when none has started yet: its
    /// error number, or 0.
    int cover(int dir, dev_t device_number, std::uint64_t ticket) {
        const std::uint64_t covering = ticket + 1;
        std::unique_lock lock(mutex_);
        Device& device = devices_[device_number];
        for (;;) {
            if (device.done >= covering) {
                const auto failed = device.failed.find(covering);
                return failed == device.failed.end() ? 0 : failed->second;
            }
            if (!device.running) break;
            finished_.wait(lock);
        }
        // None runs, so every sync started is done, and the covering one is the next.
        device.running = true;
        const std::uint64_t number = ++device.started;
        lock.unlock();
        const int code = ::syncfs(dir) == 0 ? 0 : errno;
        lock.lock();
        device.running = false;
        device.done = number;
        if (code != 0) device.failed.emplace(number, code);
        finished_.notify_all();
        return code;
    }

private:
    struct Device {
        std::uint64_t started = 0;
        std::uint64_t done = 0;
        bool running = false;
        /// The syncs that failed, by number, with their error numbers; few, and kept.
        std::map<std::uint64_t, int> failed;
    };

    FileSystemSyncs() = default;

    std::mutex mutex_;
    std::condition_variable finished_;
    std::map<dev_t, Device> devices_;
};

// What one sync puts on disk.
enum class SyncKind { FileData, Directory, FileSystem };

// An entry open for its sync: a regular file's data, a directory's entries, or the whole file
// system holding it (with the file system's number and the ticket of `FileSystemSyncs`), with
// where it lies, for a failure to name it.
struct Unsynced {
    FileDescriptor fd;
    SyncKind kind;
    std::shared_ptr<const Place> place;
    dev_t device = 0;
    std::uint64_t ticket = 0;
};

int sync_one(const Unsynced& entry) {
    int synced = 0;
    switch (entry.kind) {
        case SyncKind::FileData: synced = ::fdatasync(entry.fd.get()); break;
        case SyncKind::Directory: synced = ::fsync(entry.fd.get()); break;
        case SyncKind::FileSystem:
            return FileSystemSyncs::instance().cover(entry.fd.get(), entry.device, entry.ticket);
    }
    return synced == 0 ? 0 : errno;
}

// How many syncs run side by side, and how many entries the process holds open for their
// syncs at most: a set larger than that waits for room as it starts them.
constexpr std::size_t kSyncThreads = 32;
constexpr std::size_t kMostOpen = 512;

}  // namespace

// A sync of a whole file system that a set needs: one started after the set's writes.
struct FileSystemNeed {
    FileDescriptor dir;
    dev_t device;
    std::uint64_t ticket;
    std::string path;
};

// The syncs one set started and how many of them are done, and the syncs of whole file
// systems it needs, made only when it waits.
struct PendingSyncs::Group {
    std::vector<FileSystemNeed> file_systems;
    std::mutex mutex;
    std::condition_variable all_done;
    std::size_t started = 0;
    std::size_t finished = 0;
    std::size_t first_failed = std::numeric_limits<std::size_t>::max();
    int error = 0;
    std::string failed_path;

    void finish(std::size_t index, int code, const Place& place) {
        const std::lock_guard lock(mutex);
        if (code != 0 && index < first_failed) {
            first_failed = index;
            error = code;
            failed_path = place.path();
        }
        // Under the lock: the waiter cannot see the count and drop the group before this is done.
        if (++finished == started) all_done.notify_all();
    }

    // A failed sync of a whole file system, which counts after every sync started.
    void finish_late(int code, const std::string& path) {
        if (first_failed != std::numeric_limits<std::size_t>::max()) return;
        first_failed = started;
        error = code;
        failed_path = path;
    }
};

namespace {

// The threads that run the syncs, started with the first sync and kept until the process ends.
class SyncPool {
public:
    static SyncPool& instance() {
        static SyncPool pool;
        return pool;
    }

    SyncPool(const SyncPool&) = delete;
    SyncPool& operator=(const SyncPool&) = delete;

    ~SyncPool() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_ready_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    /// Runs `entry`'s sync for `group` as its `index`-th, on a thread of the pool, or here and
    /// now when the pool has none.
    void start(PendingSyncs::Group& group, std::size_t index, Unsynced entry) {
        std::unique_lock lock(mutex_);
        if (!tried_) start_threads();
        if (threads_.empty()) {
            lock.unlock();
            group.finish(index, sync_one(entry), *entry.place);
            return;
        }
        room_.wait(lock, [&] { return open_ < kMostOpen; });
        queue_.push_back(Task{&group, index, std::move(entry)});
        ++open_;
        lock.unlock();
        work_ready_.notify_one();
    }

private:
    struct Task {
        PendingSyncs::Group* group;
        std::size_t index;
        Unsynced entry;
    };

    SyncPool() = default;

    // Called with the lock held. A thread that cannot be made leaves the work to the others,
    // or to the caller when there are none.
    void start_threads() {
        tried_ = true;
        try {
            threads_.reserve(kSyncThreads);
        } catch (const std::bad_alloc&) {
            return;
        }
        for (std::size_t i = 0; i < kSyncThreads; ++i) {
            auto thread = start_quiet_thread([this] { work(); });
            if (!thread) break;
            threads_.push_back(std::move(*thread));
        }
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            Task task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            const int code = sync_one(task.entry);
            task.entry.fd = FileDescriptor();
            task.group->finish(task.index, code, *task.entry.place);
            lock.lock();
            --open_;
            room_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable room_;
    std::deque<Task> queue_;
    /// Entries queued or being synced.
    std::size_t open_ = 0;
    std::vector<std::thread> threads_;
    bool tried_ = false;
    bool stopping_ = false;
};

constexpr int kSyncDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

Result<Unsynced, IoError> open_for_sync(int directory, const char* name, bool is_directory,
                                        int extra_flags, std::shared_ptr<const Place> place) {
    const int flags = (is_directory ? kSyncDirectoryFlags : O_RDONLY | O_CLOEXEC | O_NONBLOCK) |
                      extra_flags;
    FileDescriptor entry(::openat(directory, name, flags));
    if (!entry.valid()) return Fail{IoError::last()};
    return Unsynced{std::move(entry), is_directory ? SyncKind::Directory : SyncKind::FileData,
                    std::move(place)};
}

}  // namespace

PendingSyncs::PendingSyncs() = default;

PendingSyncs::~PendingSyncs() {
    if (group_) static_cast<void>(wait());
}

PendingSyncs::PendingSyncs(PendingSyncs&&) noexcept = default;

PendingSyncs& PendingSyncs::operator=(PendingSyncs&& other) noexcept {
    if (this != &other) {
        if (group_) static_cast<void>(wait());
        group_ = std::move(other.group_);
    }
    return *this;
}

namespace {

void start_sync(std::unique_ptr<PendingSyncs::Group>& slot, Unsynced entry) {
    // Made with the first sync: a set moved from, like one never used, has none.
    if (!slot) slot = std::make_unique<PendingSyncs::Group>();
    PendingSyncs::Group& group = *slot;
    std::size_t index;
    {
        const std::lock_guard lock(group.mutex);
        index = group.started++;
    }
    SyncPool::instance().start(group, index, std::move(entry));
}

}  // namespace

Result<void, IoError> PendingSyncs::add_tree(const std::filesystem::path& root) {
    auto walk = walk_dir(root);
    if (!walk) return Fail{walk.error()};
    auto top_place = std::make_shared<const Place>(Place{root.native(), nullptr});
    try {
        // The directories above the entry met last, by depth: the walk goes in pre-order.
        std::vector<std::shared_ptr<const Place>> above{top_place};
        // Everything is written already, so the order of the syncs does not matter.
        while (auto item = walk->advance()) {
            if (!item->ok()) return Fail{item->error()};
            const mode_t type = **item;
            if (type != S_IFREG && type != S_IFDIR) continue;
            const std::size_t depth = walk->last_depth();
            above.resize(depth);
            auto place = std::make_shared<const Place>(Place{walk->last_name(), above.back()});
            if (type == S_IFDIR) above.push_back(place);
            auto entry = open_for_sync(walk->last_directory(), walk->last_name().c_str(),
                                       type == S_IFDIR, O_NOFOLLOW, std::move(place));
            if (!entry) return Fail{std::move(entry).error()};
            start_sync(group_, std::move(*entry));
        }
    } catch (const std::bad_alloc&) {
        return Fail{IoError::from_code(ENOMEM)};
    }
    auto top = open_for_sync(AT_FDCWD, root.c_str(), true, O_NOFOLLOW, std::move(top_place));
    if (!top) return Fail{std::move(top).error()};
    start_sync(group_, std::move(*top));
    return {};
}

Result<void, IoError> PendingSyncs::add_file(const std::filesystem::path& path) {
    auto entry = open_for_sync(AT_FDCWD, path.c_str(), false, O_NOFOLLOW,
                               std::make_shared<const Place>(Place{path.native(), nullptr}));
    if (!entry) return Fail{std::move(entry).error()};
    start_sync(group_, std::move(*entry));
    return {};
}

Result<void, IoError> PendingSyncs::add_directory(const std::filesystem::path& dir) {
    auto entry = open_for_sync(AT_FDCWD, dir.c_str(), true, 0,
                               std::make_shared<const Place>(Place{dir.native(), nullptr}));
    if (!entry) return Fail{std::move(entry).error()};
    start_sync(group_, std::move(*entry));
    return {};
}

Result<void, IoError> PendingSyncs::add_file_system(const std::filesystem::path& dir,
                                                    FileSystemSync when) {
    FileDescriptor opened(::open(dir.c_str(), kSyncDirectoryFlags));
    if (!opened.valid()) return Fail{IoError::last()};
    struct stat status {};
    if (::fstat(opened.get(), &status) != 0) return Fail{IoError::last()};
    const std::uint64_t ticket = FileSystemSyncs::instance().ticket(status.st_dev);
    if (when == FileSystemSync::Now) {
        start_sync(group_, Unsynced{std::move(opened), SyncKind::FileSystem,
                                    std::make_shared<const Place>(Place{dir.native(), nullptr}),
                                    status.st_dev, ticket});
        return {};
    }
    if (!group_) group_ = std::make_unique<Group>();
    try {
        group_->file_systems.push_back(
            FileSystemNeed{std::move(opened), status.st_dev, ticket, dir.native()});
    } catch (const std::bad_alloc&) {
        return Fail{IoError::from_code(ENOMEM)};
    }
    return {};
}

namespace {

// The sync's error number, and a text that names the file before the system's description,
// so that whoever shows it tells which of many files failed.
IoError sync_error(int code, const std::string& path) {
    return IoError{code, "\"" + path + "\": " + IoError::from_code(code).fmt()};
}

}  // namespace

Result<void, IoError> PendingSyncs::wait() {
    // Nothing was ever started (or the set was moved from): nothing to wait for.
    if (!group_) return {};
    Group& group = *group_;
    // The syncs of whole file systems are made or awaited here; a failure among them counts
    // after any of the set's own, which were started first.
    for (const FileSystemNeed& need : group.file_systems) {
        const int code =
            FileSystemSyncs::instance().cover(need.dir.get(), need.device, need.ticket);
        if (code == 0) continue;
        const std::lock_guard lock(group.mutex);
        group.finish_late(code, need.path);
    }
    group.file_systems.clear();
    std::unique_lock lock(group.mutex);
    group.all_done.wait(lock, [&] { return group.finished == group.started; });
    const int error = group.error;
    const std::string failed_path = std::exchange(group.failed_path, {});
    group.started = 0;
    group.finished = 0;
    group.first_failed = std::numeric_limits<std::size_t>::max();
    group.error = 0;
    if (error != 0) return Fail{sync_error(error, failed_path)};
    return {};
}

namespace {

// Other programs' unwritten data that one sync of the whole file system may wait for, at most:
// a few tenths of a second of writing on a slow disk, against the flush per file and per
// directory that a package of many small files would cost otherwise.
constexpr std::uint64_t kOthersUnwrittenAtMost = std::uint64_t{64} << 20;

// /proc/meminfo, opened once: read again from its start, it gives the figures of that moment.
const FileDescriptor& memory_figures() {
    static const FileDescriptor meminfo(::open("/proc/meminfo", O_RDONLY | O_CLOEXEC));
    return meminfo;
}

// "Dirty:" of /proc/meminfo in bytes, or none when it cannot be read.
std::optional<std::uint64_t> unwritten_bytes() {
    const FileDescriptor& meminfo = memory_figures();
    if (!meminfo.valid()) return std::nullopt;
    // The field is in the first few lines; one read holds them.
    char text[1024];
    const ssize_t got = ::pread(meminfo.get(), text, sizeof text - 1, 0);
    if (got <= 0) return std::nullopt;
    text[got] = '\0';
    const char* field = std::strstr(text, "\nDirty:");
    if (field == nullptr) return std::nullopt;
    char* end = nullptr;
    const unsigned long long kib = std::strtoull(field + 7, &end, 10);
    if (end == field + 7) return std::nullopt;
    return std::uint64_t{kib} << 10;
}

}  // namespace

void keep_memory_figures() { static_cast<void>(memory_figures()); }

bool file_system_sync_pays(const std::filesystem::path& dir, std::uint64_t written) {
    struct statfs fs {};
    if (::statfs(dir.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case TMPFS_MAGIC: return true;
        // A sync of the whole commits their journal (or transaction) with everything in it.
        case EXT4_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC: break;
        // Anything else (a FUSE file system among them) may not pass it on to its disk.
        default: return false;
    }
    const auto unwritten = unwritten_bytes();
    if (!unwritten) return false;
    return *unwritten <= written || *unwritten - written <= kOthersUnwrittenAtMost;
}

}  // namespace korvel::common
