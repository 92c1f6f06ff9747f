/*
 * Checks how print_cli_error lays out an error and its optional note, with and without colour, and
 * its localized prefixes. It also checks that CliError::from takes an error's display text and
 * leaves the note empty.
 */
#include "cli/src/error.h"

#include <gtest/gtest.h>

#include <sstream>

#include "src/common/database_error.h"
#include "src/common/io_error.h"
#include "tests/unit/support/locale_guard.h"

namespace korvel::cli {
namespace {

// Captures what print_cli_error writes, so the tests can compare whole strings.
std::string printed(const CliError& failure, bool colour) {
    std::ostringstream out;
    print_cli_error(failure, out, colour);
    return out.str();
}

TEST(CliError, PrintsTheErrorAndTheNoteOnTheirOwnLines) {
    test::LocaleGuard english("en");
    EXPECT_EQ(printed({"boom", std::nullopt}, false), "error: boom\n");
    // In colour, the error line is wrapped in the ANSI red code and the note in blue, each closed
    // before its line break.
    EXPECT_EQ(printed({"boom", std::nullopt}, true), "\x1b[31merror: boom\x1b[0m\n");
    EXPECT_EQ(printed({"boom", "try again"}, true),
              "\x1b[31merror: boom\x1b[0m\n\x1b[34mnote: try again\x1b[0m\n");
    // A note ending in a line break stays inside its colour and is followed by an empty line.
    EXPECT_EQ(printed({"boom", "a\nb\n"}, true),
              "\x1b[31merror: boom\x1b[0m\n\x1b[34mnote: a\nb\n\x1b[0m\n");
}

TEST(CliError, FollowsTheCurrentLocale) {
    // These locales use their own prefixes followed by a full-width colon with no space.
    const std::pair<std::string_view, std::string> cases[] = {
        {"ja", "エラー：boom\n備考：n\n"},
        {"zh-CN", "错误：boom\n备注：n\n"},
    };
    for (const auto& [locale, expected] : cases) {
        test::LocaleGuard guard(locale);
        EXPECT_EQ(printed({"boom", "n"}, false), expected);
    }
}

TEST(CliError, FromAnyErrorTakesItsDisplayText) {
    // Error code 2 takes the system's message text followed by "(os error 2)".
    const auto from_io = CliError::from(korvel::common::IoError::from_code(2));
    EXPECT_EQ(from_io.error, "No such file or directory (os error 2)");
    EXPECT_FALSE(from_io.note.has_value());
    EXPECT_EQ(CliError::from(DatabaseError::no_row()).error, "Query returned no rows");
}

}  // namespace
}  // namespace korvel::cli
