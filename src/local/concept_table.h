// The table "concept", the same in the local database "local.db" and in a repository's index
// "repo.db": its creation text, its statements and the reader of its rows, which the local
// database's module and the index's module both build on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/database.h"
#include "src/common/database_error.h"
#include "src/common/result.h"
#include "src/pkgspec.h"

namespace korvel::local {

/// Creates "concept" when it is missing: the last table of each database's schema batch.
inline constexpr std::string_view kConceptTable = R"sql(CREATE TABLE IF NOT EXISTS "concept"(
    "id" INTEGER PRIMARY KEY AUTOINCREMENT,
    "concept_ident" TEXT NOT NULL,
    "provider" TEXT NOT NULL
);
)sql";

/// One row of "concept" as read back.
struct ConceptRow {
    /// Read from "concept_ident".
    Concept concept_value;
    /// Read from "provider".
    PkgIdent provider;

    friend bool operator==(const ConceptRow&, const ConceptRow&) = default;
};

/// A row of "concept" from its two texts as read: the provider first (a text that is not an
/// identity is a conversion failure of type Text at index 0), then the concept.
Result<ConceptRow, DatabaseError> concept_row_of(
    const Result<std::string, DatabaseError>& provider_text,
    const Result<std::string, DatabaseError>& concept_text);

/// A row of `SELECT *` over "concept", its columns found by name, as `concept_row_of` reads it.
Result<ConceptRow, DatabaseError> concept_row_from_row(const common::Row& row);

/// The rows whose concept text is that of `concept_value` exactly, in the order SQLite gives
/// them (ascending "id"); the first row that does not read fails the call.
Result<std::vector<ConceptRow>, DatabaseError> concept_rows(common::Connection& db,
                                                            const Concept& concept_value);

/// Records that `provider` provides `concept_value`; gives how many rows were written.
Result<std::size_t, DatabaseError> insert_concept_row(common::Connection& db,
                                                      const Concept& concept_value,
                                                      const PkgIdent& provider);

/// Deletes the rows that `provider` provides; gives how many rows went.
Result<std::size_t, DatabaseError> delete_concept_rows(common::Connection& db,
                                                       const PkgIdent& provider);

}  // namespace korvel::local
