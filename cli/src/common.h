// The terminal functions the subcommands share: the change table, the yes/no confirmation,
// the progress-bar style, byte-size and installation-date texts, and the lookup of the one
// installed package a spec names.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/error.h"
#include "cli/src/term/progress.h"
#include "cli/src/term/units.h"
#include "src/common/result.h"
#include "src/graph.h"
#include "src/korvel.h"
#include "src/local/installation.h"
#include "src/pkgspec.h"

namespace korvel::cli::common {

/// The operation words of the change table.
inline constexpr std::string_view kInstall = "install";
inline constexpr std::string_view kRemove = "remove";

/// One planned change as the change table shows it.
struct Change {
    /// How the package is referred to: the plan entry's spec or the installation's spec.
    PkgSpec pkgspec;
    /// The package's name, version and architecture.
    PkgIdent ident;
    /// `kInstall` or `kRemove`.
    std::string_view operation;
};

/// One row of the change table; the field names are the column headers.
struct ChangeRow {
    std::string pkgspec;
    std::string version;
    std::string operation;
    std::string notes;

    /// The spec's text, the identity's version text and the operation word, each coloured by
    /// the operation (`style_operation`); empty notes.
    static ChangeRow from_change(Change change);
    /// "pkgspec", "version", "operation", "notes".
    static std::array<std::string_view, 4> headers();
    /// The four texts in column order.
    std::array<std::string_view, 4> fields() const;
};

/// `text` in red for "remove", green for "install", blue for any other operation word, when
/// standard output shows colours (the colour rule); the plain text otherwise.
std::string style_operation(std::string_view operation, std::string_view text);

/// `style_operation` of a value's text form.
template <class T>
    requires requires(const T& value) {
        { value.fmt() } -> std::convertible_to<std::string>;
    }
std::string style_operation(std::string_view operation, const T& value) {
    return style_operation(operation, value.fmt());
}

/// Writes the change table of `changes`, in their order, fitted to `width` columns.
void write_change_table(std::ostream& out, std::vector<Change> changes, std::size_t width);

/// Writes the change table on standard output, fitted to the columns of its terminal (80 when
/// it is none or its size cannot be read).
void print_change_table(std::vector<Change> changes);

/// Asks `prompt` with the answer `default_yes` on the terminal of standard error, keys read
/// from standard input when it is a terminal and else from "/dev/tty". No (false) at once when
/// standard error is no terminal, and on any failure.
bool confirm(std::string_view prompt, bool default_yes);

/// The style of the download and update bars: the spinner and the green prefix, the speed,
/// current, total and ETA figures (labels in the current locale), and a wide bar. On one line
/// with the figures when the terminal of standard error has more than 100 columns, the
/// figures on a line of their own otherwise; the bar always on the last line.
term::ProgressStyle progress_style();

/// A numbered line of a command's steps: "[", `number`, "/", `count`, "] " and `text`.
std::string numbered_line(std::size_t number, std::size_t count, std::string_view text);

/// The byte-size text, such as "1.50 KiB".
using term::format_bytes;

/// The local date and time of `seconds` after the epoch with the zone's offset:
/// "1970-01-01 09:00:00 +09:00", the offset's seconds only when it has any, a year outside
/// 0 to 9999 with its sign and at least four digits. "?" when the UTC date's year lies outside
/// -262143 to 262142.
std::string format_install_date(std::int64_t seconds);

/// The handle opened read-only: no lock taken, nothing created; a failure is the error's text.
Result<Korvel, CliError> open_read_only();

/// The note of a spec that matched several installations: `heading`, a line break, then for
/// each installation in order " - ", its identity text and a line break.
std::string matched_packages_note(std::string_view heading,
                                  const std::vector<Installation>& installations);

/// The one installation that `spec` matches: a database failure gives its text; no match the
/// error "package not found"; several the error "not unique" with a note listing the
/// matches' identities, one " - " line each.
Result<Installation, CliError> find_installed_package(Korvel& handle, const PkgSpec& spec);

/// A planned package and the local path of its archive, empty until it is downloaded.
struct PendingInstall {
    PlanEntry package;
    std::filesystem::path path;
};

/// One pending install per plan entry, in plan order, each path empty.
std::vector<PendingInstall> prepare_downloads(std::vector<PlanEntry> plan);

/// A size from an index row as a byte count: a negative one (a damaged or hostile row) counts
/// as 0.
std::uint64_t byte_count(std::int64_t size);

/// `a + b`, or the largest count when the sum does not fit: a hostile index can make the sum
/// huge, never wrap it round to a small one.
std::uint64_t add_byte_counts(std::uint64_t a, std::uint64_t b);

/// The byte counts of a plan: the `byte_count` of each entry's download and installed size,
/// summed with `add_byte_counts`.
struct PlanSizes {
    std::uint64_t download = 0;
    std::uint64_t installed = 0;
};
PlanSizes plan_sizes(const std::vector<PendingInstall>& pending);

}  // namespace korvel::cli::common
