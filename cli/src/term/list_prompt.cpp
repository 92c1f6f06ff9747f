/*
 * Lets the user pick one item from a list with single keys. ListCursor keeps the highlighted item
 * and the shown page, list_lines turns them into text lines, and ListPrompt runs the key loop.
 * After each key that moves the cursor, ListPrompt erases the lines it drew before and draws the
 * frame again. choose_from_list holds raw mode for the whole prompt. choose_on_standard_error
 * checks standard error, picks where keys come from and flushes earlier output before drawing.
 */
#include "cli/src/term/list_prompt.h"

#include <unistd.h>

#include <iostream>

#include "cli/src/term/keys.h"
#include "cli/src/term/raw_mode.h"
#include "cli/src/term/terminal.h"
#include "cli/src/term/width.h"

namespace korvel::cli::term {

namespace {

const PromptError kNotATerminal{"not a terminal"};

// The whole list goes on one page when the terminal's height is not known.
std::size_t page_size_for(int out_fd, std::size_t item_count) {
    const auto size = terminal_size(out_fd);
    // When the size is unknown, every item goes on one page; an empty list still gets a page size
    // of 1 from ListCursor.
    if (!size) return item_count;
    // One row for the prompt line above the items.
    return size->rows > 1 ? size->rows - 1 : 1;
}

// Moves back to the start of the first of `drawn_lines` lines, the cursor being on the last,
// and erases them and everything below.
std::string erase_lines(std::size_t drawn_lines) {
    std::string text = "\r";
    // For 3 drawn lines this is "\r\x1b[2A\x1b[J": up two rows to the first line, then erase to
    // the end of the screen. A single line needs only "\r".
    if (drawn_lines > 1) text += "\x1b[" + std::to_string(drawn_lines - 1) + "A";
    return text + "\x1b[J";
}

// The lines joined by line breaks, each cut to the terminal's width so that none wraps and
// the count of lines drawn stays the count of rows taken. The cursor stays on the last line.
std::string frame(const std::vector<std::string>& lines, std::optional<std::size_t> columns) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        // Cutting each line keeps it to one row, so drawn_lines_ matches the rows that erase_lines
        // must climb.
        text += columns ? truncate_to_width(lines[i], *columns) : lines[i];
    }
    return text;
}

class ListPrompt {
public:
    ListPrompt(int key_fd, int out_fd, std::string_view prompt,
               const std::vector<std::string>& items)
        : keys_(key_fd),
          out_fd_(out_fd),
          prompt_(prompt),
          items_(items),
          cursor_(items.size(), page_size_for(out_fd, items.size())) {
        // columns_ stays empty when the size is unknown, and then frame cuts no lines.
        if (const auto size = terminal_size(out_fd)) columns_ = size->columns;
    }

    Result<std::size_t, PromptError> run() {
        if (auto drawn = draw(); !drawn) return Fail{std::move(drawn).error()};
        for (;;) {
            auto key = keys_.next();
            // End of input arrives here as the read error "unexpected end of file".
            if (!key) return Fail{PromptError{key.error().fmt()}};
            // Enter or Space with nothing highlighted falls through to move, which returns false,
            // so the key is ignored.
            if (is_choice(*key) && cursor_.highlighted()) return finish(*cursor_.highlighted());
            if (!move(*key)) continue;
            if (auto drawn = draw(); !drawn) return Fail{std::move(drawn).error()};
        }
    }

private:
    static bool is_choice(const Key& key) {
        return key.kind == Key::Kind::Enter || key == Key{Key::Kind::Character, ' '};
    }

    // Applies a moving key; false for every key that moves nothing.
    bool move(const Key& key) {
        using Kind = Key::Kind;
        const char c = key.character;
        if (key.kind == Kind::Down || key.kind == Kind::Tab || c == 'j') {
            cursor_.next();
        } else if (key.kind == Kind::Up || key.kind == Kind::BackTab || c == 'k') {
            cursor_.previous();
        } else if (key.kind == Kind::Right || c == 'l') {
            cursor_.next_page();
        } else if (key.kind == Kind::Left || c == 'h') {
            cursor_.previous_page();
        } else {
            return false;
        }
        return true;
    }

    Result<void, PromptError> write(const std::string& text) {
        if (!write_all(out_fd_, text)) {
            // The text comes from errno as the failed write left it.
            return Fail{PromptError{korvel::common::IoError::last().fmt()}};
        }
        return {};
    }

    Result<void, PromptError> draw() {
        const auto lines = list_lines(prompt_, items_, cursor_);
        // The first draw has nothing above it to erase.
        std::string text = drawn_lines_ > 0 ? erase_lines(drawn_lines_) : std::string();
        text += frame(lines, columns_);
        drawn_lines_ = lines.size();
        return write(text);
    }

    Result<std::size_t, PromptError> finish(std::size_t chosen) {
        const std::string line = std::string(prompt_) + ": " + items_[chosen];
        // The list collapses to one line ending in a line break, so later output starts below it.
        if (auto written = write(erase_lines(drawn_lines_) + frame({line}, columns_) + "\n");
            !written) {
            return Fail{std::move(written).error()};
        }
        return chosen;
    }

    KeyReader keys_;
    int out_fd_;
    std::string_view prompt_;
    // A reference to the caller's vector, which must outlive the prompt; choose_from_list keeps it
    // alive for the whole call.
    const std::vector<std::string>& items_;
    ListCursor cursor_;
    std::optional<std::size_t> columns_;
    std::size_t drawn_lines_ = 0;
};

}  // namespace

ListCursor::ListCursor(std::size_t item_count, std::size_t page_size)
    : item_count_(item_count), page_size_(page_size > 0 ? page_size : 1) {}

std::size_t ListCursor::page_count() const {
    // Rounds up: 10 items at 4 a page give 3 pages. An empty list still counts one page.
    return item_count_ == 0 ? 1 : (item_count_ + page_size_ - 1) / page_size_;
}

std::size_t ListCursor::page_end() const {
    const std::size_t end = page_first() + page_size_;
    // The last page may be short: with 10 items at 4 a page, page 2 runs from 8 to min(12, 10) =
    // 10.
    return end < item_count_ ? end : item_count_;
}

void ListCursor::highlight(std::size_t item) {
    highlighted_ = item;
    // The page follows the highlight, so the highlighted item is always on the page shown.
    page_ = item / page_size_;
}

void ListCursor::next() {
    if (item_count_ == 0) return;
    // With 10 items, from item 9 this wraps to 0; with nothing highlighted it also goes to 0.
    highlight(highlighted_ && *highlighted_ + 1 < item_count_ ? *highlighted_ + 1 : 0);
}

void ListCursor::previous() {
    if (item_count_ == 0) return;
    highlight(highlighted_ && *highlighted_ > 0 ? *highlighted_ - 1 : item_count_ - 1);
}

void ListCursor::next_page() {
    if (page_count() < 2) return;
    // With 3 pages, from page 2 this wraps to page 0 and highlights its first item.
    highlight((page_ + 1 < page_count() ? page_ + 1 : 0) * page_size_);
}

void ListCursor::previous_page() {
    if (page_count() < 2) return;
    highlight((page_ > 0 ? page_ - 1 : page_count() - 1) * page_size_);
}

std::vector<std::string> list_lines(std::string_view prompt, const std::vector<std::string>& items,
                                    const ListCursor& cursor) {
    std::vector<std::string> lines = {std::string(prompt) + ":"};
    for (std::size_t i = cursor.page_first(); i < cursor.page_end(); ++i) {
        // Comparing the optional to i is false when nothing is highlighted, so no row gets "> ".
        lines.push_back((cursor.highlighted() == i ? "> " : "  ") + items[i]);
    }
    return lines;
}

Result<std::size_t, PromptError> choose_from_list(int key_fd, int out_fd, std::string_view prompt,
                                                  const std::vector<std::string>& items) {
    // Raw mode is held until run returns, whichever way it ends.
    const RawMode raw(key_fd);
    if (!raw.active()) return Fail{kNotATerminal};
    return ListPrompt(key_fd, out_fd, prompt, items).run();
}

Result<std::size_t, PromptError> choose_on_standard_error(std::string_view prompt,
                                                          const std::vector<std::string>& items) {
    // Checked before "/dev/tty" is opened, so on failure nothing is opened or drawn.
    if (!is_terminal(STDERR_FILENO)) return Fail{kNotATerminal};
    auto keys = KeyTerminal::open();
    if (!keys) return Fail{PromptError{keys.error().fmt()}};
    // Whatever was printed before must stand above the list.
    std::cout.flush();
    std::cerr.flush();
    return choose_from_list(keys->fd(), STDERR_FILENO, prompt, items);
}

}  // namespace korvel::cli::term
