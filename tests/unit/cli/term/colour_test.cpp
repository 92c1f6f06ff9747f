/*
 * Tests the colour decision for a file descriptor, its standard-output form, and the SGR wrapping
 * done by paint. The cases set or unset NO_COLOR, TERM, CLICOLOR and CLICOLOR_FORCE through
 * EnvGuard. The descriptor is either a pseudo-terminal slave or a pipe.
 */
#include "cli/src/term/colour.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/unit/support/env_guard.h"
#include "tests/unit/support/pseudo_terminal.h"

namespace korvel::cli::term {
namespace {

using test::PseudoTerminal;

using Env = std::optional<std::string>;

// The four variables the rule reads, each set or unset.
struct RuleEnv {
    // An unset value removes the variable, and any string sets it, the empty string included.
    Env no_color, term, clicolor, force;

    void apply(test::EnvGuard& env) const {
        env.set("NO_COLOR", no_color);
        env.set("TERM", term);
        env.set("CLICOLOR", clicolor);
        env.set("CLICOLOR_FORCE", force);
    }

    // Formats the four values for failure messages, with - standing for unset.
    std::string shown() const {
        return " NO_COLOR=" + no_color.value_or("-") + " TERM=" + term.value_or("-") +
               " CLICOLOR=" + clicolor.value_or("-") + " CLICOLOR_FORCE=" + force.value_or("-");
    }
};

// The cases show the rule. CLICOLOR_FORCE set to a value other than 0 turns colour on, even on a
// pipe and over every other variable. Otherwise colour needs a terminal, NO_COLOR unset, TERM set
// and not dumb, and CLICOLOR not 0.
TEST(Colour, TheRuleOfTheTerminalAndTheEnvironment) {
    PseudoTerminal terminal;
        int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);

    struct Case {
        bool on_terminal;
        RuleEnv rule;
        bool expected;
    };
    const Env unset;
    const Case cases[] = {
        {true, {unset, "xterm", unset, unset}, true},
        {false, {unset, "xterm", unset, unset}, false},
        {true, {"", "xterm", unset, unset}, false},  // NO_COLOR counts when set at all
        {true, {unset, unset, unset, unset}, false},
        {true, {unset, "dumb", unset, unset}, false},
        {true, {unset, "xterm", "0", unset}, false},
        {true, {unset, "xterm", "1", unset}, true},
        {false, {unset, unset, unset, "1"}, true},
        {false, {"1", "dumb", "0", "yes"}, true},
        {true, {unset, "xterm", unset, "0"}, true},
        {false, {unset, "xterm", unset, "0"}, false},
    };
    for (const auto& c : cases) {
        test::EnvGuard env;
        c.rule.apply(env);
        EXPECT_EQ(colours_enabled(c.on_terminal ? terminal.slave() : pipe_fds[1]), c.expected)
            << c.on_terminal << c.rule.shown();
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

TEST(Colour, StandardOutputFollowsTheEnvironmentAtEveryCall) {
    struct Case {
        RuleEnv rule;
        // No value: as the terminal check of standard output decides.
        std::optional<bool> expected;
    };
    const Env unset;
    const Case cases[] = {
        {{unset, unset, unset, "1"}, true},
        {{"1", "xterm", unset, unset}, false},
        {{unset, "dumb", unset, unset}, false},
        {{unset, unset, unset, unset}, false},
        {{unset, "xterm", "0", unset}, false},
        {{"1", "dumb", "0", "yes"}, true},
        {{unset, "xterm", unset, unset}, std::nullopt},
        {{unset, "xterm", unset, "0"}, std::nullopt},
    };
    // Twice through, so that an answer kept from one call cannot pass for the next.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            test::EnvGuard env;
            c.rule.apply(env);
            // Where the environment alone does not settle the answer, the expected value is
            // whatever colours_enabled gives for the real standard output. The test therefore
            // holds whether or not it runs on a terminal.
            EXPECT_EQ(stdout_colours(), c.expected.value_or(colours_enabled(STDOUT_FILENO)))
                << c.rule.shown();
        }
    }
}

// Colour is added only when the last argument is true, and a newline inside the text is wrapped as
// is, not split.
TEST(Colour, PaintWrapsTheTextInItsSgrSequence) {
    EXPECT_EQ(paint("a\nb", Colour::Red, true), "\x1b[31ma\nb\x1b[0m");
    EXPECT_EQ(paint("x", Colour::Green, true), "\x1b[32mx\x1b[0m");
    EXPECT_EQ(paint("x", Colour::Blue, true), "\x1b[34mx\x1b[0m");
    EXPECT_EQ(paint("x", Colour::Blue, false), "x");
}

}  // namespace
}  // namespace korvel::cli::term
