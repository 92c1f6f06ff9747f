// The index's parts that the repository module's own files share beyond its public header:
// the index's file name and the row helpers that the candidate search and the served
// repository build on. Not for use outside src/repo/.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "src/repo/repo.h"

namespace korvel::repo::detail {

inline constexpr std::string_view kIndexFileName = "repo.db";

/// A row of "concept" from its two texts as read; the provider is read first.
Result<ConceptRow, DatabaseError> concept_row_of(const Result<std::string, DatabaseError>& provider_text,
                                                 const Result<std::string, DatabaseError>& concept_text);

/// Deletes the row of `ident`; gives how many rows went.
Result<std::size_t, DatabaseError> delete_package_row(RepoDb& db, const PkgIdent& ident);

/// Deletes the concept rows that `ident` provides; gives how many rows went.
Result<std::size_t, DatabaseError> delete_concept_rows(RepoDb& db, const PkgIdent& ident);

}  // namespace korvel::repo::detail
