/*
 * Checks ProgressBar against what a person would see on screen. BarTerminal pairs a
 * pseudo-terminal of a fixed width with a Screen that replays every byte written to it, and with a
 * TestClock whose time moves only on advance. Bars draw through the DrawTarget from target(),
 * which is bound to the terminal's slave side and to that clock, so redraw throttling depends only
 * on the test's advances. Each lines() call drains the terminal into the screen before reading it,
 * so checks on rows or on the cursor must come after a lines() call. TERM is set for each terminal
 * through a guard that restores it afterwards.
 */
#include "cli/src/term/progress.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/unit/support/env_guard.h"
#include "tests/unit/support/pseudo_terminal.h"
#include "tests/unit/support/screen.h"

namespace korvel::cli::term {
namespace {

using namespace std::chrono_literals;
using Clock = DrawTarget::Clock;
using Lines = std::vector<std::string>;

// Joins count copies of text; a count of zero gives an empty string, which bar_line needs for a
// full or an empty bar.
std::string repeat(std::string_view text, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += text;
    return out;
}

// A clock that moves only when the test says so.
class TestClock {
public:
    DrawTarget::Now source() {
        // The lambda copies the shared pointer, so every DrawTarget made from it reads the time as
        // later advance calls leave it; time starts at a default-constructed time point.
        return [state = state_] { return *state; };
    }
    void advance(Clock::duration step) { *state_ += step; }

private:
    std::shared_ptr<Clock::time_point> state_ = std::make_shared<Clock::time_point>();
};

// A bar's terminal: a pseudo-terminal of `columns` columns and the screen a person sees on it.
class BarTerminal {
public:
    // The screen gets the same column count as the terminal so that it wraps lines where the
    // terminal would. TERM is set in the body, before any bar is made on this terminal.
    explicit BarTerminal(std::size_t columns)
        : terminal_(static_cast<unsigned short>(columns)), screen_(columns) {
        env_.set("TERM", "xterm");
    }

    DrawTarget target() { return DrawTarget::terminal(terminal_.slave(), clock_.source()); }
    TestClock& clock() { return clock_; }
    int fd() const { return terminal_.slave(); }

    // What the screen shows once everything written so far has arrived.
    Lines lines() {
        // Only the newly drained bytes are fed; the screen keeps its state between calls, so a
        // later call shows redraws laid over earlier output.
        screen_.feed(terminal_.drain());
        return screen_.lines();
    }
    // Reflects only the bytes fed by the last lines() call.
    std::size_t cursor_row() const { return screen_.cursor_row(); }
    std::size_t cursor_column() const { return screen_.cursor_column(); }

private:
    test::EnvGuard env_;
    test::PseudoTerminal terminal_;
    test::Screen screen_;
    TestClock clock_;
};

// A pipe is not a terminal, so the bar stays hidden even under xterm, and suspend still runs its
// callback. The marker is written after the bar is destroyed and must be the pipe's first byte, so
// nothing was written by drawing, println, finish or destruction.
TEST(ProgressBar, NothingIsDrawnWithoutATerminalOrOnADumbOne) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    {
        test::EnvGuard env;
        env.set("TERM", "xterm");
        ProgressBar bar(10, ProgressStyle::default_style(), DrawTarget::terminal(pipe_fds[1]));
        EXPECT_TRUE(bar.is_hidden());
        bar.set_position(5);
        bar.println("a line");
        bool printed = false;
        bar.suspend([&] { printed = true; });
        EXPECT_TRUE(printed);
        bar.finish();
    }
    ASSERT_EQ(::write(pipe_fds[1], "|", 1), 1);
    char first = 0;
    ASSERT_EQ(::read(pipe_fds[0], &first, 1), 1);
    EXPECT_EQ(first, '|');  // nothing came before the marker
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);

    test::PseudoTerminal terminal;
    {
        test::EnvGuard env;
        // On a real pseudo-terminal, TERM=dumb alone hides the bar.
        env.set("TERM", "dumb");
        ProgressBar bar(10, ProgressStyle::default_style(), DrawTarget::terminal(terminal.slave()));
        EXPECT_TRUE(bar.is_hidden());
        bar.inc(3);
        bar.println("a line");
    }
    EXPECT_EQ(terminal.drain(), "");
}

// At 40 columns the default style leaves 36 cells for the bar after the space and the 3-character
// count, so 1/4 of 36 gives 9 filled cells. Printed lines land above the bar, and the cursor ends
// at column 0 of row 3, the row below the bar.
TEST(ProgressBar, LinesAppearAboveTheBarAndTheCursorStaysBelowIt) {
    BarTerminal terminal(40);
    {
        ProgressBar bar(4, ProgressStyle::default_style(), terminal.target());
        bar.println("[1/4] one");
        // A second passes so that the throttle lets the increment redraw.
        terminal.clock().advance(1s);
        bar.inc();
        bar.println("[2/4] two");
        EXPECT_EQ(terminal.lines(), (Lines{"[1/4] one", "[2/4] two",
                                           repeat("█", 9) + repeat("░", 27) + " 1/4"}));
        EXPECT_EQ(terminal.cursor_row(), 3u);
        EXPECT_EQ(terminal.cursor_column(), 0u);
    }
    // Dropped: finished and left as last drawn.
    EXPECT_EQ(terminal.lines(),
              (Lines{"[1/4] one", "[2/4] two", repeat("█", 9) + repeat("░", 27) + " 1/4"}));
}

// At 20 columns the bar has 15 cells, filled as floor(position/10*15). The first change draws.
// Changes within 50 ms of the last draw are skipped, so positions 2 and 3 never show, and position
// 4 at exactly 50 ms draws 6 cells. finish draws the latest position without filling the bar: 7/10
// gives 10.5, rounded down to 10 cells.
TEST(ProgressBar, DrawsAtMostTwentyTimesASecondAndAlwaysTheFinalState) {
    BarTerminal terminal(20);
    auto bar_line = [](std::size_t done, std::string_view count) {
        return repeat("█", done) + repeat("░", 15 - done) + " " + std::string(count);
    };
    ProgressBar bar(10, ProgressStyle::default_style(), terminal.target());
    bar.set_position(1);
    EXPECT_EQ(terminal.lines(), Lines{bar_line(1, "1/10")});
    bar.set_position(2);
    terminal.clock().advance(49ms);
    bar.set_position(3);
    EXPECT_EQ(terminal.lines(), Lines{bar_line(1, "1/10")});
    terminal.clock().advance(1ms);
    bar.set_position(4);
    EXPECT_EQ(terminal.lines(), Lines{bar_line(6, "4/10")});
    bar.set_position(7);
    EXPECT_EQ(terminal.lines(), Lines{bar_line(6, "4/10")});
    bar.finish();
    EXPECT_EQ(terminal.lines(), Lines{bar_line(10, "7/10")});
    terminal.clock().advance(1s);
    bar.set_position(9);  // a finished bar is not drawn again
    EXPECT_EQ(terminal.lines(), Lines{bar_line(10, "7/10")});
}

TEST(ProgressBar, TemplatesOfSeveralLinesAreRedrawnInPlace) {
    BarTerminal terminal(50);
    ProgressBar bar(4096,
                    ProgressStyle::with_template(
                        "{spinner} {prefix} {unknown}\n"
                        "{bytes}/{total_bytes} {bytes_per_sec} {eta} {pos}/{len}\n{wide_bar}|"),
                    terminal.target());
    bar.set_prefix("foo");
    EXPECT_EQ(terminal.lines(), (Lines{"⠁ foo {unknown}", "0 B/4.00 KiB 0 B/s 0s 0/4096",
                                       repeat("░", 49) + "|"}));
    terminal.clock().advance(2s);
    bar.set_position(2048);
    EXPECT_EQ(terminal.lines(),
              (Lines{"⠁ foo {unknown}", "2.00 KiB/4.00 KiB 1.00 KiB/s 2s 2048/4096",
                     repeat("█", 24) + repeat("░", 25) + "|"}));
    // Finishing blanks the spinner but keeps every other field.
    bar.finish();
    EXPECT_EQ(terminal.lines(),
              (Lines{"  foo {unknown}", "2.00 KiB/4.00 KiB 1.00 KiB/s 2s 2048/4096",
                     repeat("█", 24) + repeat("░", 25) + "|"}));
    EXPECT_EQ(terminal.cursor_row(), 3u);
}

// Draws are 50 ms apart, so none is throttled. The expected frames show the first two draws alike
// and the spinner moving from the third draw on.
TEST(ProgressBar, TheSpinnerTurnsWithEachDraw) {
    BarTerminal terminal(20);
    ProgressBar bar(0, ProgressStyle::with_template("{spinner}"), terminal.target());
    std::vector<std::string> frames;
    for (int i = 0; i < 4; ++i) {
        bar.inc();
        frames.push_back(terminal.lines().at(0));
        terminal.clock().advance(50ms);
    }
    EXPECT_EQ(frames, (Lines{"⠁", "⠁", "⠉", "⠙"}));
}

// The 50-character prefix is cut to 20 columns. Uncut, it would wrap onto extra rows, and the
// redraws after each inc would no longer land on the bar's own lines.
TEST(ProgressBar, LinesWiderThanTheTerminalAreCutSoRedrawsStayInPlace) {
    BarTerminal terminal(20);
    ProgressBar bar(2, ProgressStyle::with_template("{prefix}\n{pos}"), terminal.target());
    bar.set_prefix(std::string(50, 'p'));
    terminal.clock().advance(1s);
    bar.inc();
    terminal.clock().advance(1s);
    bar.inc();
    EXPECT_EQ(terminal.lines(), (Lines{std::string(20, 'p'), "2"}));
}

// suspend takes the bar off the screen while the callback writes straight to the terminal, then
// draws the bar again, so the outside text ends up above it.
TEST(ProgressBar, SuspendedForTextWrittenElsewhere) {
    BarTerminal terminal(20);
    ProgressBar bar(2, ProgressStyle::with_template("{pos}/{len}"), terminal.target());
    bar.inc();
    bar.suspend([&] { ASSERT_EQ(::write(terminal.fd(), "elsewhere\n", 10), 10); });
    EXPECT_EQ(terminal.lines(), (Lines{"elsewhere", "1/2"}));
}

// A bar made with length 0 takes a new length later. inc adds to the set position (40 + 2 = 42),
// and only finish marks the bar finished.
TEST(ProgressBar, LengthAndPositionAreKept) {
    BarTerminal terminal(20);
    ProgressBar bar(0, ProgressStyle::default_style(), terminal.target());
    bar.set_length(100);
    bar.set_position(40);
    bar.inc(2);
    EXPECT_EQ(bar.length(), 100u);
    EXPECT_EQ(bar.position(), 42u);
    EXPECT_FALSE(bar.is_finished());
    bar.finish();
    EXPECT_TRUE(bar.is_finished());
}

}  // namespace
}  // namespace korvel::cli::term
