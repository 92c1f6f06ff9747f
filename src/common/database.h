// A thin RAII layer over SQLite: one connection with its cache of prepared statements, bound
// parameters, row iteration and typed column reads. Every failure is a `korvel::DatabaseError`.
//
// Typical use:
//     auto names = db.query_all(
//         "SELECT * FROM \"installation\" WHERE \"pkg_name\" = ?1",
//         [](const common::Row& row) { return row.text("pkg_manifest"); }, name);
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "src/common/database_error.h"
#include "src/common/owned.h"
#include "src/common/result.h"

struct sqlite3;
struct sqlite3_stmt;
extern "C" int sqlite3_finalize(sqlite3_stmt*);

namespace korvel::common {

/// A prepared statement, finalized when dropped.
using OwnedStatement = Owned<sqlite3_stmt, sqlite3_finalize>;

/// One value bound to a statement parameter.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string_view>;

/// Turns a C++ value into the SQLite value it is bound as: integers (and bool) as 64-bit
/// integers, floating point as real, texts as UTF-8 text, nullptr and an empty optional as NULL.
template <class T>
SqlValue to_sql_value(const T& value) {
    using V = std::decay_t<T>;
    if constexpr (std::is_same_v<V, std::nullptr_t>) {
        return nullptr;
    } else if constexpr (std::is_integral_v<V>) {
        static_assert(std::is_signed_v<V> || sizeof(V) < sizeof(std::int64_t),
                      "an unsigned 64-bit value does not fit an SQLite integer");
        return static_cast<std::int64_t>(value);
    } else if constexpr (std::is_floating_point_v<V>) {
        return static_cast<double>(value);
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
        return std::string_view(value);
    } else {
        if (!value.has_value()) return nullptr;  // std::optional<...>
        return to_sql_value(*value);
    }
}

/// The current row of a running statement. Valid until its statement steps again or is
/// released; copy out what you need.
class Row {
public:
    explicit Row(sqlite3_stmt* statement) : statement_(statement) {}

    int column_count() const;
    /// The name SQLite gives the column (for `SELECT *`, the table's column name).
    std::string_view column_name(int index) const;
    /// The zero-based index of the column with this name (compared without regard to ASCII
    /// case, as SQL does), or the kind unknown column name.
    Result<int, DatabaseError> column_index(std::string_view name) const;
    /// The storage class of the value in the column.
    Result<ColumnType, DatabaseError> column_type(int index) const;

    /// A text value, checked to be UTF-8 (else a conversion failure); any other storage class,
    /// NULL included, is the kind wrong column type.
    Result<std::string, DatabaseError> text(int index) const;
    Result<std::string, DatabaseError> text(std::string_view name) const;
    /// What `text(index)` gives, without a copy: valid only as long as the row.
    Result<std::string_view, DatabaseError> text_view(int index) const;
    /// An integer value; any other storage class, NULL included, is the kind wrong column type.
    Result<std::int64_t, DatabaseError> int64(int index) const;
    Result<std::int64_t, DatabaseError> int64(std::string_view name) const;

private:
    Result<void, DatabaseError> expect_type(int index, ColumnType wanted) const;

    sqlite3_stmt* statement_;
};

/// A stored text that does not read as what it holds is a conversion failure of a text column;
/// the index is always reported as 0.
template <class Cause>
DatabaseError text_conversion_error(Cause cause) {
    return DatabaseError::conversion(0, ColumnType::Text, std::move(cause));
}

/// The text of `column` read by `parse` (a function of the text returning a Result whose error
/// has `fmt()`): the column's own error, or a conversion failure of what `parse` refused.
template <class Parse,
          class Value = std::decay_t<
              decltype(std::declval<std::invoke_result_t<Parse, const std::string&>&>().value())>>
Result<Value, DatabaseError> parsed_text_column(const Row& row, std::string_view column,
                                                Parse parse) {
    auto text = row.text(column);
    if (!text) return Fail{std::move(text).error()};
    auto parsed = parse(*text);
    if (!parsed) return Fail{text_conversion_error(std::move(parsed).error())};
    return std::move(parsed).value();
}

/// Reads each named integer column of `row` into its field, stopping at the first error.
Result<void, DatabaseError> read_int64_columns(
    const Row& row, std::span<const std::pair<std::string_view, std::int64_t*>> columns);

struct ConnectionState;

/// A prepared statement taken from its connection's cache; it goes back to the cache (reset,
/// bindings cleared) when this handle is destroyed. Single use at a time; move-only.
class Statement {
public:
    Statement(std::shared_ptr<ConnectionState> connection, std::string key, OwnedStatement raw);
    Statement(Statement&& other) noexcept = default;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    /// The statement text as prepared: the text asked for, trimmed.
    std::string_view sql() const;

    /// Starts the statement afresh with ?1 ... ?N bound to `params` in order; the number of
    /// values must be the statement's number of parameters.
    template <class... Params>
    Result<void, DatabaseError> bind(const Params&... params) {
        const SqlValue values[] = {SqlValue{nullptr}, to_sql_value(params)...};
        return bind_values(std::span<const SqlValue>(values).subspan(1));
    }
    Result<void, DatabaseError> bind_values(std::span<const SqlValue> values);

    /// Steps to the next row: the row, or nothing once the statement has finished (and on every
    /// later call until it is bound again).
    Result<std::optional<Row>, DatabaseError> next();

    /// Runs the bound statement to its end and gives the number of rows it changed; a statement
    /// that yields a row is a misuse.
    Result<std::size_t, DatabaseError> run();

private:
    DatabaseError last_error() const;

    std::shared_ptr<ConnectionState> connection_;
    std::string key_;
    OwnedStatement raw_;
    bool finished_ = false;
};

template <class R>
struct ResultValueOf;
template <class T, class E>
struct ResultValueOf<Result<T, E>> {
    using type = T;
};

/// One open SQLite connection with its cache of prepared statements. Closing it (on
/// destruction) finalizes the cached statements, then closes the connection; a failure to
/// close is ignored.
class Connection {
public:
    /// The most prepared statements a connection keeps.
    static constexpr std::size_t kStatementCacheCapacity = 16;
    /// How long each statement waits for a database that another connection holds locked.
    static constexpr int kBusyTimeoutMs = 5000;

    /// Opens `path` with `flags` (SQLite open flags) plus extended result codes, through the
    /// default VFS, and sets the busy timeout. When SQLite cannot open the file, the message is
    /// "unable to open database file: " followed by the path.
    static Result<Connection, DatabaseError> open(const std::filesystem::path& path, int flags);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    /// Prepares and runs each statement of `sql` in turn (not through the cache), stopping at
    /// the first that fails.
    Result<void, DatabaseError> execute_batch(std::string_view sql);

    /// The cached statement for `sql` with white space trimmed at both ends, prepared once
    /// (persistent) when it is not cached yet. `sql` must hold exactly one statement.
    Result<Statement, DatabaseError> prepare_cached(std::string_view sql);

    /// Runs one statement with `params` and gives the number of rows it changed.
    template <class... Params>
    Result<std::size_t, DatabaseError> execute(std::string_view sql, const Params&... params) {
        auto statement = prepare_cached(sql);
        if (!statement) return Fail{std::move(statement).error()};
        if (auto bound = statement->bind(params...); !bound) return Fail{std::move(bound).error()};
        return statement->run();
    }

    /// Every row of the query, mapped by `map` (a `Result<T, DatabaseError>` from a `const
    /// Row&`), in the order SQLite gives them; the first failure ends the query.
    template <class Map, class... Params>
    auto query_all(std::string_view sql, Map map, const Params&... params)
        -> Result<std::vector<typename ResultValueOf<std::invoke_result_t<Map&, const Row&>>::type>,
                  DatabaseError> {
        using T = typename ResultValueOf<std::invoke_result_t<Map&, const Row&>>::type;
        auto statement = prepare_cached(sql);
        if (!statement) return Fail{std::move(statement).error()};
        if (auto bound = statement->bind(params...); !bound) return Fail{std::move(bound).error()};
        std::vector<T> values;
        while (true) {
            auto row = statement->next();
            if (!row) return Fail{std::move(row).error()};
            if (!row->has_value()) return values;
            auto value = map(**row);
            if (!value) return Fail{std::move(value).error()};
            values.push_back(std::move(value).value());
        }
    }

    /// The first row of the query, mapped; no row is the kind no row. Later rows are not read.
    template <class Map, class... Params>
    auto query_first(std::string_view sql, Map map, const Params&... params)
        -> std::invoke_result_t<Map&, const Row&> {
        return query_one(sql, map, /*single=*/false, params...);
    }

    /// The one row of the query, mapped; no row is the kind no row, a second row the kind more
    /// than one row.
    template <class Map, class... Params>
    auto query_single(std::string_view sql, Map map, const Params&... params)
        -> std::invoke_result_t<Map&, const Row&> {
        return query_one(sql, map, /*single=*/true, params...);
    }

    /// How many prepared statements the cache holds now (statements in use are not counted).
    std::size_t cached_statement_count() const;

    /// Whether a transaction is open on the connection (it is not in autocommit mode).
    bool in_transaction() const;

private:
    explicit Connection(std::shared_ptr<ConnectionState> state);

    template <class Map, class... Params>
    auto query_one(std::string_view sql, Map& map, bool single, const Params&... params)
        -> std::invoke_result_t<Map&, const Row&> {
        auto statement = prepare_cached(sql);
        if (!statement) return Fail{std::move(statement).error()};
        if (auto bound = statement->bind(params...); !bound) return Fail{std::move(bound).error()};
        auto first = statement->next();
        if (!first) return Fail{std::move(first).error()};
        if (!first->has_value()) return Fail{DatabaseError::no_row()};
        auto value = map(**first);
        if (!value || !single) return value;
        auto second = statement->next();
        if (!second) return Fail{std::move(second).error()};
        if (second->has_value()) return Fail{DatabaseError::more_than_one_row()};
        return value;
    }

    std::shared_ptr<ConnectionState> state_;
};

/// One transaction on a connection, begun with the write lock taken at once (waiting as any
/// statement does for a database another connection holds); the connection's statements run
/// inside it until it is committed, and dropping it before then rolls back what they did.
/// Move-only; the connection must outlive it.
class Transaction {
public:
    static Result<Transaction, DatabaseError> begin(Connection& connection);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    /// Makes the statements run inside it part of the database; on failure the transaction is
    /// rolled back when dropped.
    Result<void, DatabaseError> commit();

private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}

    Connection* connection_;
};

}  // namespace korvel::common
