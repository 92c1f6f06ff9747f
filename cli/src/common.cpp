/*
 * Implements the helpers the subcommands share: the change table, operation colouring, the yes/no
 * prompt, the progress-bar template, numbered step lines, installation-date text, opening a
 * read-only handle, finding the one installed package a spec names, and plan size sums. A `Change`
 * becomes a `ChangeRow` of coloured texts, then a row of strings that `term::write_table` fits to
 * a width. The date text first checks the UTC year with integer calendar arithmetic, then asks the
 * C library only for the local fields and builds the year and offset texts itself. Byte sums stop
 * at the largest count instead of wrapping.
 */
#include "cli/src/common.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>

#include "cli/messages/messages.h"
#include "cli/src/term/colour.h"
#include "cli/src/term/confirm.h"
#include "cli/src/term/keys.h"
#include "cli/src/term/table.h"
#include "cli/src/term/terminal.h"

namespace korvel::cli::common {

namespace {

// Width used by `print_change_table` when `columns_or` cannot read the columns of standard output.
constexpr std::size_t kDefaultTableWidth = 80;
// The bounds `format_install_date` checks the UTC year against; a year outside them gives "?".
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kEarliestYear = -262143;
constexpr std::int64_t kLatestYear = 262142;

// Every `int64_t` second count must fit in `time_t`, so the cast in `format_install_date` cannot
// narrow.
static_assert(sizeof(std::time_t) >= sizeof(std::int64_t), "dates need a 64-bit time_t");

// The word must match exactly; any other word, the empty one included, gives blue.
term::Colour operation_colour(std::string_view operation) {
    if (operation == kRemove) return term::Colour::Red;
    if (operation == kInstall) return term::Colour::Green;
    return term::Colour::Blue;
}

// The proleptic Gregorian year of a day counted from 1970-01-01 (negative before it).
std::int64_t year_of_day(std::int64_t days) {
    // Worked example: day 0 gives shifted 719468, era 4, day_of_era 135080, year_of_era 369,
    // day_of_year 306 and month_from_march 10, so the result is 369 + 1600 + 1 = 1970.
    const std::int64_t shifted = days + 719468;  // counted from 0000-03-01
    // Subtracting 146096 before the truncating division makes negative `shifted` values round down
    // to the earlier era.
    const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const std::int64_t day_of_era = shifted - era * 146097;
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
    // January and February belong to the next year when years start in March.
    return year_of_era + era * 400 + (month_from_march >= 10 ? 1 : 0);
}

// Rounds toward negative infinity for a positive divisor: -1 / 86400 gives day -1, not 0, so a
// second before the epoch falls on 1969-12-31.
std::int64_t floor_divide(std::int64_t value, std::int64_t divisor) {
    return value / divisor - (value % divisor < 0 ? 1 : 0);
}

// 7 gives "0007"; -5 gives "-0005"; 12345 gives "+12345".
std::string year_text(long long year) {
    char text[32];
    if (year >= 0 && year <= 9999) {
        std::snprintf(text, sizeof text, "%04lld", year);
    } else {
        std::snprintf(text, sizeof text, "%c%04lld", year < 0 ? '-' : '+', year < 0 ? -year : year);
    }
    return text;
}

// `offset` is seconds east of UTC: 19800 gives "+05:30", and -3661 gives "-01:01:01" because only
// a nonzero seconds part is appended.
std::string offset_text(long offset) {
    const long magnitude = offset < 0 ? -offset : offset;
    char text[32];
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                  magnitude % 3600 / 60);
    std::string out = text;
    if (magnitude % 60 != 0) {
        std::snprintf(text, sizeof text, ":%02ld", magnitude % 60);
        out += text;
    }
    return out;
}

}  // namespace

// The notes column is always empty here.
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

std::array<std::string_view, 4> ChangeRow::fields() const {
    return {pkgspec, version, operation, notes};
}

std::string style_operation(std::string_view operation, std::string_view text) {
    return term::paint(text, operation_colour(operation), term::stdout_colours());
}

// Consumes `changes` and keeps their order as the row order.
void write_change_table(std::ostream& out, std::vector<Change> changes, std::size_t width) {
    const auto headers = ChangeRow::headers();
    std::vector<std::vector<std::string>> rows;
    for (auto& change : changes) {
        const auto row = ChangeRow::from_change(std::move(change));
        const auto fields = row.fields();
        rows.emplace_back(fields.begin(), fields.end());
    }
    term::write_table(out, std::vector<std::string>(headers.begin(), headers.end()), rows, width);
}

void print_change_table(std::vector<Change> changes) {
    write_change_table(std::cout, std::move(changes),
                       term::columns_or(STDOUT_FILENO, kDefaultTableWidth));
    // Flushed so the whole table is written before the function returns.
    std::cout.flush();
}

bool confirm(std::string_view prompt, bool default_yes) {
    // When standard error is not a terminal, no prompt is shown and no key is read, so the answer
    // is no.
    if (!term::is_terminal(STDERR_FILENO)) return false;
    // Whatever the command printed before must stand above the question.
    std::cout.flush();
    std::cerr.flush();
    const auto keys = term::KeyTerminal::open();
    // If the key terminal cannot be opened, `keys` is empty and the answer is no.
    return keys && term::ask_yes_no(keys->fd(), STDERR_FILENO, prompt, default_yes);
}

term::ProgressStyle progress_style() {
    using messages::format_message;
    const bool colour = term::stdout_colours();
    const std::string head =
        "{spinner} " + term::paint("{prefix}", term::Colour::Green, colour);
    const std::string figures =
        format_message("common.progress_style.speed") + "{bytes_per_sec}   " +
        format_message("common.progress_style.current") + "{bytes}   " +
        format_message("common.progress_style.total") + "{total_bytes}   " +
        format_message("common.progress_style.eta") + "{eta}";
    const auto size = term::terminal_size(STDERR_FILENO);
    // An unreadable size counts as narrow, so the figures go on a line of their own.
    const bool wide = size && size->columns > 100;
    return term::ProgressStyle::with_template((wide ? head + "   " : head + "\n") + figures +
                                              "\n{wide_bar}");
}

std::string numbered_line(std::size_t number, std::size_t count, std::string_view text) {
    return "[" + std::to_string(number) + "/" + std::to_string(count) + "] " + std::string(text);
}

std::string format_install_date(std::int64_t seconds) {
    // The range is judged on the UTC date, so that the local conversion never meets a year
    // its fields cannot hold.
    const std::int64_t year = year_of_day(floor_divide(seconds, kSecondsPerDay));
    // Returns before any C library time call, so `localtime_r` never sees an out-of-range instant.
    if (year < kEarliestYear || year > kLatestYear) return "?";
    ::tzset();
    const std::time_t instant = static_cast<std::time_t>(seconds);
    struct tm local {};
    if (::localtime_r(&instant, &local) == nullptr) return "?";
    char clock[32];
    // `tm_mon` counts from 0, hence the +1; the year is added in front, since `tm_year` counts
    // from 1900.
    std::snprintf(clock, sizeof clock, "-%02d-%02d %02d:%02d:%02d ", local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return year_text(static_cast<long long>(local.tm_year) + 1900) + clock +
           offset_text(local.tm_gmtoff);
}

Result<Korvel, CliError> open_read_only() {
    auto builder = KorvelBuilder::create();
    // Opened without a lock and without creating anything.
    builder.read_only = true;
    auto handle = builder.build();
    if (!handle) return Fail{CliError::from(std::move(handle).error())};
    return std::move(handle).value();
}

std::string matched_packages_note(std::string_view heading,
                                  const std::vector<Installation>& installations) {
    std::string note = std::string(heading) + "\n";
    for (const auto& installation : installations) note += " - " + installation.ident().fmt() + "\n";
    return note;
}

Result<Installation, CliError> find_installed_package(Korvel& handle, const PkgSpec& spec) {
    auto found = local::find_installed(handle, spec);
    if (!found) return Fail{CliError::from(std::move(found).error())};
    auto& installations = found.value();
    // Exactly one match is moved out; zero and several matches are reported as different errors
    // below.
    if (installations.size() == 1) return std::move(installations.front());
    const std::string spec_text = spec.fmt();
    if (installations.empty()) {
        return Fail{CliError{
            messages::format_message("common.package_not_found", {{"pkgspec", spec_text}}),
            std::nullopt}};
    }
    return Fail{CliError{
        messages::format_message("common.error_pkgspec_not_unique", {{"pkgspec", spec_text}}),
        matched_packages_note(messages::format_message("common.note_pkgspec_not_unique"),
                              installations)}};
}

std::vector<PendingInstall> prepare_downloads(std::vector<PlanEntry> plan) {
    std::vector<PendingInstall> pending;
    pending.reserve(plan.size());
    // Each path stays empty until its archive is downloaded.
    for (auto& entry : plan) pending.push_back(PendingInstall{std::move(entry), {}});
    return pending;
}

std::uint64_t byte_count(std::int64_t size) {
    // Both zero and negative sizes give 0.
    return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

std::uint64_t add_byte_counts(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    // The GCC/Clang builtin reports an overflow; the sum then saturates at the largest value.
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
    return sum;
}

PlanSizes plan_sizes(const std::vector<PendingInstall>& pending) {
    PlanSizes sizes;
    for (const auto& entry : pending) {
        const repo::RepoPackage& package = entry.package.package;
        // For example, download sizes of -3 and 10 add up to 10, because the negative one counts
        // as 0.
        sizes.download = add_byte_counts(sizes.download, byte_count(package.download_size));
        sizes.installed = add_byte_counts(sizes.installed, byte_count(package.installed_size));
    }
    return sizes;
}

}  // namespace korvel::cli::common
