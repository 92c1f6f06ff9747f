// Putting an installation's files in place before its rows, and removing them again: the
// payload moved or copied into its store directory under a temporary name, the links file and
// the configure scripts kept in the state directory.
#pragma once

#include <filesystem>

#include "src/common/result.h"
#include "src/common/tree.h"
#include "src/install.h"
#include "src/install/checked.h"

namespace korvel {

struct Korvel;

namespace install {

/// The name a payload is built under inside the store root, renamed to the store directory
/// once whole: a store directory is complete whenever it exists.
std::filesystem::path temporary_store_dir(const Korvel& korvel, const PkgIdent& ident);

/// Everything an installation of `ident` puts in place before its rows: the payload's
/// temporary and store directories, the links file and the configure directory, removed. None
/// of them is named by a row while this runs, so each is the leftover of an installation that
/// did not reach its commit. The first removal that fails is the error (`Copy` naming the
/// package's "bundle" for a payload, `Database` for a kept file).
Result<void, InstallError> remove_uncommitted_files(Korvel& korvel, const Source& source,
                                                    const PkgIdent& ident);

/// The payload in the store directory, which appears whole or not at all: moved there whole
/// when it is movable and on the store's file system, or copied under the temporary name and
/// then renamed.
Result<void, common::CopyError> place_payload(Korvel& korvel, const Source& source,
                                              const CheckedPackage& checked);

/// The links file and the configure scripts, in the state directory, and the package's
/// configure directory even without scripts.
Result<void, InstallError> keep_files(Korvel& korvel, const Source& source,
                                      const CheckedPackage& checked);

}  // namespace install
}  // namespace korvel
