/*
 * Out-of-line parts of the JSON reader: a cursor over `text_` at `index_` that reads strings,
 * booleans and numbers, walks objects through `next_key`, `key_colon` and `end_object` and arrays
 * through `next_element` and `end_array`, skips values it is not asked for, and reports each fault
 * as a `JsonError` with its line and column. A fault either counts the byte it is seen in as read
 * (`error_peeked`) or stops after the last byte taken (`error_after_last`). Every container
 * entered raises `depth_` in `enter_container`, and every close lowers it again. Type faults read
 * the offending value to name it, and `append_json_string` writes text back as a JSON string.
 */
#include "src/common/json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <system_error>

#include "src/common/ascii.h"
#include "src/common/utf8.h"

namespace korvel::common {
namespace {

// Only these four bytes separate tokens, so a form feed or vertical tab between values counts as
// an unexpected byte.
bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// A string as type faults show it: quoted, with quotation marks, reverse solidi and control
// characters escaped so the message stays on one line.
std::string quoted_for_message(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default: {
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20 || byte == 0x7F) {
                    char escaped[16];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
                    out += escaped;
                } else {
                    out += c;
                }
            }
        }
    }
    out += '"';
    return out;
}

// A floating-point value as type faults show it: its shortest round-trip digits, never in
// exponent form, and always with a decimal point.
std::string float_for_message(double value) {
    char buffer[64];
    // The scientific form carries the shortest round-trip digits in one place, with one digit
    // before the point. For example, 1234.5 gives "1.2345e+03" and 0.00125 gives "1.25e-03".
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
    std::string out;
    if (scientific.front() == '-') {
        out += '-';
        scientific.remove_prefix(1);
    }
    const std::size_t e = scientific.find('e');
    std::string digits;
    // Drops the point, so "1.2345e+03" leaves the digits "12345" and the exponent 3.
    for (const char c : scientific.substr(0, e)) {
        if (c != '.') digits += c;
    }
    std::string_view exponent_text = scientific.substr(e + 1);
    const bool negative_exponent = exponent_text.front() == '-';
    exponent_text.remove_prefix(1);  // the sign, always written
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    if (negative_exponent) exponent = -exponent;

    // Worked cases: 12345 with exponent 3 puts 4 digits before the point, giving "1234.5". 125
    // with exponent -3 gives -2, so "0." and two zeros are written, then "125". 1e+20 gives 21, so
    // "1" is followed by twenty zeros and ".0".
    const int before_point = exponent + 1;  // digits in front of the decimal point
    const int digit_count = static_cast<int>(digits.size());
    if (before_point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-before_point), '0');
        out += digits;
    } else if (before_point >= digit_count) {
        out += digits;
        out.append(static_cast<std::size_t>(before_point - digit_count), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(before_point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(before_point));
    }
    return out;
}

// Whether a number text that does not fit a double is too large (rather than too small): its
// decimal exponent is then positive, and far from 0, so a rough estimate decides.
bool overflows(std::string_view number) {
    // Only the decimal magnitude matters here, so the sign is dropped first.
    if (number.front() == '-') number.remove_prefix(1);
    const std::size_t e = number.find_first_of("eE");
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view exponent_text = number.substr(e + 1);
        const bool negative = exponent_text.front() == '-';
        if (exponent_text.front() == '+' || negative) exponent_text.remove_prefix(1);
        // Beyond a few digits only the sign matters.
        exponent = exponent_text.size() > 9
                       ? 1'000'000'000LL
                       : std::stoll(std::string(exponent_text));
        if (negative) exponent = -exponent;
    }
    const std::string_view mantissa = number.substr(0, e);
    // Without a point, the mantissa's end serves as the point.
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first_nonzero = mantissa.find_first_not_of("0.");
    if (first_nonzero == std::string_view::npos) return false;  // zero never overflows
    // The magnitude is the decimal position of the first nonzero digit. "123.4" gives 3 and
    // "0.0001" gives -3. So "123.4e400" gives 403 (too large), and "0.0001e-400" gives -403 (too
    // small).
    const long long magnitude =
        first_nonzero < point ? static_cast<long long>(point - first_nonzero)
                              : -static_cast<long long>(first_nonzero - point - 1);
    return magnitude + exponent > 0;
}

}  // namespace

// Reads as "<message> at line L column C".
std::string JsonError::fmt() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string json_missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

std::string json_duplicate_field(std::string_view key) {
    return "duplicate field `" + std::string(key) + "`";
}

std::string json_invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

JsonError JsonReader::error_at(std::size_t consumed, std::string message) const {
    const std::string_view read = text_.substr(0, std::min(consumed, text_.size()));
    const std::size_t last_line_feed = read.rfind('\n');
    const std::size_t line_start = last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
    const auto line_feeds = static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
    return JsonError{std::move(message), 1 + line_feeds, read.size() - line_start};
}

// A fault seen in the next byte, without taking it: that byte counts as read (at the end of the
// input there is none to count).
JsonError JsonReader::error_peeked(std::string message) const {
    return error_at(index_ + 1, std::move(message));
}

// Only the bytes already taken count as read.
JsonError JsonReader::error_after_last(std::string message) const {
    return error_at(index_, std::move(message));
}

// Leaves `index_` on the next significant byte without taking it, and gives nullopt at the end of
// the input.
std::optional<char> JsonReader::skip_whitespace() {
    while (!at_end() && is_json_whitespace(current())) ++index_;
    if (at_end()) return std::nullopt;
    return current();
}

Result<char, JsonError> JsonReader::peek_value() {
    const auto next = skip_whitespace();
    if (!next) return Fail{error_peeked("EOF while parsing a value")};
    return *next;
}

// When the next value is no string, `type_error` reads that value to name it, so `index_` ends
// after it.
Result<std::string, JsonError> JsonReader::read_string(std::string_view expected) {
    auto next = peek_value();
    if (!next) return Fail{std::move(next).error()};
    if (*next != '"') return Fail{type_error(expected)};
    ++index_;
    return read_string_body();
}

// Reads up to and including the closing quotation mark. A control character is counted as read
// when it is reported, whether the string is read or skipped.
Result<std::string, JsonError> JsonReader::read_string_body() {
    std::string out;
    for (;;) {
        // Ordinary bytes are copied a run at a time. A run stops at a quotation mark, a reverse
        // solidus or a control byte.
        const std::size_t run_start = index_;
        while (!at_end()) {
            const auto c = static_cast<unsigned char>(current());
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++index_;
        }
        out.append(text_.substr(run_start, index_ - run_start));
        // The input ended before the closing quotation mark.
        if (at_end()) return Fail{error_after_last("EOF while parsing a string")};
        const char c = current();
        if (c == '"') {
            ++index_;
            // Escapes always decode to whole characters, so this checks the raw bytes.
            if (!utf8::is_valid(out)) return Fail{error_after_last("invalid unicode code point")};
            return out;
        }
        // `read_escape` expects `index_` just past the reverse solidus and appends the decoded
        // character to `out`.
        if (c == '\\') {
            ++index_;
            if (auto escaped = read_escape(out); !escaped) return Fail{std::move(escaped).error()};
            continue;
        }
        // Raw control bytes are never allowed inside a string, only their escapes.
        return Fail{
            error_peeked("control character (\\u0000-\\u001F) found while parsing a string")};
    }
}

Result<void, JsonError> JsonReader::read_escape(std::string& out) {
    if (at_end()) return Fail{error_after_last("EOF while parsing a string")};
    // The escape letter is taken before it is judged, so an invalid escape counts it as read.
    switch (text_[index_++]) {
        case '"': out += '"'; return {};
        case '\\': out += '\\'; return {};
        case '/': out += '/'; return {};
        case 'b': out += '\b'; return {};
        case 'f': out += '\f'; return {};
        case 'n': out += '\n'; return {};
        case 'r': out += '\r'; return {};
        case 't': out += '\t'; return {};
        case 'u': break;
        default: return Fail{error_after_last("invalid escape")};
    }
    auto unit = read_hex4();
    if (!unit) return Fail{std::move(unit).error()};
    std::uint32_t code_point = *unit;
    // A trailing-half unit (DC00 to DFFF) with no leading half before it is refused.
    if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
        return Fail{error_after_last("lone leading surrogate in hex escape")};
    }
    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
        // A leading surrogate must be followed by the escape of a trailing one.
        for (const char expected : {'\\', 'u'}) {
            if (at_end()) return Fail{error_after_last("EOF while parsing a string")};
            if (text_[index_++] != expected) {
                return Fail{error_after_last("unexpected end of hex escape")};
            }
        }
        auto trailing = read_hex4();
        if (!trailing) return Fail{std::move(trailing).error()};
        if (*trailing < 0xDC00 || *trailing > 0xDFFF) {
            return Fail{error_after_last("lone leading surrogate in hex escape")};
        }
        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*trailing - 0xDC00);
    }
    utf8::append(out, code_point);
    return {};
}

Result<unsigned, JsonError> JsonReader::read_hex4() {
    // With fewer than four bytes left, all of them are taken, so the fault points at the end of
    // the input.
    if (text_.size() - index_ < 4) {
        index_ = text_.size();
        return Fail{error_after_last("EOF while parsing a string")};
    }
    unsigned value = 0;
    for (int k = 0; k < 4; ++k) {
        // Each digit is taken before it is checked, so "00g1" fails with the 'g' counted as read.
        // "00e9" yields 0xE9.
        const int digit = ascii::hex_digit_value(text_[index_++]);
        if (digit < 0) return Fail{error_after_last("invalid escape")};
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
}

// `out` is left untouched when reading fails.
Result<void, JsonError> JsonReader::read_string_into(std::string& out, std::string_view expected) {
    auto text = read_string(expected);
    if (!text) return Fail{std::move(text).error()};
    out = std::move(*text);
    return {};
}

Result<bool, JsonError> JsonReader::read_bool(std::string_view expected) {
    auto next = peek_value();
    if (!next) return Fail{std::move(next).error()};
    if (*next != 't' && *next != 'f') return Fail{type_error(expected)};
    // The first letter decides which rest must follow. "tru" at the end fails with EOF, and "trux"
    // fails with "expected ident" once the x is taken.
    const bool value = *next == 't';
    ++index_;
    if (auto read = read_literal(value ? "rue" : "alse"); !read) return Fail{std::move(read).error()};
    return value;
}

Result<void, JsonError> JsonReader::read_literal(std::string_view rest) {
    // Each byte is taken before it is compared, so the mismatching byte counts as read.
    for (const char expected : rest) {
        if (at_end()) return Fail{error_after_last("EOF while parsing a value")};
        if (text_[index_++] != expected) return Fail{error_after_last("expected ident")};
    }
    return {};
}

Result<std::string, JsonError> JsonReader::read_number(bool describe) {
    const std::size_t start = index_;
    // Callers call this only when the next byte is '-' or a digit, so `current()` is safe on
    // entry.
    const bool negative = current() == '-';
    if (negative) ++index_;
    if (at_end()) return Fail{error_after_last("EOF while parsing a value")};
    const char first = text_[index_++];
    // Follows JSON's grammar: a leading 0 may not be followed by a digit ("01"), and a point or
    // exponent needs at least one digit after it ("1." and "1e" fail).
    if (first == '0') {
        if (!at_end() && ascii::is_digit(current())) return Fail{error_peeked("invalid number")};
    } else if (first >= '1' && first <= '9') {
        while (!at_end() && ascii::is_digit(current())) ++index_;
    } else {
        return Fail{error_after_last("invalid number")};
    }
    bool integral = true;
    if (!at_end() && current() == '.') {
        integral = false;
        ++index_;
        const std::size_t digits_start = index_;
        while (!at_end() && ascii::is_digit(current())) ++index_;
        if (index_ == digits_start) {
            return Fail{error_peeked(at_end() ? "EOF while parsing a value" : "invalid number")};
        }
    }
    if (!at_end() && (current() == 'e' || current() == 'E')) {
        integral = false;
        ++index_;
        if (!at_end() && (current() == '+' || current() == '-')) ++index_;
        if (at_end()) return Fail{error_after_last("EOF while parsing a value")};
        if (!ascii::is_digit(text_[index_++])) return Fail{error_after_last("invalid number")};
        while (!at_end() && ascii::is_digit(current())) ++index_;
    }

    // A skipped number is checked for its syntax only, not for its range.
    if (!describe) return std::string();
    const std::string_view number = text_.substr(start, index_ - start);
    // A plain integer that fits in 64 bits is shown as an integer. One that does not fit falls
    // through to the floating-point parse.
    if (integral) {
        const std::string_view digits = number.substr(negative ? 1 : 0);
        std::uint64_t magnitude = 0;
        const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (parsed.ec == std::errc{}) {
            // 2^63 is the largest magnitude a signed 64-bit integer can hold once negated.
            constexpr std::uint64_t kLargestNegated = std::uint64_t{1} << 63;
            if (!negative) return "integer `" + std::to_string(magnitude) + "`";
            // Minus zero and magnitudes beyond the signed range are floating-point values.
            if (magnitude != 0 && magnitude <= kLargestNegated) {
                return "integer `-" + std::to_string(magnitude) + "`";
            }
            // For example, "-0" is shown as "floating point `-0.0`". float_for_message turns
            // "-0e+00" into "-" followed by "0.0".
            return "floating point `" + float_for_message(-static_cast<double>(magnitude)) + "`";
        }
    }
    double value = 0;
    const auto parsed = std::from_chars(number.data(), number.data() + number.size(), value);
    // When the value is too large, this is a fault. When it is too small, it becomes a zero with
    // the number's sign.
    if (parsed.ec == std::errc::result_out_of_range) {
        if (overflows(number)) return Fail{error_after_last("number out of range")};
        value = negative ? -0.0 : 0.0;
    }
    return "floating point `" + float_for_message(value) + "`";
}

// Reads the value that was found, so the fault names it and points just after it. For example,
// `false` gives "invalid type: boolean `false`, expected " followed by `expected`. A fault inside
// that value is returned in its place.
JsonError JsonReader::type_error(std::string_view expected) {
    const auto next = skip_whitespace();
    if (!next) return error_peeked("EOF while parsing a value");
    std::string found;
    switch (*next) {
        case 'n':
            ++index_;
            if (auto read = read_literal("ull"); !read) return std::move(read).error();
            found = "null";
            break;
        case 't':
            ++index_;
            if (auto read = read_literal("rue"); !read) return std::move(read).error();
            found = "boolean `true`";
            break;
        case 'f':
            ++index_;
            if (auto read = read_literal("alse"); !read) return std::move(read).error();
            found = "boolean `false`";
            break;
        case '"': {
            ++index_;
            auto text = read_string_body();
            if (!text) return std::move(text).error();
            found = "string " + quoted_for_message(*text);
            break;
        }
        // A container is not read to show it: the fault is seen in its first byte, which
        // counts as read like every byte a fault is seen in.
        case '[': return error_peeked("invalid type: sequence, expected " + std::string(expected));
        case '{': return error_peeked("invalid type: map, expected " + std::string(expected));
        default: {
            // Any byte that cannot start a value.
            if (*next != '-' && !ascii::is_digit(*next)) return error_peeked("expected value");
            auto number = read_number(true);
            if (!number) return std::move(number).error();
            found = std::move(*number);
        }
    }
    return error_after_last("invalid type: " + found + ", expected " + std::string(expected));
}

Result<void, JsonError> JsonReader::enter_container() {
    // The check comes before the bracket is taken. Each successful entry must be matched by
    // `end_object`, `end_array`, `skip_array` or `skip_object`, each of which lowers `depth_`.
    if (depth_ >= kMaxDepth) return Fail{error_peeked("recursion limit exceeded")};
    ++depth_;
    ++index_;
    return {};
}

// `first` is held by the caller and must be true before the first key. An empty result means the
// object's `}` is next, and it is left for `end_object`. After a key, `key_colon` and then the
// value must be read. A comma before the first key fails as "key must be a string".
Result<std::optional<std::string>, JsonError> JsonReader::next_key(bool& first) {
    auto next = skip_whitespace();
    if (!next) return Fail{error_peeked("EOF while parsing an object")};
    if (*next == '}') return std::optional<std::string>{};
    if (!first) {
        if (*next != ',') return Fail{error_peeked("expected `,` or `}`")};
        ++index_;
        next = skip_whitespace();
        if (!next) return Fail{error_peeked("EOF while parsing a value")};
        if (*next == '}') return Fail{error_peeked("trailing comma")};
    }
    first = false;
    if (*next != '"') return Fail{error_peeked("key must be a string")};
    ++index_;
    auto key = read_string_body();
    if (!key) return Fail{std::move(key).error()};
    return std::optional<std::string>{std::move(*key)};
}

Result<void, JsonError> JsonReader::key_colon() {
    const auto next = skip_whitespace();
    if (!next) return Fail{error_peeked("EOF while parsing an object")};
    if (*next != ':') return Fail{error_peeked("expected `:`")};
    ++index_;
    return {};
}

// Takes the closing `}` once no more keys are read. A comma or any other byte here means the
// object held more than the caller read.
Result<void, JsonError> JsonReader::end_object() {
    const auto next = skip_whitespace();
    if (!next) return Fail{error_peeked("EOF while parsing an object")};
    if (*next == ',') return Fail{error_peeked("trailing comma")};
    if (*next != '}') return Fail{error_peeked("trailing characters")};
    ++index_;
    --depth_;
    return {};
}

// True when another element follows, with any separating comma already taken. False leaves the `]`
// for `end_array`.
Result<bool, JsonError> JsonReader::next_element(bool& first) {
    auto next = skip_whitespace();
    if (!next) return Fail{error_peeked("EOF while parsing a list")};
    if (*next == ']') return false;
    if (!first) {
        if (*next != ',') return Fail{error_peeked("expected `,` or `]`")};
        ++index_;
        next = skip_whitespace();
        if (!next) return Fail{error_peeked("EOF while parsing a value")};
        if (*next == ']') return Fail{error_peeked("trailing comma")};
    }
    first = false;
    return true;
}

Result<void, JsonError> JsonReader::end_array() {
    const auto next = skip_whitespace();
    if (!next) return Fail{error_peeked("EOF while parsing a list")};
    // A comma is taken to look past it: a `]` after it is a trailing comma, and anything else
    // means more elements than the caller read.
    if (*next == ',') {
        ++index_;
        const auto after = skip_whitespace();
        return Fail{error_peeked(after == ']' ? "trailing comma" : "trailing characters")};
    }
    if (*next != ']') return Fail{error_peeked("trailing characters")};
    ++index_;
    --depth_;
    return {};
}

// A fault about a whole record, given after the closing byte is taken so that it points past the
// container. For an array, a separating comma and the whitespace after it are taken as well. At
// the end of the input nothing matches and nothing more is taken.
JsonError JsonReader::record_error(std::string message, char close) {
    const auto next = skip_whitespace();
    if (next == close) {
        ++index_;
    } else if (close == ']' && next == ',') {
        ++index_;
        skip_whitespace();
    }
    return error_after_last(std::move(message));
}

// Checks the syntax of the skipped value without keeping it. Numbers are not range-checked, and
// containers still count toward the depth limit.
Result<void, JsonError> JsonReader::skip_value() {
    auto next = peek_value();
    if (!next) return Fail{std::move(next).error()};
    switch (*next) {
        case 'n': ++index_; return read_literal("ull");
        case 't': ++index_; return read_literal("rue");
        case 'f': ++index_; return read_literal("alse");
        case '"': {
            ++index_;
            auto text = read_string_body();
            if (!text) return Fail{std::move(text).error()};
            return {};
        }
        case '[':
        case '{': {
            if (auto entered = enter_container(); !entered) return entered;
            return *next == '[' ? skip_array() : skip_object();
        }
        default: {
            if (*next != '-' && !ascii::is_digit(*next)) {
                return Fail{error_peeked("expected value")};
            }
            auto number = read_number(false);
            if (!number) return Fail{std::move(number).error()};
            return {};
        }
    }
}

// `enter_container` has already taken the `[`. Nested values recurse through `skip_value`, and
// "[]" takes only the closing bracket.
Result<void, JsonError> JsonReader::skip_array() {
    auto next = skip_whitespace();
    if (!next) return Fail{error_peeked("EOF while parsing a list")};
    if (*next != ']') {
        for (;;) {
            if (auto skipped = skip_value(); !skipped) return skipped;
            next = skip_whitespace();
            if (!next) return Fail{error_peeked("EOF while parsing a list")};
            if (*next == ']') break;
            if (*next != ',') return Fail{error_peeked("expected `,` or `]`")};
            ++index_;
        }
    }
    ++index_;
    --depth_;
    return {};
}

Result<void, JsonError> JsonReader::skip_object() {
    auto next = skip_whitespace();
    if (!next) return Fail{error_peeked("EOF while parsing an object")};
    if (*next != '}') {
        for (;;) {
            next = skip_whitespace();
            if (!next) return Fail{error_peeked("EOF while parsing an object")};
            // Each key is read in full and then dropped, so its escapes and UTF-8 are still
            // checked.
            if (*next != '"') return Fail{error_peeked("key must be a string")};
            ++index_;
            if (auto key = read_string_body(); !key) return Fail{std::move(key).error()};
            if (auto colon = key_colon(); !colon) return colon;
            if (auto skipped = skip_value(); !skipped) return skipped;
            next = skip_whitespace();
            if (!next) return Fail{error_peeked("EOF while parsing an object")};
            if (*next == '}') break;
            if (*next != ',') return Fail{error_peeked("expected `,` or `}`")};
            ++index_;
        }
    }
    ++index_;
    --depth_;
    return {};
}

Result<void, JsonError> JsonReader::finish() {
    // Only whitespace may follow the top-level value.
    if (skip_whitespace()) return Fail{error_peeked("trailing characters")};
    return {};
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        // Quotation marks, reverse solidi and the five short escapes are written with a reverse
        // solidus. A solidus is not escaped.
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20) {
                    out += "\\u00";
                    out += ascii::kLowerHexDigits[byte >> 4];
                    out += ascii::kLowerHexDigits[byte & 0x0F];
                } else {
                    out += c;
                }
            }
        }
    }
    out += '"';
}

}  // namespace korvel::common
