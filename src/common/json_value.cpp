/*
 * Names a found JSON value for type-error messages and builds those messages, and reads a value's
 * text or gives such an error. describe_json_value picks its wording from the nlohmann value type;
 * json_invalid_type and json_string both build on it.
 */
#include "src/common/json_value.h"

#include <nlohmann/json.hpp>

namespace korvel::common {

std::string describe_json_value(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null:
        case Type::discarded:
            return "null";
        case Type::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Type::number_integer:
        case Type::number_unsigned:
            return "integer `" + value.dump() + "`";
        case Type::number_float:
            return "floating point `" + value.dump() + "`";
        case Type::string:
            // A string holding bytes that are not UTF-8 is still described, never refused.
            return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case Type::array:
        case Type::binary:
            return "sequence";
        case Type::object:
            return "map";
    }
    // Every listed enumerator returns inside the switch, so this line runs only if type() gives a
    // value outside them.
    return "null";
}

JsonValueError json_invalid_type(const nlohmann::json& found, std::string_view expected) {
    std::string message = "invalid type: " + describe_json_value(found) + ", expected ";
    message += expected;
    return JsonValueError{std::move(message)};
}

Result<std::string_view, JsonValueError> json_string(const nlohmann::json& value) {
    // get_ptr gives null for every non-string value, so a number or null is refused rather than
    // converted; the view points into `value` and is valid only while it lives.
    if (const auto* text = value.get_ptr<const nlohmann::json::string_t*>()) {
        return std::string_view(*text);
    }
    return Fail{json_invalid_type(value, "a string")};
}

}  // namespace korvel::common
