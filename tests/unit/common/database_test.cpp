/*
 * Checks the SQLite wrapper: the display text of each DatabaseError kind, typed column reads
 * through Row, parameter binding and stepping in Statement, the connection's statement cache and
 * the Transaction guard. Each test opens its own in-memory database through open_memory, so no
 * table or cached statement carries over between tests. Most checks compare fmt() output word for
 * word, so changing a message's wording means changing these expectations too. Rows are read
 * through query_single, query_first and query_all, which bind the trailing arguments as ?1, ?2 and
 * so on and hand each row to a mapping callback.
 */
#include "src/common/database.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "messages/messages.h"
#include "tests/unit/support/locale_guard.h"

namespace korvel::common {
namespace {

Connection open_memory() {
    // ":memory:" gives each connection its own private database, which SQLite discards when the
    // connection closes. Any failure to open is thrown, because this helper also initialises a
    // fixture member where an assertion cannot be used.
    auto connection = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!connection) throw std::runtime_error(connection.error().fmt());
    return std::move(connection).value();
}

void must(const Result<void, DatabaseError>& result) {
    // A setup step that fails stops here with the database's own message, not just a false
    // condition.
    ASSERT_TRUE(result.ok()) << result.error().fmt();
}

// A cause whose text is only produced when asked for.
struct LockCause {
    // The message is looked up each time fmt is called, not when the cause is built. The error
    // built in the next test therefore shows whichever locale is active at display time.
    std::string fmt() const {
        return korvel::messages::format_message("BuildKorvelError.Lock", {{"error", "x"}});
    }
};

TEST(DatabaseError, DisplayTexts) {
    // A message given with an SQLite code replaces the generic text. Without a message, the code
    // is shown with the text of its primary class: 1299 is SQLITE_CONSTRAINT_NOTNULL, whose low
    // byte 19 is SQLITE_CONSTRAINT, hence "constraint failed".
    const std::pair<DatabaseError, std::string> cases[] = {
        {DatabaseError::sqlite(SQLITE_BUSY, "database is locked"), "database is locked"},
        {DatabaseError::sqlite(SQLITE_BUSY, std::nullopt), "Error code 5: database is locked"},
        {DatabaseError::sqlite(SQLITE_CONSTRAINT_NOTNULL, std::nullopt),
         "Error code 1299: constraint failed"},
        {DatabaseError::no_row(), "Query returned no rows"},
        {DatabaseError::more_than_one_row(), "Query returned more than one row"},
        {DatabaseError::wrong_column_type(2, "pkg_arch", ColumnType::Null),
         "Invalid column type Null at index: 2, name: pkg_arch"},
        {DatabaseError::unknown_column_name("nope"), "Invalid column name: nope"},
        {DatabaseError::conversion(0, ColumnType::Text, ErrorCause::plain("bad json")),
         "Conversion error from type Text at index: 0, bad json"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.fmt(), text);
    // Only errors built from an SQLite code report one; row-count and column errors answer
    // nullopt.
    EXPECT_EQ(DatabaseError::no_row().sqlite_code(), std::nullopt);
    EXPECT_EQ(DatabaseError::sqlite(SQLITE_BUSY, "x").sqlite_code(), SQLITE_BUSY);
}

TEST(DatabaseError, ConversionCauseIsTranslatedWhenDisplayed) {
    // The error is built once, outside both locale scopes, and displayed under each in turn.
    const auto error = DatabaseError::conversion(0, ColumnType::Blob, LockCause{});
    {
        test::LocaleGuard japanese("ja");
        EXPECT_EQ(error.fmt(),
                  "Conversion error from type Blob at index: 0, "
                  "Korvel データベースのロックに失敗しました：x");
    }
    // The Japanese guard's block has already ended here, so only the English locale is in force.
    test::LocaleGuard english("en");
    EXPECT_EQ(error.fmt(),
              "Conversion error from type Blob at index: 0, failed to lock korvel database: x");
}

class RowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Row 1 holds one value of each storage class, row 2 holds NULL in every column, and row
        // 3's name comes from concatenating a blob with '', which makes it text whose bytes are
        // not valid UTF-8.
        must(db.execute_batch("CREATE TABLE t(name TEXT, size INTEGER, ratio REAL, raw BLOB);"
                              "INSERT INTO t VALUES('héllo', 42, 1.5, x'00ff');"
                              "INSERT INTO t VALUES(NULL, NULL, NULL, NULL);"
                              "INSERT INTO t VALUES(x'41ff' || '', 7, 0, '');"));
    }
    // Maps one row with `read`, taking the row whose rowid is `id`.
    template <class Read>
    auto read_row(int id, Read read) {
        // The table is freshly created with no rowid column declared, so rowids 1, 2 and 3 follow
        // insertion order.
        return db.query_single("SELECT * FROM t WHERE rowid = ?1", read, id);
    }
    Connection db = open_memory();
};

TEST_F(RowTest, ReadsByNameAndIndex) {
    auto name = read_row(1, [](const Row& row) { return row.text("name"); });
    ASSERT_TRUE(name.ok()) << name.error().fmt();
    EXPECT_EQ(*name, "héllo");
    auto size = read_row(1, [](const Row& row) { return row.int64(1); });
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(*size, 42);
    // Column names match without regard to case: "SIZE" finds the column declared as size.
    auto upper = read_row(1, [](const Row& row) { return row.int64("SIZE"); });
    ASSERT_TRUE(upper.ok());
    EXPECT_EQ(*upper, 42);
}

TEST_F(RowTest, WrongTypesUnknownNamesAndBadText) {
    struct Case {
        int id;
        std::function<Result<std::string, DatabaseError>(const Row&)> read;
        std::string error;
    };
    // Adapts an int64 result to the string signature that all cases share; only the error branch
    // is ever reached in these cases.
    auto as_text = [](auto result) -> Result<std::string, DatabaseError> {
        if (!result) return Fail{result.error()};
        return std::to_string(*result);
    };
    // Indexes in the expected texts follow the declared column order, name 0 to raw 3. There is no
    // column 9, so that case reports an index error instead of a type error.
    const Case cases[] = {
        {1, [](const Row& row) { return row.text("size"); },
         "Invalid column type Integer at index: 1, name: size"},
        {1, [](const Row& row) { return row.text("raw"); },
         "Invalid column type Blob at index: 3, name: raw"},
        {2, [](const Row& row) { return row.text("name"); },
         "Invalid column type Null at index: 0, name: name"},
        {1, [&](const Row& row) { return as_text(row.int64("ratio")); },
         "Invalid column type Real at index: 2, name: ratio"},
        {2, [&](const Row& row) { return as_text(row.int64("size")); },
         "Invalid column type Null at index: 1, name: size"},
        {1, [](const Row& row) { return row.text("missing"); }, "Invalid column name: missing"},
        {3, [](const Row& row) { return row.text("name"); },
         "Conversion error from type Text at index: 0, invalid UTF-8 sequence at byte 1"},
        {1, [](const Row& row) { return row.text(9); }, "Invalid column index: 9"},
    };
    for (const auto& c : cases) {
        auto result = read_row(c.id, c.read);
        // The expected text is attached so that a case that wrongly succeeds can be identified.
        ASSERT_FALSE(result.ok()) << c.error;
        EXPECT_EQ(result.error().fmt(), c.error);
    }
}

TEST(Statement, BindsEveryKindOfValue) {
    Connection db = open_memory();
    must(db.execute_batch("CREATE TABLE t(v)"));
    const std::string_view empty;  // a null data pointer must still bind the empty text
    // Seven placeholders take seven kinds of argument. nullptr and an empty optional each bind
    // NULL, and an optional with a value binds that value.
    auto inserted = db.execute("INSERT INTO t VALUES(?1), (?2), (?3), (?4), (?5), (?6), (?7)",
                               std::string("text"), empty, std::int64_t{-9007199254740993},
                               2.5, nullptr, std::optional<int>(), std::optional<int>(3));
    ASSERT_TRUE(inserted.ok()) << inserted.error().fmt();
    // execute answers the number of rows changed, one per VALUES tuple.
    EXPECT_EQ(*inserted, 7u);
    auto types = db.query_all("SELECT typeof(v) || ':' || quote(v) FROM t",
                              [](const Row& row) { return row.text(0); });
    ASSERT_TRUE(types.ok());
    // -9007199254740993 is one below -2^53, the first integer a double cannot hold exactly.
    // Reading it back unchanged shows the integer was bound as a 64-bit integer, not through
    // floating point.
    EXPECT_EQ(*types, (std::vector<std::string>{"text:'text'", "text:''",
                                                "integer:-9007199254740993", "real:2.5",
                                                "null:NULL", "null:NULL", "integer:3"}));
}

TEST(Statement, MisuseIsReported) {
    Connection db = open_memory();
    must(db.execute_batch("CREATE TABLE t(a, b)"));
    // Binding fewer arguments than the highest placeholder is refused before the statement runs.
    auto too_few = db.execute("INSERT INTO t VALUES(?1, ?2)", 1);
    ASSERT_FALSE(too_few.ok());
    EXPECT_EQ(too_few.error().fmt(), "Wrong number of parameters passed to query. Got 1, needed 2");
    // execute is for statements without results; a query that yields rows is reported as an error.
    auto rows = db.execute("SELECT 1");
    ASSERT_FALSE(rows.ok());
    EXPECT_NE(rows.error().fmt().find("returned results"), std::string::npos);
    // Text holding two statements, or holding none at all, is refused when preparing.
    auto two = db.prepare_cached("SELECT 1; SELECT 2");
    ASSERT_FALSE(two.ok());
    EXPECT_FALSE(db.prepare_cached("  ").ok());
    auto bad = db.prepare_cached("SELEKT 1");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().sqlite_code(), SQLITE_ERROR);
    EXPECT_EQ(bad.error().fmt(), "near \"SELEKT\": syntax error");
}

TEST(Statement, AFinishedQueryStaysFinishedUntilBoundAgain) {
    Connection db = open_memory();
    auto statement = db.prepare_cached("SELECT 1");
    ASSERT_TRUE(statement.ok());
    // Binding with no arguments resets the statement so the next call steps from its first row.
    must(statement->bind());
    auto first = statement->next();
    ASSERT_TRUE(first.ok() && first->has_value());
    // Stepping twice past the end shows the exhausted state is sticky: SQLite is not restarted
    // behind the caller's back.
    for (int i = 0; i < 2; ++i) {
        auto after = statement->next();
        ASSERT_TRUE(after.ok());
        EXPECT_FALSE(after->has_value());
    }
    must(statement->bind());
    auto again = statement->next();
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->has_value());
}

TEST(Connection, QueryFirstAndSingleCountRows) {
    Connection db = open_memory();
    must(db.execute_batch("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES(1), (2);"));
    auto value = [](const Row& row) { return row.int64(0); };
    const std::string_view query = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
    auto first = db.query_first(query, value, 1);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, 1);
    auto two = db.query_single(query, value, 1);
    ASSERT_FALSE(two.ok());
    EXPECT_EQ(two.error().fmt(), "Query returned more than one row");
    auto one = db.query_single(query, value, 2);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(*one, 2);
    for (auto result : {db.query_first(query, value, 3), db.query_single(query, value, 3)}) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().fmt(), "Query returned no rows");
    }
    // A failing map ends the query with its error.
    auto failed = db.query_all(query, [](const Row& row) { return row.text(0); }, 1);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().fmt(), "Invalid column type Integer at index: 0, name: v");
}

TEST(Connection, StatementCacheIsKeyedByTrimmedTextAndHoldsSixteen) {
    Connection db = open_memory();
    {
        // The cache key is the text with surrounding whitespace trimmed, and sql() reports that
        // trimmed text.
        auto statement = db.prepare_cached("\n   SELECT 1 \t\n");
        ASSERT_TRUE(statement.ok());
        EXPECT_EQ(statement->sql(), "SELECT 1");
        // A statement that is handed out leaves the cache and is returned to it only when the
        // handle is dropped.
        EXPECT_EQ(db.cached_statement_count(), 0u);  // in use, not in the cache
    }
    EXPECT_EQ(db.cached_statement_count(), 1u);
    // All three spellings trim to the same key, so each one takes the single cached statement out
    // again.
    for (const char* same : {"SELECT 1", "  SELECT 1", "SELECT 1\n"}) {
        auto statement = db.prepare_cached(same);
        ASSERT_TRUE(statement.ok());
        EXPECT_EQ(db.cached_statement_count(), 0u) << same;  // taken out of the cache
    }
    EXPECT_EQ(db.cached_statement_count(), 1u);

    // "SELECT 2" to "SELECT 20" add 19 texts to "SELECT 1", giving 20. With room for 16, the four
    // least recently used, "SELECT 1" to "SELECT 4", are evicted.
    for (int i = 2; i <= 20; ++i) {
        auto result = db.query_single("SELECT " + std::to_string(i),
                                      [](const Row& row) { return row.int64(0); });
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(*result, i);
        EXPECT_LE(db.cached_statement_count(), Connection::kStatementCacheCapacity);
    }
    EXPECT_EQ(db.cached_statement_count(), Connection::kStatementCacheCapacity);
    // The least recently used went first: "SELECT 1" to "SELECT 4" were dropped. Taking a
    // cached statement out shrinks the cache; preparing a dropped text anew does not.
    {
        auto recent = db.prepare_cached("SELECT 5");
        ASSERT_TRUE(recent.ok());
        // Taking "SELECT 5" out leaves 15 cached; dropping the handle puts it back.
        EXPECT_EQ(db.cached_statement_count(), Connection::kStatementCacheCapacity - 1);
    }
    {
        // "SELECT 4" was evicted, so it is prepared anew and nothing leaves the cache. Its return
        // at the end of the block evicts another entry to stay at 16.
        auto dropped = db.prepare_cached("SELECT 4");
        ASSERT_TRUE(dropped.ok());
        EXPECT_EQ(db.cached_statement_count(), Connection::kStatementCacheCapacity);
    }
    EXPECT_EQ(db.cached_statement_count(), Connection::kStatementCacheCapacity);
}

TEST(Connection, TheSameTextTwiceAtOnceGivesTwoStatements) {
    Connection db = open_memory();
    must(db.execute_batch("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES(1), (2), (3), (4);"));
    const std::string_view query = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
    auto step = [](Statement& statement) -> std::optional<std::int64_t> {
        auto row = statement.next();
        EXPECT_TRUE(row.ok()) << row.error().fmt();
        if (!row.ok() || !row->has_value()) return std::nullopt;
        auto value = (*row)->int64(0);
        EXPECT_TRUE(value.ok());
        return value.ok() ? std::optional<std::int64_t>(*value) : std::nullopt;
    };
    {
        auto warm = db.prepare_cached(query);
        ASSERT_TRUE(warm.ok());
    }
    // The warm-up statement came back when its handle was dropped, so one statement of the text is
    // cached.
    ASSERT_EQ(db.cached_statement_count(), 1u);
    {
        // The first takes the cached statement, the second must be a statement of its own:
        // each keeps its own bindings and position while the other steps.
        auto outer = db.prepare_cached(query);
        // The only cached statement is already held by outer, so this differently padded copy of
        // the same text gets a separately prepared statement.
        auto inner = db.prepare_cached("  " + std::string(query) + "\n");
        ASSERT_TRUE(outer.ok() && inner.ok());
        EXPECT_EQ(db.cached_statement_count(), 0u);
        // Stepping alternates between the two handles to show that neither disturbs the other's
        // bindings or cursor.
        must(outer->bind(1));
        EXPECT_EQ(step(*outer), 1);
        must(inner->bind(3));
        EXPECT_EQ(step(*inner), 3);
        EXPECT_EQ(step(*outer), 2);
        EXPECT_EQ(step(*inner), 4);
        EXPECT_EQ(step(*outer), 3);
        EXPECT_EQ(step(*inner), std::nullopt);
    }
    // Both came back; the cache keeps one statement of the text, reset and without bindings.
    EXPECT_EQ(db.cached_statement_count(), 1u);
    auto again = db.prepare_cached(query);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(db.cached_statement_count(), 0u);
    // The returned statement had its bindings cleared, so ?1 is NULL, and v >= NULL is never true
    // in SQL.
    EXPECT_EQ(step(*again), std::nullopt);  // NULL bound: no row
    must(again->bind(4));
    EXPECT_EQ(step(*again), 4);
}

TEST(Connection, BatchStopsAtTheFirstFailure) {
    Connection db = open_memory();
    // No transaction wraps the batch, so table a, created before the failing insert, remains,
    // while b is never run.
    auto batch = db.execute_batch(
        "\nCREATE TABLE a(x);\nINSERT INTO missing VALUES(1);\nCREATE TABLE b(x);\n    ");
    ASSERT_FALSE(batch.ok());
    EXPECT_EQ(batch.error().fmt(), "no such table: missing");
    auto tables = db.query_all("SELECT name FROM sqlite_master ORDER BY name",
                               [](const Row& row) { return row.text(0); });
    ASSERT_TRUE(tables.ok());
    EXPECT_EQ(*tables, std::vector<std::string>{"a"});
}

TEST(Transaction, WhatRanInsideStaysOnlyWhenCommitted) {
    Connection db = open_memory();
    must(db.execute_batch("CREATE TABLE t(x);"));
    const auto values = [&db] {
        return db.query_all("SELECT x FROM t ORDER BY x", [](const Row& row) { return row.int64(0); })
            .value();
    };
    {
        // Dropping the guard without a commit rolls back; inside the transaction the insert is
        // still visible.
        auto dropped = Transaction::begin(db);
        ASSERT_TRUE(dropped.ok()) << dropped.error().fmt();
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES(?1)", 1).ok());
        EXPECT_EQ(values(), std::vector<std::int64_t>{1});  // seen inside, until dropped
    }
    EXPECT_TRUE(values().empty());
    {
        auto kept = Transaction::begin(db);
        ASSERT_TRUE(kept.ok());
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES(?1)", 2).ok());
        must(kept->commit());
    }
    EXPECT_EQ(values(), std::vector<std::int64_t>{2});
    // A second transaction cannot begin inside the first.
    auto outer = Transaction::begin(db);
    ASSERT_TRUE(outer.ok());
    // SQLite cannot nest BEGIN, so a second begin on the same connection fails while outer is
    // held.
    EXPECT_FALSE(Transaction::begin(db).ok());
}

std::vector<std::int64_t> values_of(Connection& db) {
    auto values = db.query_all("SELECT v FROM t ORDER BY v",
                               [](const Row& row) { return row.int64(0); });
    EXPECT_TRUE(values.ok()) << values.error().fmt();
    return values.ok() ? *values : std::vector<std::int64_t>{};
}

TEST(Transaction, EveryWayOutButACommitLeavesTheTableAsItWas) {
    const struct {
        const char* name;
        // Runs inside the transaction; whether it commits.
        std::function<bool(Connection&, Transaction&)> body;
        std::vector<std::int64_t> expected;
    } cases[] = {
        {"committed",
         [](Connection&, Transaction& transaction) { return transaction.commit().ok(); },
         {1, 2}},
        {"a failed statement, then dropped",
         [](Connection& db, Transaction&) {
             // The NOT NULL violation fails only that statement; the transaction stays open, and
             // the earlier insert of 2 is rolled back when the guard is dropped.
             EXPECT_FALSE(db.execute("INSERT INTO t VALUES(NULL)").ok());
             return false;
         },
         {1}},
        {"moved to another guard that is dropped",
         [](Connection&, Transaction& transaction) {
             // The guard moved into is destroyed when the lambda returns, so the rollback happens
             // there and the original guard is left empty.
             const Transaction moved = std::move(transaction);
             return false;
         },
         {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection db = open_memory();
        must(db.execute_batch("CREATE TABLE t(v INTEGER NOT NULL); INSERT INTO t VALUES(1);"));
        {
            auto transaction = Transaction::begin(db);
            ASSERT_TRUE(transaction.ok()) << transaction.error().fmt();
            EXPECT_TRUE(db.in_transaction());
            ASSERT_TRUE(db.execute("INSERT INTO t VALUES(2)").ok());
            // Only the committing case returns true, and it is also the only case expecting two
            // rows.
            EXPECT_EQ(c.body(db, *transaction), c.expected.size() == 2);
        }
        EXPECT_FALSE(db.in_transaction());
        EXPECT_EQ(values_of(db), c.expected);
    }
}

TEST(Transaction, ACommitThatFailsIsRolledBackWhenDropped) {
    Connection db = open_memory();
    // With the reference deferred, the insert of 7 succeeds despite there being no matching p row;
    // the check waits for COMMIT.
    must(db.execute_batch(
        "PRAGMA foreign_keys = ON;"
        "CREATE TABLE p(id INTEGER PRIMARY KEY);"
        "CREATE TABLE t(v INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
    {
        auto transaction = Transaction::begin(db);
        ASSERT_TRUE(transaction.ok());
        // A deferred constraint is checked only by the commit, which then fails and leaves
        // the transaction open.
        ASSERT_TRUE(db.execute("INSERT INTO t VALUES(7)").ok());
        auto committed = transaction->commit();
        ASSERT_FALSE(committed.ok());
        EXPECT_EQ(committed.error().fmt(), "FOREIGN KEY constraint failed");
        EXPECT_TRUE(db.in_transaction());
    }
    EXPECT_FALSE(db.in_transaction());
    // The guard's drop rolled back the failed commit's transaction, so the insert of 7 is gone.
    EXPECT_EQ(values_of(db), std::vector<std::int64_t>{});
}

}  // namespace
}  // namespace korvel::common
