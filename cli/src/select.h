// The select subcommand: chooses which installed package provides a link that the links files
// of several installations declare, or takes the link away.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/src/command.h"
#include "cli/src/error.h"
#include "src/common/io_error.h"
#include "src/common/result.h"
#include "src/links.h"
#include "src/pkgspec.h"

namespace korvel::cli::select {

/// One installation that declares the link.
struct Candidate {
    PkgIdent ident;
    /// The first description of its links file whose "to" is the link's path.
    links::LinkDescription link;
};

/// Lists every installation whose links file declares the absolute form of `cli.file` (the
/// working directory joined with it when relative, nothing normalised), asks on the terminal
/// of standard error which one provides it, or "Disabled", and then makes that package's link
/// there (after taking away whatever link is there) or removes the link. Installation records
/// and links files stay as they are.
Result<void, CliError> run(Cli cli);

/// `file` as written when absolute, else the working directory joined with it; "." and ".."
/// stay as written. Fails with the error of reading the working directory.
Result<std::filesystem::path, korvel::common::IoError> absolute_path(
    const std::filesystem::path& file);

/// One line of a links file read as a description (either JSON form, only white space after
/// the value); nothing when it does not read.
std::optional<links::LinkDescription> parse_link_description(std::string_view line);

/// The first description of the file whose "to" is byte for byte `path` as text (invalid
/// UTF-8 replaced); lines that cannot be read or parsed are passed over. Reads the file to
/// the description or to its end.
std::optional<links::LinkDescription> find_link_description(links::LinksReader& reader,
                                                            const std::filesystem::path& path);

/// The items of the list: "Disabled" (in the current locale), then each candidate's label.
std::vector<std::string> collect_labels(const std::vector<Candidate>& candidates);

/// Appends the candidate's label to `labels`: its identity text, green when standard output
/// shows colours.
void push_label(std::vector<std::string>& labels, const Candidate& candidate);

/// Why `remove_link` removed nothing.
struct Missing {};   ///< Nothing is at the path, or a link whose target is gone.
struct NotALink {};  ///< Something other than a symbolic link is there.
using RemoveLinkError = std::variant<Missing, NotALink, korvel::common::IoError>;

/// Removes the symbolic link at `path` whose target exists, whoever's it is, then tries rmdir
/// on each ancestor from the nearest up to "/", so the directories it leaves empty go, and
/// syncs the nearest directory left (`links::remove_link_at`). A failed unlink or sync is the
/// system's error.
Result<void, RemoveLinkError> remove_link(const std::filesystem::path& path);

}  // namespace korvel::cli::select
