// The HTTP client of downloads: one GET per client, over HTTP/1.1 or HTTPS (TLS 1.2 or 1.3,
// verified against the built-in roots), through the proxy the environment names, following at
// most 10 redirects. No limit on a transfer's whole time, but a connection that cannot be made
// and a transfer that moves almost nothing each fail after a while. Only http and https URLs
// are fetched.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/common/result.h"

namespace korvel::repo::http {

/// Why a request failed: a failing status (400 to 599), or the client's own text.
struct HttpError {
    /// The failing status; 0 when the request failed otherwise.
    long status = 0;
    /// The client's text when `status` is 0.
    std::string message;

    /// "http status: " and the status, or the client's text.
    std::string fmt() const;
};

/// The head of the response whose body follows (never a redirect that is followed).
struct ResponseHead {
    long status = 0;
    /// The body length the response declares; none when it declares none or when its body is
    /// content-coded (the client decodes it, so the declared length is not the length received).
    std::optional<std::uint64_t> length;
    /// The first byte position of a "Content-Range: bytes FIRST-LAST/…" header; none without one.
    std::optional<std::uint64_t> range_start;
};

/// How long a request waits for a peer that does not answer. The defaults are the program's
/// own, and nothing in the shipped program changes them; the library's tests make them short.
struct Limits {
    /// The longest wait for a connection: the name lookup, TCP, TLS and a proxy's tunnel.
    std::chrono::milliseconds connect_timeout{30'000};
    /// A transfer fails once its speed stays below `low_speed_bytes` bytes a second for
    /// `low_speed_time` (whole seconds, at least 1): waiting for the response head counts, so
    /// a peer that accepts and never answers fails the same way as a body that stalls.
    long low_speed_bytes = 10;
    std::chrono::seconds low_speed_time{30};
};

/// What one GET asks for.
struct Request {
    std::string url;
    /// Sent as "Range: bytes=OFFSET-".
    std::uint64_t range_offset = 0;
    /// Ask for the body as it is (no gzip), as a resumed body must be the stored bytes.
    bool identity_encoding = false;
    Limits limits = {};
};

/// Receives the response of one GET. A handler that returns false ends the transfer; the
/// request then fails, and the handler is expected to know its own reason.
class ResponseHandler {
public:
    virtual ~ResponseHandler() = default;
    /// The final response's head, after the status has been found not failing and before any
    /// body byte.
    virtual bool on_head(const ResponseHead& head) = 0;
    /// The next piece of the body (decoded when content-coded): what the client brought in with
    /// one read of the connection, or 256 KiB of it when that is more; every byte received
    /// before the transfer ends, a failed one included, is handed over.
    virtual bool on_body(std::span<const char> bytes) = 0;
};

/// Sends one GET with a client made for it alone. Succeeds when the whole body was handed to
/// `handler`. A status from 400 to 599 fails before the handler sees the head; a handler that
/// ends the transfer makes it fail with a text of the client's, and so does one that throws
/// (the exception is caught and its text kept: nothing is thrown through the client). A
/// connection not made or a transfer too slow within `request.limits` fails with the client's
/// text saying so.
Result<void, HttpError> get(const Request& request, ResponseHandler& handler);

/// The proxy for `url` chosen from the environment: `SCHEME_proxy` in lower case, then in upper
/// case, then "all_proxy", then "ALL_PROXY" (the first that is set and not empty); none for a
/// scheme other than http and https.
std::optional<std::string> proxy_for(std::string_view url);
/// The hosts that bypass every proxy: "no_proxy", or else "NO_PROXY"; empty when neither is set.
std::string no_proxy_hosts();

/// The roots every HTTPS peer is verified against: the Mozilla bundle built into the program,
/// in PEM.
std::string_view built_in_roots();

/// For the library's own tests only: further PEM certificates trusted beside the built-in roots
/// by every later request (empty: none). Nothing outside the tests reaches it.
void set_test_trust_anchors(std::string pem);

}  // namespace korvel::repo::http
