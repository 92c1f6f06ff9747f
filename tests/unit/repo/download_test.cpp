#include "src/repo/download.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "src/common/checksum.h"
#include "src/common/file.h"
#include "src/repo/served.h"
#include "tests/unit/support/env_guard.h"
#include "tests/unit/support/fault_server.h"
#include "tests/unit/support/locale_guard.h"
#include "tests/unit/support/nginx_server.h"
#include "tests/unit/support/scratch_dir.h"
#include "tests/unit/support/umask_guard.h"

namespace korvel::repo::download {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

using Progress = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Bytes of every value; `seed` makes two different files of the same length.
std::string varied_bytes(std::size_t count, unsigned seed = 0) {
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) {
        bytes += static_cast<char>((i * 7 + i / 251 + seed * 13) % 256);
    }
    return bytes;
}

std::string checksum_of(const std::string& bytes) {
    return "sha3-512:" + common::checksum::sha3_512_hex(bytes).value();
}

std::string read_file(const fs::path& path) { return common::read_whole_file(path).value(); }

void write_file(const fs::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

fs::path made_directory(const fs::path& path) {
    fs::create_directories(path);
    return path;
}

fs::path temporary_of(const fs::path& target) { return fs::path(target.string() + ".tmp"); }

struct Outcome {
    Result<void, DownloadError> result;
    Progress progress;
};

Outcome download(std::string url, const fs::path& target,
                 std::optional<std::string> checksum = std::nullopt, bool force = false) {
    Progress progress;
    DownloadRequest request{
        .url = std::move(url),
        .path = target,
        .checksum = std::move(checksum),
        .force = force,
        .on_progress = [&](std::uint64_t done, std::uint64_t total) {
            progress.emplace_back(done, total);
        },
    };
    auto result = download_file(request);
    return {std::move(result), std::move(progress)};
}

// Short enough for a test to wait them out: no connection within 300 ms, or under 1000 bytes a
// second for a second.
const http::Limits kShortLimits{.connect_timeout = std::chrono::milliseconds(300),
                                .low_speed_bytes = 1000,
                                .low_speed_time = std::chrono::seconds(1)};

// `request` with the short limits, its progress recorded.
Outcome download_with(DownloadRequest request) {
    Progress progress;
    request.limits = kShortLimits;
    request.on_progress = [&](std::uint64_t done, std::uint64_t total) {
        progress.emplace_back(done, total);
    };
    auto result = download_file(request);
    return {std::move(result), std::move(progress)};
}

// Every call reports a block of 1 to 1024 bytes more than the last, with one total throughout;
// the first figure is `start` plus the first block.
void expect_blocks(const Progress& progress, std::uint64_t start, std::uint64_t end,
                   std::uint64_t total) {
    ASSERT_FALSE(progress.empty());
    std::uint64_t done = start;
    for (const auto& [reported, reported_total] : progress) {
        EXPECT_GT(reported, done);
        EXPECT_LE(reported, done + 1024);
        EXPECT_EQ(reported_total, total);
        done = reported;
    }
    EXPECT_EQ(done, end);
}

std::string error_text(const Outcome& outcome) {
    return outcome.result ? std::string("success") : outcome.result.error().fmt();
}

template <class Variant>
bool fails_with(const Outcome& outcome) {
    return !outcome.result && std::holds_alternative<Variant>(outcome.result.error().kind());
}

// A checked download either put `body` in place or, when it did not match, failed with
// `Checksum`; neither leaves the temporary file behind.
void expect_checked(const Outcome& outcome, const fs::path& target, bool matches,
                    const std::string& body) {
    if (matches) {
        ASSERT_TRUE(outcome.result) << error_text(outcome);
        EXPECT_EQ(read_file(target), body);
    } else {
        EXPECT_TRUE(fails_with<DownloadError::Checksum>(outcome)) << error_text(outcome);
        EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_FALSE(fs::exists(temporary_of(target)));
}

class Download : public ::testing::Test {
protected:
    // A route serving `contents` (kept in a file named after `name`) with any `options`.
    json serve(const std::string& name, const std::string& contents,
               json options = json::object()) {
        const auto file = dir_ / ("body-" + name);
        write_file(file, contents);
        options["body_file"] = file.string();
        return options;
    }

    std::vector<std::optional<std::string>> ranges() const {
        std::vector<std::optional<std::string>> ranges;
        for (const auto& request : server_.requests()) ranges.push_back(request.range);
        return ranges;
    }

    test::ScratchDir dir_;
    fs::path server_dir_ = made_directory(dir_ / "server");
    test::FaultServer server_{server_dir_};
    fs::path target_ = dir_ / "file.pkg";
    fs::path temporary_ = dir_ / "file.pkg.tmp";
    std::string body_ = varied_bytes(10000);
};

TEST_F(Download, FreshDownloadReportsEveryBlockAndRenames) {
    const test::UmaskGuard umask(027);
    server_.set_routes({{"/file", serve("file", body_)}});
    const auto outcome = download(server_.url("/file"), target_);
    ASSERT_TRUE(outcome.result) << error_text(outcome);
    EXPECT_EQ(read_file(target_), body_);
    EXPECT_FALSE(fs::exists(temporary_));
    expect_blocks(outcome.progress, 0, 10000, 10000);

    struct stat status {};
    ASSERT_EQ(::stat(target_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/file");
    EXPECT_EQ(requests[0].range, "bytes=0-");
    EXPECT_THAT(requests[0].accept_encoding.value_or(""), HasSubstr("gzip"));
}

TEST_F(Download, PresentTargetIsLeftAloneUnlessForced) {
    server_.set_routes({{"/file", serve("file", body_)}});
    write_file(dir_ / "elsewhere", "corrupt");
    fs::create_symlink(dir_ / "elsewhere", dir_ / "link.pkg");
    write_file(dir_ / "empty.pkg", "");
    for (const auto& present : {dir_ / "empty.pkg", dir_ / "link.pkg"}) {
        const auto outcome = download(server_.url("/file"), present, checksum_of(body_));
        EXPECT_TRUE(outcome.result) << error_text(outcome);
        EXPECT_TRUE(outcome.progress.empty());
        EXPECT_FALSE(fs::exists(temporary_of(present)));
    }
    EXPECT_EQ(read_file(dir_ / "empty.pkg"), "");
    EXPECT_EQ(read_file(dir_ / "link.pkg"), "corrupt");
    EXPECT_TRUE(server_.requests().empty());

    // Forced, the same target is fetched again and replaced, counting from 0.
    const auto forced =
        download(server_.url("/file"), dir_ / "empty.pkg", checksum_of(body_), true);
    ASSERT_TRUE(forced.result) << error_text(forced);
    EXPECT_EQ(read_file(dir_ / "empty.pkg"), body_);
    expect_blocks(forced.progress, 0, 10000, 10000);

    // A link to nothing is no present target.
    fs::create_symlink(dir_ / "nothing", dir_ / "dangling.pkg");
    ASSERT_TRUE(download(server_.url("/file"), dir_ / "dangling.pkg").result);
    EXPECT_EQ(read_file(dir_ / "dangling.pkg"), body_);
    EXPECT_FALSE(fs::is_symlink(dir_ / "dangling.pkg"));
    EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(Download, InterruptedDownloadContinuesFromItsLength) {
    server_.set_routes({{"/file", serve("file", body_, {{"cut_after", 4096}})}});
    const auto cut = download(server_.url("/file"), target_, checksum_of(body_));
    ASSERT_TRUE(fails_with<DownloadError::Http>(cut)) << error_text(cut);
    EXPECT_EQ(read_file(temporary_), body_.substr(0, 4096));
    EXPECT_FALSE(fs::exists(target_));
    expect_blocks(cut.progress, 0, 4096, 10000);

    server_.set_routes({{"/file", serve("file", body_)}});
    const auto resumed = download(server_.url("/file"), target_, checksum_of(body_));
    ASSERT_TRUE(resumed.result) << error_text(resumed);
    EXPECT_EQ(read_file(target_), body_);
    EXPECT_FALSE(fs::exists(temporary_));
    expect_blocks(resumed.progress, 4096, 10000, 10000);

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, "bytes=4096-");
    // A continued body must be the stored bytes, never a re-encoding of them.
    EXPECT_EQ(requests[1].accept_encoding, "identity");
}

// A process that ends right after a report (killed, say) leaves in the temporary file every
// byte reported so far: each report comes after its bytes were written.
TEST_F(Download, EveryReportedByteIsInTheTemporaryFile) {
    const std::string body = varied_bytes(200000);
    server_.set_routes({{"/file", serve("file", body)}});
    constexpr std::uint64_t kEndAfter = 50000;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DownloadRequest request{
            .url = server_.url("/file"),
            .path = target_,
            .checksum = checksum_of(body),
            .on_progress = [&](std::uint64_t done, std::uint64_t) {
                struct stat status {};
                if (::stat(temporary_.c_str(), &status) != 0 ||
                    static_cast<std::uint64_t>(status.st_size) < done) {
                    ::_exit(2);
                }
                if (done >= kEndAfter) ::_exit(0);
            },
        };
        static_cast<void>(download_file(request));
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: a report ran ahead of the file, 3: no end";
    const std::string kept = read_file(temporary_);
    EXPECT_GE(kept.size(), kEndAfter);
    EXPECT_EQ(kept, body.substr(0, kept.size()));
}

TEST_F(Download, FailingStatusKeepsTheTemporaryFileAsItWas) {
    struct Case {
        int status;
        std::optional<std::string> partial;  // none: no temporary file before
    };
    for (const auto& c : {Case{404, std::nullopt}, Case{400, "abc"}, Case{503, "partial"},
                          Case{599, std::nullopt}}) {
        SCOPED_TRACE(c.status);
        fs::remove(temporary_);
        if (c.partial) write_file(temporary_, *c.partial);
        server_.set_routes({{"/file", serve("file", "error page", {{"status", c.status}})}});
        const auto outcome = download(server_.url("/file"), target_, checksum_of(body_));
        ASSERT_TRUE(fails_with<DownloadError::Http>(outcome));
        EXPECT_EQ(error_text(outcome), "http status: " + std::to_string(c.status));
        EXPECT_EQ(read_file(temporary_), c.partial.value_or(""));
        EXPECT_TRUE(outcome.progress.empty());
        EXPECT_FALSE(fs::exists(target_));
    }
}

TEST_F(Download, WholeBodyToARangedRequestReplacesThePartialData) {
    write_file(temporary_, varied_bytes(3000, 1));
    server_.set_routes({{"/file", serve("file", body_, {{"range", "ignore"}})}});
    const auto outcome = download(server_.url("/file"), target_, checksum_of(body_));
    ASSERT_TRUE(outcome.result) << error_text(outcome);
    EXPECT_EQ(read_file(target_), body_);
    expect_blocks(outcome.progress, 0, 10000, 10000);
    EXPECT_EQ(ranges(), std::vector<std::optional<std::string>>{"bytes=3000-"});
}

TEST_F(Download, PartialAnswerFromAnotherOffsetIsNotAppended) {
    write_file(temporary_, body_.substr(0, 4096));
    server_.set_routes({{"/file", serve("file", body_, {{"range", "from_zero"}})}});
    const auto outcome = download(server_.url("/file"), target_, checksum_of(body_));
    ASSERT_TRUE(fails_with<DownloadError::Http>(outcome));
    EXPECT_EQ(error_text(outcome), "partial response does not start at byte 4096");
    EXPECT_EQ(read_file(temporary_), body_.substr(0, 4096));
    EXPECT_TRUE(outcome.progress.empty());
    EXPECT_FALSE(fs::exists(target_));
}

TEST_F(Download, RangePastTheEnd) {
    struct Case {
        const char* name;
        std::string partial;
        std::optional<std::string> checksum;
        json route;
        std::vector<std::optional<std::string>> ranges;
        std::string outcome;  // "success" or the error text
    };
    const std::string other = varied_bytes(10000, 2);
    const Case cases[] = {
        // The partial file is already whole: it is used as it is.
        {"whole, checked", body_, checksum_of(body_), serve("file", body_), {"bytes=10000-"},
         "success"},
        // Without a checksum nothing is continued, so no range past the end is asked for.
        {"whole, unchecked", body_, std::nullopt, serve("file", body_), {"bytes=0-"}, "success"},
        // Not the file: downloaded once more from the start.
        {"wrong, checked", other, checksum_of(body_), serve("file", body_),
         {"bytes=10000-", "bytes=0-"}, "success"},
        // The second attempt is the last.
        {"always 416", other, checksum_of(body_), serve("none", "", {{"status", 416}}),
         {"bytes=10000-", "bytes=0-"}, "http status: 416"},
        // From the start, a 416 is a plain failure.
        {"empty, 416", "", checksum_of(body_), serve("none", "", {{"status", 416}}),
         {"bytes=0-"}, "http status: 416"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ScratchDir files;
        const auto target = files / "file.pkg";
        write_file(temporary_of(target), c.partial);
        const auto before = server_.requests().size();
        server_.set_routes({{"/file", c.route}});
        const auto outcome = download(server_.url("/file"), target, c.checksum);
        EXPECT_EQ(error_text(outcome), c.outcome);
        const auto all = ranges();
        EXPECT_EQ(std::vector(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
                  c.ranges);
        if (outcome.result) {
            EXPECT_EQ(read_file(target), body_);
            EXPECT_FALSE(fs::exists(temporary_of(target)));
        } else {
            EXPECT_FALSE(fs::exists(target));
            EXPECT_EQ(read_file(temporary_of(target)), "");
        }
    }
}

TEST_F(Download, RemoteFileChangedBetweenAttemptsNeverGivesAMixedFile) {
    const std::string changed = varied_bytes(10000, 3);
    for (const bool checked : {true, false}) {
        SCOPED_TRACE(checked);
        const test::ScratchDir files;
        const auto target = files / "repo.db";
        const auto checksum = checked ? std::optional(checksum_of(changed)) : std::nullopt;
        server_.set_routes({{"/file", serve("old", body_, {{"cut_after", 4096}})}});
        ASSERT_FALSE(download(server_.url("/file"), target, checksum).result);
        EXPECT_EQ(read_file(temporary_of(target)), body_.substr(0, 4096));

        server_.set_routes({{"/file", serve("new", changed)}});
        const auto second = download(server_.url("/file"), target, checksum);
        if (checked) {
            // Continued with the new file's rest: the check fails and the mixture is gone.
            EXPECT_TRUE(fails_with<DownloadError::Checksum>(second)) << error_text(second);
            EXPECT_FALSE(fs::exists(temporary_of(target)));
            EXPECT_FALSE(fs::exists(target));
            const auto third = download(server_.url("/file"), target, checksum);
            ASSERT_TRUE(third.result) << error_text(third);
        } else {
            ASSERT_TRUE(second.result) << error_text(second);
            EXPECT_EQ(ranges().back(), "bytes=0-");
        }
        EXPECT_EQ(read_file(target), changed);
    }
}

// The kept part of a continued file counts in its checksum, read back in full: here it spans
// several blocks of reading, the last one short.
TEST_F(Download, KeptPartOfAContinuedFileCountsInTheCheck) {
    const std::string body = varied_bytes(300000);
    const std::string kept = body.substr(0, 200000);
    std::string altered = kept;
    altered[150000] = static_cast<char>(altered[150000] ^ 1);
    struct Case {
        const char* name;
        std::string partial;
        std::string checksum;
        bool matches;
    };
    const Case cases[] = {
        {"kept part right", kept, checksum_of(body), true},
        {"kept part wrong past its first blocks", altered, checksum_of(body), false},
        // No digest to start: continued all the same, and the check fails at the end.
        {"unknown algorithm", kept, "sha3-256:" + checksum_of(body).substr(9), false},
    };
    server_.set_routes({{"/file", serve("file", body)}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ScratchDir files;
        const auto target = files / "file.pkg";
        write_file(temporary_of(target), c.partial);
        const auto outcome = download(server_.url("/file"), target, c.checksum);
        expect_checked(outcome, target, c.matches, body);
        EXPECT_EQ(ranges().back(), "bytes=200000-");
        expect_blocks(outcome.progress, 200000, 300000, 300000);
    }
}

TEST_F(Download, FollowsAtMostTenRedirects) {
    json routes = {{"/file", serve("file", body_)}};
    for (int i = 0; i < 11; ++i) {
        const std::string next = i == 10 ? "/file" : "/hop" + std::to_string(i + 1);
        routes["/hop" + std::to_string(i)] = {{"redirect", server_.url(next)}};
    }
    server_.set_routes(routes);

    const auto ten = download(server_.url("/hop1"), target_);
    ASSERT_TRUE(ten.result) << error_text(ten);
    EXPECT_EQ(read_file(target_), body_);
    EXPECT_EQ(server_.requests().size(), 11u);
    // Every request of the chain carries the range.
    for (const auto& range : ranges()) EXPECT_EQ(range, "bytes=0-");

    const auto eleven = download(server_.url("/hop0"), dir_ / "other.pkg");
    ASSERT_TRUE(fails_with<DownloadError::Http>(eleven));
    EXPECT_THAT(error_text(eleven), HasSubstr("redirects"));
    EXPECT_FALSE(fs::exists(dir_ / "other.pkg"));
    EXPECT_EQ(read_file(dir_ / "other.pkg.tmp"), "");
}

TEST_F(Download, FetchesOnlyHttpAndHttps) {
    const auto local = dir_ / "local-file";
    write_file(local, body_);
    server_.set_routes({{"/to-file", {{"redirect", "file://" + local.string()}}}});
    const std::string urls[] = {server_.url("/to-file"), "file://" + local.string(),
                                "ftp://127.0.0.1/file", "gopher://127.0.0.1/file"};
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        const auto outcome = download(url, target_);
        EXPECT_TRUE(fails_with<DownloadError::Http>(outcome)) << error_text(outcome);
        EXPECT_FALSE(fs::exists(target_));
        EXPECT_EQ(read_file(temporary_), "");
    }
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(Download, EncodedAndUndeclaredLengthBodies) {
    struct Case {
        const char* name;
        json route;
        std::size_t partial;        // bytes of the file already in the temporary file
        std::uint64_t first;        // where the figures start
        std::uint64_t total;
        const char* encoding;       // what Accept-Encoding must name
    };
    const Case cases[] = {
        // A decoded body: its encoded length is no length of the file.
        {"gzip", {{"gzip", "accepted"}}, 0, 0, 0, "gzip"},
        // Continued: the stored bytes are asked for as they are.
        {"gzip, continued", {{"gzip", "accepted"}}, 4096, 4096, 10000, "identity"},
        // Encoded anyway: the whole file, which replaces the partial data.
        {"gzip regardless", {{"gzip", "always"}}, 4096, 0, 0, "identity"},
        {"chunked", {{"chunked", true}}, 0, 0, 0, "gzip"},
        {"chunked, continued", {{"chunked", true}}, 4096, 4096, 4096, "identity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ScratchDir files;
        const auto target = files / "file.pkg";
        if (c.partial > 0) write_file(temporary_of(target), body_.substr(0, c.partial));
        server_.set_routes({{"/file", serve("file", body_, c.route)}});
        const auto outcome = download(server_.url("/file"), target, checksum_of(body_));
        ASSERT_TRUE(outcome.result) << error_text(outcome);
        EXPECT_EQ(read_file(target), body_);
        expect_blocks(outcome.progress, c.first, 10000, c.total);
        EXPECT_THAT(server_.requests().back().accept_encoding.value_or(""),
                    HasSubstr(c.encoding));
    }
}

TEST_F(Download, ChecksOnlyAgainstTheExactText) {
    server_.set_routes({{"/file", serve("file", body_)}, {"/empty", serve("empty", "")}});
    std::string upper = checksum_of(body_);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper.replace(0, 9, "sha3-512:");
    std::string altered = checksum_of(body_);
    altered.back() = altered.back() == '0' ? '1' : '0';
    struct Case {
        const char* path;
        std::string checksum;
        bool matches;
    };
    const Case cases[] = {
        {"/file", checksum_of(body_), true},
        {"/file", altered, false},
        {"/file", upper, false},
        {"/file", "sha3-256:" + checksum_of(body_).substr(9), false},
        {"/file", "sha3-512", false},
        {"/empty", checksum_of(""), true},
        {"/empty", checksum_of(body_), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.checksum);
        const test::ScratchDir files;
        const auto target = files / "file.pkg";
        const auto outcome = download(server_.url(c.path), target, c.checksum);
        const std::string expected = std::string(c.path) == "/file" ? body_ : "";
        expect_checked(outcome, target, c.matches, expected);
        // An empty body calls back never.
        EXPECT_EQ(outcome.progress.empty(), expected.empty());
    }
}

TEST_F(Download, LocalFileFailures) {
    server_.set_routes(
        {{"/file", serve("file", body_)}, {"/big", serve("big", varied_bytes(600000))}});
    // No directory for the temporary file: nothing is asked of the server.
    const auto missing = download(server_.url("/file"), dir_ / "missing" / "file.pkg");
    EXPECT_EQ(error_text(missing), "No such file or directory (os error 2)");
    EXPECT_TRUE(server_.requests().empty());

    // Writes that fail, at the end of a small body and in the middle of a large one.
    for (const char* path : {"/file", "/big"}) {
        SCOPED_TRACE(path);
        const test::ScratchDir files;
        fs::create_symlink("/dev/full", files / "full.pkg.tmp");
        const auto full = download(server_.url(path), files / "full.pkg");
        EXPECT_TRUE(fails_with<DownloadError::Filesystem>(full));
        EXPECT_EQ(error_text(full), "No space left on device (os error 28)");
        // Nothing reached the file, so nothing was reported.
        EXPECT_TRUE(full.progress.empty()) << full.progress.size();
        EXPECT_FALSE(fs::exists(files / "full.pkg"));
    }

    // The rename fails onto a directory; the complete temporary file stays.
    fs::create_directories(dir_ / "dir.pkg" / "inside");
    const auto onto_dir = download(server_.url("/file"), dir_ / "dir.pkg", std::nullopt, true);
    EXPECT_EQ(error_text(onto_dir), "Is a directory (os error 21)");
    EXPECT_EQ(read_file(dir_ / "dir.pkg.tmp"), body_);
}

TEST(DownloadErrorText, ShowsEachVariant) {
    EXPECT_EQ(DownloadError(DownloadError::InvalidUrl{}).fmt(), "INVALID_URL");
    EXPECT_EQ(DownloadError(DownloadError::Http{{404, ""}}).fmt(), "http status: 404");
    EXPECT_EQ(DownloadError(DownloadError::Http{{0, "Couldn't connect to server"}}).fmt(),
              "Couldn't connect to server");
    EXPECT_EQ(DownloadError(DownloadError::Filesystem{common::IoError::from_code(13)}).fmt(),
              "Permission denied (os error 13)");
    const DownloadError checksum(DownloadError::Checksum{});
    EXPECT_EQ(checksum.fmt(), "checksum failed");
    const test::LocaleGuard japanese("ja");
    EXPECT_EQ(checksum.fmt(), "チェックサム検証に失敗しました");
}

// A TCP socket bound to a free port of 127.0.0.1, and that address.
struct LoopbackSocket {
    common::FileDescriptor socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in address{};

    LoopbackSocket() {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(socket.get(), generic(), length), 0);
        EXPECT_EQ(::getsockname(socket.get(), generic(), &length), 0);
    }
    sockaddr* generic() { return reinterpret_cast<sockaddr*>(&address); }
    int port() const { return ntohs(address.sin_port); }
};

// A port on 127.0.0.1 that refuses connections: bound, never listening.
class RefusingPort {
public:
    RefusingPort() : port_(bound_.port()) {}
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    LoopbackSocket bound_;
    int port_ = 0;
};

// A port on 127.0.0.1 whose connections are never made: it listens, but its queue of
// connections not yet accepted is full, so the kernel drops every further SYN and the client
// waits for an answer that does not come.
class FullBacklogPort {
public:
    FullBacklogPort() : port_(listener_.port()) {
        EXPECT_EQ(::listen(listener_.socket.get(), 0), 0);  // room for one connection
        EXPECT_EQ(::connect(filler_.get(), listener_.generic(), sizeof listener_.address), 0);
        // The listener reads as ready once the filler is in its queue, which then takes no
        // more. (Asked of the poll, not of TCP_INFO, which an emulated process does not get.)
        pollfd queued{listener_.socket.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&queued, 1, 10000), 1) << "the filler never reached the queue";
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file"; }

private:
    LoopbackSocket listener_;
    common::FileDescriptor filler_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port_ = 0;
};

TEST_F(Download, ConnectionThatIsNeverMadeFailsAfterTheConnectLimit) {
    const FullBacklogPort port;
    const auto outcome = download_with({.url = port.url(), .path = target_});
    ASSERT_TRUE(fails_with<DownloadError::Http>(outcome)) << error_text(outcome);
    // libcurl words it as "Connection timeout after 300 ms" or "Failed to connect to … after
    // 300 ms: Timeout was reached", as the time runs out in one place of its own or another.
    EXPECT_THAT(error_text(outcome), ContainsRegex("after 3[0-9][0-9] ms"));
    EXPECT_THAT(error_text(outcome), ContainsRegex("[Tt]imeout"));
    EXPECT_FALSE(fs::exists(target_));
    EXPECT_EQ(read_file(temporary_), "");
}

// A peer that has gone quiet, before its head or during its body, fails the download once the
// transfer has stayed too slow for the limit's time; what came before stays for the next try.
TEST_F(Download, TransferThatMovesAlmostNothingFailsAfterTheSpeedLimit) {
    struct Case {
        const char* name;
        json route;
        std::string partial;  // in the temporary file before
    };
    const Case cases[] = {
        {"no answer at all", {{"stall", "head"}}, ""},
        {"a head and no body", {{"stall", "body"}}, ""},
        {"no answer to a continued download", {{"stall", "head"}}, body_.substr(0, 4096)},
        // 20 bytes a second, far below the limit, and never an end.
        {"a trickle", {{"trickle", 0.05}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ScratchDir files;
        const auto target = files / "file.pkg";
        write_file(temporary_of(target), c.partial);
        const auto before = server_.requests().size();
        server_.set_routes({{"/file", serve("file", body_, c.route)}});
        const auto outcome = download_with(
            {.url = server_.url("/file"), .path = target, .checksum = checksum_of(body_)});
        ASSERT_TRUE(fails_with<DownloadError::Http>(outcome)) << error_text(outcome);
        EXPECT_EQ(error_text(outcome),
                  "Operation too slow. Less than 1000 bytes/sec transferred the last 1 seconds");
        EXPECT_FALSE(fs::exists(target));
        // The trickle's bytes are kept, as those of any body that broke off.
        const std::string kept = read_file(temporary_of(target));
        EXPECT_EQ(kept, body_.substr(0, kept.size()));
        EXPECT_GE(kept.size(), c.partial.size());
        EXPECT_LT(kept.size(), body_.size());
        EXPECT_EQ(server_.requests().size(), before + 1);
    }
}

// The program's own limits: a trickle of a byte a second is below the speed limit.
TEST(DownloadLimits, TheProgramsOwnAreTensOfSeconds) {
    const http::Limits limits;
    EXPECT_EQ(limits.connect_timeout, std::chrono::seconds(30));
    EXPECT_EQ(limits.low_speed_bytes, 10);
    EXPECT_EQ(limits.low_speed_time, std::chrono::seconds(30));
    EXPECT_EQ(DownloadRequest{}.limits.low_speed_time, limits.low_speed_time);
}

// A body that goes on past the bound is no file the caller wants: the download ends there and
// the temporary file goes, so that no later download continues it.
TEST_F(Download, BodyPastTheMaximumSizeEndsTheDownloadAndDiscardsTheFile) {
    struct Case {
        const char* name;
        json route;
        std::uint64_t max_size;
        std::string partial;  // in the temporary file before
        bool fits;
    };
    const Case cases[] = {
        {"declared and sent whole", json::object(), 9999, "", false},
        {"exactly the bound", json::object(), 10000, "", true},
        {"chunked", {{"chunked", true}}, 9999, "", false},
        {"endless", {{"endless", 4 << 20}}, 10000, "", false},
        // 16 MiB of zeros sent as about 16 KiB: the decoded bytes are what count.
        {"gzip bomb", {{"gzip_bomb", 16 << 20}}, 100000, "", false},
        {"gzip, decoded past the bound", {{"gzip", "accepted"}}, 9999, "", false},
        // 4,096 kept and 5,904 more: the kept bytes count.
        {"continued past the bound", json::object(), 9000, body_.substr(0, 4096), false},
        {"kept already past the bound", json::object(), 4000, body_.substr(0, 4096), false},
        // The whole body replaces a partial file: counted from 0.
        {"whole body replacing a partial one", {{"range", "ignore"}}, 10000,
         varied_bytes(3000, 1), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ScratchDir files;
        const auto target = files / "file.pkg";
        if (!c.partial.empty()) write_file(temporary_of(target), c.partial);
        server_.set_routes({{"/file", serve("file", body_, c.route)}});
        const auto outcome = download_with({.url = server_.url("/file"),
                                            .path = target,
                                            .checksum = checksum_of(body_),
                                            .max_size = c.max_size});
        for (const auto& [done, total] : outcome.progress) EXPECT_LE(done, c.max_size);
        if (c.fits) {
            ASSERT_TRUE(outcome.result) << error_text(outcome);
            EXPECT_EQ(read_file(target), body_);
            continue;
        }
        EXPECT_TRUE(fails_with<DownloadError::Http>(outcome));
        EXPECT_EQ(error_text(outcome),
                  "body larger than the expected " + std::to_string(c.max_size) + " bytes");
        EXPECT_FALSE(fs::exists(temporary_of(target)));
        EXPECT_FALSE(fs::exists(target));
    }
}

// The caller decides on the complete file before it replaces the target.
TEST_F(Download, RefusedFileNeverReplacesTheTarget) {
    server_.set_routes({{"/file", serve("file", body_)}});
    write_file(target_, "the file of yesterday");
    std::vector<std::string> seen;
    const auto refused = download_with(
        {.url = server_.url("/file"),
         .path = target_,
         .force = true,
         .accept = [&](const fs::path& file) -> std::optional<std::string> {
             seen.push_back(read_file(file));
             return "not wanted";
         }});
    ASSERT_TRUE(fails_with<DownloadError::Http>(refused));
    EXPECT_EQ(error_text(refused), "not wanted");
    EXPECT_EQ(seen, std::vector{body_});
    EXPECT_EQ(read_file(target_), "the file of yesterday");
    EXPECT_FALSE(fs::exists(temporary_));

    const auto accepted = download_with(
        {.url = server_.url("/file"),
         .path = target_,
         .force = true,
         .accept = [](const fs::path&) -> std::optional<std::string> { return std::nullopt; }});
    ASSERT_TRUE(accepted.result) << error_text(accepted);
    EXPECT_EQ(read_file(target_), body_);
}

// What update hands over: a cached index gives way only to an index.
TEST_F(Download, OnlyAnIndexReplacesACachedIndex) {
    const auto index = dir_ / "repo.db";
    ASSERT_TRUE(create_index(dir_ / "served.db"));
    const std::string served_index = read_file(dir_ / "served.db");
    ASSERT_TRUE(create_index(index));
    ASSERT_TRUE(common::Connection::open(index, SQLITE_OPEN_READWRITE)
                    ->execute_batch("INSERT INTO \"concept\"(\"concept_ident\", \"provider\") "
                                    "VALUES('old', 'a=1@x')"));
    const std::string cached = read_file(index);
    const std::string zeros(1 << 20, '\0');
    server_.set_routes({{"/zeros", serve("zeros", zeros, {{"gzip", "always"}})},
                        {"/index", serve("index", served_index)}});
    const auto bomb = download_with({.url = server_.url("/zeros"),
                                     .path = index,
                                     .force = true,
                                     .accept = refuse_unless_index});
    EXPECT_EQ(error_text(bomb), "not a repository index: file is not a database");
    EXPECT_EQ(read_file(index), cached);
    EXPECT_FALSE(fs::exists(temporary_of(index)));

    const auto good = download_with({.url = server_.url("/index"),
                                     .path = index,
                                     .force = true,
                                     .accept = refuse_unless_index});
    ASSERT_TRUE(good.result) << error_text(good);
    EXPECT_EQ(read_file(index), served_index);
}

// The front end's handler may throw: the transfer ends, and the download fails with its text
// as a value instead of unwinding through the HTTP client.
TEST_F(Download, HandlerThatThrowsFailsTheDownload) {
    server_.set_routes({{"/file", serve("file", body_)}});
    DownloadRequest request{
        .url = server_.url("/file"),
        .path = target_,
        .checksum = checksum_of(body_),
        .on_progress = [](std::uint64_t, std::uint64_t) {
            throw std::runtime_error("the bar is gone");
        },
    };
    std::optional<Result<void, DownloadError>> result;
    EXPECT_NO_THROW(result.emplace(download_file(request)));
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().fmt(), "transfer ended by an error: the bar is gone");
    // The piece whose report threw had been written: it is kept for the next try.
    const std::string kept = read_file(temporary_);
    EXPECT_FALSE(kept.empty());
    EXPECT_EQ(kept, body_.substr(0, kept.size()));
    EXPECT_FALSE(fs::exists(target_));

    const auto resumed = download(server_.url("/file"), target_, checksum_of(body_));
    ASSERT_TRUE(resumed.result) << error_text(resumed);
    EXPECT_EQ(read_file(target_), body_);
}

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                           "no_proxy",   "NO_PROXY"};

TEST(ProxyChoice, FollowsTheUrlsScheme) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        const char* url;
        std::optional<std::string> proxy;
    };
    const Case cases[] = {
        {{}, "http://host/", std::nullopt},
        {{{"HTTP_PROXY", "http://upper"}}, "http://host/", "http://upper"},
        {{{"HTTP_PROXY", "http://upper"}, {"http_proxy", "http://lower"}}, "HTTP://host/",
         "http://lower"},
        {{{"http_proxy", ""}, {"HTTP_PROXY", "http://upper"}}, "http://host/", "http://upper"},
        {{{"HTTP_PROXY", "http://plain"}}, "https://host/", std::nullopt},
        {{{"HTTPS_PROXY", "http://secure"}, {"ALL_PROXY", "http://all"}}, "https://host/",
         "http://secure"},
        {{{"https_proxy", "http://lower"}, {"HTTPS_PROXY", "http://upper"}}, "https://host/",
         "http://lower"},
        {{{"ALL_PROXY", "http://upper-all"}, {"all_proxy", "http://lower-all"}}, "https://host/",
         "http://lower-all"},
        {{{"ALL_PROXY", "http://all"}}, "http://host/", "http://all"},
        {{{"ALL_PROXY", "http://all"}}, "file:///x", std::nullopt},
    };
    for (const auto& c : cases) {
        test::EnvGuard env;
        for (const char* name : kProxyVariables) env.set(name, std::nullopt);
        for (const auto& [name, value] : c.env) env.set(name, value);
        EXPECT_EQ(http::proxy_for(c.url), c.proxy) << c.url;
    }
    test::EnvGuard env;
    for (const char* name : kProxyVariables) env.set(name, std::nullopt);
    EXPECT_EQ(http::no_proxy_hosts(), "");
    env.set("NO_PROXY", "upper.example");
    EXPECT_EQ(http::no_proxy_hosts(), "upper.example");
    env.set("no_proxy", "lower.example");
    EXPECT_EQ(http::no_proxy_hosts(), "lower.example");
}

TEST_F(Download, GoesThroughTheProxyOfUpperCaseHttpProxy) {
    test::EnvGuard env;
    for (const char* name : kProxyVariables) env.set(name, std::nullopt);
    env.set("HTTP_PROXY", server_.url(""));
    server_.set_routes({{"/file", serve("file", body_)}});
    const auto proxied = download("http://proxied.invalid/file", target_);
    ASSERT_TRUE(proxied.result) << error_text(proxied);
    EXPECT_EQ(read_file(target_), body_);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "http://proxied.invalid/file");

    // A proxy that refuses connections fails the download, unless NO_PROXY names the host.
    const RefusingPort refusing;
    env.set("HTTP_PROXY", refusing.url());
    EXPECT_TRUE(fails_with<DownloadError::Http>(download(server_.url("/file"), dir_ / "a.pkg")));
    env.set("NO_PROXY", "127.0.0.1");
    const auto direct = download(server_.url("/file"), dir_ / "b.pkg");
    ASSERT_TRUE(direct.result) << error_text(direct);
    EXPECT_EQ(server_.requests().back().target, "/file");
}

// Trusts a test root for one test.
class TrustGuard {
public:
    explicit TrustGuard(const fs::path& root) { http::set_test_trust_anchors(read_file(root)); }
    ~TrustGuard() { http::set_test_trust_anchors(""); }
    TrustGuard(const TrustGuard&) = delete;
    TrustGuard& operator=(const TrustGuard&) = delete;
};

TEST(HttpsDownload, VerifiesThePeerAgainstTheTrustedRoots) {
    const test::ScratchDir dir;
    const test::FaultServer server(made_directory(dir / "server"), true);
    const std::string body = varied_bytes(5000);
    write_file(dir / "body", body);
    server.set_routes({{"/file", {{"body_file", (dir / "body").string()}}}});

    const auto untrusted = download(server.url("/file"), dir / "a.pkg");
    ASSERT_TRUE(fails_with<DownloadError::Http>(untrusted));
    EXPECT_THAT(error_text(untrusted), HasSubstr("certificate"));
    EXPECT_FALSE(fs::exists(dir / "a.pkg"));

    const TrustGuard trust(server.root_certificate());
    const auto trusted = download(server.url("/file"), dir / "b.pkg", checksum_of(body));
    ASSERT_TRUE(trusted.result) << error_text(trusted);
    EXPECT_EQ(read_file(dir / "b.pkg"), body);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpsDownload, BuiltInRootsAreTheBundleOfTheBuild) {
    EXPECT_EQ(http::built_in_roots(), read_file("/etc/ssl/certs/ca-certificates.crt"));
}

TEST(NginxDownload, FreshAndResumed) {
    const test::ScratchDir dir;
    const std::string body = varied_bytes(300000);
    write_file(made_directory(dir / "www") / "file.pkg", body);
    const test::NginxServer nginx(dir / "www", made_directory(dir / "nginx"));

    const auto fresh = download(nginx.url("/file.pkg"), dir / "fresh.pkg");
    ASSERT_TRUE(fresh.result) << error_text(fresh);
    EXPECT_EQ(read_file(dir / "fresh.pkg"), body);
    expect_blocks(fresh.progress, 0, 300000, 300000);

    write_file(dir / "resumed.pkg.tmp", body.substr(0, 4096));
    const auto resumed = download(nginx.url("/file.pkg"), dir / "resumed.pkg", checksum_of(body));
    ASSERT_TRUE(resumed.result) << error_text(resumed);
    EXPECT_EQ(read_file(dir / "resumed.pkg"), body);
    expect_blocks(resumed.progress, 4096, 300000, 300000);
}

}  // namespace
}  // namespace korvel::repo::download
