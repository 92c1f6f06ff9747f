/*
 * Lets the user choose which installed package provides the link at a given path. run opens the
 * handle for writing, makes the path absolute and reads every installation from the local
 * database. Candidates are the installations whose links file holds a description whose target
 * text equals the path. The choice list puts a "disabled" entry at index 0 before one green label
 * per candidate, so choice n maps to candidates[n-1]. Choosing 0 removes the current link; any
 * other choice replaces whatever is there with the candidate's link.
 */
#include "cli/src/select.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "cli/messages/messages.h"
#include "cli/src/term/colour.h"
#include "cli/src/term/list_prompt.h"
#include "cli/src/interrupted.h"
#include "src/common/overloaded.h"
#include "src/common/utf8.h"
#include "src/korvel.h"
#include "src/links.h"
#include "src/local/installation.h"

namespace korvel::cli::select {
namespace {

using messages::format_message;

// select reads the installations itself, in the order SQLite gives the rows.
constexpr std::string_view kAllInstallations = "SELECT * FROM \"installation\"";

CliError plain(std::string text) { return CliError{std::move(text), std::nullopt}; }

Result<std::vector<PkgIdent>, CliError> installed_idents(Korvel& handle) {
    // query_all maps each row through installation_from_row; a failed query ends the command
    // before any link is touched.
    auto installations =
        handle.local_db.query_all(kAllInstallations, local::installation_from_row);
    if (!installations) return Fail{CliError::from(std::move(installations).error())};
    std::vector<PkgIdent> idents;
    for (const auto& installation : *installations) idents.push_back(installation.ident());
    return idents;
}

// Installations without a links file, or whose file cannot be opened, declare nothing.
std::vector<Candidate> find_candidates(Korvel& handle, const std::vector<PkgIdent>& idents,
                                       const std::filesystem::path& path) {
    std::vector<Candidate> candidates;
    for (const auto& ident : idents) {
        // A links file that cannot be opened is skipped, so that package simply is not offered.
        auto reader = links::open_links_file(handle.links_file_path(ident));
        if (!reader) continue;
        // find_link_description returns the first matching line, so each installation gives at
        // most one candidate.
        if (auto link = find_link_description(*reader, path)) {
            candidates.push_back(Candidate{ident, std::move(*link)});
        }
    }
    return candidates;
}

CliError no_candidate_error(bool relative) {
    CliError failure = plain(format_message("select.empty_list"));
    // The note is added only when the user typed a relative path, since that path was resolved
    // against the working directory.
    if (relative) failure.note = format_message("select.note_relative_path");
    return failure;
}

Result<void, CliError> disable(const std::filesystem::path& path) {
    auto removed = remove_link(path);
    if (removed) return {};
    // A path with nothing there counts as already disabled and succeeds. A path that is not a link
    // fails, and an I/O error is passed through.
    return std::visit(
        korvel::common::Overloaded{
            [](Missing) -> Result<void, CliError> { return {}; },
            [](NotALink) -> Result<void, CliError> {
                return Fail{plain(format_message("select.not_a_link"))};
            },
            [](const korvel::common::IoError& error) -> Result<void, CliError> {
                return Fail{CliError::from(error)};
            },
        },
        removed.error());
}

Result<void, CliError> provide(Korvel& handle, const std::filesystem::path& path,
                               const Candidate& candidate) {
    // Whatever link is there goes first, whoever's it is; what cannot go makes the creation
    // fail below.
    (void)remove_link(path);
    auto created = links::create_link(handle, candidate.ident, candidate.link);
    if (!created) return Fail{CliError::from(std::move(created).error())};
    return {};
}

}  // namespace

Result<std::filesystem::path, korvel::common::IoError> absolute_path(
    const std::filesystem::path& file) {
    // Paths are joined but never normalised: "a/../b" becomes the working directory plus "a/../b",
    // so a path spelled differently from the link's target will not match.
    if (file.is_absolute()) return file;
    std::error_code error;
    std::filesystem::path working = std::filesystem::current_path(error);
    if (error) return Fail{korvel::common::IoError::from_code(error.value())};
    return working / file;
}

std::optional<links::LinkDescription> parse_link_description(std::string_view line) {
    auto link = links::LinkDescription::deserialize(line);
    if (!link) return std::nullopt;
    return std::move(link).value();
}

std::optional<links::LinkDescription> find_link_description(links::LinksReader& reader,
                                                            const std::filesystem::path& path) {
    // The match is an exact text comparison between the lossy UTF-8 form of the path and the
    // description's target.
    const std::string wanted = korvel::common::utf8::lossy(path.native());
    // Lines that fail to deserialize are skipped, and the loop ends when next_line yields nothing.
    while (auto line = reader.next_line()) {
        auto link = parse_link_description(*line);
        if (link && link->to == wanted) return link;
    }
    return std::nullopt;
}

void push_label(std::vector<std::string>& labels, const Candidate& candidate) {
    labels.push_back(term::paint(candidate.ident.fmt(), term::Colour::Green,
                                 term::stdout_colours()));
}

std::vector<std::string> collect_labels(const std::vector<Candidate>& candidates) {
    // The disabled entry must stay at index 0, because run treats choice 0 as disable and shifts
    // the other choices down by one.
    std::vector<std::string> labels = {format_message("select.disabled")};
    for (const auto& candidate : candidates) push_label(labels, candidate);
    return labels;
}

Result<void, RemoveLinkError> remove_link(const std::filesystem::path& path) {
    struct stat status {};
    // A dangling link counts as nothing there, and stays.
    if (::stat(path.c_str(), &status) != 0) return Fail{RemoveLinkError(Missing{})};
    char text = 0;
    // Only the success of readlink is tested; the one byte it reads is unused. A failure means the
    // path is not a symbolic link.
    if (::readlink(path.c_str(), &text, 1) < 0) return Fail{RemoveLinkError(NotALink{})};
    if (auto removed = links::remove_link_at(path.native()); !removed) {
        return Fail{RemoveLinkError(std::move(removed).error())};
    }
    return {};
}

Result<void, CliError> run(Cli cli) {
    auto handle = interrupted::open_for_writing();
    if (!handle) return Fail{std::move(handle).error()};
    auto path = absolute_path(cli.file);
    if (!path) return Fail{CliError::from(std::move(path).error())};
    auto idents = installed_idents(*handle);
    if (!idents) return Fail{std::move(idents).error()};

    const auto candidates = find_candidates(*handle, *idents, *path);
    // Whether the path was relative is judged from cli.file as the user typed it, not from the
    // resolved path.
    if (candidates.empty()) return Fail{no_candidate_error(!cli.file.is_absolute())};

    auto chosen = term::choose_on_standard_error(format_message("select.prompt_select_package"),
                                                 collect_labels(candidates));
    if (!chosen) return Fail{CliError::from(std::move(chosen).error())};
    if (*chosen == 0) return disable(*path);
    // Minus one skips the disabled entry: choice 1 selects candidates[0].
    return provide(*handle, *path, candidates[*chosen - 1]);
}

}  // namespace korvel::cli::select
