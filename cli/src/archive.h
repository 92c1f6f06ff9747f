// Package archives, the module's public header: unpacking the tar stream of an archive into
// a fresh temporary directory handed to the library as an `UnpackedPackage`. Decompression has
// its own header, included here.
#pragma once

#include <filesystem>
#include <string_view>

#include "cli/src/archive/decompression.h"
#include "src/common/file.h"
#include "src/common/io_error.h"
#include "src/common/result.h"
#include "src/install.h"
#include "src/korvel.h"
#include "src/manifest.h"

namespace korvel::cli::archive {

/// Opens the archive at `path`, creates a fresh temporary directory in `TMPDIR` (else "/tmp")
/// named ".tmp" and 6 random letters and digits (mode 0777 less the umask) and unpacks the tar
/// stream into it: regular files, directories, symbolic links and hard links to earlier
/// entries, each with its read, write and execute bits (never set-user-ID, set-group-ID or
/// sticky) and its modification time, no owner and no extended attributes; a later entry of a
/// name replaces the earlier one. Nothing is written outside the directory: an entry whose
/// path is absolute or holds "..", a hard link to such a path, a device, FIFO or socket, and an
/// entry that would be written through a symbolic link fail the unpacking. Every failure
/// (opening, an unknown or short start, the directory, a damaged stream, a refused or
/// unwritable entry) is returned with the directory already removed. The package returned owns
/// the directory: dropping or closing it removes the directory with everything in it.
Result<UnpackedPackage, korvel::common::IoError> unpack_package_archive(
    const std::filesystem::path& path);
/// The same for a path given as borrowed text.
Result<UnpackedPackage, korvel::common::IoError> unpack_package_archive(std::string_view path);
/// The per-package entry of install and upgrade (and of the finishing of an interrupted one):
/// the archive `path` of a planned package or of --file, already opened as `file`, unpacked as
/// `unpack_package_archive` does, except that the fresh directory (of the same name rule) is
/// made in the store root (the profile's `pkg_dir`) rather than in `TMPDIR`: one that a killed
/// run left there goes with the next writing command's `remove_interrupted_copies`, and the
/// payload lies on the store's file system. The library's runner calls it for each archive it
/// installs (`operation::UnpackFile`), having opened the file itself to keep the status of the
/// very file read; it makes a failure here the `Package` error holding the `Open` kind of
/// `ReadPackageError` ("failed to open package file: …"), installs the package returned, and
/// its directory goes when the installation is dropped, whatever its result.
Result<UnpackedPackage, korvel::common::IoError> install_package_file(
    const Korvel& handle, korvel::common::FileDescriptor file, const std::filesystem::path& path);

}  // namespace korvel::cli::archive
