// A table's rows read once and grouped by the text of one column, so that a command making many
// lookups of "SELECT * FROM table WHERE column = ?1" answers them from memory.
//
// Such a read stands in for the statement only where it gives the same rows in the same order:
// the table must be the very one the program's own schema creates. With no index and the
// declared types and collations of that schema, the statement scans the table in ascending
// rowid and compares texts byte for byte; a file written elsewhere may declare the table
// otherwise (a collation, an index over several columns), and then only the statement gives
// what it gives. A key that is not UTF-8 is left to the statement as well: the read keeps only
// the column values that read as UTF-8 text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/common/database.h"
#include "src/common/utf8.h"

namespace korvel::common {

/// Whether the schema objects of `table` in `db` (the table itself, and any index or trigger
/// on it) are exactly those that running `schema` on an empty database gives it: the same
/// definition, and nothing else. A query that fails counts as not.
bool table_as_created(Connection& db, std::string_view table, std::string_view schema);

/// The rows of one table in ascending rowid, each as the caller stores it, and where each key
/// text occurs.
template <class Stored>
class KeyedRows {
public:
    /// Reads every row of "SELECT * FROM `table`" once: its key, the text of `key_column`
    /// (none when the value is not UTF-8 text, which no key equals), and what `read_row` (a
    /// `Stored` from a `const Row&`) keeps of it. Nothing when the table is not as `schema`
    /// creates it, when it has no such column, or when a step fails.
    template <class ReadRow>
    static std::optional<KeyedRows> read(Connection& db, std::string_view table,
                                         std::string_view schema, std::string_view key_column,
                                         ReadRow read_row) {
        if (!table_as_created(db, table, schema)) return std::nullopt;
        std::string sql = "SELECT * FROM \"";
        sql += table;
        sql += '"';
        auto statement = db.prepare_cached(sql);
        if (!statement || !statement->bind()) return std::nullopt;
        KeyedRows keyed;
        // Found by name once: every row of the statement has the same columns.
        std::optional<int> key_index;
        while (true) {
            auto row = statement->next();
            if (!row) return std::nullopt;
            if (!row->has_value()) break;
            const Row& current = **row;
            if (!key_index) {
                auto index = current.column_index(key_column);
                if (!index) return std::nullopt;
                key_index = *index;
            }
            // Copied straight into the keys' text, with no text of its own.
            if (auto key = current.text_view(*key_index)) keyed.add_key(keyed.rows_.size(), *key);
            keyed.rows_.push_back(read_row(current));
        }
        keyed.sort_keys();
        return keyed;
    }

    /// Every row, in ascending rowid.
    const std::vector<Stored>& rows() const { return rows_; }

    /// The positions in `rows()` of the rows whose key is `key`, ascending; nothing when the
    /// statement must answer for a key that is not UTF-8.
    std::optional<std::span<const std::size_t>> positions(std::string_view key) const {
        if (!utf8::is_valid(key)) return std::nullopt;
        const auto [first, last] = std::equal_range(
            keyed_.begin(), keyed_.end(), key,
            [&](const auto& a, const auto& b) { return key_view(a) < key_view(b); });
        return std::span<const std::size_t>(first, last);
    }

private:
    // Where a row's key lies in `key_texts_`.
    struct KeySpan {
        std::size_t offset = 0;
        std::size_t size = 0;
    };

    // All keys in one text and the keyed rows in one sorted list, rather than a map node and a
    // list per key: a table of tens of thousands of rows is read into a few allocations.
    void add_key(std::size_t position, std::string_view key) {
        if (key_spans_.size() <= position) key_spans_.resize(position + 1);
        key_spans_[position] = KeySpan{key_texts_.size(), key.size()};
        key_texts_ += key;
        keyed_.push_back(position);
    }

    // By key, and within a key in ascending rowid, as the rows were read.
    void sort_keys() {
        std::stable_sort(keyed_.begin(), keyed_.end(), [this](std::size_t a, std::size_t b) {
            return key_view(a) < key_view(b);
        });
    }

    std::string_view key_view(std::size_t position) const {
        const KeySpan& span = key_spans_[position];
        return std::string_view(key_texts_).substr(span.offset, span.size);
    }
    static std::string_view key_view(std::string_view key) { return key; }

    std::vector<Stored> rows_;
    std::string key_texts_;
    // By position in `rows_`; meaningful for the positions in `keyed_` only.
    std::vector<KeySpan> key_spans_;
    // The positions of the rows that have a key.
    std::vector<std::size_t> keyed_;
};

/// The rows whose key is `key` mapped by `map` (a `Result<T, DatabaseError>` from a `const
/// Stored&`), in ascending rowid, the first failure failing the whole, as a statement's rows
/// mapped one by one. Nothing when the statement must answer.
template <class Stored, class Map,
          class One = std::invoke_result_t<Map&, const Stored&>,
          class All = Result<std::vector<std::decay_t<decltype(*std::declval<One>())>>,
                             DatabaseError>>
std::optional<All> map_rows_of(const KeyedRows<Stored>& table, std::string_view key, Map map) {
    using T = std::decay_t<decltype(*std::declval<One>())>;
    const auto found = table.positions(key);
    if (!found) return std::nullopt;
    std::vector<T> values;
    values.reserve(found->size());
    for (const std::size_t position : *found) {
        One value = map(table.rows()[position]);
        if (!value) return All(Fail{std::move(value).error()});
        values.push_back(std::move(value).value());
    }
    return All(std::move(values));
}

/// The text of the named column for a `KeyedRows` key: none when the value is not UTF-8 text.
std::optional<std::string> key_text(const Row& row, std::string_view column);

}  // namespace korvel::common
