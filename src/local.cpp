// The local database "local.db": opening it and the batch that creates its tables.
#include "src/local.h"

#include <sqlite3.h>

#include <system_error>

#include "messages/messages.h"
#include "src/common/joined_text.h"
#include "src/local/concept_table.h"

namespace korvel::local {
namespace {

constexpr std::string_view kInstallationTables = R"sql(
CREATE TABLE IF NOT EXISTS "installation"(
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "pkg_name" TEXT NOT NULL,
    "pkg_version" TEXT NOT NULL,
    "pkg_arch" TEXT NOT NULL,
    "pkg_manifest" TEXT NOT NULL,
    "install_pkgspec" TEXT NOT NULL,
    "install_date" INTEGER NOT NULL,
    "update_date" INTEGER NOT NULL,
    "installed_size" INTEGER NOT NULL,
    "install_flags" TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS "dependency"(
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "pkg_ident_a" TEXT NOT NULL,
    "pkg_ident_b" TEXT NOT NULL
);
)sql";
// local.db's batch ends with four spaces after its last table.
constexpr std::string_view kSchemaEnd = "    ";

constexpr int kReadWriteFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY;
static_assert(kReadWriteFlags == 0x00008046 && kReadOnlyFlags == 0x00000001,
              "the open flags are part of the file's contract with other readers");

// Opens the existing file writable, creating nothing, only so that SQLite may roll back a hot
// journal: a read-only connection cannot, and would fail every read with "attempt to write a
// readonly database" until a writing command ran.
constexpr int kRecoveryFlags = SQLITE_OPEN_READWRITE;

bool cannot_roll_back(const DatabaseError& error) {
    const auto code = error.sqlite_code();
    return code && ((*code & 0xff) == SQLITE_READONLY || (*code & 0xff) == SQLITE_CANTOPEN ||
                    (*code & 0xff) == SQLITE_PERM);
}

// A journal beside the file is either a live writer's, which SQLite leaves alone (the writer
// holds its lock), or the hot journal of a writer killed mid-change, which SQLite rolls back
// at the first read of a connection that may write. Only a journal that cannot be rolled back
// (this process may not write the file or its directory) is an error: it says what to run.
// Any other failure here is left for the read-only connection to meet.
Result<void, DatabaseError> roll_back_hot_journal(const std::filesystem::path& path) {
    std::error_code ignored;
    if (!std::filesystem::exists(path.native() + "-journal", ignored)) return {};
    auto connection = common::Connection::open(path, kRecoveryFlags);
    if (!connection) return {};
    auto read = connection->execute_batch("SELECT count(*) FROM \"sqlite_master\"");
    if (read || !cannot_roll_back(read.error())) return {};
    return Fail{DatabaseError::sqlite(
        *read.error().sqlite_code(),
        messages::format_message("local.HotJournal", {{"path", path.string()}}))};
}

}  // namespace

// Written byte for byte as local.db holds it.
const std::string_view kSchema =
    common::kJoined<kInstallationTables, kConceptTable, kSchemaEnd>;

std::filesystem::path database_path(const std::filesystem::path& state_dir) {
    return state_dir / "local.db";
}

Result<common::Connection, DatabaseError> open(const std::filesystem::path& path) {
    auto connection = common::Connection::open(path, kReadWriteFlags);
    if (!connection) return connection;
    // On failure the connection goes out of scope here, which closes it.
    if (auto created = connection->execute_batch(kSchema); !created) {
        return Fail{std::move(created).error()};
    }
    return connection;
}

Result<common::Connection, DatabaseError> open_read_only(const std::filesystem::path& path) {
    if (auto rolled_back = roll_back_hot_journal(path); !rolled_back) {
        return Fail{std::move(rolled_back).error()};
    }
    return common::Connection::open(path, kReadOnlyFlags);
}

}  // namespace korvel::local
