// The repo-admin subcommand: keeps a served repository directory ("repo.db" and one archive
// per package, named by its identity text and ".pkg"), filling it from a remote repository,
// removing packages from it and adding package archives to it. It never opens the library
// handle: no lock, no store, no "local.db".
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <string>
#include <type_traits>

#include "cli/src/chained_error.h"
#include "cli/src/command.h"
#include "cli/src/error.h"
#include "cli/src/term/progress.h"
#include "src/common/database.h"
#include "src/common/database_error.h"
#include "src/common/result.h"
#include "src/common/url.h"
#include "src/pkgspec.h"
#include "src/repo/served.h"

namespace korvel::cli::repo_admin {

/// Clones (with `cli.clone`, once what killed runs left in the directory is finished), opens or
/// creates the index, removes each identity, then adds each archive, in that order; the first
/// failure ends the run and what was done before it stays. A clone into a directory without an
/// index fetches it as "repo.db.cloning" and puts it in place only after the last archive its
/// rows name; what a failed or killed clone fetched there is gone on from by the next clone.
/// Prints nothing on success; the clone draws a progress bar on standard error.
Result<void, CliError> run(Cli cli);

/// An open read-write connection to the index at `path` with both tables present (created
/// when missing, the file too; its directory must exist). The path is never read as a URI.
Result<korvel::common::Connection, DatabaseError> create_repo_db(const std::filesystem::path& path);

/// Makes `serve_dir` hold every archive that `index` (the directory's own) lists: one whose
/// file there has the row's checksum is kept, any other is fetched (named by its identity text
/// and ".pkg", resolved against `base_url`) and must arrive with that checksum. Each archive is
/// mirrored as `repo::mirror_archive` does, beside other runs on the directory, in row order;
/// the first row that cannot be read (or whose identity names no file) ends the mirror with its
/// error once the archives of the rows before it are there. Downloads move `bar`.
Result<void, ChainedError> mirror_repository_packages(repo::RepoDb& index,
                                                      const std::filesystem::path& serve_dir,
                                                      const korvel::common::Url& base_url,
                                                      term::ProgressBar& bar);

/// The progress callback of every download of the command: the bar's length becomes
/// `bytes_total`, then its position `bytes_done`.
void show_download_progress(term::ProgressBar& bar, std::uint64_t bytes_done,
                            std::uint64_t bytes_total);

/// Any error value with a display text, or a chain to extend.
template <class E>
concept DisplayableError = requires(const E& error) {
    { error.fmt() } -> std::convertible_to<std::string>;
};

/// The error itself, its text unchanged.
template <DisplayableError E>
ChainedError message_error(const E& error) {
    if constexpr (std::is_same_v<E, ChainedError>) {
        return error;
    } else {
        return ChainedError(error.fmt());
    }
}

/// "\"IDENTITY\": " and the error's text.
template <DisplayableError E>
ChainedError ident_error(const PkgIdent& identity, const E& error) {
    return message_error(error).context("\"" + identity.fmt() + "\"");
}

/// "\"PATH\": " (the path as written on the command line) and the error's text.
template <DisplayableError E>
ChainedError file_error(const std::filesystem::path& path, const E& error) {
    return message_error(error).context("\"" + path.native() + "\"");
}

}  // namespace korvel::cli::repo_admin
