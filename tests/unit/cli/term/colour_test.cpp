#include "cli/src/term/colour.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "tests/unit/support/env_guard.h"
#include "tests/unit/support/pseudo_terminal.h"

namespace korvel::cli::term {
namespace {

using test::PseudoTerminal;

using Env = std::optional<std::string>;

TEST(Colour, TheRuleOfTheTerminalAndTheEnvironment) {
    PseudoTerminal terminal;
        int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);

    struct Case {
        bool on_terminal;
        Env no_color, term, clicolor, force;
        bool expected;
    };
    const Env unset;
    const Case cases[] = {
        {true, unset, "xterm", unset, unset, true},
        {false, unset, "xterm", unset, unset, false},
        {true, "", "xterm", unset, unset, false},  // NO_COLOR counts when set at all
        {true, unset, unset, unset, unset, false},
        {true, unset, "dumb", unset, unset, false},
        {true, unset, "xterm", "0", unset, false},
        {true, unset, "xterm", "1", unset, true},
        {false, unset, unset, unset, "1", true},
        {false, "1", "dumb", "0", "yes", true},
        {true, unset, "xterm", unset, "0", true},
        {false, unset, "xterm", unset, "0", false},
    };
    for (const auto& c : cases) {
        test::EnvGuard env;
        env.set("NO_COLOR", c.no_color);
        env.set("TERM", c.term);
        env.set("CLICOLOR", c.clicolor);
        env.set("CLICOLOR_FORCE", c.force);
        EXPECT_EQ(colours_enabled(c.on_terminal ? terminal.slave() : pipe_fds[1]), c.expected)
            << c.on_terminal << " NO_COLOR=" << c.no_color.value_or("-")
            << " TERM=" << c.term.value_or("-") << " CLICOLOR=" << c.clicolor.value_or("-")
            << " CLICOLOR_FORCE=" << c.force.value_or("-");
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

TEST(Colour, PaintWrapsTheTextInItsSgrSequence) {
    EXPECT_EQ(paint("a\nb", Colour::Red, true), "\x1b[31ma\nb\x1b[0m");
    EXPECT_EQ(paint("x", Colour::Green, true), "\x1b[32mx\x1b[0m");
    EXPECT_EQ(paint("x", Colour::Blue, true), "\x1b[34mx\x1b[0m");
    EXPECT_EQ(paint("x", Colour::Blue, false), "x");
}

}  // namespace
}  // namespace korvel::cli::term
