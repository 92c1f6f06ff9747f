// Progress bars drawn from templates on a terminal, with lines printed above them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::cli::term {

/// How a bar looks: a template of one or more lines joined by "\n". Each time the bar is drawn
/// these placeholders are filled; any other text, braces included, is shown as written:
///   {spinner}        one frame of a turning spinner; a space once the bar is finished
///   {prefix}         the bar's prefix text
///   {bytes_per_sec}  the speed as a byte-size text and "/s"
///   {bytes}          the position as a byte-size text
///   {total_bytes}    the length as a byte-size text
///   {eta}            the estimated time left, a whole number and a unit letter
///   {wide_bar}       "█" for the part done and "░" for the rest, filling the line
///   {pos} {len}      the position and the length as decimal numbers
class ProgressStyle {
public:
    /// A style of this template; every template is valid.
    static ProgressStyle with_template(std::string template_text);
    /// "{wide_bar} {pos}/{len}": a bar across the line, then the count done, "/" and the length.
    static ProgressStyle default_style();

    const std::string& template_text() const { return template_; }

private:
    explicit ProgressStyle(std::string template_text) : template_(std::move(template_text)) {}
    std::string template_;
};

/// Where a bar is drawn, and the monotonic clock its drawing rate is counted by.
class DrawTarget {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    /// The terminal on `fd`; nothing is drawn unless `fd` is a terminal and `TERM` is not
    /// "dumb" now.
    static DrawTarget terminal(int fd, Now now = Clock::now);
    /// `terminal` on standard error: where every bar of the program is drawn.
    static DrawTarget standard_error() { return terminal(2); }

    /// Whether anything is drawn.
    bool visible() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    Clock::time_point now() const { return now_(); }

private:
    DrawTarget(int fd, Now now) : fd_(fd), now_(std::move(now)) {}
    int fd_;
    Now now_;
};

/// One bar. It is drawn below the text already on the terminal, redrawn in place (at most
/// `kDrawsPerSecond` times a second, the rest of the changes shown at the next draw), and
/// leaves the cursor at the start of the line below it. Finishing draws the final state once
/// more and leaves it there; dropping the bar finishes it; it is never cleared.
class ProgressBar {
public:
    static constexpr int kDrawsPerSecond = 20;

    explicit ProgressBar(std::uint64_t length,
                         ProgressStyle style = ProgressStyle::default_style(),
                         DrawTarget target = DrawTarget::standard_error());
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void set_prefix(std::string prefix);
    void set_length(std::uint64_t length);
    void set_position(std::uint64_t position);
    /// Moves the position on by `delta`.
    void inc(std::uint64_t delta = 1);

    std::uint64_t position() const { return position_; }
    std::uint64_t length() const { return length_; }
    /// Whether the bar is drawn at all; when it is not, `println` prints nothing either.
    bool is_hidden() const { return !target_.visible(); }
    bool is_finished() const { return finished_; }

    /// Prints `line` and a line break above the bar and draws the bar again below it; prints
    /// nothing when the bar is hidden.
    void println(std::string_view line);

    /// Takes the bar off the terminal, runs `print` (which writes to the terminal itself and
    /// flushes what it writes) and draws the bar again below what it printed; when the bar is
    /// hidden or finished, just runs `print`.
    void suspend(const std::function<void()>& print);

    /// Stops the spinner and draws the final state; later changes are no longer drawn.
    void finish();

private:
    using Clock = DrawTarget::Clock;

    void changed();
    void draw(std::string frame_head);
    std::string erase_drawn_lines() const;
    std::vector<std::string> render_lines(Clock::time_point now, std::size_t columns);
    std::string render_line(std::string_view line, Clock::time_point now, std::size_t columns);
    std::string placeholder_text(std::string_view name, Clock::time_point now) const;
    std::uint64_t bytes_per_second(Clock::time_point now) const;

    std::uint64_t length_;
    std::uint64_t position_ = 0;
    ProgressStyle style_;
    DrawTarget target_;
    std::string prefix_;
    bool finished_ = false;
    std::size_t spinner_frame_ = 0;
    // The rows the last draw wrote, which the next draw goes back over; 0 before the first.
    std::size_t drawn_rows_ = 0;
    bool drawn_ = false;
    Clock::time_point last_draw_{};
    // Where the speed is measured from: reset when the position goes back.
    Clock::time_point speed_start_time_;
    std::uint64_t speed_start_position_ = 0;
};

}  // namespace korvel::cli::term
