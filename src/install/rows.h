// The rows of an installation in the local database, written in one transaction.
#pragma once

#include "src/common/result.h"
#include "src/install.h"
#include "src/install/checked.h"

namespace korvel {

struct Korvel;

namespace install {

/// The installation row of `checked` (its flags from `options`, its dates now), its dependency
/// rows and its concept rows, in one transaction: its commit is the moment the package exists,
/// and a failure (or a kill) before it leaves none of them.
Result<void, InstallError> write_records(Korvel& korvel, const CheckedPackage& checked,
                                         const InstallOptions& options);

}  // namespace install
}  // namespace korvel
