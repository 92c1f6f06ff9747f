// The JSON reader: walking a document value by value (strings decoded) and skipping it whole
// agree on whether it is JSON, and neither crashes, recurses without bound or leaks.
#include "fuzz/fuzz_support.h"
#include "src/common/json.h"

using korvel::common::JsonError;
using korvel::common::JsonReader;
using korvel::fuzz::require;

namespace {

// Declared ahead because objects and arrays recurse back into it.
korvel::Result<void, JsonError> walk_value(JsonReader& reader);

korvel::Result<void, JsonError> walk_object(JsonReader& reader) {
    bool first = true;
    for (;;) {
        // next_key gives a fault, an empty value at the end of the object, or a key, which must be
        // followed by its colon and then a value.
        auto key = reader.next_key(first);
        if (!key) return korvel::Fail{std::move(key).error()};
        if (!*key) return reader.end_object();
        if (auto colon = reader.key_colon(); !colon) return colon;
        if (auto value = walk_value(reader); !value) return value;
    }
}

korvel::Result<void, JsonError> walk_array(JsonReader& reader) {
    bool first = true;
    for (;;) {
        // next_element gives a fault, false at the end of the array, or true when another value
        // follows.
        auto more = reader.next_element(first);
        if (!more) return korvel::Fail{std::move(more).error()};
        if (!*more) return reader.end_array();
        if (auto value = walk_value(reader); !value) return value;
    }
}

// Nesting is bounded by the reader's depth limit, which `enter_container` enforces.
korvel::Result<void, JsonError> walk_value(JsonReader& reader) {
    // Only the value's first character is peeked to choose how it is read; numbers and null fall
    // through to skip_value.
    auto next = reader.peek_value();
    if (!next) return korvel::Fail{std::move(next).error()};
    switch (*next) {
        case '{':
        case '[': {
            if (auto entered = reader.enter_container(); !entered) return entered;
            return *next == '{' ? walk_object(reader) : walk_array(reader);
        }
        case '"': {
            // Strings and booleans are read in full so that their decoding is exercised, not just
            // skipped over.
            auto text = reader.read_string();
            if (!text) return korvel::Fail{std::move(text).error()};
            return {};
        }
        case 't':
        case 'f': {
            auto value = reader.read_bool();
            if (!value) return korvel::Fail{std::move(value).error()};
            return {};
        }
        default:
            return reader.skip_value();
    }
}

// A failed walk must still report a line of at least 1. A successful walk also needs finish() to
// accept whatever follows the value.
bool walks(std::string_view text) {
    JsonReader reader(text);
    auto walked = walk_value(reader);
    if (!walked) {
        require(walked.error().line >= 1, "a fault without a line", text);
        return false;
    }
    return reader.finish().ok();
}

// Skips the whole value in one call; it must accept exactly the documents that walking accepts.
bool skips(std::string_view text) {
    JsonReader reader(text);
    return reader.skip_value().ok() && reader.finish().ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = korvel::fuzz::as_text(data, size);
    // Any disagreement aborts the run, and libFuzzer keeps the input that caused it.
    require(walks(text) == skips(text), "walking and skipping disagree on a document", text);
    return 0;
}
