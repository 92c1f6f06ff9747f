// The installed packages the reading commands show, and the one installation a spec names:
// the read-only handle, the lookup, and the note that lists several matches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/src/error.h"
#include "src/common/result.h"
#include "src/korvel.h"
#include "src/local/installation.h"
#include "src/pkgspec.h"

namespace korvel::cli::common {

/// The handle opened read-only: no lock taken, nothing created; a failure is the error's text.
Result<Korvel, CliError> open_read_only();

/// The note of a spec that matched several installations: `heading`, a line break, then for
/// each installation in order " - ", its identity text and a line break.
std::string matched_packages_note(std::string_view heading,
                                  const std::vector<Installation>& installations);

/// The one installation that `spec` matches: a database failure gives its text; no match the
/// error "package not found"; several the error "not unique" with a note listing the
/// matches' identities, one " - " line each.
Result<Installation, CliError> find_installed_package(Korvel& handle, const PkgSpec& spec);

}  // namespace korvel::cli::common
