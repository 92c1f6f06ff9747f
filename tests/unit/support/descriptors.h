// How many descriptors this process holds open, for tests that nothing is left open.
#pragma once

#include <cstddef>
#include <filesystem>

namespace korvel::test {

inline std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

}  // namespace korvel::test
