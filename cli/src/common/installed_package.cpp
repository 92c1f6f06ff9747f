// Finding the installed packages to show: the read-only handle and the one match of a spec.
#include "cli/src/common/installed_package.h"

#include <optional>
#include <utility>

#include "cli/messages/messages.h"

namespace korvel::cli::common {

// The read-only flag must be set before `build`; a build failure is turned into the CLI error's
// text.
Result<Korvel, CliError> open_read_only() {
    auto builder = KorvelBuilder::create();
    builder.read_only = true;
    auto handle = builder.build();
    if (!handle) return Fail{CliError::from(std::move(handle).error())};
    return std::move(handle).value();
}

std::string matched_packages_note(std::string_view heading,
                                  const std::vector<Installation>& installations) {
    std::string note = std::string(heading) + "\n";
    // Two matches give the heading, then one line per match in the order the lookup returned them,
    // e.g. " - " followed by the identity text.
    for (const auto& installation : installations) note += " - " + installation.ident().fmt() + "\n";
    return note;
}

Result<Installation, CliError> find_installed_package(Korvel& handle, const PkgSpec& spec) {
    auto found = local::find_installed(handle, spec);
    if (!found) return Fail{CliError::from(std::move(found).error())};
    auto& installations = found.value();
    // Exactly one match is moved out as the result.
    if (installations.size() == 1) return std::move(installations.front());
    const std::string spec_text = spec.fmt();
    // No match fails without a note; two or more fail as not unique, with a note listing every
    // match.
    if (installations.empty()) {
        return Fail{CliError{
            messages::format_message("common.package_not_found", {{"pkgspec", spec_text}}),
            std::nullopt}};
    }
    return Fail{CliError{
        messages::format_message("common.error_pkgspec_not_unique", {{"pkgspec", spec_text}}),
        matched_packages_note(messages::format_message("common.note_pkgspec_not_unique"),
                              installations)}};
}

}  // namespace korvel::cli::common
