// Fetching one URL into one local file: the body is collected in a temporary file beside the
// target (the target's name and ".tmp"), an interrupted download is continued from what that
// file holds, and the finished file is checked and only then renamed into place. The checksum
// is computed from the bytes as they are written (a continued file's kept part read back
// first), so the finished file is not read again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "src/common/io_error.h"
#include "src/common/result.h"
#include "src/repo/http.h"

namespace korvel::repo::download {

/// One download, built by the caller and borrowed by `download_file`.
struct DownloadRequest {
    /// The absolute URL to fetch.
    std::string url;
    /// The target file.
    std::filesystem::path path;
    /// The checksum text the finished file must have; none: no check, and no partial file is
    /// continued either, since nothing could tell a mixed file from the real one.
    std::optional<std::string> checksum = std::nullopt;
    /// Download even when the target exists, and replace it. Without it, a target that
    /// appears while the download runs is kept too, and the download dropped.
    bool force = false;
    /// Called after every block of at most 1024 bytes with (bytes done, bytes total); total is 0
    /// plus the offset when the response declares no length.
    std::function<void(std::uint64_t done, std::uint64_t total)> on_progress = {};
    /// The most bytes the finished file may have (a continued partial file's included, and
    /// counted after decoding when the body is content-coded); none: no bound. A body that
    /// grows past it fails the download with `Http` at once, and the temporary file is deleted,
    /// since its bytes belong to no file the caller asked for.
    std::optional<std::uint64_t> max_size = std::nullopt;
    /// Decides on the complete temporary file before it takes the target's place (after the
    /// checksum): none when it may, otherwise why not. A refusal deletes the temporary file and
    /// fails the download with `Http` holding that text. Absent: every file is taken.
    std::function<std::optional<std::string>(const std::filesystem::path& file)> accept = {};
    /// How long the request waits for a peer that does not answer: the program's own limits
    /// unless a test of the library sets others.
    http::Limits limits = {};
};

/// The error of one download.
class DownloadError {
public:
    /// A URL could not be formed (built by callers).
    struct InvalidUrl {};
    /// The request failed (no connection within the limits, a transfer too slow, ...), the status
    /// was 400 to 599, reading the body failed, the body was larger than `max_size` or the
    /// finished file was refused by `accept`.
    struct Http {
        http::HttpError error;
    };
    /// Opening, measuring, writing or renaming a local file failed.
    struct Filesystem {
        common::IoError error;
    };
    /// The finished file did not pass the check (or the check could not be made).
    struct Checksum {};
    using Kind = std::variant<InvalidUrl, Http, Filesystem, Checksum>;

    DownloadError(Kind kind) : kind_(std::move(kind)) {}
    const Kind& kind() const { return kind_; }

    /// "INVALID_URL"; the HTTP client's text; the I/O error's text; or "checksum failed" in the
    /// current locale.
    std::string fmt() const;

private:
    Kind kind_;
};

/// Fetches `request.url` into `request.path`. An existing target (following links) is left
/// alone unless `force` is set: no request, no callback, no check. Otherwise the temporary file
/// (created with mode 0666 less the umask) is continued from its length when a checksum is
/// given, or started anew when none is; every request carries "Range: bytes=OFFSET-". Only a
/// 206 answer whose range starts at the offset is appended; any other success starts the file
/// anew. A 416 to a continued download reuses the temporary file when it already passes the
/// check, and otherwise downloads once more from the start. A checksum mismatch, a body past
/// `max_size` and a refusal by `accept` delete the temporary file; every other failure leaves
/// it holding the bytes written so far.
Result<void, DownloadError> download_file(const DownloadRequest& request);

}  // namespace korvel::repo::download
