// What an installation's failures say.
#include "src/install.h"

#include <string>
#include <variant>

#include "messages/messages.h"
#include "src/common/overloaded.h"

namespace korvel::install {

// Each kind has its own text. The `Package`, `Copy` and `Repo` kinds return their inner error's
// text unchanged, with no wrapping. `IncompatiblePkgSpec` is a fixed string that does not come
// from the message catalog.
std::string InstallError::fmt() const {
    return std::visit(
        common::Overloaded{
            [](const DependencyRing&) {
                return messages::format_message("install.InstallError.DependencyRing");
            },
            [](const DependencyNotSatisfied& unsatisfied) {
                // The unmet spec is formatted into the message's "pkgspec" parameter.
                return messages::format_message("install.InstallError.DependencyNotSatisfied",
                                                {{"pkgspec", unsatisfied.pkgspec.fmt()}});
            },
            [](const Package& package) { return package.error.fmt(); },
            [](const IncompatiblePkgSpec&) { return std::string("incompatible pkgspec"); },
            [](const Copy& copy) { return copy.error.fmt(); },
            [](const AlreadyInstalled&) {
                return messages::format_message("install.InstallError.AlreadyInstalled");
            },
            [](const Link& link) {
                // The message gets both the offending path and the inner error's own text.
                return messages::format_message("install.InstallError.Link",
                                                {{"path", link.path}, {"error", link.error.fmt()}});
            },
            [](const Repo& repo) { return repo.error.fmt(); },
            [](const Database& database) {
                // The database error holds either of two error types, and each must provide
                // `fmt()` returning a string. Its text is then wrapped in the `Database` message.
                const std::string inner =
                    std::visit([](const auto& error) { return error.fmt(); }, database.error);
                return messages::format_message("install.InstallError.Database",
                                                {{"error", inner}});
            },
        },
        kind_);
}

}  // namespace korvel::install
