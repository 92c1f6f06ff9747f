// A strict JSON reader for the system's own records (package manifests, link descriptions), and
// the compact writer's string escaping.
//
// The reader is a cursor over one document. Records are read by calling its primitives in the
// order the record's fields are met, so that the first fault in reading order is the one
// reported, and every fault carries the position where reading stopped:
// line = 1 + the line feeds read so far, column = the bytes read since the last line feed (so
// the column of the last byte read, counting from 1, and 0 right after a line feed). Faults
// found by looking at the next byte without taking it ("peek" faults) count that byte as read.
//
// Nothing here allocates per byte, recurses deeper than `JsonReader::kMaxDepth`, or throws.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.h"

namespace korvel::common {

/// One fault of a JSON read: the reader's message and where reading stopped.
struct JsonError {
    std::string message;
    std::size_t line = 1;
    std::size_t column = 0;

    /// The message, " at line ", the line, " column " and the column.
    std::string fmt() const;
};

/// "missing field `KEY`"
std::string json_missing_field(std::string_view key);
/// "duplicate field `KEY`"
std::string json_duplicate_field(std::string_view key);
/// "invalid length N, expected EXPECTED"
std::string json_invalid_length(std::size_t length, std::string_view expected);

/// How a record reads: its keys in field order, of which the first `required` must be given,
/// the expectation texts of its type fault and of its array form's length fault, and whether a
/// key it does not use is refused too when it occurs twice (a known key always is).
struct JsonRecordShape {
    std::span<const std::string_view> keys;
    std::size_t required = 0;
    std::string_view expecting;
    std::string_view expecting_elements;
    bool unknown_keys_once = false;
};

/// Reads one JSON document held whole in memory. Strings must be UTF-8; escapes are decoded.
class JsonReader {
public:
    /// Containers may nest this deep (the outermost counts as 1); one more level is refused.
    static constexpr int kMaxDepth = 128;

    explicit JsonReader(std::string_view text) : text_(text) {}

    /// Skips white space and gives the first byte of the next value without taking it; a fault
    /// at the end of the input.
    Result<char, JsonError> peek_value();

    /// Reads one string value; any other value is a type fault naming `expected`.
    Result<std::string, JsonError> read_string(std::string_view expected = "a string");

    /// Reads one string value into `out`, which a fault leaves as it was.
    Result<void, JsonError> read_string_into(std::string& out,
                                             std::string_view expected = "a string");

    /// Reads one boolean value; any other value is a type fault naming `expected`.
    Result<bool, JsonError> read_bool(std::string_view expected = "a boolean");

    /// Takes the "[" or "{" that `peek_value` gave, counting one more level of nesting.
    Result<void, JsonError> enter_container();

    /// Inside an object: reads the next key (`first` tracks whether one was read before and is
    /// updated), or gives nothing at the closing brace, which stays unread for `end_object`.
    Result<std::optional<std::string>, JsonError> next_key(bool& first);
    /// Takes the ":" between a key and its value.
    Result<void, JsonError> key_colon();
    /// Takes the closing brace, leaving the level of nesting.
    Result<void, JsonError> end_object();

    /// Inside an array: whether another element follows (left unread; `first` as for
    /// `next_key`); false at the closing bracket, which stays unread for `end_array`.
    Result<bool, JsonError> next_element(bool& first);
    /// Takes the closing bracket, leaving the level of nesting; more elements are a fault.
    Result<void, JsonError> end_array();

    /// Reads an array, calling `element(reader)` for each element; any other value is a type
    /// fault naming `expected`.
    template <class ElementReader>
    Result<void, JsonError> read_array(std::string_view expected, ElementReader&& element) {
        auto next = peek_value();
        if (!next) return Fail{std::move(next).error()};
        if (*next != '[') return Fail{type_error(expected)};
        if (auto entered = enter_container(); !entered) return entered;
        bool first = true;
        for (;;) {
            auto more = next_element(first);
            if (!more) return Fail{std::move(more).error()};
            if (!*more) break;
            if (auto read = element(*this); !read) return read;
        }
        return end_array();
    }

    /// Reads a record, an object or an array; any other value is a type fault naming
    /// `shape.expecting`. `read_field(reader, index)` reads the value of the field with that
    /// index in `shape.keys`. An object is read key by key: unknown keys are skipped whole, a
    /// known key twice is refused, and the required keys are checked in field order. An array
    /// gives the fields in order, at least `required` and at most all of them. `check(reader,
    /// close)` runs after the last field, before the closing `close` ("}" or "]").
    template <class ReadField, class Check>
    Result<void, JsonError> read_record(const JsonRecordShape& shape, ReadField&& read_field,
                                        Check&& check) {
        auto next = peek_value();
        if (!next) return Fail{std::move(next).error()};
        if (*next != '{' && *next != '[') return Fail{type_error(shape.expecting)};
        const bool object = *next == '{';
        if (auto entered = enter_container(); !entered) return entered;
        auto fields = object ? read_record_object(shape, read_field)
                             : read_record_array(shape, read_field);
        if (!fields) return fields;
        if (auto checked = check(*this, object ? '}' : ']'); !checked) return checked;
        return object ? end_object() : end_array();
    }

    /// Skips one value of any type whole, checking its syntax and nesting.
    Result<void, JsonError> skip_value();

    /// Only white space may remain after the document.
    Result<void, JsonError> finish();

    /// The type fault for the value that comes next: "invalid type: FOUND, expected EXPECTED";
    /// a scalar is read to show it (a fault inside it is given instead).
    JsonError type_error(std::string_view expected);

    /// A fault positioned just after the last byte read (for a value that read but did not
    /// convert).
    JsonError error_after_last(std::string message) const;

    /// A fault of a record's own checks (a missing, repeated or surplus field): positioned as
    /// when the enclosing container's end is read next, so white space and the closing `close`
    /// ("}" or "]") that follow are counted as read.
    JsonError record_error(std::string message, char close);

private:
    template <class ReadField>
    Result<void, JsonError> read_record_object(const JsonRecordShape& shape,
                                               ReadField& read_field) {
        std::vector<bool> seen(shape.keys.size());
        std::vector<std::string> unknown_seen;
        bool first = true;
        for (;;) {
            auto key = next_key(first);
            if (!key) return Fail{std::move(key).error()};
            if (!*key) break;
            const auto known = std::find(shape.keys.begin(), shape.keys.end(), **key);
            const auto index = static_cast<std::size_t>(known - shape.keys.begin());
            bool repeated = known != shape.keys.end() && seen[index];
            if (known == shape.keys.end() && shape.unknown_keys_once) {
                repeated = std::find(unknown_seen.begin(), unknown_seen.end(), **key) !=
                           unknown_seen.end();
                if (!repeated) unknown_seen.push_back(**key);
            }
            if (repeated) return Fail{record_error(json_duplicate_field(**key), '}')};
            if (auto colon = key_colon(); !colon) return colon;
            auto read = known != shape.keys.end() ? read_field(*this, index) : skip_value();
            if (!read) return read;
            if (known != shape.keys.end()) seen[index] = true;
        }
        for (std::size_t i = 0; i < shape.required; ++i) {
            if (!seen[i]) return Fail{record_error(json_missing_field(shape.keys[i]), '}')};
        }
        return {};
    }

    // Surplus elements are left for the array's end to refuse.
    template <class ReadField>
    Result<void, JsonError> read_record_array(const JsonRecordShape& shape,
                                              ReadField& read_field) {
        bool first = true;
        for (std::size_t i = 0; i < shape.keys.size(); ++i) {
            auto more = next_element(first);
            if (!more) return Fail{std::move(more).error()};
            if (!*more) {
                if (i < shape.required) {
                    return Fail{record_error(json_invalid_length(i, shape.expecting_elements), ']')};
                }
                break;
            }
            if (auto read = read_field(*this, i); !read) return read;
        }
        return {};
    }

    JsonError error_at(std::size_t consumed, std::string message) const;
    JsonError error_peeked(std::string message) const;
    std::optional<char> skip_whitespace();
    bool at_end() const { return index_ >= text_.size(); }
    char current() const { return text_[index_]; }

    Result<std::string, JsonError> read_string_body();
    Result<void, JsonError> read_escape(std::string& out);
    Result<unsigned, JsonError> read_hex4();
    Result<void, JsonError> read_literal(std::string_view rest);
    /// Reads a number whose first byte is next; with `describe`, gives how it shows in a type
    /// fault (and checks its range), else the empty text.
    Result<std::string, JsonError> read_number(bool describe);
    Result<void, JsonError> skip_array();
    Result<void, JsonError> skip_object();

    std::string_view text_;
    std::size_t index_ = 0;
    int depth_ = 0;
};

/// Appends `text` as a JSON string: the quotation mark, reverse solidus and control characters
/// escaped (\b \f \n \r \t, others as \u00XX), every other byte unchanged.
void append_json_string(std::string& out, std::string_view text);

}  // namespace korvel::common
