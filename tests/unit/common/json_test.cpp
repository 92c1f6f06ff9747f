/*
 * Drives JsonReader through small helpers that reduce each outcome to one string: "ok", the value
 * read, or the fault's display text. Each case is then just an input and an expected text.
 * Positions in faults count lines by line feeds and columns by bytes read on the current line,
 * starting from column 0. A fault is reported at the last byte consumed, so each expected column
 * also shows how far the reader went. append_json_string is checked by reading its output back.
 */
#include "src/common/json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace korvel::common {
namespace {

using namespace std::string_literals;

// "ok", or the fault's display text, for a whole document read as one skipped value.
std::string skip_document(std::string_view text) {
    JsonReader reader(text);
    // skip_value walks the whole value, syntax included, without building anything.
    if (auto skipped = reader.skip_value(); !skipped) return skipped.error().fmt();
    // finish rejects anything but whitespace after the value; that is where "trailing characters"
    // comes from.
    if (auto finished = reader.finish(); !finished) return finished.error().fmt();
    return "ok";
}

// The string read, or the fault's display text.
std::string read_string_document(std::string_view text) {
    JsonReader reader(text);
    auto read = reader.read_string();
    if (!read) return read.error().fmt();
    return *read;
}

// The type fault for the next value, expecting a sequence.
std::string type_fault(std::string_view text) {
    JsonReader reader(text);
    // peek_value reads just far enough to know the value's kind, so type_error can name what was
    // found and where reading stopped.
    if (auto next = reader.peek_value(); !next) return next.error().fmt();
    return reader.type_error("a sequence").fmt();
}

struct Case {
    std::string_view text;
    std::string_view expected;
};

TEST(JsonReader, SkipsValidValuesAndReportsEachSyntaxFaultWithItsPosition) {
    const Case cases[] = {
        {R"({"a":[1,{"b":null}],"c":"x","d":-1.5e+3,"e":true,"f":{}})", "ok"},
        {" \t\r\n[ ] \n", "ok"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "expected value at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"a":1,})", "key must be a string at line 1 column 8"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1e400", "ok"},  // only a value that is read is checked for its range
        {"1 2", "trailing characters at line 1 column 3"},
        {"\"ab", "EOF while parsing a string at line 1 column 3"},
        {R"("a\qb")", "invalid escape at line 1 column 4"},
        {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        {R"("\u12G4")", "invalid escape at line 1 column 6"},
        {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        // The control character a fault is seen in counts as read, as in a string that is read.
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        // Lines count line feeds; the column restarts after each.
        {"\n\n  [1,\n   x]", "expected value at line 4 column 4"},
        {"[1,\r\n2,\n]", "expected value at line 3 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(skip_document(c.text), c.expected);
    }
}

TEST(JsonReader, NestingIsLimitedToItsDepthEvenInSkippedValues) {
    const auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    EXPECT_EQ(skip_document(nested(JsonReader::kMaxDepth)), "ok");
    // One level too deep is caught at the extra bracket itself: the 129th '[' sits at column 129.
    EXPECT_EQ(skip_document(nested(JsonReader::kMaxDepth + 1)),
              "recursion limit exceeded at line 1 column 129");
    std::string objects;
    // Each prefix {"a": is five bytes, so 128 of them end at column 640 and the brace past the
    // limit is at 641.
    for (int i = 0; i <= JsonReader::kMaxDepth; ++i) objects += R"({"a":)";
    EXPECT_EQ(skip_document(objects), "recursion limit exceeded at line 1 column 641");
}

TEST(JsonReader, ReadsStringsWithEveryEscape) {
    // Whitespace around the string is skipped, and \/ unescapes to a plain slash.
    EXPECT_EQ(read_string_document(R"( "a\"b\\c\/d\b\f\n\r\t" )"), "a\"b\\c/d\b\f\n\r\t");
    EXPECT_EQ(read_string_document(R"("\u00e9\u0000x")"), "\xc3\xa9\0x"s);
    // A leading and a trailing surrogate escape join into one four-byte UTF-8 sequence.
    EXPECT_EQ(read_string_document(R"("\uD83D\uDE00")"), "\xf0\x9f\x98\x80");
    EXPECT_EQ(read_string_document("\"\xe6\x97\xa5\""), "\xe6\x97\xa5");
    // A string that is read reports a control character after taking it.
    EXPECT_EQ(read_string_document("\"a\nb\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
              "column 0");
}

TEST(JsonReader, TypeFaultsShowWhatWasFoundAndWhereReadingStopped) {
    // Scalars are read to their end before the type fault, while containers stop after their first
    // byte. 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value, so it
    // becomes a double. -0 is also a double, since no integer holds negative zero. 1e400 overflows
    // a double here, though skipping it passed above.
    const Case cases[] = {
        {"null", "invalid type: null, expected a sequence at line 1 column 4"},
        {" true", "invalid type: boolean `true`, expected a sequence at line 1 column 5"},
        {"false", "invalid type: boolean `false`, expected a sequence at line 1 column 5"},
        {"5", "invalid type: integer `5`, expected a sequence at line 1 column 1"},
        {"-5", "invalid type: integer `-5`, expected a sequence at line 1 column 2"},
        {"-9223372036854775808",
         "invalid type: integer `-9223372036854775808`, expected a sequence at line 1 column 20"},
        {"18446744073709551615",
         "invalid type: integer `18446744073709551615`, expected a sequence at line 1 column 20"},
        {"18446744073709551616",
         "invalid type: floating point `18446744073709552000.0`, expected a sequence at line 1 "
         "column 20"},
        {"-0", "invalid type: floating point `-0.0`, expected a sequence at line 1 column 2"},
        {"1.0", "invalid type: floating point `1.0`, expected a sequence at line 1 column 3"},
        {"1.5e3", "invalid type: floating point `1500.0`, expected a sequence at line 1 column 5"},
        {"25e-3", "invalid type: floating point `0.025`, expected a sequence at line 1 column 5"},
        {"1e-400", "invalid type: floating point `0.0`, expected a sequence at line 1 column 6"},
        {"1e400", "number out of range at line 1 column 5"},
        {R"("a\"b")", R"(invalid type: string "a\"b", expected a sequence at line 1 column 6)"},
        {"\"\\u0001\"", R"(invalid type: string "\u{1}", expected a sequence at line 1 column 8)"},
        // A container is seen in its first byte, which counts as read.
        {"  [1]", "invalid type: sequence, expected a sequence at line 1 column 3"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
        {"\n{}", "invalid type: map, expected a sequence at line 2 column 1"},
        {"  x", "expected value at line 1 column 3"},
        {"nil", "expected ident at line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(type_fault(c.text), c.expected);
    }
}

TEST(JsonWriter, EscapesQuotesReverseSolidiAndControlCharactersOnly) {
    std::string out;
    append_json_string(out, "a\"b\\c\n\r\t\b\f\x01\x1f\x7f/\xc3\xa9\0"s);
    EXPECT_EQ(out, std::string(R"("a\"b\\c\n\r\t\b\f\u0001\u001f)") + "\x7f/\xc3\xa9" +
                       R"(\u0000")");
    // What is written reads back unchanged.
    const std::string original = "x\x02\"\\\xf0\x9f\x98\x80"s;
    std::string written;
    append_json_string(written, original);
    EXPECT_EQ(read_string_document(written), original);
}

// The boolean read, or the fault's display text.
std::string read_bool_document(std::string_view text) {
    JsonReader reader(text);
    auto read = reader.read_bool();
    if (!read) return read.error().fmt();
    // "truex" reads a valid true first, so the stray byte is caught by finish as trailing
    // characters, unlike "falsy", which fails inside the word.
    if (auto finished = reader.finish(); !finished) return finished.error().fmt();
    return *read ? "true" : "false";
}

TEST(JsonReader, ReadsBooleansAndRefusesEveryOtherValue) {
    const Case cases[] = {
        {" true ", "true"},
        {"false", "false"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"falsy", "expected ident at line 1 column 5"},
        {"truex", "trailing characters at line 1 column 5"},
        {"\"true\"", R"(invalid type: string "true", expected a boolean at line 1 column 6)"},
        {"1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
        {"null", "invalid type: null, expected a boolean at line 1 column 4"},
        {"[]", "invalid type: sequence, expected a boolean at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_bool_document(c.text), c.expected);
    }
}

}  // namespace
}  // namespace korvel::common
