/*
 * Turns each database error into its display text: a storage class becomes its name, an SQLite
 * failure uses its own message or, lacking one, its extended code with SQLite's generic
 * description of that code, and each of the layer's own checks gets a fixed English text with the
 * column index, name or cause filled in.
 */
#include "src/common/database_error.h"

#include <sqlite3.h>

#include "src/common/overloaded.h"

namespace korvel {

std::string_view column_type_name(ColumnType type) {
    switch (type) {
        case ColumnType::Null: return "Null";
        case ColumnType::Integer: return "Integer";
        case ColumnType::Real: return "Real";
        case ColumnType::Text: return "Text";
        case ColumnType::Blob: return "Blob";
    }
    // Reached only by a value outside the five enumerators, which the switch cannot match; such a
    // value reads as "Null".
    return "Null";
}

ErrorCause ErrorCause::plain(std::string text) { return ErrorCause(PlainText{std::move(text)}); }

std::optional<int> DatabaseError::sqlite_code() const {
    if (const auto* failure = std::get_if<Sqlite>(&kind_)) return failure->extended_code;
    return std::nullopt;
}

std::string DatabaseError::fmt() const {
    return std::visit(
        common::Overloaded{
            [](const Sqlite& failure) -> std::string {
                // A stored message wins; without one the text is "Error code ", the number, then
                // SQLite's own description of that code.
                if (failure.message) return *failure.message;
                return "Error code " + std::to_string(failure.extended_code) + ": " +
                       sqlite3_errstr(failure.extended_code);
            },
            [](const NoRow&) -> std::string { return "Query returned no rows"; },
            [](const MoreThanOneRow&) -> std::string { return "Query returned more than one row"; },
            [](const WrongColumnType& wrong) -> std::string {
                return "Invalid column type " + std::string(column_type_name(wrong.type)) +
                       " at index: " + std::to_string(wrong.index) + ", name: " + wrong.name;
            },
            [](const UnknownColumnName& unknown) -> std::string {
                return "Invalid column name: " + unknown.name;
            },
            [](const Conversion& conversion) -> std::string {
                // The cause's text is produced only here, at display time, through
                // ErrorCause::fmt.
                return "Conversion error from type " +
                       std::string(column_type_name(conversion.type)) +
                       " at index: " + std::to_string(conversion.index) + ", " +
                       conversion.cause.fmt();
            },
            [](const Misuse& misuse) -> std::string { return misuse.message; },
        },
        kind_);
}

}  // namespace korvel
