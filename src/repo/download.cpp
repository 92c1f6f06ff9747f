#include "src/repo/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "messages/messages.h"
#include "src/common/checksum.h"
#include "src/common/file.h"
#include "src/common/overloaded.h"

namespace korvel::repo::download {
namespace {

constexpr std::size_t kBlockSize = 1024;
constexpr long kRangeNotSatisfiable = 416;

// The checksum of the temporary file, made from its bytes as they reach it, so that the finished
// file is not read again. A digest that cannot start (an unknown algorithm) or that failed never
// matches: a check that cannot be made fails.
class RunningChecksum {
public:
    explicit RunningChecksum(std::string expected)
        : expected_(std::move(expected)), algorithm_(expected_.substr(0, expected_.find(':'))) {}

    /// Forgets every byte fed, for a file that starts anew.
    void restart() {
        digest_.reset();
        if (auto digest = common::checksum::digest_for(algorithm_)) {
            digest_.emplace(std::move(digest).value());
        }
    }

    void feed(std::span<const char> bytes) {
        if (!digest_) return;
        const std::span<const unsigned char> data(
            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        if (!digest_->update(data)) digest_.reset();
    }

    /// Feeds the first `length` bytes of the file `fd`: the part a continued download keeps.
    void feed_kept_part(int fd, std::uint64_t length) {
        if (!digest_ || length == 0) return;
        std::vector<char> buffer(kReadBackBlock);
        for (std::uint64_t at = 0; digest_ && at < length;) {
            const auto wanted =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - at));
            const ssize_t count = ::pread(fd, buffer.data(), wanted, static_cast<off_t>(at));
            if (count < 0 && errno == EINTR) continue;
            // A kept part that cannot be read back whole cannot be checked.
            if (count <= 0) {
                digest_.reset();
                return;
            }
            feed(std::span<const char>(buffer.data(), static_cast<std::size_t>(count)));
            at += static_cast<std::uint64_t>(count);
        }
    }

    /// Whether the bytes fed have exactly the expected checksum text (so upper-case digits never
    /// match). The digest is spent: `restart` before feeding again.
    bool matches() {
        if (!digest_) return false;
        auto finished = digest_->finish();
        digest_.reset();
        return finished && algorithm_ + ":" + common::checksum::to_hex(*finished) == expected_;
    }

private:
    // The system is asked for many blocks at a time: a call per kilobyte costs more than the
    // digest of it.
    static constexpr std::size_t kReadBackBlock = 64 * kBlockSize;

    std::string expected_;
    std::string algorithm_;
    std::optional<common::checksum::Digest> digest_;
};

// The temporary file opened for appending. Each chunk the client hands over goes to the file
// at once, so that what the progress reports is in the file, and to the checksum when there is
// one. The first error is kept; later writes are refused.
class TemporaryFile {
public:
    /// Takes ownership of `fd` (-1 when opening failed); `checksum` (borrowed, may be null) is
    /// fed every byte appended.
    TemporaryFile(int fd, RunningChecksum* checksum) : file_(fd), checksum_(checksum) {}

    bool valid() const { return file_.valid(); }
    int fd() const { return file_.get(); }
    const std::optional<common::IoError>& error() const { return error_; }

    /// Appends all of `bytes`; false when that failed, `written` then telling how many bytes
    /// reached the file (all of them on success).
    bool append(std::span<const char> bytes, std::size_t& written) {
        written = 0;
        if (error_) return false;
        auto appended =
            common::write_all(file_.get(), std::string_view(bytes.data(), bytes.size()), &written);
        if (checksum_) checksum_->feed(bytes.first(written));
        if (!appended) keep(std::move(appended).error());
        return !error_;
    }

    /// Empties the file, for a body that starts at byte 0.
    bool start_anew() {
        if (::ftruncate(file_.get(), 0) != 0) keep(common::IoError::last());
        if (checksum_) checksum_->restart();
        return !error_;
    }

    /// Closes, so that an error of closing is seen.
    bool close() {
        if (!file_.close()) keep(common::IoError::last());
        return !error_;
    }

private:
    void keep(common::IoError error) {
        if (!error_) error_ = std::move(error);
    }

    common::FileDescriptor file_;
    RunningChecksum* checksum_;
    std::optional<common::IoError> error_;
};

// Takes the response of one attempt into the temporary file, deciding from the head whether the
// body continues the bytes already there or replaces them.
class Receiver final : public http::ResponseHandler {
public:
    Receiver(const DownloadRequest& request, TemporaryFile& file, std::uint64_t offset)
        : request_(request), file_(file), offset_(offset) {}

    const std::optional<http::HttpError>& refusal() const { return refusal_; }
    /// Whether the body grew past the request's `max_size`.
    bool oversized() const { return oversized_; }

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
        return within_max_size(0);
    }

    // One write for the whole chunk, then one report per block of it that is in the file: a
    // failed write reports only the whole blocks it wrote.
    bool on_body(std::span<const char> bytes) override {
        // Not a byte past the bound is written: the file is discarded all the same.
        if (!within_max_size(bytes.size())) return false;
        std::size_t written = 0;
        const bool appended = file_.append(bytes, written);
        const std::size_t reported = appended ? bytes.size() : written - written % kBlockSize;
        for (std::size_t start = 0; start < reported; start += kBlockSize) {
            done_ += std::min(kBlockSize, reported - start);
            if (request_.on_progress) request_.on_progress(done_, total_);
        }
        return appended;
    }

private:
    bool refuse(std::string text) {
        refusal_ = http::HttpError{0, std::move(text)};
        return false;
    }

    // Whether the file stays within the bound with `more` bytes added to what it holds.
    bool within_max_size(std::size_t more) {
        const auto& max_size = request_.max_size;
        if (!max_size || (done_ <= *max_size && more <= *max_size - done_)) return true;
        oversized_ = true;
        return refuse("body larger than the expected " + std::to_string(*max_size) + " bytes");
    }

    const DownloadRequest& request_;
    TemporaryFile& file_;
    std::uint64_t offset_;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
    std::optional<http::HttpError> refusal_;
    bool oversized_ = false;
};

struct Attempt {
    Result<void, DownloadError> result;
    /// The length of the temporary file when the attempt began.
    std::uint64_t offset = 0;
    /// The temporary file holds what no continuation can make right.
    bool discard = false;
};

DownloadError filesystem_error(common::IoError error) {
    return DownloadError(DownloadError::Filesystem{std::move(error)});
}

DownloadError http_error(http::HttpError error) {
    return DownloadError(DownloadError::Http{std::move(error)});
}

// One request into the temporary file: continued from its length, or emptied first. `checksum`
// (may be null) starts afresh with the bytes kept.
Attempt fetch(const DownloadRequest& request, const std::filesystem::path& temporary,
              RunningChecksum* checksum, bool continue_partial) {
    // A continued file is read back too, for the checksum of what it keeps.
    const int flags =
        O_CREAT | O_APPEND | O_CLOEXEC | (continue_partial ? O_RDWR : O_WRONLY | O_TRUNC);
    TemporaryFile file(::open(temporary.c_str(), flags, 0666), checksum);
    if (!file.valid()) return {Fail{filesystem_error(common::IoError::last())}};
    struct stat status {};
    if (::fstat(file.fd(), &status) != 0) return {Fail{filesystem_error(common::IoError::last())}};
    const auto offset = static_cast<std::uint64_t>(status.st_size);
    if (checksum) {
        checksum->restart();
        checksum->feed_kept_part(file.fd(), offset);
    }

    Receiver receiver(request, file, offset);
    const http::Request http_request{.url = request.url,
                                     .range_offset = offset,
                                     .identity_encoding = offset > 0,
                                     .limits = request.limits};
    auto fetched = http::get(http_request, receiver);
    // A write error ended the transfer, so it is the cause whatever the client says.
    if (!file.close()) return {Fail{filesystem_error(*file.error())}, offset};
    if (receiver.refusal()) {
        return {Fail{http_error(*receiver.refusal())}, offset, receiver.oversized()};
    }
    if (!fetched) return {Fail{http_error(std::move(fetched).error())}, offset};
    return {{}, offset};
}

bool is_range_not_satisfiable(const Result<void, DownloadError>& result) {
    if (result) return false;
    const auto* failure = std::get_if<DownloadError::Http>(&result.error().kind());
    return failure != nullptr && failure->error.status == kRangeNotSatisfiable;
}

void remove_quietly(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

// A target that appeared while an unforced download ran is kept, as one there before it would
// have been: another program made it, and may be using it already.
Result<void, DownloadError> rename_into_place(const std::filesystem::path& temporary,
                                              const std::filesystem::path& target, bool force) {
    // A cached file is trusted by its name alone: the name must never stand for lost data.
    if (force) {
        if (auto renamed = common::rename_durably(temporary, target); !renamed) {
            return Fail{filesystem_error(std::move(renamed).error())};
        }
    } else if (auto renamed = common::rename_durably_unless_present(temporary, target);
               !renamed) {
        return Fail{filesystem_error(std::move(renamed).error())};
    }
    return {};
}

// The complete temporary file takes the target's place once the caller accepts it.
Result<void, DownloadError> put_in_place(const DownloadRequest& request,
                                         const std::filesystem::path& temporary) {
    if (request.accept) {
        if (auto refusal = request.accept(temporary)) {
            remove_quietly(temporary);
            return Fail{http_error(http::HttpError{0, std::move(*refusal)})};
        }
    }
    return rename_into_place(temporary, request.path, request.force);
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

    const std::filesystem::path temporary = common::temporary_path(request.path);
    std::optional<RunningChecksum> checksum;
    if (request.checksum) checksum.emplace(*request.checksum);
    RunningChecksum* const running = checksum ? &*checksum : nullptr;
    // Without a checksum a continued file could not be told from a mixed one, so it is not
    // continued.
    Attempt attempt = fetch(request, temporary, running, checksum.has_value());
    if (is_range_not_satisfiable(attempt.result) && attempt.offset > 0 && checksum) {
        // The partial file may already be whole; if not, it cannot be continued. Nothing was
        // appended, so the checksum of its kept part is the file's.
        if (checksum->matches()) return put_in_place(request, temporary);
        attempt = fetch(request, temporary, running, false);
    }
    if (!attempt.result) {
        if (attempt.discard) remove_quietly(temporary);
        return attempt.result;
    }

    if (checksum && !checksum->matches()) {
        remove_quietly(temporary);
        return Fail{DownloadError(DownloadError::Checksum{})};
    }
    return put_in_place(request, temporary);
}

}  // namespace korvel::repo::download
