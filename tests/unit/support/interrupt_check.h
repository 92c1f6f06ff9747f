// The check every prompt on a terminal must pass: Ctrl-C still ends the program, and the
// terminal is put back as it was found.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "tests/unit/support/pseudo_terminal.h"

namespace korvel::test {

/// Runs `prompt` in a child on a fresh terminal; once `drawn` is on it, checks that keys are
/// read one at a time, types `keys` and Ctrl-C, and expects the child ended by SIGINT with the
/// terminal's settings as before.
inline void expect_ctrl_c_ends_and_restores(const std::function<int()>& prompt,
                                            std::string_view drawn, std::string_view keys = "") {
    PseudoTerminal terminal;
    const auto before = terminal.settings();
    ChildOnTerminal child(terminal, prompt);
    terminal.read_until(drawn);
    EXPECT_FALSE(same_settings(terminal.settings(), before));  // keys one at a time now
    terminal.type(std::string(keys) + "\x03");
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_TRUE(same_settings(terminal.settings(), before));
}

}  // namespace korvel::test
