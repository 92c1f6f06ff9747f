// The list prompt in a child process whose controlling terminal is a real pseudo-terminal: keys
// are typed on it, and what it drew is read back and laid out on a model of the screen.
#include "cli/src/term/list_prompt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/support/interrupt_check.h"
#include "tests/unit/support/pseudo_terminal.h"
#include "tests/unit/support/screen.h"

namespace korvel::cli::term {
namespace {

constexpr int kFailed = 100;

const std::vector<std::string> kThree = {"alpha", "beta", "gamma"};
const std::vector<std::string> kSeven = {"i0", "i1", "i2", "i3", "i4", "i5", "i6"};

// Where the child's standard input or error points during the prompt.
enum class Stream { Terminal, DevNull };

// The child's exit status: the chosen index, or kFailed after writing the error's text to
// standard output.
int choose(const std::vector<std::string>& items, Stream input = Stream::Terminal,
           Stream error = Stream::Terminal) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (input == Stream::DevNull) ::dup2(null, STDIN_FILENO);
    if (error == Stream::DevNull) ::dup2(null, STDERR_FILENO);
    auto chosen = choose_on_standard_error("Pick", items);
    if (chosen) return static_cast<int>(*chosen);
    const std::string text = chosen.error().fmt();
    (void)::write(STDOUT_FILENO, text.data(), text.size());
    return kFailed;
}

struct Outcome {
    int status;
    std::vector<std::string> shown;  // the screen right after the first drawing
    std::vector<std::string> last;   // the screen at the end
    std::size_t last_row;            // the cursor's row at the end
    bool settings_restored;
};

// Runs the prompt on a terminal of `rows` rows, types `keys` once the list is drawn and
// waits for the child to end.
Outcome run(const std::vector<std::string>& items, std::string_view keys, unsigned short rows = 24,
        Stream input = Stream::Terminal) {
    test::PseudoTerminal terminal(80, rows);
    const auto before = terminal.settings();
    test::ChildOnTerminal child(terminal, [&] { return choose(items, input); });
    test::Screen screen(80);
    screen.feed(terminal.read_until("Pick:"));
    // The first drawing ends with the last item of the first page.
    const std::size_t first_page = std::min<std::size_t>(items.size(), rows - 1u);
    screen.feed(terminal.read_until("  " + items[first_page - 1]));
    const auto shown = screen.lines();
    terminal.type(keys);
    const int status = child.wait();
    screen.feed(terminal.drain());
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, shown, screen.lines(),
               screen.cursor_row(), test::same_settings(terminal.settings(), before)};
}

TEST(ListPrompt, DrawsThePromptAndEveryItemWithNothingHighlighted) {
    const Outcome result = run(kThree, "j\r");
    EXPECT_EQ(result.shown, (std::vector<std::string>{"Pick:", "  alpha", "  beta", "  gamma"}));
}

TEST(ListPrompt, EachKeyMovesTheHighlightAndEnterOrSpaceChooses) {
    struct Case {
        std::string keys;
        int chosen;
    };
    const Case cases[] = {
        // The first move from nothing: Down, Tab and j go to the first item, Up, Shift-Tab and
        // k (in both sequence forms of the arrows) to the last.
        {"\x1b[B\r", 0},
        {"\x1bOB\r", 0},
        {"\t\r", 0},
        {"j\r", 0},
        {"\x1b[A\r", 2},
        {"\x1bOA\r", 2},
        {"\x1b[Z\r", 2},
        {"k\r", 2},
        // On from there, round past either end.
        {"jj\r", 1},
        {"jjjj\r", 0},
        {"kk\r", 1},
        {"kkkk\r", 2},
        {"\t\t\x1b[Z\r", 0},
        {"jk\r", 2},
        // Space chooses like Enter, and so does a line feed.
        {"jj ", 1},
        {"j\n", 0},
        // Escape, q and other keys change nothing; a lone Escape does not eat the next key.
        {"\x1bj\r", 0},
        {"jq\x1b\x1b[3~x\r", 0},
        // A list of one page has no pages to turn: h, l and the side arrows move nothing.
        {"jlhl\x1b[C\x1b[D\r", 0},
    };
    for (const auto& c : cases) {
        const Outcome result = run(kThree, c.keys);
        EXPECT_EQ(result.status, c.chosen) << testing::PrintToString(c.keys);
        EXPECT_TRUE(result.settings_restored) << testing::PrintToString(c.keys);
    }
}

TEST(ListPrompt, EnterAndSpaceDoNothingUntilAnItemIsHighlighted) {
    // Had an early Enter or Space chosen, the answer would not be the item k reaches.
    struct Case {
        std::string keys;
        int chosen;
    };
    const Case cases[] = {{"\r k\r", 2}, {" \r\x1b q h l kk ", 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(run(kThree, c.keys).status, c.chosen) << testing::PrintToString(c.keys);
    }
}

TEST(ListPrompt, TheChoiceReplacesTheListWithOneLine) {
    const Outcome result = run(kThree, "jj\r");
    EXPECT_EQ(result.last, (std::vector<std::string>{"Pick: beta"}));
    EXPECT_EQ(result.last_row, 1u);  // on the line below it
}

TEST(ListPrompt, TheHighlightIsDrawnWhereItMoves) {
    test::PseudoTerminal terminal;
    test::ChildOnTerminal child(terminal, [] { return choose(kThree); });
    test::Screen screen(80);
    screen.feed(terminal.read_until("  gamma"));
    terminal.type("k");
    screen.feed(terminal.read_until("> gamma"));
    screen.feed(terminal.drain());  // each drawing is one write
    EXPECT_EQ(screen.lines(), (std::vector<std::string>{"Pick:", "  alpha", "  beta", "> gamma"}));
    terminal.type("kk");
    screen.feed(terminal.read_until("> alpha"));
    screen.feed(terminal.drain());
    EXPECT_EQ(screen.lines(), (std::vector<std::string>{"Pick:", "> alpha", "  beta", "  gamma"}));
    terminal.type(" ");
    EXPECT_EQ(WEXITSTATUS(child.wait()), 0);
}

TEST(ListPrompt, ATallListIsShownAPageAtATime) {
    // Five rows: the prompt and pages of four items, the last page holding the three left.
    struct Case {
        std::string keys;
        std::size_t chosen;
    };
    const Case cases[] = {
        // Turning the page highlights the first item of the page it turns to, round past
        // either end.
        {"l\r", 4},
        {"ll\r", 0},
        {"h\r", 4},
        {"\x1b[C\r", 4},
        {"\x1b[D\r", 4},
        {"\x1b[D\x1b[D\r", 0},
        {"ljh\r", 0},
        // Moving past the end of a page goes on to the next.
        {"jjjj\r", 3},
        {"jjjjj\r", 4},
        {"k\r", 6},
        {"kkkkkkkj\r", 1},
    };
    for (const auto& c : cases) {
        const Outcome result = run(kSeven, c.keys, 5);
        EXPECT_EQ(result.status, static_cast<int>(c.chosen)) << testing::PrintToString(c.keys);
        EXPECT_EQ(result.shown, (std::vector<std::string>{"Pick:", "  i0", "  i1", "  i2", "  i3"}));
        EXPECT_EQ(result.last, (std::vector<std::string>{"Pick: " + kSeven[c.chosen]}));
    }
}

TEST(ListPrompt, TurningThePageRedrawsTheListInPlace) {
    test::PseudoTerminal terminal(80, 5);
    test::ChildOnTerminal child(terminal, [] { return choose(kSeven); });
    test::Screen screen(80);
    screen.feed(terminal.read_until("  i3"));
    terminal.type("l");
    screen.feed(terminal.read_until("> i4"));
    screen.feed(terminal.drain());
    EXPECT_EQ(screen.lines(), (std::vector<std::string>{"Pick:", "> i4", "  i5", "  i6"}));
    terminal.type("k");
    screen.feed(terminal.read_until("> i3"));
    screen.feed(terminal.drain());
    EXPECT_EQ(screen.lines(), (std::vector<std::string>{"Pick:", "  i0", "  i1", "  i2", "> i3"}));
    terminal.type("\r");
    EXPECT_EQ(WEXITSTATUS(child.wait()), 3);
}

TEST(ListPrompt, LinesWiderThanTheTerminalAreCut) {
    const std::vector<std::string> items = {std::string(100, 'x'), "short"};
    test::PseudoTerminal terminal(40, 24);
    test::ChildOnTerminal child(terminal, [&] { return choose(items); });
    test::Screen screen(40);
    screen.feed(terminal.read_until("  short"));
    EXPECT_EQ(screen.lines(),
              (std::vector<std::string>{"Pick:", "  " + std::string(38, 'x'), "  short"}));
    terminal.type("j\r");
    EXPECT_EQ(WEXITSTATUS(child.wait()), 0);
    screen.feed(terminal.drain());
    EXPECT_EQ(screen.lines(), (std::vector<std::string>{"Pick: " + std::string(34, 'x')}));
}

TEST(ListPrompt, KeysComeFromTheControllingTerminalWhenStandardInputIsNone) {
    const Outcome result = run(kThree, "kk\r", 24, Stream::DevNull);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.settings_restored);
}

TEST(ListPrompt, WithoutATerminalOnStandardErrorItFailsAtOnceDrawingNothing) {
    test::PseudoTerminal terminal;
    test::ChildOnTerminal child(terminal,
                                [] { return choose(kThree, Stream::Terminal, Stream::DevNull); });
    const int status = child.wait();  // no key is ever typed
    EXPECT_EQ(WEXITSTATUS(status), kFailed);
    EXPECT_EQ(terminal.drain(), "IO error: not a terminal");
}

TEST(ListPrompt, KeysFromSomethingOtherThanATerminalFail) {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto chosen = choose_from_list(null, null, "Pick", kThree);
    ::close(null);
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().fmt(), "IO error: not a terminal");
}

TEST(ListPrompt, CtrlCStillInterruptsAndTheTerminalIsPutBack) {
    test::expect_ctrl_c_ends_and_restores([] { return choose(kThree); }, "  gamma", "j");
}

TEST(ListCursor, PagesAndWrapping) {
    ListCursor cursor(7, 3);
    EXPECT_EQ(cursor.page_count(), 3u);
    EXPECT_FALSE(cursor.highlighted());
    EXPECT_EQ(cursor.page_end(), 3u);
    cursor.previous_page();
    EXPECT_EQ(cursor.highlighted(), 6u);
    EXPECT_EQ(cursor.page(), 2u);
    EXPECT_EQ(cursor.page_first(), 6u);
    EXPECT_EQ(cursor.page_end(), 7u);
    cursor.next();
    EXPECT_EQ(cursor.highlighted(), 0u);
    EXPECT_EQ(cursor.page(), 0u);
}

}  // namespace
}  // namespace korvel::cli::term
