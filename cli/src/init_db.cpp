/*
 * Builds a handle only for what building does and drops it when run returns.
 */
#include "cli/src/init_db.h"

#include "src/korvel.h"

namespace korvel::cli::init_db {

Result<void, CliError> run(Cli) {
    auto handle = KorvelBuilder::create().build();
    if (!handle) return Fail{CliError::from(std::move(handle).error())};
    return {};
}

}  // namespace korvel::cli::init_db
