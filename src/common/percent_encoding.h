// Percent-encoding ("%XX" for the bytes a text may not hold as they are) and its reverse: of URL
// components, for src/common/url and its host parser, and of the fields of a line of text.
#pragma once

#include <string>
#include <string_view>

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
    LineField,     // C0 controls, space, DEL and "%" only: one field of a line of fields
                   // separated by spaces (bytes above DEL stay as they are)
};

/// Appends `utf8` to `out` with the bytes of `set` written as "%XX" (upper-case hex).
void append_percent_encoded(std::string& out, std::string_view utf8, EncodeSet set);

/// `input` with each "%" followed by two hexadecimal digits replaced by the byte they give;
/// any other "%" stays as it is.
std::string percent_decode(std::string_view input);

}  // namespace korvel::common
