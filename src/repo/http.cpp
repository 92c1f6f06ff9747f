#include "src/repo/http.h"

#include <curl/curl.h>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "src/common/ascii.h"
#include "src/common/owned.h"
#include "src/common/white_space.h"

namespace korvel::repo::http {

// Defined by the file generated from the root bundle at build time.
extern const unsigned char kBuiltInRoots[];
extern const std::size_t kBuiltInRootsSize;

namespace {

using OwnedCurl = common::Owned<CURL, curl_easy_cleanup>;
using OwnedHeaderList = common::Owned<curl_slist, curl_slist_free_all>;

constexpr long kMaxRedirects = 10;
// libcurl hands a body over in pieces of at most 16 KiB, several for what one read of the socket
// brought. They are gathered and passed on together once libcurl has handed over that read (its
// progress call follows it), or once this much is waiting, so that a receiver that writes each
// piece it gets makes one system call per read rather than one per 16 KiB.
constexpr std::size_t kGatheredBodyLimit = 256 * 1024;
// libcurl's receive buffer; larger than its default so a fast peer costs fewer reads.
constexpr long kReceiveBufferSize = 128 * 1024;

// The built-in roots and the tests' anchors in one text, made when the anchors are set rather
// than for every request: the bundle is a few hundred KiB.
std::string& trusted_roots() {
    static std::string roots(built_in_roots());
    return roots;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    std::uint64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, fault] = std::from_chars(text.data(), end, value);
    if (fault != std::errc() || stop != end || text.empty()) return std::nullopt;
    return value;
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Follows the heads libcurl reports (a redirect's and an interim response's included) and
// hands the final one to the handler once its status is known not to fail.
class Exchange {
public:
    explicit Exchange(ResponseHandler& handler) : handler_(handler) {}

    // The three callbacks are called by libcurl, which is C: nothing may be thrown through
    // it. An exception (the receiver's, or running out of memory) ends the transfer and is
    // kept as its failure.
    static std::size_t header_callback(char* data, std::size_t size, std::size_t count,
                                       void* self) noexcept {
        const std::size_t length = size * count;
        auto& exchange = *static_cast<Exchange*>(self);
        const bool go_on = exchange.guarded(
            [&] { return exchange.on_header_line(std::string_view(data, length)); });
        return go_on ? length : 0;
    }

    static std::size_t body_callback(char* data, std::size_t size, std::size_t count,
                                     void* self) noexcept {
        const std::size_t length = size * count;
        auto& exchange = *static_cast<Exchange*>(self);
        const bool go_on =
            exchange.guarded([&] { return exchange.gather(std::span(data, length)); });
        return go_on ? length : 0;
    }

    static int progress_callback(void* self, curl_off_t, curl_off_t, curl_off_t,
                                 curl_off_t) noexcept {
        auto& exchange = *static_cast<Exchange*>(self);
        return exchange.guarded([&] { return exchange.hand_over(); }) ? 0 : 1;
    }

    Result<void, HttpError> finish(CURLcode code, const char* error_text) {
        // What arrived before the end, a failed read's included, still reaches the handler.
        if (!handler_stopped_) guarded([&] { return hand_over(); });
        if (failing_status_ != 0) return Fail{HttpError{failing_status_, {}}};
        if (thrown_) return Fail{HttpError{0, "transfer ended by an error: " + text_of(thrown_)}};
        if (handler_stopped_) return Fail{HttpError{0, "transfer ended by the receiver"}};
        if (code != CURLE_OK) {
            const std::string text = *error_text ? error_text : curl_easy_strerror(code);
            return Fail{HttpError{0, text}};
        }
        if (!delivered_) {
            return Fail{HttpError{0, "redirect with status " + std::to_string(head_.status) +
                                         " not followed"}};
        }
        return {};
    }

private:
    bool on_header_line(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            start_head(line);
            return true;
        }
        if (delivered_) return true;  // trailers after a chunked body
        const std::string_view content = common::trim_white_space(line);
        if (content.empty()) return end_of_head();
        const auto colon = content.find(':');
        if (colon == std::string_view::npos) return true;
        const std::string name = common::ascii::to_lower(common::trim_white_space(content.substr(0, colon)));
        const std::string_view value = common::trim_white_space(content.substr(colon + 1));
        if (name == "content-length") {
            declared_length_ = parse_decimal(value);
        } else if (name == "content-range") {
            head_.range_start = range_start(value);
        } else if (name == "content-encoding") {
            content_coded_ = !value.empty() && !common::ascii::equals_ignoring_case(value, "identity");
        } else if (name == "location") {
            has_location_ = true;
        }
        return true;
    }

    void start_head(std::string_view status_line) {
        head_ = ResponseHead{};
        declared_length_.reset();
        content_coded_ = false;
        has_location_ = false;
        delivered_ = false;
        // "HTTP/1.1 206 Partial Content": the status is the second word.
        const auto space = status_line.find(' ');
        if (space == std::string_view::npos) return;
        const auto code = common::trim_white_space(status_line.substr(space + 1)).substr(0, 3);
        head_.status = static_cast<long>(parse_decimal(code).value_or(0));
    }

    bool end_of_head() {
        if (head_.status < 200) return true;  // an interim response; the real one follows
        if (is_followed_redirect(head_.status) && has_location_) return true;
        if (head_.status >= 400 && head_.status <= 599) {
            failing_status_ = head_.status;
            return false;
        }
        // A decoded body's length is not the declared one.
        if (!content_coded_) head_.length = declared_length_;
        delivered_ = true;
        if (handler_.on_head(head_)) return true;
        handler_stopped_ = true;
        return false;
    }

    bool gather(std::span<const char> bytes) {
        if (handler_stopped_) return false;
        if (gathered_.size() + bytes.size() > kGatheredBodyLimit && !hand_over()) return false;
        gathered_.insert(gathered_.end(), bytes.begin(), bytes.end());
        return true;
    }

    // Passes on what is gathered; false once the handler has ended the transfer.
    bool hand_over() {
        if (handler_stopped_) return false;
        if (gathered_.empty()) return true;
        const bool go_on = handler_.on_body(gathered_);
        gathered_.clear();
        if (!go_on) handler_stopped_ = true;
        return go_on;
    }

    // Runs one step of the exchange; an exception it throws is kept and ends the transfer.
    template <class Step>
    bool guarded(Step&& step) noexcept {
        try {
            return step();
        } catch (...) {
            // Only kept here: making its text could throw again.
            thrown_ = std::current_exception();
        }
        handler_stopped_ = true;
        return false;
    }

    static std::string text_of(const std::exception_ptr& thrown) {
        try {
            std::rethrow_exception(thrown);
        } catch (const std::bad_alloc&) {
            return "out of memory";
        } catch (const std::exception& error) {
            return error.what();
        } catch (...) {
            return "unknown exception";
        }
    }

    // "bytes FIRST-LAST/COMPLETE".
    static std::optional<std::uint64_t> range_start(std::string_view value) {
        if (!value.starts_with("bytes ")) return std::nullopt;
        value = common::trim_white_space(value.substr(6));
        return parse_decimal(value.substr(0, value.find('-')));
    }

    ResponseHandler& handler_;
    ResponseHead head_;
    std::optional<std::uint64_t> declared_length_;
    bool content_coded_ = false;
    bool has_location_ = false;
    bool delivered_ = false;
    bool handler_stopped_ = false;
    std::exception_ptr thrown_;
    std::vector<char> gathered_;
    long failing_status_ = 0;
};

// Sets options one after the other, keeping the first failure.
class Options {
public:
    explicit Options(CURL* handle) : handle_(handle) {}

    template <class T>
    Options& set(CURLoption option, T value) {
        if (code_ == CURLE_OK) code_ = curl_easy_setopt(handle_, option, value);
        return *this;
    }
    CURLcode code() const { return code_; }

private:
    CURL* handle_;
    CURLcode code_ = CURLE_OK;
};

void set_transport(Options& options, const curl_blob& roots) {
    // TLS 1.2 at least and 1.3 at most; the maximum is the version shifted as libcurl defines
    // CURL_SSLVERSION_MAX_TLSv1_3 (the enumerator itself trips g++'s range check).
    const long tls_versions = static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                              (static_cast<long>(CURL_SSLVERSION_TLSv1_3) << 16);
    options.set(CURLOPT_PROTOCOLS_STR, "http,https")
        .set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https")
        .set(CURLOPT_FOLLOWLOCATION, 1L)
        .set(CURLOPT_MAXREDIRS, kMaxRedirects)
        .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
        .set(CURLOPT_NOSIGNAL, 1L)
        .set(CURLOPT_BUFFERSIZE, kReceiveBufferSize)
        .set(CURLOPT_SSLVERSION, tls_versions)
        .set(CURLOPT_PROXY_SSLVERSION, tls_versions)
        // Only the built-in roots: without clearing the file and directory, libcurl would
        // also trust the system's store.
        .set(CURLOPT_CAINFO, static_cast<const char*>(nullptr))
        .set(CURLOPT_CAPATH, static_cast<const char*>(nullptr))
        .set(CURLOPT_CAINFO_BLOB, &roots)
        .set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr))
        .set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr))
        .set(CURLOPT_PROXY_CAINFO_BLOB, &roots)
        .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// A peer that does not answer fails the request after a while rather than holding it (and
// whatever lock its caller holds) for ever.
void set_limits(Options& options, const Limits& limits) {
    options.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()))
        .set(CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes)
        .set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
}

// libcurl reads some proxy variables itself but not upper-case HTTP_PROXY; setting both options
// always (empty: none) makes this choice the only one.
void set_proxy(Options& options, const std::string& proxy, const std::string& no_proxy) {
    options.set(CURLOPT_PROXY, proxy.c_str()).set(CURLOPT_NOPROXY, no_proxy.c_str());
}

}  // namespace

std::string HttpError::fmt() const {
    if (status != 0) return "http status: " + std::to_string(status);
    return message;
}

std::optional<std::string> proxy_for(std::string_view url) {
    const std::string scheme = common::ascii::to_lower(url.substr(0, url.find(':')));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    const std::string lower = scheme + "_proxy";
    const std::string upper = scheme == "http" ? "HTTP_PROXY" : "HTTPS_PROXY";
    for (const char* name : {lower.c_str(), upper.c_str(), "all_proxy", "ALL_PROXY"}) {
        if (auto proxy = environment(name)) return proxy;
    }
    return std::nullopt;
}

std::string no_proxy_hosts() {
    if (auto hosts = environment("no_proxy")) return *hosts;
    return environment("NO_PROXY").value_or("");
}

std::string_view built_in_roots() {
    return std::string_view(reinterpret_cast<const char*>(kBuiltInRoots), kBuiltInRootsSize);
}

void set_test_trust_anchors(std::string pem) {
    std::string roots(built_in_roots());
    roots += pem;
    trusted_roots() = std::move(roots);
}

Result<void, HttpError> get(const Request& request, ResponseHandler& handler) {
    const OwnedCurl handle(curl_easy_init());
    if (!handle) return Fail{HttpError{0, curl_easy_strerror(CURLE_FAILED_INIT)}};

    const std::string range = "Range: bytes=" + std::to_string(request.range_offset) + "-";
    curl_slist* appended = curl_slist_append(nullptr, range.c_str());
    const OwnedHeaderList headers(appended);
    if (!headers) return Fail{HttpError{0, curl_easy_strerror(CURLE_OUT_OF_MEMORY)}};

    std::string& roots = trusted_roots();
    const curl_blob roots_blob{roots.data(), roots.size(), CURL_BLOB_NOCOPY};
    const std::string proxy = proxy_for(request.url).value_or("");
    const std::string no_proxy = no_proxy_hosts();

    Exchange exchange(handler);
    char error_text[CURL_ERROR_SIZE] = "";
    Options options(handle.get());
    set_transport(options, roots_blob);
    set_proxy(options, proxy, no_proxy);
    set_limits(options, request.limits);
    options.set(CURLOPT_URL, request.url.c_str())
        .set(CURLOPT_HTTPHEADER, headers.get())
        .set(CURLOPT_ACCEPT_ENCODING, request.identity_encoding ? "identity" : "gzip")
        .set(CURLOPT_ERRORBUFFER, error_text)
        .set(CURLOPT_HEADERFUNCTION, &Exchange::header_callback)
        .set(CURLOPT_HEADERDATA, &exchange)
        .set(CURLOPT_WRITEFUNCTION, &Exchange::body_callback)
        .set(CURLOPT_WRITEDATA, &exchange)
        .set(CURLOPT_NOPROGRESS, 0L)
        .set(CURLOPT_XFERINFOFUNCTION, &Exchange::progress_callback)
        .set(CURLOPT_XFERINFODATA, &exchange);
    if (options.code() != CURLE_OK) {
        return Fail{HttpError{0, curl_easy_strerror(options.code())}};
    }
    return exchange.finish(curl_easy_perform(handle.get()), error_text);
}

}  // namespace korvel::repo::http
