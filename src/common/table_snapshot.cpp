/*
 * Checks that a table's schema objects match those the program's schema gives a fresh in-memory
 * database. `objects_of` lists the type and definition of every object whose table name matches,
 * sorted. `table_as_created` builds the reference from `schema`, reads both lists and requires
 * them to be equal.
 */
#include "src/common/table_snapshot.h"

#include <sqlite3.h>

#include <algorithm>

namespace korvel::common {
namespace {

// SQLite matches table names without regard to ASCII case.
constexpr std::string_view kTableObjects =
    "SELECT \"type\", \"sql\" FROM \"sqlite_schema\" WHERE \"tbl_name\" = ?1 COLLATE NOCASE";

// (type, definition), sorted; an index that SQLite makes for a key has no definition.
using Objects = std::vector<std::pair<std::string, std::string>>;

std::optional<Objects> objects_of(Connection& db, std::string_view table) {
    auto objects = db.query_all(
        kTableObjects,
        [](const Row& row) -> Result<std::pair<std::string, std::string>, DatabaseError> {
            auto type = row.text(0);
            if (!type) return Fail{std::move(type).error()};
            auto storage = row.column_type(1);
            if (!storage) return Fail{std::move(storage).error()};
            // A definition stored as NULL becomes empty text, so two such key indexes compare
            // equal.
            if (*storage == ColumnType::Null) return std::pair{std::move(*type), std::string()};
            auto sql = row.text(1);
            if (!sql) return Fail{std::move(sql).error()};
            return std::pair{std::move(*type), std::move(*sql)};
        },
        table);
    if (!objects) return std::nullopt;
    // Sorted so that equality does not depend on the order the query returns objects in.
    std::sort(objects->begin(), objects->end());
    return std::move(objects).value();
}

}  // namespace

bool table_as_created(Connection& db, std::string_view table, std::string_view schema) {
    auto reference = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!reference || !reference->execute_batch(schema)) return false;
    const auto wanted = objects_of(*reference, table);
    const auto found = objects_of(db, table);
    // An empty reference means `schema` never creates `table`; two databases both lacking it do
    // not count as a match.
    return wanted && found && !wanted->empty() && *wanted == *found;
}

std::optional<std::string> key_text(const Row& row, std::string_view column) {
    auto text = row.text(column);
    // Any failure to read the column as text gives none rather than an error.
    if (!text) return std::nullopt;
    return std::move(text).value();
}

}  // namespace korvel::common
