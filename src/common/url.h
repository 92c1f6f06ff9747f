// URLs as web browsers read them: parsing of absolute URLs, resolution of relative references
// against a base, and the canonical serialisation, following the WHATWG URL rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.h"

namespace korvel::common {

/// Why a text could not be read as a URL.
struct UrlError {
    enum class Kind {
        EmptyHost,
        InvalidDomain,
        InvalidDomainCharacter,
        InvalidIpv4,
        InvalidIpv6,
        InvalidPort,
        RelativeWithoutBase,
        RelativeWithOpaqueBase,
    };
    Kind kind;

    /// A short plain-English description, such as "relative URL without a base".
    std::string fmt() const;
};

/// One parsed URL. Every component is held in its canonical (serialised) form, so two URLs
/// that mean the same thing compare equal and `href` never depends on how the text was written.
class Url {
public:
    /// Reads `input` as an absolute URL.
    static Result<Url, UrlError> parse(std::string_view input);

    /// Reads `reference` relative to this URL (a full URL, a path, "?query", "#fragment", ...).
    /// A base without a trailing "/" loses its last path segment. Fails with
    /// RelativeWithOpaqueBase when this URL cannot serve as a base and `reference` is not
    /// absolute and not a lone fragment.
    Result<Url, UrlError> join(std::string_view reference) const;

    /// The serialisation: scheme and host in lower case, default port dropped, the empty path
    /// of a special URL as "/", and percent-encoding where the rules ask for it.
    const std::string& href() const { return href_; }

    /// The same text with a non-empty password shown as "***", for messages.
    std::string href_without_password() const;

    /// True for a URL with an opaque path (such as "mailto:someone@example.com"): relative
    /// references other than "#fragment" cannot be resolved against it.
    bool cannot_be_a_base() const { return opaque_path_; }

    /// The scheme in lower case, without ":".
    const std::string& scheme() const { return scheme_; }
    /// The percent-encoded user name; empty when there is none.
    const std::string& username() const { return username_; }
    /// The percent-encoded password; empty when there is none.
    const std::string& password() const { return password_; }
    /// The serialised host (an IPv6 address in brackets), empty for the empty host; no value
    /// when the URL has no host at all.
    const std::optional<std::string>& host() const { return host_; }
    /// The port, absent when none is written or it is the scheme's default.
    std::optional<std::uint16_t> port() const { return port_; }
    /// The serialised path: the opaque path as it stands, or "/" before every segment.
    std::string pathname() const;
    /// The query without "?"; no value when there is no "?".
    const std::optional<std::string>& query() const { return query_; }
    /// The fragment without "#"; no value when there is no "#".
    const std::optional<std::string>& fragment() const { return fragment_; }

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

private:
    friend class UrlParser;
    Url() = default;
    void serialise();
    std::string serialise_with(std::string_view password_text) const;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    // For an opaque path its single element is the whole path.
    std::vector<std::string> path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
    std::string href_;
};

/// `text` percent-encoded so that it reads as exactly one path segment of a relative
/// reference: every byte other than ASCII letters, digits and -._~!$&'()*+,;=@ is encoded
/// (so "/", "?", "#", "%" and ":" are), and a file name such as "a#1:2%.pkg" is fetched as
/// that very name. Only the texts "." and ".." still read as dot segments.
std::string percent_encode_path_segment(std::string_view text);

}  // namespace korvel::common
