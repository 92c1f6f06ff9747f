// Copying files and file trees: contents through the kernel where it can, permission bits,
// times and symbolic links kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "src/common/io_error.h"
#include "src/common/result.h"

namespace korvel::common {

/// Copies what `in` yields from its current offset to its end onto `out` at its current
/// offset, both offsets advancing; a write that takes fewer bytes than asked is continued until
/// every byte is written. The kernel copies where it can (copy_file_range, then sendfile); a
/// pair it refuses, or one it copies nothing from at once (files of procfs and sysfs report a
/// size of 0 or 4096 whatever they hold), gets a plain read and write loop. Fails with the
/// first error of reading or writing; what was written by then stays written.
Result<void, IoError> copy_file_contents(int in, int out);

/// What a file copy does with a file already at its destination.
enum class ExistingFile : std::uint8_t {
    /// The copy fails with the system's "file exists".
    Refuse,
    /// The file is emptied and written anew.
    Replace,
};

/// Copies the regular file at `src` byte for byte to `dst` and gives `dst` the permission bits
/// of `src` (set-user-ID, set-group-ID and sticky included). Neither path is followed when it
/// is a symbolic link: a link at `src` fails with the system's error, as does anything else
/// that is not a regular file (with "not a regular file"), and a link at `dst`. Fails with the
/// first error met; what was written by then stays.
Result<void, IoError> copy_file(const std::filesystem::path& src, const std::filesystem::path& dst,
                                ExistingFile existing);

/// Why a tree copy failed: the pair of paths being handled and the error.
struct CopyError {
    std::filesystem::path src;
    std::filesystem::path dst;
    IoError error;

    /// The catalogue text `common.CopyError` with the two paths and the error filled in.
    std::string fmt() const;
};

/// Copies the tree below `src` to the new directory `dst`, whose parent must exist and which
/// must not exist yet. `dst` itself gets mode 0777 less the umask and the current times.
/// Below it: directories and regular files keep their permission bits (set-user-ID,
/// set-group-ID and sticky included) and their modification times to the nanosecond, each
/// directory's set after its contents are in place; symbolic links are made anew with the same
/// text; any other kind of file fails the copy. The sources are read relative to open
/// directories and never through a symbolic link, so a source directory swapped for a link
/// while the copy runs is not followed; the destination is made relative to open directories
/// too. The descriptors held stay bounded whatever the depth, and running out of memory is the
/// error ENOMEM. On any failure after `dst` was made, `dst` is removed with everything in it
/// (as `TreeRemoval` does).
Result<void, CopyError> copy_tree(const std::filesystem::path& src,
                                  const std::filesystem::path& dst);

}  // namespace korvel::common
