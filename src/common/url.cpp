/*
 * Parses URL text into a Url, resolving it against a base when one is given, and serialises the
 * result. UrlParser decodes and trims the input once. run then hands each code point, and a final
 * kEof, to the method of the current state, which fills the Url's scheme, userinfo, host, port,
 * path segments, query and fragment and chooses the next state. The states share buffer_, segment_
 * and a few flags, and they move pointer_ back to re-read a code point or forward to skip one.
 * Url::parse runs the parser with no base and Url::join with the Url itself as base; on success
 * the serialised text is cached in href_.
 */
#include "src/common/url.h"

#include <string>
#include <utility>

#include "src/common/ascii.h"
#include "src/common/percent_encoding.h"
#include "src/common/url_host.h"
#include "src/common/utf8.h"

namespace korvel::common {
namespace {

// This value lies above every Unicode code point, so it never matches a decoded input character;
// at() returns it for any index past the end.
constexpr char32_t kEof = 0xFFFFFFFF;

// Besides giving default ports, this list, together with "file", decides which schemes count as
// special.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "file" || default_port(scheme).has_value();
}

// Segments are already percent-encoded when they are checked, so both "%2e" and "%2E" count as a
// dot.
bool is_single_dot_segment(std::string_view segment) {
    return segment == "." || ascii::equals_ignoring_case(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
    return segment == ".." || ascii::equals_ignoring_case(segment, ".%2e") ||
           ascii::equals_ignoring_case(segment, "%2e.") ||
           ascii::equals_ignoring_case(segment, "%2e%2e");
}

bool is_windows_drive_letter(std::u32string_view text) {
    return text.size() == 2 && ascii::is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view segment) {
    return segment.size() == 2 && ascii::is_alpha(segment[0]) && segment[1] == ':';
}

// "C:/x" and "C:" qualify; "C:x" does not, because its third code point is not a delimiter.
bool starts_with_windows_drive_letter(std::u32string_view text) {
    if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) return false;
    return text.size() == 2 || text[2] == '/' || text[2] == '\\' || text[2] == '?' || text[2] == '#';
}

// Leading and trailing C0 controls and spaces go, and so does every tab and newline inside.
std::u32string preprocess(std::string_view input) {
    std::u32string code_points = utf8::decode_lossy(input);
    // Trimming treats every code point up to 0x20, which covers the C0 controls and the space, as
    // removable.
    std::size_t begin = 0;
    std::size_t end = code_points.size();
    while (begin < end && code_points[begin] <= 0x20) ++begin;
    while (end > begin && code_points[end - 1] <= 0x20) --end;
    std::u32string cleaned;
    cleaned.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        char32_t c = code_points[i];
        if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    }
    return cleaned;
}

}  // namespace

// The state machine of the basic URL parser, one method per state. Each method reads the code
// point at `pointer_` (kEof past the end); the loop then advances the pointer by one, so a state
// that wants the same code point again steps the pointer back first.
class UrlParser {
public:
    // The base is only pointed to, so it must outlive the parser, as it does in join.
    UrlParser(std::string_view input, const Url* base) : input_(preprocess(input)), base_(base) {}

    Result<Url, UrlError> run();

private:
    enum class State {
        SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
        RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host,
        Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
    };

    char32_t at(std::size_t index) const { return index < input_.size() ? input_[index] : kEof; }
    std::u32string_view from_pointer() const {
        return pointer_ < input_.size() ? std::u32string_view(input_).substr(pointer_)
                                        : std::u32string_view();
    }
    // Looked up from the scheme on each call, because the scheme is set partway through parsing or
    // copied from the base.
    bool special() const { return is_special_scheme(url_.scheme_); }
    // At pointer 0 this wraps to the largest size_t, and run's next increment brings it back to 0.
    void step_back() { --pointer_; }
    void shorten_path();
    void copy_base_authority();
    std::optional<UrlError> step(char32_t c);

    std::optional<UrlError> scheme_start(char32_t c);
    std::optional<UrlError> scheme(char32_t c);
    std::optional<UrlError> no_scheme(char32_t c);
    std::optional<UrlError> relative(char32_t c);
    std::optional<UrlError> relative_slash(char32_t c);
    std::optional<UrlError> authority(char32_t c);
    std::optional<UrlError> host(char32_t c);
    std::optional<UrlError> port(char32_t c);
    std::optional<UrlError> file(char32_t c);
    std::optional<UrlError> file_slash(char32_t c);
    std::optional<UrlError> file_host(char32_t c);
    std::optional<UrlError> path_start(char32_t c);
    std::optional<UrlError> path(char32_t c);
    std::optional<UrlError> opaque_path(char32_t c);
    std::optional<UrlError> query(char32_t c);
    void enter_query() { url_.query_ = std::string(); state_ = State::Query; }
    void enter_fragment() { url_.fragment_ = std::string(); state_ = State::Fragment; }

    std::u32string input_;
    const Url* base_;
    Url url_;
    State state_ = State::SchemeStart;
    std::u32string buffer_;
    // The path segment being read, already percent-encoded.
    std::string segment_;
    std::size_t pointer_ = 0;
    // at_sign_seen_ and password_token_seen_ carry over between the '@'s of one authority;
    // inside_brackets_ keeps the colons of an IPv6 literal out of the port check.
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
};

Result<Url, UrlError> UrlParser::run() {
    // The pointer may step back before the start; unsigned wrap-around brings it to 0 again.
    for (;; ++pointer_) {
        if (auto error = step(at(pointer_))) return Fail{*error};
        // The step at the end sees kEof. A state that steps back there lets the loop run again, so
        // the new state also sees the last code point or kEof. With empty input, SchemeStart steps
        // back to -1, the check skips the break, and NoScheme then sees kEof at index 0.
        if (pointer_ != static_cast<std::size_t>(-1) && pointer_ >= input_.size()) break;
    }
    url_.serialise();
    return std::move(url_);
}

std::optional<UrlError> UrlParser::step(char32_t c) {
    switch (state_) {
    case State::SchemeStart: return scheme_start(c);
    case State::Scheme: return scheme(c);
    case State::NoScheme: return no_scheme(c);
    case State::SpecialRelativeOrAuthority:
        // Two slashes start a new authority, and the second one is skipped; anything else is
        // re-read as a reference relative to the base.
        if (c == '/' && at(pointer_ + 1) == '/') {
            state_ = State::SpecialAuthorityIgnoreSlashes;
            ++pointer_;
        } else {
            state_ = State::Relative;
            step_back();
        }
        return std::nullopt;
    case State::PathOrAuthority:
        if (c == '/') {
            state_ = State::Authority;
        } else {
            state_ = State::Path;
            step_back();
        }
        return std::nullopt;
    case State::Relative: return relative(c);
    case State::RelativeSlash: return relative_slash(c);
    case State::SpecialAuthoritySlashes:
        // The state goes to IgnoreSlashes either way, so "http:example.com" still reads
        // example.com as the host.
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(pointer_ + 1) == '/') {
            ++pointer_;
        } else {
            step_back();
        }
        return std::nullopt;
    case State::SpecialAuthorityIgnoreSlashes:
        // Skips any number of slashes and backslashes before the authority.
        if (c != '/' && c != '\\') {
            state_ = State::Authority;
            step_back();
        }
        return std::nullopt;
    case State::Authority: return authority(c);
    case State::Host: return host(c);
    case State::Port: return port(c);
    case State::File: return file(c);
    case State::FileSlash: return file_slash(c);
    case State::FileHost: return file_host(c);
    case State::PathStart: return path_start(c);
    case State::Path: return path(c);
    case State::OpaquePath: return opaque_path(c);
    case State::Query: return query(c);
    case State::Fragment:
        if (c != kEof) {
            append_percent_encoded(*url_.fragment_, utf8::encode(std::u32string_view(&c, 1)),
                                   EncodeSet::Fragment);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<UrlError> UrlParser::scheme_start(char32_t c) {
    if (ascii::is_alpha(c)) {
        buffer_.push_back(ascii::to_lower(c));
        state_ = State::Scheme;
    } else {
        state_ = State::NoScheme;
        step_back();
    }
    return std::nullopt;
}

// Any code point that cannot continue a scheme, kEof included, restarts the whole input as having
// no scheme: "ab" and "a b:c" both reach NoScheme at index 0.
std::optional<UrlError> UrlParser::scheme(char32_t c) {
    if (ascii::is_alpha(c) || ascii::is_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer_.push_back(ascii::to_lower(c));
        return std::nullopt;
    }
    if (c != ':') {
        // Not a scheme after all: read the whole input again as a relative reference.
        buffer_.clear();
        state_ = State::NoScheme;
        // Set to -1 so that the loop's increment lands on index 0.
        pointer_ = static_cast<std::size_t>(-1);
        return std::nullopt;
    }
    url_.scheme_ = utf8::encode(buffer_);
    buffer_.clear();
    // A special scheme that matches the base's may still be relative, so "http:x" against an http
    // base resolves like "x". A non-special scheme followed by '/' consumes that slash before
    // PathOrAuthority.
    if (url_.scheme_ == "file") {
        state_ = State::File;
    } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
        state_ = State::SpecialRelativeOrAuthority;
    } else if (special()) {
        state_ = State::SpecialAuthoritySlashes;
    } else if (at(pointer_ + 1) == '/') {
        state_ = State::PathOrAuthority;
        ++pointer_;
    } else {
        // Anything else is an opaque path held in one segment: "mailto:a@b" gets the path "a@b".
        url_.opaque_path_ = true;
        url_.path_.assign(1, std::string());
        state_ = State::OpaquePath;
    }
    return std::nullopt;
}

std::optional<UrlError> UrlParser::no_scheme(char32_t c) {
    // Without a base nothing can be relative. With an opaque base, only a fragment-only reference
    // such as "#x" works, and it keeps the base's scheme, path and query.
    if (base_ == nullptr) return UrlError{UrlError::Kind::RelativeWithoutBase};
    if (base_->opaque_path_) {
        if (c != '#') return UrlError{UrlError::Kind::RelativeWithOpaqueBase};
        url_.scheme_ = base_->scheme_;
        url_.opaque_path_ = true;
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        enter_fragment();
        return std::nullopt;
    }
    state_ = base_->scheme_ == "file" ? State::File : State::Relative;
    step_back();
    return std::nullopt;
}

void UrlParser::copy_base_authority() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
}

std::optional<UrlError> UrlParser::relative(char32_t c) {
    url_.scheme_ = base_->scheme_;
    if (c == '/' || (special() && c == '\\')) {
        state_ = State::RelativeSlash;
        return std::nullopt;
    }
    copy_base_authority();
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (c == '?') {
        enter_query();
    } else if (c == '#') {
        enter_fragment();
    } else if (c != kEof) {
        url_.query_.reset();
        shorten_path();
        state_ = State::Path;
        step_back();
    }
    return std::nullopt;
}

// A second slash, or for special schemes a backslash, starts a new authority. Otherwise the path
// is absolute on the base's authority, and c is re-read as its first segment.
std::optional<UrlError> UrlParser::relative_slash(char32_t c) {
    if (special() && (c == '/' || c == '\\')) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
    } else if (c == '/') {
        state_ = State::Authority;
    } else {
        copy_base_authority();
        state_ = State::Path;
        step_back();
    }
    return std::nullopt;
}

std::optional<UrlError> UrlParser::authority(char32_t c) {
    // A later '@' puts the text %40 ahead of the buffer before it is encoded, so earlier '@'s stay
    // part of the userinfo. The first ':' across all parts switches to the password: "u:p@h" gives
    // username u and password p.
    if (c == '@') {
        if (at_sign_seen_) buffer_.insert(0, U"%40");
        at_sign_seen_ = true;
        for (char32_t code_point : buffer_) {
            if (code_point == ':' && !password_token_seen_) {
                password_token_seen_ = true;
                continue;
            }
            std::string& target = password_token_seen_ ? url_.password_ : url_.username_;
            append_percent_encoded(target, utf8::encode(std::u32string_view(&code_point, 1)),
                                   EncodeSet::Userinfo);
        }
        buffer_.clear();
        return std::nullopt;
    }
    if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        if (at_sign_seen_ && buffer_.empty()) return UrlError{UrlError::Kind::EmptyHost};
        pointer_ -= buffer_.size() + 1;
        buffer_.clear();
        state_ = State::Host;
        return std::nullopt;
    }
    buffer_.push_back(c);
    return std::nullopt;
}

std::optional<UrlError> UrlParser::host(char32_t c) {
    const bool ends_host = c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
    // A ':' inside "[...]" belongs to an IPv6 host, not to a port.
    if ((c == ':' && !inside_brackets_) || ends_host) {
        // An empty host fails for special schemes and before a port; errors from parse_url_host
        // pass through unchanged.
        if (buffer_.empty() && (c == ':' || special())) return UrlError{UrlError::Kind::EmptyHost};
        auto parsed = parse_url_host(utf8::encode(buffer_), special());
        if (!parsed) return parsed.error();
        url_.host_ = std::move(*parsed);
        buffer_.clear();
        if (c == ':') {
            state_ = State::Port;
        } else {
            state_ = State::PathStart;
            step_back();
        }
        return std::nullopt;
    }
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_.push_back(c);
    return std::nullopt;
}

std::optional<UrlError> UrlParser::port(char32_t c) {
    if (ascii::is_digit(c)) {
        buffer_.push_back(c);
        return std::nullopt;
    }
    if (!(c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\'))) {
        return UrlError{UrlError::Kind::InvalidPort};
    }
    if (!buffer_.empty()) {
        unsigned long value = 0;
        for (char32_t digit : buffer_) {
            // The value is checked after each digit, so it never goes past 655359, and 65536 fails
            // on its last digit.
            value = value * 10 + (digit - '0');
            if (value > 65535) return UrlError{UrlError::Kind::InvalidPort};
        }
        const auto number = static_cast<std::uint16_t>(value);
        if (number == default_port(url_.scheme_)) {
            url_.port_.reset();
        } else {
            url_.port_ = number;
        }
        buffer_.clear();
    }
    state_ = State::PathStart;
    step_back();
    return std::nullopt;
}

std::optional<UrlError> UrlParser::file(char32_t c) {
    url_.scheme_ = "file";
    url_.host_ = std::string();
    if (c == '/' || c == '\\') {
        state_ = State::FileSlash;
        return std::nullopt;
    }
    if (base_ != nullptr && base_->scheme_ == "file") {
        url_.host_ = base_->host_;
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (c == '?') {
            enter_query();
            return std::nullopt;
        }
        if (c == '#') {
            enter_fragment();
            return std::nullopt;
        }
        // An empty reference is the base itself: going on to the path would add a segment.
        if (c == kEof) return std::nullopt;
        url_.query_.reset();
        if (starts_with_windows_drive_letter(from_pointer())) {
            url_.path_.clear();
        } else {
            shorten_path();
        }
    }
    state_ = State::Path;
    step_back();
    return std::nullopt;
}

std::optional<UrlError> UrlParser::file_slash(char32_t c) {
    if (c == '/' || c == '\\') {
        state_ = State::FileHost;
        return std::nullopt;
    }
    if (base_ != nullptr && base_->scheme_ == "file") {
        url_.host_ = base_->host_;
        if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
            is_normalized_windows_drive_letter(base_->path_[0])) {
            url_.path_.push_back(base_->path_[0]);
        }
    }
    state_ = State::Path;
    step_back();
    return std::nullopt;
}

std::optional<UrlError> UrlParser::file_host(char32_t c) {
    if (!(c == kEof || c == '/' || c == '\\' || c == '?' || c == '#')) {
        buffer_.push_back(c);
        return std::nullopt;
    }
    // Stepping back first means every branch leaves the delimiter for the next state.
    step_back();
    if (is_windows_drive_letter(buffer_)) {
        // "file://C:/x" names a drive, not a host: it becomes the first path segment.
        segment_ = utf8::encode(buffer_);
        buffer_.clear();
        // The segment may still hold "C|"; path() turns it into "C:" when the delimiter pushes it.
        state_ = State::Path;
        return std::nullopt;
    }
    if (buffer_.empty()) {
        url_.host_ = std::string();
    } else {
        auto parsed = parse_url_host(utf8::encode(buffer_), true);
        if (!parsed) return parsed.error();
        url_.host_ = *parsed == "localhost" ? std::string() : std::move(*parsed);
        buffer_.clear();
    }
    state_ = State::PathStart;
    return std::nullopt;
}

std::optional<UrlError> UrlParser::path_start(char32_t c) {
    if (special()) {
        state_ = State::Path;
        if (c != '/' && c != '\\') step_back();
    } else if (c == '?') {
        enter_query();
    } else if (c == '#') {
        enter_fragment();
    } else if (c != kEof) {
        state_ = State::Path;
        if (c != '/') step_back();
    }
    return std::nullopt;
}

std::optional<UrlError> UrlParser::path(char32_t c) {
    const bool slash = c == '/' || (special() && c == '\\');
    if (!(c == kEof || slash || c == '?' || c == '#')) {
        append_percent_encoded(segment_, utf8::encode(std::u32string_view(&c, 1)), EncodeSet::Path);
        return std::nullopt;
    }
    // At a delimiter the segment is finished: ".." drops the last segment and "." adds none. At
    // the end, or before '?' or '#', an empty segment is added instead, so "/a/b/.." gives /a/ and
    // "/a/." gives /a/.
    if (is_double_dot_segment(segment_)) {
        shorten_path();
        if (!slash) url_.path_.emplace_back();
    } else if (is_single_dot_segment(segment_)) {
        if (!slash) url_.path_.emplace_back();
    } else {
        // The first segment of a file URL, when it is a drive letter such as "C|", is stored as
        // "C:".
        if (url_.scheme_ == "file" && url_.path_.empty() && segment_.size() == 2 &&
            is_windows_drive_letter(utf8::decode_lossy(segment_))) {
            segment_[1] = ':';
        }
        url_.path_.push_back(std::move(segment_));
    }
    segment_.clear();
    if (c == '?') enter_query();
    if (c == '#') enter_fragment();
    return std::nullopt;
}

// path_ holds the single segment that scheme() set up, and each code point is added to it with the
// C0Control set.
std::optional<UrlError> UrlParser::opaque_path(char32_t c) {
    if (c == '?') {
        enter_query();
    } else if (c == '#') {
        enter_fragment();
    } else if (c != kEof) {
        append_percent_encoded(url_.path_[0], utf8::encode(std::u32string_view(&c, 1)),
                               EncodeSet::C0Control);
    }
    return std::nullopt;
}

std::optional<UrlError> UrlParser::query(char32_t c) {
    if (c == '#') {
        enter_fragment();
    } else if (c != kEof) {
        append_percent_encoded(*url_.query_, utf8::encode(std::u32string_view(&c, 1)),
                               special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
    }
    return std::nullopt;
}

void UrlParser::shorten_path() {
    // A file URL keeps its drive letter: "file:///C:/.." stays "file:///C:/".
    if (url_.scheme_ == "file" && url_.path_.size() == 1 &&
        is_normalized_windows_drive_letter(url_.path_[0])) {
        return;
    }
    if (!url_.path_.empty()) url_.path_.pop_back();
}

std::string UrlError::fmt() const {
    switch (kind) {
    case Kind::EmptyHost: return "empty host";
    case Kind::InvalidDomain: return "invalid international domain name";
    case Kind::InvalidDomainCharacter: return "invalid domain character";
    case Kind::InvalidIpv4: return "invalid IPv4 address";
    case Kind::InvalidIpv6: return "invalid IPv6 address";
    case Kind::InvalidPort: return "invalid port number";
    case Kind::RelativeWithoutBase: return "relative URL without a base";
    case Kind::RelativeWithOpaqueBase: return "relative URL with a cannot-be-a-base base";
    }
    return "invalid URL";
}

Result<Url, UrlError> Url::parse(std::string_view input) { return UrlParser(input, nullptr).run(); }

Result<Url, UrlError> Url::join(std::string_view reference) const {
    return UrlParser(reference, this).run();
}

// An opaque path is returned as it is. Otherwise each segment follows a '/', so [a, ""] gives
// "/a/" and an empty path gives "".
std::string Url::pathname() const {
    if (opaque_path_) return path_.front();
    std::string text;
    for (const auto& segment : path_) {
        text += '/';
        text += segment;
    }
    return text;
}

std::string Url::href_without_password() const {
    return password_.empty() ? href_ : serialise_with("***");
}

// href_ is a cache: run fills it after parsing, and any later change to a field needs this call
// again to show in href_.
void Url::serialise() { href_ = serialise_with(password_); }

std::string Url::serialise_with(std::string_view password_text) const {
    std::string text = scheme_ + ":";
    // A present host, even an empty one as in file URLs, brings "//". Userinfo is written only
    // when a username or password is there, and the ':' only with a password.
    if (host_) {
        text += "//";
        if (!username_.empty() || !password_text.empty()) {
            text += username_;
            if (!password_text.empty()) {
                text += ':';
                text += password_text;
            }
            text += '@';
        }
        text += *host_;
        if (port_) {
            text += ':';
            text += std::to_string(*port_);
        }
    } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
        // Without "/." the path "//x" would read back as a host.
        text += "/.";
    }
    text += pathname();
    if (query_) {
        text += '?';
        text += *query_;
    }
    if (fragment_) {
        text += '#';
        text += *fragment_;
    }
    return text;
}

std::string percent_encode_path_segment(std::string_view text) {
    std::string encoded;
    append_percent_encoded(encoded, text, EncodeSet::OneSegment);
    return encoded;
}

}  // namespace korvel::common
