// The info subcommand: the manifest and installation record of one installed package.
#pragma once

#include <ostream>

#include "cli/src/command.h"
#include "cli/src/error.h"
#include "src/common/result.h"
#include "src/local/installation.h"

namespace korvel::cli::info {

/// Prints the package that `cli.pkgspec` names on standard output. Opens the handle read-only;
/// no match, or more than one (the note lists them), is an error and prints nothing.
Result<void, CliError> run(Cli cli);

/// The labelled lines of `installation` in the current locale: name, version, architecture,
/// description (unless empty), the lists of maintainers, dependencies and recommendations
/// (each only when not empty), install spec, install date and installed size.
void write_installation(std::ostream& out, const Installation& installation);

}  // namespace korvel::cli::info
