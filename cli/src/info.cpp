/*
 * Looks up the installed packages matching a spec through a read-only handle. When exactly one
 * matches, it prints that package's manifest and installation record as labelled lines, each label
 * taken from the message catalogue by key. Lists go through one template that takes a text
 * function for each element.
 */
#include "cli/src/info.h"

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/messages/messages.h"
#include "cli/src/common/install_date.h"
#include "cli/src/common/installed_package.h"
#include "cli/src/term/units.h"
#include "src/korvel.h"

namespace korvel::cli::info {
namespace {

using messages::format_message;

// The label is the catalogue text for the key, and the value follows ": " verbatim.
void write_line(std::ostream& out, std::string_view key, std::string_view value) {
    out << format_message(key) << ": " << value << '\n';
}

// An empty list prints nothing, not even its label.
template <class Element, class Text>
void write_list(std::ostream& out, std::string_view key, const std::vector<Element>& elements,
                Text text_of) {
    if (elements.empty()) return;
    out << format_message(key) << ":\n";
    // Each element goes on its own line, indented under the label with "    - ".
    for (const auto& element : elements) out << "    - " << text_of(element) << '\n';
}

std::string spec_text(const PkgSpec& spec) { return spec.fmt(); }
// Returns its argument unchanged, so maintainer names pass through write_list as they are.
const std::string& as_is(const std::string& text) { return text; }

}  // namespace

void write_installation(std::ostream& out, const Installation& installation) {
    const PkgManifest& manifest = installation.manifest;
    write_line(out, "info.print_pkgmanifest.name", manifest.name);
    write_line(out, "info.print_pkgmanifest.version", manifest.version.fmt());
    write_line(out, "info.print_pkgmanifest.arch", manifest.arch);
    // An empty description prints no line, while name, version and architecture always print.
    if (!manifest.description.empty()) {
        write_line(out, "info.print_pkgmanifest.description", manifest.description);
    }
    write_list(out, "info.print_pkgmanifest.maintainers", manifest.maintainers, as_is);
    write_list(out, "info.print_pkgmanifest.dependencies", manifest.dependencies, spec_text);
    write_list(out, "info.print_pkgmanifest.recommendations", manifest.recommendations,
               spec_text);
    write_line(out, "info.print_install_misc.install_pkgspec", installation.install_pkgspec.fmt());
    write_line(out, "info.print_install_misc.install_date",
               common::format_install_date(installation.install_date));
    // Converted to the unsigned 64-bit count that format_bytes takes.
    write_line(out, "info.print_install_misc.installed_size",
               term::format_bytes(static_cast<std::uint64_t>(installation.installed_size)));
}

Result<void, CliError> run(Cli cli) {
    auto handle = common::open_read_only();
    // open_read_only already yields a CliError, so it passes through without conversion.
    if (!handle) return Fail{std::move(handle).error()};
    auto found = local::find_installed(*handle, cli.pkgspec);
    if (!found) return Fail{CliError::from(std::move(found).error())};
    const std::vector<Installation>& installations = found.value();
    // Zero matches and several matches both fail. Only the several-match case carries a note,
    // built from the matched installations.
    if (installations.empty()) {
        return Fail{CliError{format_message("info.no_package_found"), std::nullopt}};
    }
    if (installations.size() > 1) {
        return Fail{CliError{
            format_message("info.error_pkgspec_not_unique"),
            common::matched_packages_note(format_message("info.note_pkgspec_not_unique"),
                                          installations)}};
    }
    // Reached only with exactly one installation, so a failure leaves standard output empty.
    write_installation(std::cout, installations.front());
    return {};
}

}  // namespace korvel::cli::info
