// The local database "local.db": how it is opened and the tables a read-write open creates.
// The rows and every query on them are in src/local/installation.h, included here so that the
// whole module is one include.
#pragma once

#include <filesystem>
#include <string_view>

#include "src/common/database.h"
#include "src/common/database_error.h"
#include "src/common/result.h"
#include "src/local/installation.h"

namespace korvel::local {

/// The batch that creates the three tables "installation", "dependency" and "concept" when
/// they are missing; it leaves existing tables as they are.
extern const std::string_view kSchema;

/// The local database of the state directory `state_dir`: "local.db" in it.
std::filesystem::path database_path(const std::filesystem::path& state_dir);

/// Opens the file read-write, creating it when it is missing, and creates the missing tables.
/// A failure of the batch closes the connection again and is returned.
Result<common::Connection, DatabaseError> open(const std::filesystem::path& path);

/// Opens the file read-only; creates nothing. When a journal lies beside the file, it is
/// first opened writable (never created) for one read, which lets SQLite roll back the hot
/// journal of a writer killed mid-change; a hot journal that this process may not roll back
/// fails with the text `local.HotJournal`, which says what to run.
Result<common::Connection, DatabaseError> open_read_only(const std::filesystem::path& path);

}  // namespace korvel::local
