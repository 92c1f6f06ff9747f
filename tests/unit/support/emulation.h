// Tests of what a user-mode emulator (qemu-user, running the tests built for another processor)
// cannot do are skipped there; the CI script of such a run says so in KORVEL_TEST_EMULATED=1.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace korvel::test {

/// True when the tests run under user-mode emulation: KORVEL_TEST_EMULATED is "1". Never set
/// by default, so every test runs on the machine the tests were built for.
inline bool running_emulated() {
    const char* value = std::getenv("KORVEL_TEST_EMULATED");
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace korvel::test

/// Skips the current test, printing `reason` (what the emulator cannot do), when it runs under
/// user-mode emulation. A macro, as GTEST_SKIP returns from the test body itself.
#define KORVEL_SKIP_WHEN_EMULATED(reason)                                          \
    do {                                                                           \
        if (::korvel::test::running_emulated()) {                                  \
            GTEST_SKIP() << "under user-mode emulation: " << (reason);             \
        }                                                                          \
    } while (false)
