/*
 * Wraps the SQLite C API. A Connection owns a shared ConnectionState that holds the handle and a
 * small cache of prepared statements. prepare_cached hands out a Statement that takes its handle
 * out of that cache and gives it back from its destructor. next and run step the statement, and
 * Row reads columns with type checks. Closing or assigning over a Connection finalizes the cached
 * statements, and later give-backs drop theirs. Transaction brackets work with BEGIN IMMEDIATE and
 * COMMIT and rolls back if destroyed uncommitted.
 */
#include "src/common/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "src/common/ascii.h"
#include "src/common/utf8.h"
#include "src/common/white_space.h"

namespace korvel::common {

// What a connection and the statements taken from it share. Statements hold it too, so a
// statement that outlives its connection still finds valid memory (and only finalizes itself).
struct ConnectionState {
    // close_v2: should a statement still be out, the connection goes when that one does.
    using OwnedDatabase = Owned<sqlite3, sqlite3_close_v2>;

    // A prepared statement kept for reuse, keyed by its trimmed SQL text.
    struct CachedStatement {
        std::string key;
        OwnedStatement statement;
    };

    OwnedDatabase db;
    // Least recently used first; at most kStatementCacheCapacity entries.
    std::vector<CachedStatement> cache;

    // The cached statements are finalized before the connection is closed.
    void close() {
        cache.clear();
        db.reset();
    }

    // A statement given back after the connection closed, or while another of the same text
    // is cached already, is dropped (and so finalized).
    void give_back(std::string key, OwnedStatement statement) {
        const bool already_cached =
            std::any_of(cache.begin(), cache.end(),
                        [&](const CachedStatement& entry) { return entry.key == key; });
        // A cache hit removes the entry, so a second request for the same text prepares a new
        // statement while the first is out; only the first of the two to come back is kept.
        if (db == nullptr || already_cached) return;
        // Resetting and clearing here means the next user starts from the first row with nothing
        // bound.
        sqlite3_reset(statement.get());
        sqlite3_clear_bindings(statement.get());
        // At capacity, the entry given back longest ago is finalized to make room; the one
        // returned goes to the end as the most recent.
        if (cache.size() >= Connection::kStatementCacheCapacity) cache.erase(cache.begin());
        cache.push_back({std::move(key), std::move(statement)});
    }
};

namespace {

DatabaseError error_of(sqlite3* db) {
    return DatabaseError::sqlite(sqlite3_extended_errcode(db), std::string(sqlite3_errmsg(db)));
}

ColumnType column_type_of(int sqlite_type) {
    switch (sqlite_type) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Real;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

}  // namespace

// ---- Row

int Row::column_count() const { return sqlite3_column_count(statement_); }

std::string_view Row::column_name(int index) const {
    const char* name = sqlite3_column_name(statement_, index);
    return name == nullptr ? std::string_view() : std::string_view(name);
}

Result<int, DatabaseError> Row::column_index(std::string_view name) const {
    for (int index = 0; index < column_count(); ++index) {
        // Names match regardless of ASCII case and the first match wins: with columns "id" and
        // "ID", either spelling gives index 0.
        if (ascii::equals_ignoring_case(column_name(index), name)) return index;
    }
    return Fail{DatabaseError::unknown_column_name(std::string(name))};
}

Result<ColumnType, DatabaseError> Row::column_type(int index) const {
    // The range is checked before SQLite is asked, so a bad index becomes a misuse error.
    if (index < 0 || index >= column_count()) {
        return Fail{DatabaseError::misuse("Invalid column index: " + std::to_string(index))};
    }
    return column_type_of(sqlite3_column_type(statement_, index));
}

Result<void, DatabaseError> Row::expect_type(int index, ColumnType wanted) const {
    auto type = column_type(index);
    if (!type) return Fail{std::move(type).error()};
    // Nothing is converted: an INTEGER column read as text, or a NULL read as anything, fails with
    // the column's name and actual type.
    if (*type != wanted) {
        return Fail{DatabaseError::wrong_column_type(index, std::string(column_name(index)), *type)};
    }
    return {};
}

Result<std::string_view, DatabaseError> Row::text_view(int index) const {
    if (auto checked = expect_type(index, ColumnType::Text); !checked) {
        return Fail{std::move(checked).error()};
    }
    // The column is known to be TEXT, so SQLite converts nothing and the view points into its
    // buffer, which stays valid only until the statement steps, resets or is finalized.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
    const std::string_view value(data == nullptr ? "" : data,
                                 static_cast<std::size_t>(sqlite3_column_bytes(statement_, index)));
    // The first byte that breaks UTF-8 is reported, for example byte 3 of "abc\xff".
    if (auto offset = utf8::first_invalid_offset(value)) {
        return Fail{DatabaseError::conversion(
            index, ColumnType::Text,
            ErrorCause::plain("invalid UTF-8 sequence at byte " + std::to_string(*offset)))};
    }
    return value;
}

Result<std::string, DatabaseError> Row::text(int index) const {
    auto value = text_view(index);
    if (!value) return Fail{std::move(value).error()};
    return std::string(*value);
}

Result<std::string, DatabaseError> Row::text(std::string_view name) const {
    auto index = column_index(name);
    if (!index) return Fail{std::move(index).error()};
    return text(*index);
}

Result<std::int64_t, DatabaseError> Row::int64(int index) const {
    if (auto checked = expect_type(index, ColumnType::Integer); !checked) {
        return Fail{std::move(checked).error()};
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(statement_, index));
}

Result<std::int64_t, DatabaseError> Row::int64(std::string_view name) const {
    auto index = column_index(name);
    if (!index) return Fail{std::move(index).error()};
    return int64(*index);
}

// Reads each named column into its field in order and stops at the first failure; earlier fields
// stay written and later ones untouched.
Result<void, DatabaseError> read_int64_columns(
    const Row& row, std::span<const std::pair<std::string_view, std::int64_t*>> columns) {
    for (const auto& [column, field] : columns) {
        auto value = row.int64(column);
        if (!value) return Fail{std::move(value).error()};
        *field = *value;
    }
    return {};
}

// ---- Statement

Statement::Statement(std::shared_ptr<ConnectionState> connection, std::string key,
                     OwnedStatement raw)
    : connection_(std::move(connection)), key_(std::move(key)), raw_(std::move(raw)) {}

Statement::~Statement() {
    // Only a statement that still holds a handle gives it back; the shared state keeps this call
    // valid after the connection has closed.
    if (raw_ != nullptr) connection_->give_back(std::move(key_), std::move(raw_));
}

std::string_view Statement::sql() const { return sqlite3_sql(raw_.get()); }

DatabaseError Statement::last_error() const { return error_of(sqlite3_db_handle(raw_.get())); }

Result<void, DatabaseError> Statement::bind_values(std::span<const SqlValue> values) {
    sqlite3_stmt* const raw = raw_.get();
    // Resetting first lets binding restart a statement stopped mid-result, and clearing means no
    // value from an earlier run survives.
    sqlite3_reset(raw);
    sqlite3_clear_bindings(raw);
    finished_ = false;
    const int needed = sqlite3_bind_parameter_count(raw);
    // The count is compared after the reset, so a mismatch leaves nothing bound: three values for
    // two parameters fail with "Got 3, needed 2".
    if (values.size() != static_cast<std::size_t>(needed)) {
        return Fail{DatabaseError::misuse("Wrong number of parameters passed to query. Got " +
                                          std::to_string(values.size()) + ", needed " +
                                          std::to_string(needed))};
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int position = static_cast<int>(i) + 1;
        const int rc = std::visit(
            [&](const auto& value) -> int {
                using V = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<V, std::nullptr_t>) {
                    return sqlite3_bind_null(raw, position);
                } else if constexpr (std::is_same_v<V, std::int64_t>) {
                    return sqlite3_bind_int64(raw, position, value);
                } else if constexpr (std::is_same_v<V, double>) {
                    return sqlite3_bind_double(raw, position, value);
                } else {
                    // A null pointer would bind NULL, not the empty text.
                    const char* data = value.data() == nullptr ? "" : value.data();
                    // SQLITE_TRANSIENT makes SQLite copy the text, so the bound view need not
                    // outlive this call.
                    return sqlite3_bind_text64(raw, position, data, value.size(),
                                               SQLITE_TRANSIENT, SQLITE_UTF8);
                }
            },
            values[i]);
        if (rc != SQLITE_OK) return Fail{last_error()};
    }
    return {};
}

Result<std::optional<Row>, DatabaseError> Statement::next() {
    // SQLite would start a finished statement again; a finished query stays finished.
    if (finished_) return std::optional<Row>();
    const int rc = sqlite3_step(raw_.get());
    // The Row borrows the raw handle and is valid only until the next step.
    if (rc == SQLITE_ROW) return std::optional<Row>(Row(raw_.get()));
    // Set on completion and on any error alike, so a failed statement gives no further rows until
    // it is bound again.
    finished_ = true;
    if (rc == SQLITE_DONE) return std::optional<Row>();
    return Fail{last_error()};
}

Result<std::size_t, DatabaseError> Statement::run() {
    auto row = next();
    if (!row) return Fail{std::move(row).error()};
    // A statement that yields a row is refused, and it is left after that row, not finished.
    if (row->has_value()) {
        return Fail{DatabaseError::misuse("Execute returned results - did you mean to call query?")};
    }
    // Counts the rows changed by the latest INSERT, UPDATE or DELETE on this connection; for any
    // other statement, that count belongs to an earlier statement.
    return static_cast<std::size_t>(sqlite3_changes64(sqlite3_db_handle(raw_.get())));
}

// ---- Connection

Connection::Connection(std::shared_ptr<ConnectionState> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The old state is closed before it is dropped: statements still holding it keep valid
        // memory, but their give-back then finds no database.
        if (state_) state_->close();
        state_ = std::move(other.state_);
    }
    return *this;
}
Connection::~Connection() {
    if (state_) state_->close();
}

Result<Connection, DatabaseError> Connection::open(const std::filesystem::path& path, int flags) {
    const std::string& name = path.native();
    // c_str would end the path at the first NUL and so name another file.
    if (name.find('\0') != std::string::npos) {
        return Fail{DatabaseError::misuse("database path holds a NUL byte: " + name)};
    }
#ifdef SQLITE_OPEN_EXRESCODE
    flags |= SQLITE_OPEN_EXRESCODE;
#endif
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (db == nullptr) return Fail{DatabaseError::sqlite(rc, name)};  // out of memory
    auto state = std::make_shared<ConnectionState>();
    state->db.reset(db);
    // Wrapped before rc is checked, so the handle of a failed open is closed when connection goes
    // out of scope.
    Connection connection(std::move(state));
    if (rc != SQLITE_OK) {
        const int code = sqlite3_extended_errcode(db);
        std::string message = sqlite3_errmsg(db);
        // The low byte is the primary code; only a file that cannot be opened gets the path added.
        if ((code & 0xff) == SQLITE_CANTOPEN) message += ": " + name;
        return Fail{DatabaseError::sqlite(code, std::move(message))};
    }
#ifndef SQLITE_OPEN_EXRESCODE
    sqlite3_extended_result_codes(db, 1);
#endif
    // A locked database is retried for up to kBusyTimeoutMs milliseconds before SQLITE_BUSY comes
    // back.
    if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) return Fail{error_of(db)};
    return connection;
}

Result<void, DatabaseError> Connection::execute_batch(std::string_view sql) {
    sqlite3* db = state_->db.get();
    const char* rest = sql.data();
    const char* const end = sql.data() + sql.size();
    while (rest < end) {
        sqlite3_stmt* prepared = nullptr;
        const char* tail = nullptr;
        // tail is set just past the statement prepared, so each pass runs the next statement of
        // the text.
        const int prepare_rc =
            sqlite3_prepare_v2(db, rest, static_cast<int>(end - rest), &prepared, &tail);
        // Owned at once, so each statement is finalized even when preparing or stepping fails.
        const OwnedStatement statement(prepared);
        if (prepare_rc != SQLITE_OK) return Fail{error_of(db)};
        rest = tail;
        if (statement == nullptr) continue;  // only white space or a comment was left
        int rc;
        while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) return Fail{error_of(db)};
    }
    return {};
}

Result<Statement, DatabaseError> Connection::prepare_cached(std::string_view sql) {
    // Trimmed, so texts that differ only in surrounding white space share one cache entry.
    std::string key(trim_white_space(sql));
    auto& cache = state_->cache;
    const auto cached = std::find_if(cache.begin(), cache.end(),
                                     [&](const auto& entry) { return entry.key == key; });
    if (cached != cache.end()) {
        OwnedStatement taken = std::move(cached->statement);
        // Removed while in use, so no second Statement shares the handle; the destructor puts it
        // back.
        cache.erase(cached);
        return Statement(state_, std::move(key), std::move(taken));
    }
    sqlite3* db = state_->db.get();
    sqlite3_stmt* prepared = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db, key.data(), static_cast<int>(key.size()),
                                      SQLITE_PREPARE_PERSISTENT, &prepared, &tail);
    OwnedStatement statement(prepared);
    if (rc != SQLITE_OK) return Fail{error_of(db)};
    if (statement == nullptr) {
        return Fail{DatabaseError::misuse("no statement in the text: " + key)};
    }
    const auto consumed = static_cast<std::size_t>(tail - key.data());
    // Only white space may follow the single statement: "SELECT 1; -- note" is refused, because
    // the comment remains after trimming.
    if (!trim_white_space(std::string_view(key).substr(consumed)).empty()) {
        return Fail{DatabaseError::misuse("more than one statement in one text: " + key)};
    }
    return Statement(state_, std::move(key), std::move(statement));
}

std::size_t Connection::cached_statement_count() const { return state_->cache.size(); }

bool Connection::in_transaction() const {
    return state_->db != nullptr && sqlite3_get_autocommit(state_->db.get()) == 0;
}

Result<Transaction, DatabaseError> Transaction::begin(Connection& connection) {
    // The write lock is taken now, not at the first write: a reader in between could
    // otherwise make the commit fail.
    if (auto begun = connection.execute_batch("BEGIN IMMEDIATE"); !begun) {
        return Fail{std::move(begun).error()};
    }
    // The Transaction keeps a pointer to connection, which must outlive it.
    return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

// A destructor cannot report failure, so the rollback's result is discarded; a committed
// transaction rolls back nothing.
Transaction::~Transaction() {
    // A failed statement may have ended the transaction already; then there is nothing to undo.
    if (connection_ != nullptr) static_cast<void>(connection_->execute_batch("ROLLBACK"));
}

Result<void, DatabaseError> Transaction::commit() {
    auto committed = connection_->execute_batch("COMMIT");
    // Only a successful commit disarms the destructor; after a failed one, the transaction is
    // still rolled back when it is destroyed.
    if (committed) connection_ = nullptr;
    return committed;
}

}  // namespace korvel::common
