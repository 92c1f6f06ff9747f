// The checks of an installation, made before anything changes: of the package alone, then of
// the package against what is installed.
#pragma once

#include "src/common/result.h"
#include "src/install.h"
#include "src/install/checked.h"

namespace korvel {

struct Korvel;

namespace install {

/// What decides whether the package can be installed at all, whatever is installed: the
/// manifest reads and the entries are of their kinds. Reads only, but for readying a movable
/// payload to be moved (`PayloadMeasure`).
Result<CheckedPackage, InstallError> check_contents(Korvel& korvel, const Source& source);

/// The rest of the checks, which weigh the package against what is installed now: no package
/// of its identity, the install spec fits, every dependency installed (its chosen package
/// kept in `checked`).
Result<void, InstallError> check_against_installed(Korvel& korvel, CheckedPackage& checked,
                                                   const InstallOptions& options);

}  // namespace install
}  // namespace korvel
