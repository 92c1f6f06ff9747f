// The rows of an installation in the local database, written in one transaction.
#pragma once

#include "src/common/database.h"
#include "src/common/result.h"
#include "src/install.h"
#include "src/install/checked.h"

namespace korvel::install {

/// The installation row of `checked` (its flags from `options`, its dates now), its dependency
/// rows and its concept rows, in one transaction: its commit is the moment the package exists,
/// and a failure (or a kill) before it leaves none of them. Written through `db`, a read-write
/// connection to the local database.
Result<void, InstallError> write_records(common::Connection& db, const CheckedPackage& checked,
                                         const InstallOptions& options);

}  // namespace korvel::install
