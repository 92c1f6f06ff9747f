// Measuring a payload before its installation, readying an owned one to be moved in place of
// copying it, and predicting where the copy would fail.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/common/file.h"
#include "src/common/io_error.h"
#include "src/common/result.h"
#include "src/common/tree.h"
#include "src/install/checked.h"

namespace korvel::install {

/// Measures the payload as `common::tree_size` does and, in the same walk (one status per
/// entry is what the walk costs), readies it to be moved rather than copied: the store
/// directory a move gives must be the one the copy gives, and a move must fail where the copy
/// fails.
///
/// So, in a payload the package owns: a hard-linked file becomes a file of its own, written
/// anew beside the package's entries (outside the tree being listed) and renamed over its name
/// with its mode and modification time, its directory keeping its own; a symbolic link gets
/// the time of a link made now. Changing them changes nothing a copy reads. And in any payload,
/// the first fault the copy meets is kept, with the pair of paths the copy names (`copy` being
/// where it writes), in the copy's order: a file it could not read, a file or directory whose
/// time it could not keep (a directory's once everything below it is done), a kind it does not
/// copy. Each step acts on the entry's name in the walk's open directory, never through a link.
class PayloadMeasure {
public:
    PayloadMeasure(const Source& source, std::filesystem::path copy)
        : package_dir_(source.package.dir), owned_(source.payload_movable),
          copy_(std::move(copy)) {}

    /// The size of the tree `bundle`, walked and readied as above.
    Result<std::uint64_t, common::IoError> operator()(const std::filesystem::path& bundle);

    /// The copy's first failure, which a move of the payload must give in its place.
    std::optional<common::CopyError> copy_failure() && { return std::move(copy_failure_); }

private:
    void count(const struct stat& status);
    void take(const common::WalkDir& walk, const struct stat& status);
    void keep_unkept_time();
    Result<void, common::IoError> prepare(const common::WalkDir& walk, const struct stat& status);
    Result<void, common::IoError> check_readable(int directory, const char* name,
                                                 const struct stat& status) const;
    Result<void, common::IoError> split_link(int directory, const char* name,
                                             const struct stat& status);
    Result<common::FileDescriptor, common::IoError> create_spare();
    Result<void, common::IoError> write_spare(int in, common::FileDescriptor out,
                                              const struct stat& status);
    Result<void, common::IoError> rename_over(int directory, const char* name) const;

    // A directory whose time the copy cannot keep: it fails the copy once its contents are in.
    struct UnkeptTime {
        std::size_t depth;
        std::filesystem::path relative_path;
    };

    const std::filesystem::path package_dir_;
    const bool owned_;
    const std::filesystem::path copy_;
    const uid_t user_ = ::geteuid();
    std::filesystem::path bundle_;
    std::uint64_t size_ = 0;
    std::set<std::pair<dev_t, ino_t>> seen_;
    std::vector<UnkeptTime> unkept_times_;
    std::optional<common::CopyError> copy_failure_;
    common::FileDescriptor package_;
    std::string spare_name_;
};

}  // namespace korvel::install
