#include "cli/src/term/table.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/src/term/width.h"

namespace korvel::cli::term {
namespace {

std::string table(const std::vector<std::string>& headers,
                  const std::vector<std::vector<std::string>>& rows, std::size_t width) {
    std::ostringstream out;
    write_table(out, headers, rows, width);
    return out.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Table, ColumnsNarrowInTurnFromTheFirstPassingOverEmptyOnes) {
    struct Case {
        std::vector<std::size_t> content;
        std::size_t width;
        std::vector<std::size_t> fitted;
    };
    const Case cases[] = {
        // 9+9+11+7 and 5 frame and separator characters: 41; eleven steps, round and round.
        {{7, 7, 9, 5}, 41, {9, 9, 11, 7}},
        {{7, 7, 9, 5}, 40, {8, 9, 11, 7}},
        {{7, 7, 9, 5}, 30, {6, 6, 8, 5}},
        // A column down to its padding is passed over.
        {{0, 10}, 10, {2, 5}},
        {{5, 0, 5}, 12, {3, 2, 3}},
        // Nothing more to take: every column at its padding, the measure still too wide.
        {{3, 3}, 3, {2, 2}},
        {{}, 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit_column_widths(c.content, c.width), c.fitted) << c.width;
    }
}

TEST(Table, CellsBreakAtTheirColumnAndNarrowColumnsShowNothing) {
    // Columns 9 and 3 wide with their padding, measure 9+3+3 = 15; at 12 the first loses two
    // and the second one, leaving 5 and 0 columns of text.
    EXPECT_EQ(table({"h", "x"}, {{"abcdefg", "y"}}, 12),
              " h     |  \n"
              "-------+--\n"
              " abcde |  \n"
              " fg    |  \n");
    // Every column down to its padding.
    EXPECT_EQ(table({"a", "b"}, {{"xyz", "q"}}, 5),
              "  |  \n"
              "--+--\n"
              "  |  \n");
}

TEST(Table, WideCharactersTakeTwoColumnsAndBreakWhole) {
    EXPECT_EQ(table({"name", "v"}, {{"日本語", "1"}}, 80),
              " name   | v \n"
              "--------+---\n"
              " 日本語 | 1 \n");
    // Content 6 narrowed to 5: two wide characters fit, the third goes below; the piece is
    // padded to the column.
    EXPECT_EQ(table({"name", "v"}, {{"日本語", "1"}}, 13),
              " name  | v \n"
              "-------+---\n"
              " 日本  | 1 \n"
              " 語    |   \n");
}

TEST(Table, AWideTableFitsEightyColumnsAndKeepsEveryCharacter) {
    const std::string long_name(70, 'n');
    const std::string long_version = "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20";
    const auto text = table({"pkgspec", "version", "operation", "notes"},
                            {{long_name, long_version, "install", ""}}, 80);
    const auto lines = lines_of(text);
    ASSERT_GT(lines.size(), 3u);
    for (const auto& line : lines) EXPECT_LE(display_width(line), 78u) << line;
    std::string first_column;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        std::string cell = lines[i].substr(0, lines[i].find('|'));
        std::erase(cell, ' ');
        first_column += cell;
    }
    EXPECT_EQ(first_column, long_name);
}

}  // namespace
}  // namespace korvel::cli::term
