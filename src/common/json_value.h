// Reading single JSON values into records: the error that a JSON reader reports for one value.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "src/common/result.h"

namespace korvel::common {

/// A fault met while mapping one JSON value onto a record. `message` is the reader's message
/// without the position of the fault, which the document reader appends.
struct JsonValueError {
    std::string message;

    friend bool operator==(const JsonValueError&, const JsonValueError&) = default;
};

/// How a found value is named in a type error: "null", "boolean `true`", "integer `7`",
/// "floating point `1.5`", "string \"x\"", "sequence" or "map".
std::string describe_json_value(const nlohmann::json& value);

/// "invalid type: ", the found value described, ", expected " and `expected`.
JsonValueError json_invalid_type(const nlohmann::json& found, std::string_view expected);

/// The text of a JSON string, or the type error expecting "a string".
Result<std::string_view, JsonValueError> json_string(const nlohmann::json& value);

}  // namespace korvel::common
