// The index's part that the repository module's own files share beyond its public header: the
// deletion of a package row that tells how many rows went, which the served repository builds
// on. Not for use outside src/repo/.
#pragma once

#include <cstddef>

#include "src/repo/repo.h"

namespace korvel::repo::detail {

/// Deletes the row of `ident`; gives how many rows went.
Result<std::size_t, DatabaseError> delete_package_row(RepoDb& db, const PkgIdent& ident);

}  // namespace korvel::repo::detail
