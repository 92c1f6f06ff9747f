// The pieces of URL parsing below the state machine: percent-encoding sets, UTF-8 handling,
// and the host parser (domains, IPv4, IPv6 and opaque hosts). Used only by src/common/url.
#pragma once

#include <string>
#include <string_view>

#include "src/common/result.h"
#include "src/common/url.h"

namespace korvel::common {

/// The percent-encode sets of URL parsing, and OneSegment, our own set for a text that must
/// read as exactly one path segment (it keeps the "$&+,;=@" that a path may hold as they are).
enum class EncodeSet {
    C0Control,     // C0 controls and everything above "~"
    Fragment,      // C0Control plus space " < > `
    Query,         // C0Control plus space " # < >
    SpecialQuery,  // Query plus '
    Path,          // Query plus ? ` { }
    Userinfo,      // Path plus / : ; = @ [ \ ] ^ |
    OneSegment,    // every byte but ASCII alphanumerics and -._~!$&'()*+,;=@ (one path segment)
};

/// Whether `byte` is written as "%XX" under `set`.
bool needs_percent_encoding(unsigned char byte, EncodeSet set);

/// Appends `utf8` to `out` with the bytes of `set` written as "%XX" (upper-case hex).
void append_percent_encoded(std::string& out, std::string_view utf8, EncodeSet set);

/// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t code_point);

/// Decodes UTF-8, each invalid sequence becoming U+FFFD.
std::u32string decode_utf8_lossy(std::string_view utf8);

/// Parses the host text of an authority (as written, still percent-encoded) and gives its
/// serialisation. `special` selects domain rules (http, file, ...) over opaque-host rules.
Result<std::string, UrlError> parse_url_host(std::string_view input, bool special);

}  // namespace korvel::common
