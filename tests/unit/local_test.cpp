/*
 * Tests the local package database: creating and reopening its three-table schema, opening
 * read-only, rolling back a journal left by a killed writer, waiting on locks held by another
 * connection, and checking that InstalledSnapshot answers every lookup exactly as the direct query
 * functions do. The helpers open connections and fetch one text column per row. LockHolder keeps a
 * second raw SQLite connection to cause lock contention, and leave_hot_journal forks a child that
 * dies in the middle of a transaction. Each test works in its own ScratchDir, so no database state
 * carries over between tests.
 */
#include "src/local.h"

#include <sqlite3.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/support/emulation.h"
#include "tests/unit/support/values.h"
#include "tests/unit/support/scratch_dir.h"
#include "tests/unit/support/without_root.h"

namespace korvel::local {
namespace {

using common::Connection;
using common::Row;

// Turns a failed open into an exception carrying the database error's text, so a test stops there
// instead of going on without a connection.
Connection must_open(const std::filesystem::path& path) {
    auto connection = open(path);
    if (!connection) throw std::runtime_error(connection.error().fmt());
    return std::move(connection).value();
}

// Collects column 0 of every row as text, in the order the query returns them; a query error is
// thrown with its formatted text.
std::vector<std::string> texts(Connection& db, std::string_view sql) {
    auto rows = db.query_all(sql, [](const Row& row) { return row.text(0); });
    if (!rows) throw std::runtime_error(rows.error().fmt());
    return *rows;
}

// The schema statements as the tables are declared, written out independently of kSchema.
std::string expected_schema() {
    // Each table is emitted as "CREATE TABLE IF NOT EXISTS" with one four-space-indented line per
    // column, then ");\n". The whole text starts with "\n" and ends with four spaces, so the
    // comparison with kSchema covers its exact layout as well as its content.
    const std::vector<std::pair<std::string, std::vector<std::string>>> tables = {
        {"installation",
         {"\"id\" INTEGER PRIMARY KEY AUTOINCREMENT", "\"pkg_name\" TEXT NOT NULL",
          "\"pkg_version\" TEXT NOT NULL", "\"pkg_arch\" TEXT NOT NULL",
          "\"pkg_manifest\" TEXT NOT NULL", "\"install_pkgspec\" TEXT NOT NULL",
          "\"install_date\" INTEGER NOT NULL", "\"update_date\" INTEGER NOT NULL",
          "\"installed_size\" INTEGER NOT NULL", "\"install_flags\" TEXT NOT NULL"}},
        {"dependency",
         {"\"id\" INTEGER PRIMARY KEY AUTOINCREMENT", "\"pkg_ident_a\" TEXT NOT NULL",
          "\"pkg_ident_b\" TEXT NOT NULL"}},
        {"concept",
         {"\"id\" INTEGER PRIMARY KEY AUTOINCREMENT", "\"concept_ident\" TEXT NOT NULL",
          "\"provider\" TEXT NOT NULL"}},
    };
    std::string schema = "\n";
    for (const auto& [table, columns] : tables) {
        schema += "CREATE TABLE IF NOT EXISTS \"" + table + "\"(\n";
        for (std::size_t i = 0; i < columns.size(); ++i) {
            // Only the last column gets a bare "\n"; for the three concept columns, i = 0 and 1
            // end with ",\n" and i = 2 ends with "\n".
            schema += "    " + columns[i] + (i + 1 < columns.size() ? ",\n" : "\n");
        }
        schema += ");\n";
    }
    return schema + "    ";
}

TEST(LocalSchema, IsTheBatchOfThreeTablesByteForByte) {
    // Checking the length first gives a short failure message when kSchema has gained or lost
    // characters, before the full text is compared.
    EXPECT_EQ(kSchema.size(), 707u);
    EXPECT_EQ(std::string(kSchema), expected_schema());
}

TEST(LocalOpen, ANewFileGetsExactlyTheThreeTables) {
    test::ScratchDir dir;
    Connection db = must_open(dir / "local.db");
    // sqlite_sequence comes second because SQLite creates it together with the first AUTOINCREMENT
    // table (installation), and rowid order follows creation order.
    EXPECT_EQ(texts(db, "SELECT name FROM sqlite_master ORDER BY rowid"),
              (std::vector<std::string>{"installation", "sqlite_sequence", "dependency",
                                        "concept"}));
    // SQLite keeps each statement without "IF NOT EXISTS".
    auto stored = texts(db, "SELECT sql FROM sqlite_master WHERE name = 'concept'");
    EXPECT_EQ(stored, std::vector<std::string>{
                          "CREATE TABLE \"concept\"(\n"
                          "    \"id\" INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                          "    \"concept_ident\" TEXT NOT NULL,\n"
                          "    \"provider\" TEXT NOT NULL\n)"});
}

TEST(LocalOpen, ReopeningChangesNothing) {
    test::ScratchDir dir;
    const auto path = dir / "local.db";
    // The ?1 and ?2 placeholders are filled from the extra arguments of execute, in order.
    const char* insert = "INSERT INTO \"dependency\"(\"pkg_ident_a\", \"pkg_ident_b\") VALUES(?1, ?2)";
    {
        Connection db = must_open(path);
        ASSERT_TRUE(db.execute(insert, "a=1@x", "b=1@x").ok());
        ASSERT_TRUE(db.execute(insert, "a=1@x", "b=1@x").ok());  // no uniqueness
    }
    // Joins the stored schema text with every dependency row, so an equal snapshot shows that
    // reopening neither recreated a table nor changed or removed a row.
    auto snapshot = [&](Connection& db) {
        auto all = texts(db, "SELECT sql FROM sqlite_master ORDER BY rowid");
        for (auto& row : texts(db, "SELECT \"id\" || ' ' || \"pkg_ident_a\" || ' ' || "
                                   "\"pkg_ident_b\" FROM \"dependency\"")) {
            all.push_back(row);
        }
        return all;
    };
    Connection first = must_open(path);
    const auto before = snapshot(first);
    // The two identical inserts received ids 1 and 2, so the last row proves the duplicate
    // survived the reopen.
    EXPECT_EQ(before.back(), "2 a=1@x b=1@x");
    // This second connection opens while the first is still open; opening an existing file must
    // leave both the schema and the rows untouched.
    Connection second = must_open(path);
    EXPECT_EQ(snapshot(second), before);
}

TEST(LocalOpen, AnExistingTableWithOtherColumnsIsLeftAsItIs) {
    test::ScratchDir dir;
    {
        Connection db = must_open(dir / "local.db");
        // The installation table is replaced by a one-column table. Because the schema only
        // creates tables that do not exist yet, reopening must keep this foreign shape as it is.
        ASSERT_TRUE(db.execute_batch("DROP TABLE \"installation\"; "
                                     "CREATE TABLE \"installation\"(\"other\" TEXT)")
                        .ok());
    }
    Connection db = must_open(dir / "local.db");
    EXPECT_EQ(texts(db, "SELECT sql FROM sqlite_master WHERE name = 'installation'"),
              std::vector<std::string>{"CREATE TABLE \"installation\"(\"other\" TEXT)"});
}

TEST(LocalOpen, NullsAreRefusedAndIdsAreNeverReused) {
    test::ScratchDir dir;
    Connection db = must_open(dir / "local.db");
    const char* insert = "INSERT INTO \"concept\"(\"concept_ident\", \"provider\") VALUES(?1, ?2)";
    // A nullptr argument binds SQL NULL, which the NOT NULL provider column refuses; the error
    // names the table and the column.
    auto refused = db.execute(insert, "c", nullptr);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().sqlite_code(), SQLITE_CONSTRAINT_NOTNULL);
    EXPECT_EQ(refused.error().fmt(), "NOT NULL constraint failed: concept.provider");
    ASSERT_TRUE(db.execute(insert, "c", "p=1@x").ok());
    // AUTOINCREMENT keeps the highest id ever used in sqlite_sequence. After row 1 is deleted, the
    // next insert gets id 2, not 1 again.
    ASSERT_TRUE(db.execute("DELETE FROM \"concept\"").ok());
    ASSERT_TRUE(db.execute(insert, "c", "p=1@x").ok());
    EXPECT_EQ(texts(db, "SELECT CAST(\"id\" AS TEXT) FROM \"concept\""),
              std::vector<std::string>{"2"});
}

TEST(LocalOpen, ReadOnlyOpenOfAMissingFileCreatesNothing) {
    test::ScratchDir dir;
    const auto path = dir / "state" / "local.db";
    // Both a file inside a directory that does not exist and a missing file inside an existing
    // directory must fail with SQLITE_CANTOPEN.
    for (const auto& missing : {path, dir / "local.db"}) {
        auto db = open_read_only(missing);
        ASSERT_FALSE(db.ok());
        EXPECT_EQ(db.error().fmt(), "unable to open database file: " + missing.string());
        EXPECT_EQ(db.error().sqlite_code(), SQLITE_CANTOPEN);
        // A read-only open must not create the file, and for the first path it must not create the
        // missing directory either.
        EXPECT_FALSE(std::filesystem::exists(missing));
    }
}

TEST(LocalOpen, ReadWriteOpenOfADirectoryFails) {
    test::ScratchDir dir;
    // A directory stands where the database file should be.
    std::filesystem::create_directory(dir / "local.db");
    auto db = open(dir / "local.db");
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().fmt(), "unable to open database file: " + (dir / "local.db").string());
}

TEST(LocalOpen, AFileThatIsNotADatabase) {
    test::ScratchDir dir;
    const auto path = dir / "local.db";
    // The file holds 2048 'x' bytes, which do not form a SQLite header. The read-write open fails
    // during open itself, while the read-only open succeeds and only its first statement fails.
    std::ofstream(path) << std::string(2048, 'x');
    auto writable = open(path);
    ASSERT_FALSE(writable.ok());
    EXPECT_EQ(writable.error().fmt(), "file is not a database");
    EXPECT_EQ(writable.error().sqlite_code(), SQLITE_NOTADB);

    auto readable = open_read_only(path);  // opens; the first statement fails
    ASSERT_TRUE(readable.ok());
    auto query = readable->execute("SELECT * FROM \"installation\"");
    ASSERT_FALSE(query.ok());
    EXPECT_EQ(query.error().fmt(), "file is not a database");
}

TEST(LocalOpen, AReadOnlyConnectionRefusesWrites) {
    test::ScratchDir dir;
    // The temporary connection creates the file with its schema and is closed at the end of this
    // statement, so the read-only connection opens an existing database.
    must_open(dir / "local.db");
    auto db = open_read_only(dir / "local.db");
    ASSERT_TRUE(db.ok());
    auto write = db->execute("DELETE FROM \"concept\"");
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error().fmt(), "attempt to write a readonly database");
    EXPECT_EQ(write.error().sqlite_code(), SQLITE_READONLY);
}

// Holds an exclusive lock on a database through a connection of its own, on its own thread.
class LockHolder {
public:
    // Opens read-write without SQLITE_OPEN_CREATE, so the database file must already exist;
    // callers create it first with must_open.
    explicit LockHolder(const std::filesystem::path& path) {
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    }
    ~LockHolder() { sqlite3_close(db_); }
    // Runs a batch of SQL on the holder's own connection. On failure it frees SQLite's message and
    // throws its text, or "?" when SQLite gave none.
    void run(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : "?";
            sqlite3_free(message);
            throw std::runtime_error(text);
        }
    }

private:
    // Raw handle owned by this holder and closed by the destructor; any transaction still open on
    // it ends when the handle is closed.
    sqlite3* db_ = nullptr;
};

// The provider column records how many concept rows existed when the insert ran. For example, if
// the holder's single row was committed first, the new row's provider is "1".
const char* const kInsertConcept =
    "INSERT INTO \"concept\"(\"concept_ident\", \"provider\") "
    "SELECT 'mine', COUNT(*) FROM \"concept\"";

// True while the thread `tid` of this process sleeps in the kernel, as SQLite's busy wait does.
bool sleeping(pid_t tid) {
    // For a thread blocked in a system call, the file's first field is the number of that call;
    // for a running thread it holds a word instead, so the read fails, number stays -1 and the
    // result is false.
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    file >> number;
    // Both sleep calls are accepted because the C library may use either of them to implement a
    // sleep.
    return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}

// A writer killed in the middle of a change: it wrote enough to spill its changes into the file
// before its commit, so that its journal is hot (the file holds pages that must be undone).
void leave_hot_journal(const std::filesystem::path& path) {
    // The writer runs in a child process so it can be killed with SIGKILL, which leaves no chance
    // to commit, roll back or delete the journal.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        // A cache of one page forces SQLite to write changed pages into the database file before
        // commit. The 2000 rows with 100-character idents are far larger than that cache, so the
        // journal must be replayed to undo them.
        sqlite3_exec(db,
                     "PRAGMA cache_size = 1; BEGIN; "
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                     "INSERT INTO \"concept\"(\"concept_ident\", \"provider\") "
                     "SELECT printf('%0100d', i), 'lost' FROM n;",
                     nullptr, nullptr, nullptr);
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    // The parent checks that the child died from a signal and that it left its rollback journal
    // behind.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(std::filesystem::exists(path.string() + "-journal"));
}

// A state directory with one committed concept row, readable by every user.
std::filesystem::path committed_database(const test::ScratchDir& dir) {
    // Group and others may read and search the directory but not write to it, so another user can
    // open the file but cannot create or delete the journal beside it.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                                 std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
    const auto path = dir / "local.db";
    Connection db = must_open(path);
    // The committed row with provider 'a' is the only one any later reader should see.
    if (!db.execute("INSERT INTO \"concept\"(\"concept_ident\", \"provider\") VALUES('kept', 'a')")) {
        throw std::runtime_error("insert");
    }
    return path;
}

// DISTINCT collapses the 2000 'lost' rows of the killed writer into one value, so a visible
// half-written change shows up as an extra "lost" entry.
const char* const kProviders = "SELECT DISTINCT \"provider\" FROM \"concept\"";

TEST(LocalHotJournal, AReaderRollsBackTheChangeOfAKilledWriter) {
    test::ScratchDir dir;
    const auto path = committed_database(dir);
    leave_hot_journal(path);
    {
        // What a reader met before: a plain read-only connection cannot read.
        sqlite3* plain = nullptr;
        // A bare read-only connection cannot roll back the hot journal, so its first query fails
        // with SQLITE_READONLY. This is the contrast for open_read_only below, which must succeed.
        sqlite3_open_v2(path.c_str(), &plain, SQLITE_OPEN_READONLY, nullptr);
        EXPECT_EQ(sqlite3_exec(plain, kProviders, nullptr, nullptr, nullptr), SQLITE_READONLY);
        EXPECT_EQ(std::string(sqlite3_errmsg(plain)), "attempt to write a readonly database");
        sqlite3_close(plain);
    }
    auto db = open_read_only(path);
    ASSERT_TRUE(db.ok()) << db.error().fmt();
    // Seeing only 'a', with the journal file gone afterwards, shows that open_read_only rolled
    // back the killed writer's change.
    EXPECT_EQ(texts(*db, kProviders), std::vector<std::string>{"a"});
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-journal"));
}

TEST(LocalHotJournal, ALiveWritersJournalIsLeftAlone) {
    test::ScratchDir dir;
    const auto path = committed_database(dir);
    LockHolder writer(path);
    // The transaction stays open, so the writer is alive and holds its journal. open_read_only is
    // expected to leave this journal alone and read only the committed state.
    writer.run("BEGIN; INSERT INTO \"concept\"(\"concept_ident\", \"provider\") VALUES('new', 'b')");
    ASSERT_TRUE(std::filesystem::exists(path.string() + "-journal"));
    {
        auto db = open_read_only(path);
        ASSERT_TRUE(db.ok()) << db.error().fmt();
        EXPECT_EQ(texts(*db, kProviders), std::vector<std::string>{"a"});
    }
    // After the commit, a fresh read-only connection sees both providers in insertion order.
    writer.run("COMMIT");
    auto db = open_read_only(path);
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(texts(*db, kProviders), (std::vector<std::string>{"a", "b"}));
}

TEST(LocalHotJournal, AReaderThatMayNotWriteSaysWhatToRun) {
    test::ScratchDir dir;
    const auto path = committed_database(dir);
    leave_hot_journal(path);
    // The lambda returns true only when open_read_only fails with the full message naming the
    // database path; if the open succeeds it returns false, which fails the EXPECT_TRUE.
    EXPECT_TRUE(test::run_without_root([&] {
        auto db = open_read_only(path);
        if (db.ok()) return false;
        EXPECT_EQ(db.error().fmt(),
                  "an interrupted command left the local database \"" + path.string() +
                      "\" in the middle of a change, and this command may not write to undo it: "
                      "run any writing command as the owner of the database, such as "
                      "\"korvel-cli init-db\", to restore it");
        return !::testing::Test::HasFailure();
    }));
    // The owner's reader mends it.
    auto db = open_read_only(path);
    ASSERT_TRUE(db.ok()) << db.error().fmt();
    EXPECT_EQ(texts(*db, kProviders), std::vector<std::string>{"a"});
}

TEST(LocalBusy, EveryConnectionWaitsFiveSeconds) {
    test::ScratchDir dir;
    // Both kinds of connection must carry the same timeout; the read-only pass opens the file the
    // read-write pass just created.
    for (bool read_only : {false, true}) {
        auto opened = read_only ? open_read_only(dir / "local.db") : open(dir / "local.db");
        ASSERT_TRUE(opened.ok());
        auto timeout = opened->query_single("PRAGMA busy_timeout",
                                            [](const Row& row) { return row.int64(0); });
        ASSERT_TRUE(timeout.ok());
        // busy_timeout is given in milliseconds, so 5000 is five seconds.
        EXPECT_EQ(*timeout, 5000);
    }
}

TEST(LocalBusy, AStatementWaitsForALockReleasedMeanwhile) {
    // Under an emulator the per-thread syscall file shows the emulator's own calls, so the sleep
    // detection would be meaningless there.
    KORVEL_SKIP_WHEN_EMULATED(
        "/proc/PID/task/TID/syscall shows the emulator's own system calls, not this processor's");
    test::ScratchDir dir;
    Connection db = must_open(dir / "local.db");
    LockHolder holder(dir / "local.db");
    holder.run("BEGIN EXCLUSIVE; INSERT INTO \"concept\"(\"concept_ident\", \"provider\") "
               "VALUES('theirs', 'x')");
    // This is the kernel thread id of the test thread, which is the thread that will block inside
    // execute below.
    const pid_t me = static_cast<pid_t>(syscall(SYS_gettid));
    std::atomic<bool> saw_waiting = false;
    // The holder commits only once this thread is seen waiting inside the statement.
    std::thread releaser([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        while (!saw_waiting && std::chrono::steady_clock::now() < deadline) {
            if (sleeping(me)) saw_waiting = true;
            std::this_thread::yield();
        }
        holder.run("COMMIT");
    });
    // The holder's exclusive lock makes this insert busy-wait. It can only succeed after the
    // releaser commits.
    auto inserted = db.execute(kInsertConcept);
    releaser.join();
    ASSERT_TRUE(inserted.ok()) << inserted.error().fmt();
    // saw_waiting proves the statement really slept while waiting, rather than running after the
    // commit by chance.
    EXPECT_TRUE(saw_waiting);
    // It ran after the holder's commit: it counted the holder's row.
    EXPECT_EQ(texts(db, "SELECT \"provider\" FROM \"concept\" WHERE \"concept_ident\" = 'mine'"),
              std::vector<std::string>{"1"});
}

TEST(LocalBusy, AStatementFailsWhenTheLockIsHeldLonger) {
    test::ScratchDir dir;
    Connection db = must_open(dir / "local.db");
    LockHolder holder(dir / "local.db");
    // The exclusive lock is held for the whole execute call, which gives up after its five-second
    // timeout. The lock is released only once the statement has already failed.
    holder.run("BEGIN EXCLUSIVE");
    auto inserted = db.execute(kInsertConcept);
    holder.run("ROLLBACK");
    ASSERT_FALSE(inserted.ok());
    EXPECT_EQ(inserted.error().fmt(), "database is locked");
    EXPECT_EQ(inserted.error().sqlite_code(), SQLITE_BUSY);
}

// ---- The snapshot of the installed packages against the statements

// A result as text: the identities in order, or the error's text.
template <class T>
std::string outcome(const Result<T, DatabaseError>& result) {
    // Errors become "error: " followed by their text, so a failing lookup and a successful one can
    // be compared as plain strings.
    if (!result) return "error: " + result.error().fmt();
    // A single Installation gives its identity. A list of installations gives "identity spec;" per
    // item, and a list of pairs from a concept lookup gives "first second;".
    if constexpr (std::is_same_v<T, Installation>) {
        return result->ident().fmt();
    } else {
        std::string text;
        for (const auto& item : *result) {
            if constexpr (std::is_same_v<std::decay_t<decltype(item)>, Installation>) {
                text += item.ident().fmt() + " " + item.install_pkgspec.fmt() + ";";
            } else {
                text += item.first.fmt() + " " + item.second.fmt() + ";";
            }
        }
        return text;
    }
}

// Every lookup of the snapshot next to the statement's, as "lookup => outcome".
std::vector<std::string> lookups_through(Connection& db, bool snapshot) {
    // Runs the same fixed sequence of lookups either through one InstalledSnapshot or through the
    // free query functions, chosen by snapshot. Each result is recorded as "lookup => outcome", so
    // two runs compare line by line.
    InstalledSnapshot installed(db);
    std::vector<std::string> seen;
    const auto note = [&](const std::string& what, const std::string& got) {
        seen.push_back(what + " => " + got);
    };
    note("all", snapshot ? outcome(installed.all_installations()) : outcome(all_installations(db)));
    // The names cover several versions and archs, duplicate rows, a row whose manifest fails to
    // read, a name differing only in case, a name held in a blob row, and an absent name.
    for (const char* name : {"a", "b", "dup", "bad", "virt", "A", "\xff", "zzz"}) {
        note(std::string("name ") + name, snapshot ? outcome(installed.installations_by_name(name))
                                                   : outcome(installations_by_name(db, name)));
    }
    // The identities cover a match, the same name and version on another arch, a duplicated row, a
    // bad manifest, and identities with no row.
    for (const char* text : {"a=1.0@x", "a=2.0@x", "a=2.0@y", "dup=1.0@x", "bad=1.0@x",
                             "b=1.0@x", "none=1.0@x"}) {
        const PkgIdent ident = test::ident(text);
        note(std::string("ident ") + text, snapshot ? outcome(installed.get_installation(ident))
                                                    : outcome(get_installation(db, ident)));
    }
    // The concept texts cover plain and arch-qualified forms, a case variant, and rows whose
    // providers are absent packages or not identities at all.
    for (const char* text : {"virt", "virt@x", "lost", "VIRT", "\xfe"}) {
        const Concept concept_value = Concept::from_str(text);
        note(std::string("concept ") + text,
             snapshot ? outcome(installed.concept_providers(concept_value))
                      : outcome(concept_providers(db, concept_value)));
    }
    return seen;
}

TEST(InstalledSnapshot, AnswersEveryLookupAsItsStatementDoesWhateverTheTableHolds) {
    struct Case {
        const char* what;
        // Run on the file before the rows are written.
        const char* schema_change;
    };
    // Each case changes how SQLite may order or compare rows, by adding an index or making the
    // concept column case-insensitive. The snapshot must match the statements under every one of
    // them.
    const Case cases[] = {
        {"the tables as created", ""},
        // The name query then walks this index: versions from the highest.
        {"an index of name and version downwards",
         "CREATE INDEX \"by_version\" ON \"installation\"(\"pkg_name\", \"pkg_version\" DESC)"},
        {"a concept column without regard to case",
         "DROP TABLE \"concept\"; CREATE TABLE \"concept\"(\"id\" INTEGER PRIMARY KEY "
         "AUTOINCREMENT, \"concept_ident\" TEXT NOT NULL COLLATE NOCASE, \"provider\" TEXT NOT "
         "NULL)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchDir dir;
        Connection db = must_open(dir / "local.db");
        // The first case runs an empty batch, leaving the tables exactly as open created them.
        ASSERT_TRUE(db.execute_batch(c.schema_change));
        // Builds one installation insert whose manifest JSON repeats the name and version and
        // takes its arch from manifest_arch. The spec text goes into install_pkgspec; dates, size
        // and flags are fixed filler.
        const auto row = [](const char* name, const char* version, const char* arch,
                            const char* manifest_arch, const char* spec) {
            return std::string("INSERT INTO \"installation\"(\"pkg_name\", \"pkg_version\", "
                               "\"pkg_arch\", \"pkg_manifest\", \"install_pkgspec\", "
                               "\"install_date\", \"update_date\", \"installed_size\", "
                               "\"install_flags\") VALUES('") +
                   name + "', '" + version + "', '" + arch + "', '{\"name\":\"" + name +
                   "\",\"version\":\"" + version + "\",\"arch\":\"" + manifest_arch +
                   "\"}', '" + spec + "', 1, 1, 10, '');";
        };
        // Rows include name "a" at two versions and two archs, two identical "dup" rows, and a
        // name that differs from "a" only in case.
        std::string rows = row("a", "1.0", "x", "x", "a") + row("a", "2.0", "x", "x", "a (>=2)") +
                           row("a", "2.0", "y", "y", "a") + row("b", "1.0", "x", "x", "virt") +
                           row("dup", "1.0", "x", "x", "dup") + row("dup", "1.0", "x", "x", "dup") +
                           row("A", "1.0", "x", "x", "A") + row("\xff", "1.0", "x", "x", "a");
        // A row whose manifest does not read, and one whose key columns are no texts.
        rows += row("bad", "1.0", "x", "x", "bad (>=x)") +
                "INSERT INTO \"installation\" SELECT NULL, X'62', \"pkg_version\", "
                "\"pkg_arch\", \"pkg_manifest\", \"install_pkgspec\", 1, 1, 1, '' FROM "
                "\"installation\" WHERE \"pkg_name\" = 'b';";
        // Concept rows include a repeated pair, a provider naming no installed package, a provider
        // that is no identity, and an ident stored as a blob rather than text.
        for (const char* concept_row : {"('virt', 'b=1.0@x')", "('virt', 'a=2.0@y')",
                                        "('virt', 'b=1.0@x')", "('virt@x', 'a=1.0@x')",
                                        "('VIRT', 'A=1.0@x')", "('lost', 'gone=1.0@x')",
                                        "('lost', 'not an identity')", "(X'76697274', 'a=1.0@x')",
                                        "('\xfe', 'a=1.0@x')"}) {
            rows += std::string("INSERT INTO \"concept\"(\"concept_ident\", \"provider\") VALUES") +
                    concept_row + ";";
        }
        // All rows go in as one transaction, so both lookup runs see the same complete table.
        ASSERT_TRUE(db.execute_batch("BEGIN;" + rows + "COMMIT;"));
        // On a mismatch, the failure shows which lookup's line differs between the snapshot and
        // the statements.
        EXPECT_EQ(lookups_through(db, true), lookups_through(db, false));
    }
}

}  // namespace
}  // namespace korvel::local
