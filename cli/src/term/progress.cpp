/*
 * Draws a progress bar from a template on a terminal, redrawing in place: it moves the cursor up
 * over the rows drawn before and erases them. Setters go through changed(), which limits redraws
 * to one per draw interval. println and suspend clear the bar so other output lands above it, then
 * draw it again. finish draws one last frame with a blank spinner, and the destructor calls it.
 * Speed and eta come from the progress made since a start point, which is reset whenever the
 * position moves back.
 */
#include "cli/src/term/progress.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "cli/src/term/terminal.h"
#include "cli/src/term/units.h"
#include "cli/src/term/width.h"

namespace korvel::cli::term {

namespace {

// One frame is used per rendered frame, in order, wrapping at the end.
constexpr std::array<std::string_view, 29> kSpinnerFrames = {
    "⠁", "⠁", "⠉", "⠙", "⠚", "⠒", "⠂", "⠂", "⠒", "⠲", "⠴", "⠤", "⠄", "⠄", "⠤",
    "⠠", "⠠", "⠤", "⠦", "⠖", "⠒", "⠐", "⠐", "⠒", "⠓", "⠋", "⠉", "⠈", "⠈"};
constexpr std::string_view kDone = "█";
constexpr std::string_view kLeft = "░";
constexpr std::string_view kWideBar = "wide_bar";
constexpr std::size_t kFallbackColumns = 80;
// Integer division, so the interval is a whole number of milliseconds.
constexpr auto kDrawInterval = std::chrono::milliseconds(1000 / ProgressBar::kDrawsPerSecond);

constexpr std::array<std::string_view, 8> kPlaceholders = {
    "spinner", "prefix", "bytes_per_sec", "bytes", "total_bytes", "eta", "pos", "len"};

bool is_placeholder(std::string_view name) {
    // Names not recognised here are copied literally by render_line, braces included.
    return name == kWideBar ||
           std::find(kPlaceholders.begin(), kPlaceholders.end(), name) != kPlaceholders.end();
}

std::string repeat(std::string_view text, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += text;
    return out;
}

// One stretch of a template line: literal or filled text, or a wide bar to be sized.
struct Segment {
    std::string text;
    bool wide_bar = false;
};

}  // namespace

ProgressStyle ProgressStyle::with_template(std::string template_text) {
    return ProgressStyle(std::move(template_text));
}

ProgressStyle ProgressStyle::default_style() { return with_template("{wide_bar} {pos}/{len}"); }

DrawTarget DrawTarget::terminal(int fd, Now now) {
    const char* term = std::getenv("TERM");
    const bool dumb = term != nullptr && std::string_view(term) == "dumb";
    // When fd is not a terminal or TERM is "dumb", -1 is passed in place of the descriptor.
    return DrawTarget(is_terminal(fd) && !dumb ? fd : -1, std::move(now));
}

ProgressBar::ProgressBar(std::uint64_t length, ProgressStyle style, DrawTarget target)
    : length_(length),
      style_(std::move(style)),
      target_(std::move(target)),
      speed_start_time_(target_.now()) {}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::set_prefix(std::string prefix) {
    prefix_ = std::move(prefix);
    changed();
}

void ProgressBar::set_length(std::uint64_t length) {
    length_ = length;
    changed();
}

void ProgressBar::set_position(std::uint64_t position) {
    // Going backwards restarts the speed measurement from now, so bytes_per_second never measures
    // from a start ahead of the position.
    if (position < position_) {
        speed_start_time_ = target_.now();
        speed_start_position_ = position;
    }
    position_ = position;
    changed();
}

void ProgressBar::inc(std::uint64_t delta) { set_position(position_ + delta); }

void ProgressBar::println(std::string_view line) {
    if (!target_.visible()) return;
    // Once finished, nothing is erased and the bar is not drawn again.
    if (finished_) {
        // The finished bar stays where it was drawn; this line goes below it.
        write_all(target_.fd(), std::string(line) + "\n");
        return;
    }
    // The erase, the line and the new frame go out in one write, so the line takes the bar's place
    // and the bar reappears below it.
    std::string head = erase_drawn_lines();
    head += line;
    head += '\n';
    drawn_rows_ = 0;
    draw(std::move(head));
}

void ProgressBar::suspend(const std::function<void()>& print) {
    if (!target_.visible() || finished_) {
        print();
        return;
    }
    // The bar is cleared before print runs and drawn again after it, so printed text never mixes
    // with a frame.
    write_all(target_.fd(), erase_drawn_lines());
    drawn_rows_ = 0;
    print();
    draw("");
}

void ProgressBar::finish() {
    if (finished_) return;
    finished_ = true;
    // finished_ is already set, so this last frame shows a blank spinner and no further draws
    // follow.
    if (target_.visible()) draw(erase_drawn_lines());
}

void ProgressBar::changed() {
    if (!target_.visible() || finished_) return;
    // The first change always draws; later changes inside the interval are skipped and show up at
    // the next draw.
    if (drawn_ && target_.now() - last_draw_ < kDrawInterval) return;
    draw(erase_drawn_lines());
}

std::string ProgressBar::erase_drawn_lines() const {
    if (drawn_rows_ == 0) return "";
    // Up to the bar's first row, then everything from there down.
    return "\x1b[" + std::to_string(drawn_rows_) + "A\r\x1b[J";
}

void ProgressBar::draw(std::string frame_head) {
    const auto now = target_.now();
    const std::size_t columns = columns_or(target_.fd(), kFallbackColumns);
    const auto lines = render_lines(now, columns);
    std::string frame = std::move(frame_head);
    for (const auto& line : lines) {
        frame += line;
        frame += '\n';
    }
    write_all(target_.fd(), frame);
    // Every line is cut to the width, so the count of lines is the count of rows to erase next
    // time.
    drawn_rows_ = lines.size();
    drawn_ = true;
    last_draw_ = now;
}

std::vector<std::string> ProgressBar::render_lines(Clock::time_point now, std::size_t columns) {
    std::vector<std::string> lines;
    std::string_view rest = style_.template_text();
    for (;;) {
        // Each '\n' in the template starts another line, so a trailing '\n' adds an empty last
        // line.
        const auto end = rest.find('\n');
        lines.push_back(render_line(rest.substr(0, end), now, columns));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    // The spinner advances once per frame, so several spinner placeholders in one frame show the
    // same frame.
    spinner_frame_ = (spinner_frame_ + 1) % kSpinnerFrames.size();
    return lines;
}

std::string ProgressBar::render_line(std::string_view line, Clock::time_point now,
                                     std::size_t columns) {
    // Starts with one literal segment; each wide bar adds a bar segment and a new literal segment
    // after it.
    std::vector<Segment> segments(1);
    std::size_t wide_bars = 0;
    while (!line.empty()) {
        const auto open = line.find('{');
        const auto close = open == std::string_view::npos ? open : line.find('}', open);
        const auto name = close == std::string_view::npos
                              ? std::string_view()
                              : line.substr(open + 1, close - open - 1);
        // When the brace opens no known name, text up to and including '{' is copied and scanning
        // resumes after it. So "{{pos}" gives "{" and then the position, and a '{' with no closing
        // '}' stays literal.
        if (!is_placeholder(name)) {
            const auto literal = open == std::string_view::npos ? line.size() : open + 1;
            segments.back().text += line.substr(0, literal);
            line.remove_prefix(literal);
            continue;
        }
        segments.back().text += line.substr(0, open);
        line.remove_prefix(close + 1);
        if (name == kWideBar) {
            segments.push_back(Segment{"", true});
            segments.push_back(Segment{});
            ++wide_bars;
        } else {
            segments.back().text += placeholder_text(name, now);
        }
    }

    std::size_t used = 0;
    for (const auto& segment : segments) used += display_width(segment.text);
    // Bars share what the literal text leaves of the width; nothing is left when the text alone
    // fills the line.
    const std::size_t room = columns > used ? columns - used : 0;
    // The filled share is capped at 1; a length of 0 gives an empty bar.
    const long double done_share =
        length_ == 0 ? 0.0L
                     : std::min(1.0L, static_cast<long double>(position_) /
                                          static_cast<long double>(length_));
    std::string out;
    std::size_t bar_index = 0;
    for (const auto& segment : segments) {
        if (!segment.wide_bar) {
            out += segment.text;
            continue;
        }
        // Every bar gets an equal share; the first takes what does not divide evenly.
        const std::size_t width = room / wide_bars + (bar_index++ == 0 ? room % wide_bars : 0);
        // Rounds down: a width of 10 at position 37 of 100 fills 3 cells.
        const auto done = static_cast<std::size_t>(static_cast<long double>(width) * done_share);
        out += repeat(kDone, done) + repeat(kLeft, width - done);
    }
    // The final cut catches literal text that is already wider than the terminal.
    return truncate_to_width(out, columns);
}

std::string ProgressBar::placeholder_text(std::string_view name, Clock::time_point now) const {
    if (name == "spinner") return finished_ ? " " : std::string(kSpinnerFrames[spinner_frame_]);
    if (name == "prefix") return prefix_;
    if (name == "bytes_per_sec") return format_bytes(bytes_per_second(now)) + "/s";
    if (name == "bytes") return format_bytes(position_);
    if (name == "total_bytes") return format_bytes(length_);
    if (name == "pos") return std::to_string(position_);
    if (name == "len") return std::to_string(length_);
    // "eta"
    const std::uint64_t speed = bytes_per_second(now);
    const std::uint64_t left = length_ > position_ ? length_ - position_ : 0;
    // Seconds left at the current speed, for example 500 left at 100 a second gives 5; it is 0
    // while the speed is 0.
    return format_duration(speed == 0 ? 0 : left / speed);
}

std::uint64_t ProgressBar::bytes_per_second(Clock::time_point now) const {
    const std::chrono::duration<long double> elapsed = now - speed_start_time_;
    // The speed is 0 until time has passed and the position has moved past the start point.
    if (elapsed.count() <= 0 || position_ <= speed_start_position_) return 0;
    return static_cast<std::uint64_t>(
        static_cast<long double>(position_ - speed_start_position_) / elapsed.count());
}

}  // namespace korvel::cli::term
