// Package archives: a tar stream compressed with zstd or gzip, recognised by its first bytes
// and unpacked into a fresh temporary directory that is handed to the library as an
// `UnpackedPackage`.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "src/common/file.h"
#include "src/common/io_error.h"
#include "src/common/result.h"
#include "src/install.h"
#include "src/korvel.h"
#include "src/manifest.h"

namespace korvel::cli::archive {

/// The first bytes of a zstd frame.
inline constexpr unsigned char kZstdMagic[] = {0x28, 0xB5, 0x2F, 0xFD};
/// The first bytes of a gzip member.
inline constexpr unsigned char kGzipMagic[] = {0x1F, 0x8B};

/// The size of the buffer a gzip file is read through.
inline constexpr std::size_t kGzipInputBufferSize = 32768;

/// Reads exactly `magic.size()` bytes from the file's current position, sets its position back
/// to 0 and tells whether those bytes are `magic`. A file with fewer bytes fails with the text
/// "failed to fill whole buffer"; a failing read or seek fails with its system error.
Result<bool, korvel::common::IoError> has_magic(const korvel::common::FileDescriptor& file,
                                        std::span<const unsigned char> magic);

/// The tar stream of an open, compressed archive file; dropping it closes the file.
class PackageReader {
public:
    virtual ~PackageReader() = default;
    PackageReader() = default;
    PackageReader(const PackageReader&) = delete;
    PackageReader& operator=(const PackageReader&) = delete;

    /// Decompresses the next bytes into `out` (which must not be empty): the count written,
    /// 0 at the clean end of the stream, or the error of reading or decoding. Input that ends
    /// inside a frame or member is an error, never a clean end. Several zstd frames or gzip
    /// members in a row give their contents one after another.
    virtual Result<std::size_t, korvel::common::IoError> read(std::span<std::byte> out) = 0;
};

/// A decoder for the file's compression: zstd when it begins 28 B5 2F FD (tested first, so a
/// file of fewer than 4 bytes fails with the short-read error), gzip when it begins 1F 8B,
/// otherwise the error "Unknown compression algorithm". On an error the file is closed.
Result<std::unique_ptr<PackageReader>, korvel::common::IoError> open_package_reader(
    korvel::common::FileDescriptor file);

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
/// The same for an installation of the archive `path`, already opened as `file`, except that
/// the fresh directory (of the same name rule) is made in the store root (the profile's
/// `pkg_dir`) rather than in `TMPDIR`: one that a killed run left there goes with the next
/// writing command's `remove_interrupted_copies`, and the payload lies on the store's file
/// system.
Result<UnpackedPackage, korvel::common::IoError> unpack_for_install(
    const Korvel& handle, korvel::common::FileDescriptor file, const std::filesystem::path& path);

/// Called with the unpacked package and the status of the archive file it was unpacked from
/// just before its installation begins.
using BeforeInstall = std::function<void(const UnpackedPackage&, const struct stat& archive)>;

/// Installs archives in the order they are added, each as `install_package_file` does, one
/// ahead: while an added archive is unpacked and put in place, the files of the one before it
/// are still going to disk, and that one is committed next. Each package's rows are still
/// written only once its own files are on disk, and in the order added; an archive that must
/// follow the one before it (`PreparedInstall::must_follow`) waits for that one's commit
/// before it is looked at. Dropping the installer drops the package not committed yet, its
/// files removed again.
class ArchiveInstaller {
public:
    /// What the front end does around one package, in the order added: `starting` just before
    /// the package is committed, or before its failure is returned (so that what announces it
    /// comes before what its configure scripts print, or its error), `done` once it is
    /// committed. Either may be empty.
    struct Steps {
        std::function<void()> starting;
        std::function<void()> done;
    };

    explicit ArchiveInstaller(Korvel& handle);
    ~ArchiveInstaller();
    ArchiveInstaller(const ArchiveInstaller&) = delete;
    ArchiveInstaller& operator=(const ArchiveInstaller&) = delete;

    /// Opens and unpacks the archive `path`, calls `before_install` (when given) and prepares
    /// its installation with `options`; the package before it is committed meanwhile. The
    /// error of the earlier package when its commit fails (this one then dropped), else this
    /// one's: opening or unpacking it fails with the `Package` error holding the `Open` kind of
    /// `ReadPackageError` ("failed to open package file: …").
    Result<void, korvel::install::InstallError> add(std::filesystem::path path,
                                                    const korvel::install::InstallOptions& options,
                                                    const BeforeInstall& before_install,
                                                    Steps steps);

    /// Commits the package added last, if any.
    Result<void, korvel::install::InstallError> finish();

private:
    struct Pending;
    Result<void, korvel::install::InstallError> commit_pending();

    Korvel& handle_;
    std::unique_ptr<Pending> pending_;
    /// The unpacked directories of the packages committed, removed when the installer is
    /// dropped: a file system without a journal passes over the inodes of files just removed
    /// when it makes new ones, each time anew, so removing them between installations would
    /// slow down every file the later ones make.
    std::vector<std::unique_ptr<UnpackedPackage>> spent_;
};

/// Opens the archive at `path`, unpacks it as `unpack_for_install` does and installs it with
/// `options`, `before_install` (when given) called in between; the unpacked directory is
/// removed afterwards whatever the result. A failure to open or unpack is the `Package` error
/// holding the `Open` kind of `ReadPackageError` ("failed to open package file: …"), nothing
/// installed.
Result<void, korvel::install::InstallError> install_package_file(
    Korvel& handle, std::filesystem::path path, const korvel::install::InstallOptions& options,
    const BeforeInstall& before_install = {});

}  // namespace korvel::cli::archive
