// A list of items to choose one from with single keys, drawn on a terminal a page at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.h"

namespace korvel::cli::term {

/// Why a list prompt gave no choice.
struct PromptError {
    /// "not a terminal", or the text of the failing read or write.
    std::string reason;

    /// "IO error: " and the reason.
    std::string fmt() const { return "IO error: " + reason; }
};

/// Which item is highlighted and which page is shown, and how keys move them. A page holds
/// `page_size` items; item i lies on page i / page_size.
class ListCursor {
public:
    ListCursor(std::size_t item_count, std::size_t page_size);

    /// The next item: the first when none is highlighted, the first again after the last.
    void next();
    /// The previous item: the last when none is highlighted, the last again before the first.
    void previous();
    /// The first item of the next page (of the first after the last page); nothing when the
    /// list fits on one page.
    void next_page();
    /// The first item of the previous page (of the last before the first page); nothing when
    /// the list fits on one page.
    void previous_page();

    std::optional<std::size_t> highlighted() const { return highlighted_; }
    std::size_t page() const { return page_; }
    std::size_t page_count() const;
    /// The items of the page shown: [first, end).
    std::size_t page_first() const { return page_ * page_size_; }
    std::size_t page_end() const;

private:
    void highlight(std::size_t item);

    std::size_t item_count_;
    std::size_t page_size_;
    std::optional<std::size_t> highlighted_;
    std::size_t page_ = 0;
};

/// The lines shown: `prompt` and ":", then the items of the cursor's page, each after "> "
/// when highlighted and two spaces otherwise.
std::vector<std::string> list_lines(std::string_view prompt, const std::vector<std::string>& items,
                                    const ListCursor& cursor);

/// Shows `prompt` and `items` on the terminal `out_fd` and reads keys one at a time from the
/// terminal `key_fd` until an item is chosen; gives its index. No item is highlighted at
/// first. Down, Tab and j highlight the next item, Up, Shift-Tab and k the previous one, and
/// when the list is taller than the terminal (a page holds its rows less one) Left and h,
/// Right and l turn the page. Enter or Space chooses the highlighted item and does nothing
/// while none is; every other key is ignored. The list is then cleared and replaced by
/// `prompt`, ": ", the chosen item and a line break. Lines wider than the terminal are cut at
/// its width. Fails with "not a terminal" when `key_fd` cannot be switched to single keys, and
/// with the error of any read or write; the terminal is put back as found on every way out,
/// Ctrl-C included. `items` must not be empty.
Result<std::size_t, PromptError> choose_from_list(int key_fd, int out_fd, std::string_view prompt,
                                                  const std::vector<std::string>& items);

/// `choose_from_list` on the terminal of standard error, with keys from standard input when
/// it is a terminal and else from "/dev/tty". Fails at once, drawing nothing, with "not a
/// terminal" when standard error is none.
Result<std::size_t, PromptError> choose_on_standard_error(std::string_view prompt,
                                                          const std::vector<std::string>& items);

}  // namespace korvel::cli::term
