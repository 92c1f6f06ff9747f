// The change table: its rows, their colours, and its printing fitted to the terminal.
#include "cli/src/common/change_table.h"

#include <unistd.h>

#include <iostream>
#include <utility>

#include "cli/src/term/colour.h"
#include "cli/src/term/table.h"
#include "cli/src/term/terminal.h"

namespace korvel::cli::common {

namespace {

// The width used when standard output is no terminal or its size cannot be read; `columns_or`
// falls back to it.
constexpr std::size_t kDefaultTableWidth = 80;

// Only the exact words `kRemove` and `kInstall` pick red or green; any other text, including a
// differently spelled operation, falls through to blue.
term::Colour operation_colour(std::string_view operation) {
    if (operation == kRemove) return term::Colour::Red;
    if (operation == kInstall) return term::Colour::Green;
    return term::Colour::Blue;
}

}  // namespace

// All three cells are coloured by the same operation, so a row reads in one colour; the version
// cell comes from the identity, not from the spec, and the notes cell stays empty.
ChangeRow ChangeRow::from_change(Change change) {
    return ChangeRow{
        style_operation(change.operation, change.pkgspec),
        style_operation(change.operation, change.ident.version),
        style_operation(change.operation, change.operation),
        "",
    };
}

std::array<std::string_view, 4> ChangeRow::headers() {
    return {"pkgspec", "version", "operation", "notes"};
}

// The views point into this row's own strings, so they are valid only while the row lives;
// `write_change_table` copies them into strings before the row goes out of scope.
std::array<std::string_view, 4> ChangeRow::fields() const {
    return {pkgspec, version, operation, notes};
}

std::string style_operation(std::string_view operation, std::string_view text) {
    return term::paint(text, operation_colour(operation), term::stdout_colours());
}

void write_change_table(std::ostream& out, std::vector<Change> changes, std::size_t width) {
    const auto headers = ChangeRow::headers();
    std::vector<std::vector<std::string>> rows;
    // Each change is moved into `from_change`; `changes` is owned by value, so its emptied
    // elements are never read again.
    for (auto& change : changes) {
        const auto row = ChangeRow::from_change(std::move(change));
        const auto fields = row.fields();
        rows.emplace_back(fields.begin(), fields.end());
    }
    term::write_table(out, std::vector<std::string>(headers.begin(), headers.end()), rows, width);
}

// Flushing puts the whole table on the terminal before anything the caller writes next on another
// stream, such as a question on standard error.
void print_change_table(std::vector<Change> changes) {
    write_change_table(std::cout, std::move(changes),
                       term::columns_or(STDOUT_FILENO, kDefaultTableWidth));
    std::cout.flush();
}

}  // namespace korvel::cli::common
