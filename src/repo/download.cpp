#include "src/repo/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "messages/messages.h"
#include "src/common/checksum.h"
#include "src/common/file.h"
#include "src/common/overloaded.h"

namespace korvel::repo::download {
namespace {

constexpr std::size_t kBlockSize = 1024;
// Blocks are gathered before they reach the file, so a fast download does not pay one system
// call per block.
constexpr std::size_t kWriteBufferSize = 256 * 1024;
constexpr long kRangeNotSatisfiable = 416;

// The temporary file opened for appending, written through a buffer. The first write error is
// kept; later writes are refused. Whatever is buffered reaches the file on every way out.
class BufferedFile {
public:
    /// Takes ownership of `fd` (-1 when opening failed).
    explicit BufferedFile(int fd) : file_(fd) {
        buffer_.reserve(kWriteBufferSize);
    }
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    ~BufferedFile() { flush(); }

    bool valid() const { return file_.valid(); }
    int fd() const { return file_.get(); }
    const std::optional<common::IoError>& error() const { return error_; }

    bool append(std::span<const char> bytes) {
        if (error_) return false;
        if (buffer_.size() + bytes.size() > kWriteBufferSize && !flush()) return false;
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return true;
    }

    /// Empties the file (and drops anything buffered), for a body that starts at byte 0.
    bool start_anew() {
        buffer_.clear();
        if (::ftruncate(file_.get(), 0) != 0) keep(common::IoError::last());
        return !error_;
    }

    bool flush() {
        if (error_) return false;
        std::size_t written = 0;
        while (written < buffer_.size()) {
            const ssize_t count =
                ::write(file_.get(), buffer_.data() + written, buffer_.size() - written);
            if (count < 0) {
                if (errno == EINTR) continue;
                keep(common::IoError::last());
                break;
            }
            written += static_cast<std::size_t>(count);
        }
        // What was written stays in the file; what was not cannot be written any more.
        buffer_.clear();
        return !error_;
    }

    /// Flushes and closes, so that an error of either is seen.
    bool close() {
        if (!flush()) return false;
        if (!file_.close()) keep(common::IoError::last());
        return !error_;
    }

private:
    void keep(common::IoError error) {
        if (!error_) error_ = std::move(error);
    }

    common::FileDescriptor file_;
    std::vector<char> buffer_;
    std::optional<common::IoError> error_;
};

// Takes the response of one attempt into the temporary file, deciding from the head whether the
// body continues the bytes already there or replaces them.
class Receiver final : public http::ResponseHandler {
public:
    Receiver(const DownloadRequest& request, BufferedFile& file, std::uint64_t offset)
        : request_(request), file_(file), offset_(offset) {}

    const std::optional<http::HttpError>& refusal() const { return refusal_; }

    bool on_head(const http::ResponseHead& head) override {
        if (head.status == 206) {
            // Only the rest of the very bytes stored may be appended.
            if (head.range_start != offset_) {
                return refuse("partial response does not start at byte " +
                              std::to_string(offset_));
            }
        } else if (offset_ > 0) {
            // The whole file (the range was ignored): it replaces the partial data.
            if (!file_.start_anew()) return false;
            offset_ = 0;
        }
        done_ = offset_;
        total_ = offset_ + head.length.value_or(0);
        return true;
    }

    bool on_body(std::span<const char> bytes) override {
        while (!bytes.empty()) {
            const auto block = bytes.first(std::min(bytes.size(), kBlockSize));
            if (!file_.append(block)) return false;
            done_ += block.size();
            if (request_.on_progress) request_.on_progress(done_, total_);
            bytes = bytes.subspan(block.size());
        }
        return true;
    }

private:
    bool refuse(std::string text) {
        refusal_ = http::HttpError{0, std::move(text)};
        return false;
    }

    const DownloadRequest& request_;
    BufferedFile& file_;
    std::uint64_t offset_;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
    std::optional<http::HttpError> refusal_;
};

struct Attempt {
    Result<void, DownloadError> result;
    /// The length of the temporary file when the attempt began.
    std::uint64_t offset = 0;
};

DownloadError filesystem_error(common::IoError error) {
    return DownloadError(DownloadError::Filesystem{std::move(error)});
}

DownloadError http_error(http::HttpError error) {
    return DownloadError(DownloadError::Http{std::move(error)});
}

// One request into the temporary file: continued from its length, or emptied first.
Attempt fetch(const DownloadRequest& request, const std::filesystem::path& temporary,
              bool continue_partial) {
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (continue_partial ? 0 : O_TRUNC);
    BufferedFile file(::open(temporary.c_str(), flags, 0666));
    if (!file.valid()) return {Fail{filesystem_error(common::IoError::last())}};
    struct stat status {};
    if (::fstat(file.fd(), &status) != 0) return {Fail{filesystem_error(common::IoError::last())}};
    const auto offset = static_cast<std::uint64_t>(status.st_size);

    Receiver receiver(request, file, offset);
    const http::Request http_request{
        .url = request.url, .range_offset = offset, .identity_encoding = offset > 0};
    auto fetched = http::get(http_request, receiver);
    // A write error ended the transfer, so it is the cause whatever the client says.
    if (!file.close()) return {Fail{filesystem_error(*file.error())}, offset};
    if (receiver.refusal()) return {Fail{http_error(*receiver.refusal())}, offset};
    if (!fetched) return {Fail{http_error(std::move(fetched).error())}, offset};
    return {{}, offset};
}

bool is_range_not_satisfiable(const Result<void, DownloadError>& result) {
    if (result) return false;
    const auto* failure = std::get_if<DownloadError::Http>(&result.error().kind());
    return failure != nullptr && failure->error.status == kRangeNotSatisfiable;
}

bool passes_check(const std::filesystem::path& file, const std::string& checksum) {
    auto matches = common::checksum::verify_file(file, checksum);
    return matches && *matches;
}

Result<void, DownloadError> rename_into_place(const std::filesystem::path& temporary,
                                              const std::filesystem::path& target) {
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        return Fail{filesystem_error(common::IoError::last())};
    }
    return {};
}

}  // namespace

std::string DownloadError::fmt() const {
    return std::visit(common::Overloaded{
                          [](const InvalidUrl&) { return std::string("INVALID_URL"); },
                          [](const Http& http) { return http.error.fmt(); },
                          [](const Filesystem& filesystem) { return filesystem.error.fmt(); },
                          [](const Checksum&) {
                              return messages::format_message(
                                  "repo.download.DownloadError.Checksum");
                          },
                      },
                      kind_);
}

Result<void, DownloadError> download_file(const DownloadRequest& request) {
    struct stat target_status {};
    if (!request.force && ::stat(request.path.c_str(), &target_status) == 0) return {};

    std::filesystem::path temporary = request.path;
    temporary += ".tmp";
    // Without a checksum a continued file could not be told from a mixed one, so it is not
    // continued.
    Attempt attempt = fetch(request, temporary, request.checksum.has_value());
    if (is_range_not_satisfiable(attempt.result) && attempt.offset > 0 && request.checksum) {
        // The partial file may already be whole; if not, it cannot be continued.
        if (passes_check(temporary, *request.checksum)) {
            return rename_into_place(temporary, request.path);
        }
        attempt = fetch(request, temporary, false);
    }
    if (!attempt.result) return attempt.result;

    if (request.checksum && !passes_check(temporary, *request.checksum)) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return Fail{DownloadError(DownloadError::Checksum{})};
    }
    return rename_into_place(temporary, request.path);
}

}  // namespace korvel::repo::download
