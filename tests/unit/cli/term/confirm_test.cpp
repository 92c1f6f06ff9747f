// The confirmation as the subcommands ask it, in a child process whose controlling terminal
// is a real pseudo-terminal: the keys are typed on it and the drawing is read back from it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "cli/src/common/confirmation.h"
#include "tests/unit/support/interrupt_check.h"
#include "tests/unit/support/pseudo_terminal.h"

namespace korvel::cli::common {
namespace {

constexpr int kAnsweredYes = 10;
constexpr int kAnsweredNo = 20;

// Where the child's standard input or error points during the question.
enum class Stream { Terminal, DevNull };

int ask(bool default_yes, Stream input, Stream error) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (input == Stream::DevNull) ::dup2(null, STDIN_FILENO);
    if (error == Stream::DevNull) ::dup2(null, STDERR_FILENO);
    return confirm("Go on?", default_yes) ? kAnsweredYes : kAnsweredNo;
}

std::string redraw(std::string_view hint) { return "\r\x1b[2KGo on? " + std::string(hint); }

TEST(Confirm, KeysChooseRedrawAndEnterAnswers) {
    struct Case {
        bool default_yes;
        Stream input;
        std::string keys;
        int answer;
        std::string drawn_after_prompt;
    };
    const Case cases[] = {
        {true, Stream::Terminal, "\r", kAnsweredYes, redraw("yes\r\n")},
        {true, Stream::Terminal, "n\r", kAnsweredNo, redraw("[y/N] ") + redraw("no\r\n")},
        {true, Stream::Terminal, "yny\r", kAnsweredYes,
         redraw("[Y/n] ") + redraw("[y/N] ") + redraw("[Y/n] ") + redraw("yes\r\n")},
        {false, Stream::Terminal, "\r", kAnsweredNo, redraw("no\r\n")},
        {false, Stream::Terminal, "Y\n", kAnsweredYes, redraw("[Y/n] ") + redraw("yes\r\n")},
        // Escape, q and other keys change nothing and draw nothing.
        {false, Stream::Terminal, "\x1bqx \r", kAnsweredNo, redraw("no\r\n")},
        {true, Stream::Terminal, "N\x1bq\r", kAnsweredNo, redraw("[y/N] ") + redraw("no\r\n")},
        // Standard input elsewhere: the keys come from the controlling terminal.
        {true, Stream::DevNull, "n\r", kAnsweredNo, redraw("[y/N] ") + redraw("no\r\n")},
    };
    for (const auto& c : cases) {
        test::PseudoTerminal terminal;
        const auto before = terminal.settings();
        test::ChildOnTerminal child(terminal,
                                    [&] { return ask(c.default_yes, c.input, Stream::Terminal); });
        const std::string prompt = c.default_yes ? "Go on? [Y/n] " : "Go on? [y/N] ";
        EXPECT_EQ(terminal.read_until(prompt), prompt) << c.keys;
        terminal.type(c.keys);
        const int status = child.wait();
        EXPECT_TRUE(WIFEXITED(status)) << c.keys;
        EXPECT_EQ(WEXITSTATUS(status), c.answer) << c.keys;
        EXPECT_EQ(terminal.drain(), c.drawn_after_prompt) << c.keys;
        EXPECT_TRUE(test::same_settings(terminal.settings(), before)) << c.keys;
    }
}

TEST(Confirm, WithoutATerminalOnStandardErrorTheAnswerIsNoAtOnce) {
    for (const bool default_yes : {true, false}) {
        test::PseudoTerminal terminal;
        test::ChildOnTerminal child(terminal,
                                    [&] { return ask(default_yes, Stream::Terminal, Stream::DevNull); });
        const int status = child.wait();  // no key is ever typed
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), kAnsweredNo);
        EXPECT_EQ(terminal.drain(), "");
    }
}

TEST(Confirm, CtrlCStillInterruptsAndTheTerminalIsPutBack) {
    test::expect_ctrl_c_ends_and_restores(
        [] { return ask(true, Stream::Terminal, Stream::Terminal); }, "[Y/n] ");
}

}  // namespace
}  // namespace korvel::cli::common
