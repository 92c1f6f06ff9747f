// Measuring a payload before its installation, readying an owned one to be moved in place of
// copying it, and predicting where the copy would fail.
#include "src/install/payload_measure.h"

#include <fcntl.h>

#include <cerrno>

namespace korvel::install {
namespace {

namespace fs = std::filesystem;
using common::FileDescriptor;
using common::IoError;

// What the copy says of a modification time it cannot set, and of a kind of file it does not
// copy: a moved payload fails where the copy fails, with the same words.
IoError time_before_1970() {
    return IoError::custom("modification time before 1970-01-01 cannot be kept");
}

IoError kind_not_copied() {
    return IoError::custom("only regular files, directories and symbolic links can be copied");
}

constexpr int kReading = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
constexpr int kCreating = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int kPlace = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

Result<std::uint64_t, IoError> PayloadMeasure::operator()(const fs::path& bundle) {
    bundle_ = bundle;
    auto walk = common::walk_dir(bundle);
    if (!walk) return Fail{walk.error()};
    // Entries come without their relative paths, which cost their depth each: a path is
    // made only for a failure.
    while (auto item = walk->advance()) {
        if (!item->ok()) return Fail{item->error()};
        auto status = walk->last_status();
        if (!status) return Fail{std::move(status).error()};
        count(*status);
        if (!copy_failure_) take(*walk, *status);
    }
    if (!copy_failure_ && !unkept_times_.empty()) keep_unkept_time();
    return size_;
}

void PayloadMeasure::count(const struct stat& status) {
    // A directory is met once; so is any other entry of one link, unless it is the last
    // name of a file whose other names were split off.
    const std::pair key{status.st_dev, status.st_ino};
    bool first = true;
    if (!S_ISDIR(status.st_mode) && status.st_nlink > 1) {
        first = seen_.insert(key).second;
    } else if (!S_ISDIR(status.st_mode) && !seen_.empty()) {
        first = seen_.count(key) == 0;
    }
    if (first) size_ += static_cast<std::uint64_t>(status.st_size);
}

void PayloadMeasure::take(const common::WalkDir& walk, const struct stat& status) {
    if (!unkept_times_.empty() && unkept_times_.back().depth >= walk.last_depth()) {
        keep_unkept_time();
        return;
    }
    if (auto taken = prepare(walk, status); !taken) {
        const fs::path relative = walk.last_relative_path();
        copy_failure_ = common::CopyError{bundle_ / relative, copy_ / relative,
                                          std::move(taken).error()};
    }
}

void PayloadMeasure::keep_unkept_time() {
    const fs::path& relative = unkept_times_.back().relative_path;
    copy_failure_ = common::CopyError{bundle_ / relative, copy_ / relative, time_before_1970()};
}

Result<void, IoError> PayloadMeasure::prepare(const common::WalkDir& walk,
                                              const struct stat& status) {
    const int directory = walk.last_directory();
    const char* name = walk.last_name().c_str();
    if (S_ISLNK(status.st_mode)) {
        const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
        if (owned_ && ::utimensat(directory, name, now, AT_SYMLINK_NOFOLLOW) != 0) {
            return Fail{IoError::last()};
        }
        return {};
    }
    if (S_ISDIR(status.st_mode)) {
        if (status.st_mtim.tv_sec < 0) {
            unkept_times_.push_back({walk.last_depth(), walk.last_relative_path()});
        }
        return {};
    }
    if (!S_ISREG(status.st_mode)) return Fail{kind_not_copied()};
    if (auto readable = check_readable(directory, name, status); !readable) return readable;
    if (status.st_mtim.tv_sec < 0) return Fail{time_before_1970()};
    if (owned_ && status.st_nlink > 1) return split_link(directory, name, status);
    return {};
}

// The owner's read bit settles it for the file's owner; anyone else, or a reader with a
// right of its own to override modes, is asked of the system by opening the file.
Result<void, IoError> PayloadMeasure::check_readable(int directory, const char* name,
                                                     const struct stat& status) const {
    if (status.st_uid == user_ && (status.st_mode & S_IRUSR) != 0) return {};
    const FileDescriptor file(::openat(directory, name, kReading));
    if (!file.valid()) return Fail{IoError::last()};
    return {};
}

Result<void, IoError> PayloadMeasure::split_link(int directory, const char* name,
                                                 const struct stat& status) {
    const FileDescriptor in(::openat(directory, name, kReading));
    if (!in.valid()) return Fail{IoError::last()};
    if (!package_.valid()) {
        package_ = FileDescriptor(::open(package_dir_.c_str(), kPlace));
        if (!package_.valid()) return Fail{IoError::last()};
    }
    auto spare = create_spare();
    if (!spare) return Fail{std::move(spare).error()};
    auto written = write_spare(in.get(), std::move(*spare), status);
    if (written) written = rename_over(directory, name);
    if (!written) ::unlinkat(package_.get(), spare_name_.c_str(), 0);
    return written;
}

// A name beside the package's entries that none of them takes.
Result<FileDescriptor, IoError> PayloadMeasure::create_spare() {
    for (unsigned attempt = 0;; ++attempt) {
        spare_name_ = "bundle.split" + std::to_string(attempt);
        FileDescriptor out(::openat(package_.get(), spare_name_.c_str(), kCreating, 0600));
        if (out.valid()) return out;
        if (errno != EEXIST) return Fail{IoError::last()};
    }
}

// The new file is counted as seen: a listing that gives its name again measures it once.
Result<void, IoError> PayloadMeasure::write_spare(int in, FileDescriptor out,
                                                  const struct stat& status) {
    if (auto copied = common::copy_file_contents(in, out.get()); !copied) return copied;
    const struct timespec times[2] = {{0, UTIME_NOW}, status.st_mtim};
    struct stat written {};
    if (::fchmod(out.get(), status.st_mode & 07777) != 0 ||
        ::futimens(out.get(), times) != 0 || ::fstat(out.get(), &written) != 0 ||
        !out.close()) {
        return Fail{IoError::last()};
    }
    seen_.emplace(written.st_dev, written.st_ino);
    return {};
}

// Replacing the name changes its directory, which keeps its mode and time; a directory
// without its owner's write right gets it for the while.
Result<void, IoError> PayloadMeasure::rename_over(int directory, const char* name) const {
    struct stat before {};
    if (::fstat(directory, &before) != 0) return Fail{IoError::last()};
    const bool locked = (before.st_mode & S_IWUSR) == 0;
    if (locked && ::fchmod(directory, (before.st_mode & 07777) | S_IWUSR) != 0) {
        return Fail{IoError::last()};
    }
    const bool renamed = ::renameat(package_.get(), spare_name_.c_str(), directory, name) == 0;
    const int rename_error = errno;
    const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    const bool restored = (!locked || ::fchmod(directory, before.st_mode & 07777) == 0) &&
                          ::futimens(directory, times) == 0;
    if (!renamed) return Fail{IoError::from_code(rename_error)};
    if (!restored) return Fail{IoError::last()};
    return {};
}

}  // namespace korvel::install
