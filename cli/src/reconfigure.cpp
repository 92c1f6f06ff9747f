/*
 * Runs configure again for one installed package. The handle is opened for writing through the
 * interrupted helper, and cli.pkgspec is resolved with find_installed_package. Then run_configure
 * is called with action Configure, interactive unless non_interactive, and either one item or all.
 */
#include "cli/src/reconfigure.h"

#include <optional>
#include <string_view>

#include "cli/src/common/installed_package.h"
#include "cli/src/interrupted.h"
#include "src/configure.h"
#include "src/korvel.h"

namespace korvel::cli::reconfigure {

Result<void, CliError> run(Cli cli) {
    auto handle = interrupted::open_for_writing();
    if (!handle) return Fail{std::move(handle).error()};
    auto installation = common::find_installed_package(*handle, cli.pkgspec);
    if (!installation) return Fail{std::move(installation).error()};

    // The library sets PREFIX to the package's store directory itself.
    configure::ConfigureOptions options{
        .args = {},
        .prefix = std::nullopt,
        .interactive = !cli.non_interactive,
        .action = configure::ConfigureAction::Configure,
    };
    // The view points into cli, which is a by-value parameter that lives until run_configure
    // returns.
    const std::optional<std::string_view> item =
        cli.item ? std::optional<std::string_view>(*cli.item) : std::nullopt;
    auto ran = configure::run_configure(*handle, installation->ident(), item, std::move(options));
    if (!ran) return Fail{CliError::from(std::move(ran).error())};
    return {};
}

}  // namespace korvel::cli::reconfigure
