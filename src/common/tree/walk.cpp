// Walking a file tree: the chain of open directories, the depth-first walk built on the
// directory listing, and what is built on the walk alone (the size of a tree, the finishing
// of its directories after their contents).
#include "src/common/tree/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "src/common/file.h"
#include "src/common/tree/depth_first.h"
#include "src/common/tree/listing.h"

namespace korvel::common {

using tree_detail::kDirectoryFlags;
using tree_detail::moved_away;
using tree_detail::depth_first;
using tree_detail::out_of_memory;
using tree_detail::read_listing;

namespace {

// How many levels of a chain stay open: the current directory and the one above it at least,
// so that the next one up can always be reopened from a directory that could be searched; a
// few more spare the reopening when work goes down and up again near one depth.
constexpr std::size_t kOpenLevels = 4;

}  // namespace

namespace tree_detail {

// This is the error a chain gives when the directory reached through ".." does not match, by
// device and inode, the one recorded on entering.
IoError moved_away() {
    return IoError::custom("a directory was moved away while its tree was being worked on");
}

IoError out_of_memory() { return IoError::from_code(ENOMEM); }

// Reads a whole listing at once. Nothing is thrown for I/O: a failure to open gives an empty
// listing with its error code, and a failure to read keeps the entries read so far plus the code.
std::unique_ptr<WalkDir::Listing> read_listing(int directory) {
    auto listing = std::make_unique<WalkDir::Listing>();
    auto opened = DirListing::of(directory);
    if (!opened) {
        listing->error = opened.error().code;
        return listing;
    }
    for (;;) {
        auto entry = opened->next_entry();
        if (!entry) {
            listing->error = entry.error().code;
            break;
        }
        if (!*entry) break;
        listing->remaining.push_back(std::move(**entry));
    }
    // The entries are reversed so that back() is the first entry and pop_back hands them out in
    // listing order: a, b, c are stored as c, b, a.
    std::reverse(listing->remaining.begin(), listing->remaining.end());
    return listing;
}

}  // namespace tree_detail

// The root level's name stays empty and is never read, since paths start at level 1; its device
// and inode let a reopened root be checked.
Result<DirectoryChain, IoError> DirectoryChain::start(FileDescriptor root, int reopen_flags) {
    struct stat status;
    if (::fstat(root.get(), &status) != 0) return Fail{IoError::last()};
    DirectoryChain chain(reopen_flags);
    chain.levels_.push_back(Level{{}, status.st_dev, status.st_ino, std::move(root)});
    return chain;
}

Result<void, IoError> DirectoryChain::enter(std::string name, FileDescriptor directory) {
    struct stat status;
    if (::fstat(directory.get(), &status) != 0) return Fail{IoError::last()};
    levels_.push_back(Level{std::move(name), status.st_dev, status.st_ino, std::move(directory)});
    // Keeps only the last kOpenLevels levels open. With levels 0 to 5, level 1 is closed here, and
    // level 0 was closed when level 4 was entered.
    if (levels_.size() > kOpenLevels) levels_[levels_.size() - 1 - kOpenLevels].fd = FileDescriptor();
    return {};
}

Result<void, IoError> DirectoryChain::leave() {
    if (levels_.size() < 2) return Fail{IoError::from_code(EINVAL)};
    levels_.pop_back();
    // Keeps the current level and the one above it open. From levels 0 to 5, leaving 5 and then 4
    // needs nothing, but leaving 3 reopens level 1 from level 2.
    if (levels_.size() >= 2 && !levels_[levels_.size() - 2].fd.valid()) {
        return reopen_above_current();
    }
    return {};
}

// Takes ".." of the current level only if its device and inode match those of the level above. On
// failure that level stays closed, and the pop done by leave is not undone.
Result<void, IoError> DirectoryChain::reopen_above_current() {
    Level& above = levels_[levels_.size() - 2];
    FileDescriptor directory(::openat(current(), "..", reopen_flags_ | kDirectoryFlags));
    if (!directory.valid()) return Fail{IoError::last()};
    struct stat status;
    if (::fstat(directory.get(), &status) != 0) return Fail{IoError::last()};
    if (status.st_dev != above.device || status.st_ino != above.inode) return Fail{moved_away()};
    above.fd = std::move(directory);
    return {};
}

// Levels root, a, b give "a/b"; the root alone gives an empty string.
std::string DirectoryChain::relative_path() const {
    std::string path;
    for (std::size_t level = 1; level < levels_.size(); ++level) {
        if (level > 1) path += '/';
        path += levels_[level].name;
    }
    return path;
}

// listings_[i] is what is left of chain level i's listing, with the root's first.
WalkDir::WalkDir(DirectoryChain chain, std::unique_ptr<Listing> root) : chain_(std::move(chain)) {
    listings_.push_back(std::move(root));
}
WalkDir::WalkDir(WalkDir&&) noexcept = default;
WalkDir& WalkDir::operator=(WalkDir&&) noexcept = default;
WalkDir::~WalkDir() = default;

// Plain open follows a symbolic link given as the root. An error in the root's listing does not
// fail this call: it is kept in the listing and becomes an error item once the root's entries are
// used up.
Result<WalkDir, IoError> walk_dir(const std::filesystem::path& root) {
    FileDescriptor directory(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return Fail{IoError::last()};
    try {
        auto listing = read_listing(directory.get());
        auto chain = DirectoryChain::start(std::move(directory));
        if (!chain) return Fail{chain.error()};
        return WalkDir(std::move(*chain), std::move(listing));
    } catch (const std::bad_alloc&) {
        return Fail{out_of_memory()};
    }
}

std::optional<WalkItem> WalkDir::next() {
    auto type = advance();
    if (!type) return std::nullopt;
    if (!type->ok()) return WalkItem(Fail{std::move(*type).error()});
    try {
        return WalkItem(WalkEntry{last_relative_path(), type->value()});
    } catch (const std::bad_alloc&) {
        end();
        return WalkItem(Fail{out_of_memory()});
    }
}

// A std::bad_alloc from step ends the walk after one error item.
std::optional<Result<mode_t, IoError>> WalkDir::advance() {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        end();
        return Result<mode_t, IoError>(Fail{out_of_memory()});
    }
}

std::optional<Result<mode_t, IoError>> WalkDir::step() {
    using Item = Result<mode_t, IoError>;
    while (!listings_.empty()) {
        Listing& top = *listings_.back();
        // A used-up listing is dropped and the chain goes up with it, which keeps the two in step,
        // before the listing's read error, if any, becomes the item. A failed leave ends the walk.
        if (top.remaining.empty()) {
            const int error = top.error;
            listings_.pop_back();
            if (listings_.empty()) {
                end();
            } else if (auto left = chain_.leave(); !left) {
                end();
                return Item(Fail{std::move(left).error()});
            }
            if (error != 0) return Item(Fail{IoError::from_code(error)});
            continue;
        }
        // These are recorded before any entering, so last_directory_ is the directory that holds
        // the entry and last_depth_ is one past that directory's depth.
        last_name_ = std::move(top.remaining.back().name);
        const unsigned char listed_type = top.remaining.back().type;
        top.remaining.pop_back();
        last_directory_ = chain_.current();
        last_depth_ = chain_.depth() + 1;
        last_entered_ = false;
        auto listed = entry_file_type(last_directory_, last_name_, listed_type);
        if (!listed) return Item(Fail{std::move(listed).error()});
        const mode_t type = *listed;
        // Entering right away puts a directory's contents after it. If entering fails, the error
        // item replaces the directory's own entry, and its contents are skipped.
        if (type == S_IFDIR) {
            if (auto entered = enter(last_name_); !entered) return Item(Fail{std::move(entered).error()});
        }
        return Item(type);
    }
    return std::nullopt;
}

// A sub-directory is opened without following a link, so a directory swapped for a link
// during the walk is not entered; its contents come next.
Result<void, IoError> WalkDir::enter(const std::string& name) {
    FileDescriptor directory(::openat(chain_.current(), name.c_str(), O_RDONLY | kDirectoryFlags));
    if (!directory.valid()) return Fail{IoError::last()};
    auto listing = read_listing(directory.get());
    // Room first, so that nothing can fail once the chain has gone down.
    listings_.reserve(listings_.size() + 1);
    if (auto entered = chain_.enter(name, std::move(directory)); !entered) return entered;
    listings_.push_back(std::move(listing));
    last_entered_ = true;
    return {};
}

// With no listing left, step gives no value from now on.
void WalkDir::end() noexcept {
    listings_.clear();
    chain_.clear();
    last_directory_ = -1;
    last_depth_ = 0;
    last_entered_ = false;
}

// An entered directory is read through its open descriptor; any other entry is read by name
// without following a link.
Result<struct stat, IoError> WalkDir::last_status() const {
    struct stat status;
    const int rc = last_entered_ ? ::fstat(chain_.current(), &status)
                                 : ::fstatat(last_directory_, last_name_.c_str(), &status,
                                             AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return Fail{IoError::last()};
    return status;
}

// An entry c inside a/b has last_depth_ 3, so levels 1 and 2 give "a/b/" and then "c" is added; an
// entered directory's own level is not read.
std::filesystem::path WalkDir::last_relative_path() const {
    std::string path;
    // The entry's own directory lies `last_depth_ - 1` levels below the root.
    for (std::size_t level = 1; level < last_depth_; ++level) {
        path += chain_.name_at(level);
        path += '/';
    }
    path += last_name_;
    return path;
}

// Uses advance, so no paths are built. The first error item or failed status, such as a directory
// that could not be entered, ends the count with that error.
Result<std::uint64_t, IoError> tree_size(const std::filesystem::path& root) {
    auto walk = walk_dir(root);
    if (!walk) return Fail{walk.error()};
    try {
        std::set<std::pair<dev_t, ino_t>> seen;
        std::uint64_t total = 0;
        while (auto item = walk->advance()) {
            if (!item->ok()) return Fail{item->error()};
            auto status = walk->last_status();
            if (!status) return Fail{std::move(status).error()};
            // An entry of one link, or a directory, is met once: only the others need the set.
            const bool once = status->st_nlink <= 1 || S_ISDIR(status->st_mode);
            // A file with two hard links is met twice; the second emplace finds its pair already
            // there, and its size is not added again.
            if (once || seen.emplace(status->st_dev, status->st_ino).second) {
                total += static_cast<std::uint64_t>(status->st_size);
            }
        }
        return total;
    } catch (const std::bad_alloc&) {
        return Fail{out_of_memory()};
    }
}

namespace {

// Hands each directory to a caller's `finish` once its contents are done.
struct DirectoryFinishing {
    const std::function<Result<void, IoError>(int directory)>& finish;
    std::optional<IoError> error;

    Result<FileDescriptor, IoError> open(int parent, const std::string& name) {
        FileDescriptor directory(::openat(parent, name.c_str(), O_RDONLY | kDirectoryFlags));
        if (!directory.valid()) return Fail{IoError::last()};
        return directory;
    }
    bool other(int, const std::string&) { return true; }
    // Runs finish on a directory, keeps its error if it fails, and returns whether it succeeded.
    bool left(int directory, int, const std::string&) {
        auto finished = finish(directory);
        if (!finished) error = std::move(finished).error();
        return finished.ok();
    }
    // Keeps the walk's error for finish_directories_below to return, and answers false.
    bool failed(IoError failure) {
        error = std::move(failure);
        return false;
    }
};

}  // namespace

Result<void, IoError> finish_directories_below(
    int root, const std::function<Result<void, IoError>(int directory)>& finish) {
    try {
        // Opening "." gives the chain a descriptor of its own and leaves the caller's root open;
        // the default O_RDONLY reopen flags keep reopened levels readable.
        FileDescriptor directory(::openat(root, ".", O_RDONLY | kDirectoryFlags));
        if (!directory.valid()) return Fail{IoError::last()};
        auto chain = DirectoryChain::start(std::move(directory));
        if (!chain) return Fail{std::move(chain).error()};
        DirectoryFinishing finishing{finish, std::nullopt};
        depth_first(*chain, finishing);
        if (finishing.error) return Fail{std::move(*finishing.error)};
        return {};
    } catch (const std::bad_alloc&) {
        return Fail{out_of_memory()};
    }
}

}  // namespace korvel::common
