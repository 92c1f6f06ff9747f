// The values an installation record is given that come from no package: its flags, added
// once each, and the clock its dates are read from.
#include "src/install.h"

#include <algorithm>
#include <chrono>

namespace korvel::install {

void add_flag(std::vector<std::string>& flags, std::string_view flag) {
    if (std::find(flags.begin(), flags.end(), flag) == flags.end()) flags.emplace_back(flag);
}

std::int64_t unix_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

}  // namespace korvel::install
