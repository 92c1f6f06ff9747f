#include "src/local.h"

#include <sqlite3.h>

namespace korvel::local {

// 707 bytes; the trailing four spaces belong to it.
const std::string_view kSchema = R"sql(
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
CREATE TABLE IF NOT EXISTS "concept"(
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "concept_ident" TEXT NOT NULL,
    "provider" TEXT NOT NULL
);
    )sql";

namespace {

constexpr int kReadWriteFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY;
static_assert(kReadWriteFlags == 0x00008046 && kReadOnlyFlags == 0x00000001,
              "the open flags are part of the file's contract with other readers");

}  // namespace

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
    return common::Connection::open(path, kReadOnlyFlags);
}

}  // namespace korvel::local
