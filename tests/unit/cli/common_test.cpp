/*
 * Exercises the shared command-line helpers: the change table, operation colours, the progress
 * template, confirmation, numbered lines, install-date formatting, lookup of one installed
 * package, and saturating byte sums for a plan. Colour and time zone come from environment
 * variables set through EnvGuard, and label language from a LocaleGuard. Terminal width comes from
 * a pseudo-terminal or pipe put in place of a standard descriptor with FdRedirect. Each test
 * therefore sets these before calling the helper it checks, since the helpers read them at call
 * time.
 */
#include "cli/src/common/change_table.h"
#include "cli/src/common/confirmation.h"
#include "cli/src/common/downloads.h"
#include "cli/src/common/install_date.h"
#include "cli/src/common/installed_package.h"
#include "cli/src/common/progress.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/local/installation.h"
#include "tests/unit/support/env_guard.h"
#include "tests/unit/support/fd_redirect.h"
#include "tests/unit/support/locale_guard.h"
#include "tests/unit/support/pseudo_terminal.h"
#include "tests/unit/support/scratch_dir.h"
#include "tests/unit/support/handle.h"
#include "tests/unit/support/values.h"

namespace korvel::cli::common {
namespace {

namespace fs = std::filesystem;

using test::ident;
using test::spec;

// Colours on or off for text meant for standard output, whatever it is connected to.
void set_colours(test::EnvGuard& env, bool on) {
    // The two variables are set in opposite ways, so whatever was set before cannot override the
    // wanted state.
    env.set("CLICOLOR_FORCE", on ? std::optional<std::string>("1") : std::nullopt);
    env.set("NO_COLOR", on ? std::nullopt : std::optional<std::string>("1"));
}

// Writes into a string stream at an explicit width, so the result does not depend on any terminal.
// The one-row tables below fit unwrapped at the default of 80.
std::string change_table(std::vector<Change> changes, std::size_t width = 80) {
    std::ostringstream out;
    write_change_table(out, std::move(changes), width);
    return out.str();
}

TEST(ChangeTable, OnePackageToInstallWithoutColour) {
    test::EnvGuard env;
    set_colours(env, false);
    // Each column is as wide as its widest cell plus a space on each side, so "foo" is padded to
    // the width of "pkgspec". The notes cell stays blank.
    EXPECT_EQ(change_table({Change{spec("foo"), ident("foo=1.0@x86_64"), kInstall}}),
              " pkgspec | version | operation | notes \n"
              "---------+---------+-----------+-------\n"
              " foo     | 1.0     | install   |       \n");
}

TEST(ChangeTable, CellsAreColouredByTheirOperationAndHeadersAndNotesAreNot) {
    test::EnvGuard env;
    set_colours(env, true);
    // Escape codes wrap only each cell's text, never its padding, so widths are counted without
    // them. The install and remove rows get different codes.
    EXPECT_EQ(change_table({Change{spec("foo"), ident("foo=1.0@x86_64"), kInstall},
                            Change{spec("bar"), ident("bar=2.5@x86_64"), kRemove}}),
              " pkgspec | version | operation | notes \n"
              "---------+---------+-----------+-------\n"
              " \x1b[32mfoo\x1b[0m     | \x1b[32m1.0\x1b[0m     | \x1b[32minstall\x1b[0m   |       \n"
              " \x1b[31mbar\x1b[0m     | \x1b[31m2.5\x1b[0m     | \x1b[31mremove\x1b[0m    |       \n");
}

TEST(ChangeTable, AColouredCellBrokenOverLinesIsColouredOnEachLine) {
    test::EnvGuard env;
    set_colours(env, true);
    // Columns 10, 9, 11 and 7 wide; at 29 they come down to 6, 6, 8 and 4.
    const auto text =
        change_table({Change{spec("abcdefgh"), ident("abcdefgh=1.0@x"), kRemove}}, 29);
    // Each wrapped piece, "abcd" and "efgh", gets its own opening and closing codes, so no line
    // ends with colour still on.
    EXPECT_NE(text.find("\n \x1b[31mabcd\x1b[0m |"), std::string::npos) << text;
    EXPECT_NE(text.find("\n \x1b[31mefgh\x1b[0m |"), std::string::npos) << text;
}

TEST(ChangeTable, OperationColours) {
    test::EnvGuard env;
    set_colours(env, true);
    // install, remove and upgrade each get a distinct code. A spec is accepted in place of text
    // and styled in its printed form.
    EXPECT_EQ(style_operation("install", "x"), "\x1b[32mx\x1b[0m");
    EXPECT_EQ(style_operation("remove", "x"), "\x1b[31mx\x1b[0m");
    EXPECT_EQ(style_operation("upgrade", "x"), "\x1b[34mx\x1b[0m");
    EXPECT_EQ(style_operation("install", spec("foo (>=1.0)")), "\x1b[32mfoo (>=1.0)\x1b[0m");
    set_colours(env, false);
    // With colour off, the text comes back unchanged.
    EXPECT_EQ(style_operation("remove", "x"), "x");
}

TEST(ChangeTable, RowsHaveTheHeadersAsFieldNames) {
    test::EnvGuard env;
    set_colours(env, false);
    // The epoch "1:" and the suffix "-rc.1+b" stay in the version field, and the spec field keeps
    // its "@arm" part.
    const auto row = ChangeRow::from_change(
        Change{spec("foo @arm"), ident("foo=1:2.0-rc.1+b@arm"), kInstall});
    EXPECT_EQ(ChangeRow::headers(),
              (std::array<std::string_view, 4>{"pkgspec", "version", "operation", "notes"}));
    EXPECT_EQ(row.fields(),
              (std::array<std::string_view, 4>{"foo @arm", "1:2.0-rc.1+b", "install", ""}));
}

TEST(ChangeTable, PrintedOnStandardOutputFittedToItsTerminal) {
    test::EnvGuard env;
    set_colours(env, false);
    // A 30-column pseudo-terminal takes standard output's descriptor so the width is read from it.
    // Meanwhile std::cout's buffer is swapped for a string buffer to capture the text, and the
    // saved buffer is put back inside the block, before the redirect ends.
    test::PseudoTerminal narrow(30);
    std::ostringstream captured;
    {
        const test::FdRedirect to_terminal(STDOUT_FILENO, narrow.slave());
        auto* saved = std::cout.rdbuf(captured.rdbuf());
        print_change_table({Change{spec("foo"), ident("foo=1.0@x86_64"), kInstall}});
        std::cout.rdbuf(saved);
    }
    // Headers and cells break mid-word to fit: "pkgspec" becomes "pkgs" over "pec", and "install"
    // becomes "instal" over "l". Each extra line is padded under the other columns.
    EXPECT_EQ(captured.str(),
              " pkgs | vers | operat | not \n"
              " pec  | ion  | ion    | es  \n"
              "------+------+--------+-----\n"
              " foo  | 1.0  | instal |     \n"
              "      |      | l      |     \n");
}

// Standard error on a pseudo-terminal of `columns` columns, or on a pipe for 0.
std::string style_template(std::size_t columns) {
    // A pipe gives standard error no terminal width. Both ends are closed only after the
    // redirect's block has ended, and nothing is ever read from it.
    if (columns == 0) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
        std::string text;
        {
            const test::FdRedirect to_pipe(STDERR_FILENO, pipe_fds[1]);
            text = progress_style().template_text();
        }
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return text;
    }
    // The pseudo-terminal outlives the redirect, because locals are destroyed in reverse order of
    // declaration.
    test::PseudoTerminal terminal(static_cast<unsigned short>(columns));
    const test::FdRedirect to_terminal(STDERR_FILENO, terminal.slave());
    return progress_style().template_text();
}

TEST(ProgressStyle, FiguresShareTheHeadLineFromHundredAndOneColumns) {
    test::EnvGuard env;
    set_colours(env, false);
    const test::LocaleGuard locale("en");
    const std::string figures =
        "Speed: {bytes_per_sec}   Current: {bytes}   Total: {total_bytes}   ETA: {eta}";
    // From 101 columns, the figures join the spinner line after three spaces. At 100 columns, or
    // with no terminal, they get a line of their own above the bar.
    EXPECT_EQ(style_template(101), "{spinner} {prefix}   " + figures + "\n{wide_bar}");
    EXPECT_EQ(style_template(100), "{spinner} {prefix}\n" + figures + "\n{wide_bar}");
    EXPECT_EQ(style_template(0), "{spinner} {prefix}\n" + figures + "\n{wide_bar}");
}

TEST(ProgressStyle, PrefixIsGreenAndLabelsFollowTheLocale) {
    test::EnvGuard env;
    set_colours(env, true);
    const test::LocaleGuard locale("ja");
    // Colour codes wrap only the prefix placeholder. The labels and full-width colons come from
    // the "ja" locale, while the placeholders keep their names.
    EXPECT_EQ(style_template(0),
              "{spinner} \x1b[32m{prefix}\x1b[0m\n"
              "速度：{bytes_per_sec}   現在：{bytes}   合計：{total_bytes}   残り時間：{eta}\n"
              "{wide_bar}");
}

// Given yes, the answer stands in the question's stead on the stream the command names; else
// the question is asked, and with no terminal on standard error the answer is no.
TEST(Confirmed, YesIsEchoedAndOtherwiseTheQuestionDecides) {
    int pipe_fds[2];
    // Standard error goes to a pipe, so it is no terminal. Both defaults are tried to show that
    // default_yes does not answer when nothing can be asked.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const test::FdRedirect to_pipe(STDERR_FILENO, pipe_fds[1]);
    for (const bool default_yes : {true, false}) {
        std::ostringstream given;
        // With yes given, "y" and a newline are written to the named stream in place of the
        // question.
        EXPECT_TRUE(confirmed(true, given, "Go on?", default_yes));
        EXPECT_EQ(given.str(), "y\n");
        std::ostringstream asked;
        EXPECT_FALSE(confirmed(false, asked, "Go on?", default_yes));
        EXPECT_EQ(asked.str(), "");
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

TEST(NumberedLine, CountInBracketsThenTheText) {
    EXPECT_EQ(numbered_line(1, 3, "Downloading \"foo\"..."), "[1/3] Downloading \"foo\"...");
    // Wider counts are not padded, and empty text still leaves the space after the brackets.
    EXPECT_EQ(numbered_line(12, 12, ""), "[12/12] ");
}

TEST(InstallDate, LocalTimeWithTheZonesOffset) {
    struct Case {
        const char* tz;
        std::int64_t seconds;
        const char* text;
    };
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kYearMinus262143 = -8334601228800;  // its first second, UTC
    constexpr std::int64_t kYear262143 = 8210266876800;
    // POSIX TZ offsets count west as positive, so "XXX-1:02:03" is 1:02:03 east and prints
    // +01:02:03. Offsets show seconds only when these are non-zero. Years past 9999 take a plus
    // sign, years before 1 take a minus sign with at least four digits, and instants outside the
    // supported UTC range print "?".
    const Case cases[] = {
        {"UTC", 0, "1970-01-01 00:00:00 +00:00"},
        {"", 0, "1970-01-01 00:00:00 +00:00"},
        {"Asia/Tokyo", 0, "1970-01-01 09:00:00 +09:00"},
        {"EST5", 0, "1969-12-31 19:00:00 -05:00"},
        {"XXX-1:02:03", 0, "1970-01-01 01:02:03 +01:02:03"},
        {"XXX+0:00:30", 0, "1969-12-31 23:59:30 -00:00:30"},
        {"Africa/Monrovia", 0, "1969-12-31 23:15:30 -00:44:30"},
        {"UTC", -1, "1969-12-31 23:59:59 +00:00"},
        {"UTC", 1700000000, "2023-11-14 22:13:20 +00:00"},
        {"Asia/Tokyo", 1700000000, "2023-11-15 07:13:20 +09:00"},
        {"UTC", 253402300799, "9999-12-31 23:59:59 +00:00"},
        {"UTC", 253402300800, "+10000-01-01 00:00:00 +00:00"},
        {"UTC", -62167219200, "0000-01-01 00:00:00 +00:00"},
        {"UTC", -62167219201, "-0001-12-31 23:59:59 +00:00"},
        {"UTC", kYearMinus262143, "-262143-01-01 00:00:00 +00:00"},
        {"UTC", kYearMinus262143 - 1, "?"},
        {"UTC", kYear262143 - 1, "+262142-12-31 23:59:59 +00:00"},
        {"UTC", kYear262143, "?"},
        // The range is that of the UTC date, whatever the local one.
        {"Asia/Tokyo", kYear262143 - 1, "+262143-01-01 08:59:59 +09:00"},
        {"Asia/Tokyo", kYearMinus262143, "-262143-01-01 09:18:59 +09:18:59"},
        {"EST5", kYearMinus262143, "-262144-12-31 19:00:00 -05:00"},
        {"UTC", kMin, "?"},
        {"UTC", kMax, "?"},
    };
    for (const auto& c : cases) {
        test::EnvGuard env;
        // Each case sets TZ through its own guard. tzset after the loop re-reads TZ as it stands
        // once the last guard is gone.
        env.set("TZ", c.tz);
        EXPECT_EQ(format_install_date(c.seconds), c.text) << c.tz << " " << c.seconds;
    }
    ::tzset();
}

// A handle on a fresh root, as the system's would be inside a changed root.
class InstalledPackages : public ::testing::Test {
protected:
    // root_ is declared before handle_, so it already exists when handle_ is opened inside it.
    // Swapping the two declarations would open the handle on a root not yet made.
    InstalledPackages() : handle_(test::open_handle_in(root_.path())) {}

    void install(std::string_view identity) {
        // The insert's result is asserted, so a failed insert stops the test before any lookup.
        ASSERT_TRUE(local::insert_installation(handle_.local_db, test::installation_of(identity)));
    }

    test::ScratchDir root_;
    Korvel handle_;
    // The English locale makes the error texts below compare exactly.
    test::LocaleGuard locale_{"en"};
};

TEST_F(InstalledPackages, OneMatchIsTheInstallation) {
    install("foo=1.0@x86_64");
    install("bar=1.0@x86_64");
    auto found = find_installed_package(handle_, spec("foo"));
    ASSERT_TRUE(found) << found.error().error;
    // With only one installation matching the spec, the lookup returns it even though another
    // package is installed.
    EXPECT_EQ(found->ident().fmt(), "foo=1.0@x86_64");
}

TEST_F(InstalledPackages, NoMatchNamesTheSpec) {
    install("foo=1.0@x86_64");
    auto found = find_installed_package(handle_, spec("foo (>=2.0)"));
    ASSERT_FALSE(found);
    // A range that no installation satisfies gives the not-found text, naming the spec in its
    // printed form, with no note.
    EXPECT_EQ(found.error().error, "The specified package \"foo (>=2.0)\" was not found.");
    EXPECT_EQ(found.error().note, std::nullopt);
}

TEST_F(InstalledPackages, SeveralMatchesListTheirIdentitiesInTheNote) {
    install("foo=1.0@x86_64");
    install("foo=2.0@x86_64");
    auto found = find_installed_package(handle_, spec("foo"));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().error, "The specified package spec \"foo\" was not unique.");
    // The error names only the spec, and the note gives one " - identity" line per match.
    EXPECT_EQ(found.error().note,
              "The following packages were matched:\n - foo=1.0@x86_64\n - foo=2.0@x86_64\n");
}

TEST_F(InstalledPackages, ADatabaseFailureGivesItsText) {
    // A concept whose provider has no installation row makes the query fail.
    ASSERT_TRUE(local::insert_concept(handle_.local_db, Concept::from_str("foo"),
                                      ident("ghost=1.0@x86_64")));
    // The query's own error, taken first, is the expected text: the helper passes the database
    // error through formatted, with no note.
    auto expected = local::find_installed(handle_, spec("foo"));
    ASSERT_FALSE(expected);
    auto found = find_installed_package(handle_, spec("foo"));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().error, expected.error().fmt());
    EXPECT_EQ(found.error().note, std::nullopt);
}

}  // namespace

namespace {

constexpr std::int64_t kMaxSigned = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

// Only the two sizes matter to plan_sizes, so every other field keeps its default and each entry
// uses spec "a".
PendingInstall pending_with_sizes(std::int64_t download, std::int64_t installed) {
    repo::RepoPackage package;
    package.download_size = download;
    package.installed_size = installed;
    return PendingInstall{PlanEntry{spec("a"), std::move(package), false}, {}};
}

}  // namespace

TEST(PlanSizes, NegativeSizesCountAsNothingAndTheSumStopsAtTheLargestCount) {
    struct Case {
        std::vector<std::pair<std::int64_t, std::int64_t>> rows;  // download, installed
        std::uint64_t download;
        std::uint64_t installed;
    };
    // Negative sizes count as 0, and sums saturate. For example, {1000,1024} plus {23,512} gives
    // 1023 and 1536. In the sixth case, download is 2 × (2^63 − 1) + 2 = 2^64, one past the
    // largest count, so it stops at kMaxCount while installed stays 2^63 − 1.
    const std::vector<Case> cases = {
        {{}, 0, 0},
        {{{1000, 1024}, {23, 512}}, 1023, 1536},
        {{{-5, -1}, {7, 9}}, 7, 9},
        {{{std::numeric_limits<std::int64_t>::min(), 3}}, 0, 3},
        {{{kMaxSigned, 1}, {kMaxSigned, 1}}, 2 * static_cast<std::uint64_t>(kMaxSigned), 2},
        {{{kMaxSigned, kMaxSigned}, {kMaxSigned, 0}, {2, 0}},
         kMaxCount,
         static_cast<std::uint64_t>(kMaxSigned)},
        {{{kMaxSigned, kMaxSigned}, {kMaxSigned, kMaxSigned}, {kMaxSigned, kMaxSigned}},
         kMaxCount,
         kMaxCount},
    };
    for (const auto& c : cases) {
        std::vector<PendingInstall> pending;
        for (const auto& [download, installed] : c.rows) {
            pending.push_back(pending_with_sizes(download, installed));
        }
        const PlanSizes sizes = plan_sizes(pending);
        EXPECT_EQ(sizes.download, c.download) << c.rows.size() << " rows";
        EXPECT_EQ(sizes.installed, c.installed) << c.rows.size() << " rows";
    }
}

TEST(PlanSizes, OneByteCountAndOneSum) {
    // Zero and negative sizes both map to 0, and the largest signed value converts unchanged.
    EXPECT_EQ(byte_count(-1), 0U);
    EXPECT_EQ(byte_count(0), 0U);
    EXPECT_EQ(byte_count(kMaxSigned), static_cast<std::uint64_t>(kMaxSigned));
    EXPECT_EQ(add_byte_counts(2, 3), 5U);
    // The sum stops at the largest count instead of wrapping to 0. kMaxCount − 1 plus 1 reaches
    // that count exactly.
    EXPECT_EQ(add_byte_counts(kMaxCount, 1), kMaxCount);
    EXPECT_EQ(add_byte_counts(kMaxCount - 1, 1), kMaxCount);
}

}  // namespace korvel::cli::common
