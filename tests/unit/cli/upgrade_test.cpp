/*
 * Tests the upgrade subcommand. parse_command_line turns its arguments either into a Cli holding
 * the yes flag and an optional list of PkgSpec items, or into a ParseExit with a status.
 * plan_changes turns an UpgradePlan into an ordered list of install and remove changes.
 */
#include "cli/src/upgrade.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/src/command_line.h"

namespace korvel::cli::upgrade {
namespace {

// Both helpers dereference the parse result, so they are only for text known to parse.
PkgSpec spec(std::string_view text) { return *PkgSpec::from_str(text); }
PkgIdent ident(std::string_view text) { return *PkgIdent::from_str(text); }

// Reads the error of text that must fail to parse, giving the message the command line is expected
// to repeat.
std::string spec_error(std::string_view text) { return PkgSpec::from_str(text).error().fmt(); }

struct Parsed {
    std::variant<korvel::cli::Cli, ParseExit> result;
    std::string err;
};

// Prefixes the program name and the subcommand, so cases list only what follows upgrade. Standard
// output is dropped and only the error text is kept.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), {"korvel-cli", "upgrade"});
    std::ostringstream out, err;
    auto result = parse_command_line(args, out, err);
    return {std::move(result), err.str()};
}

struct ParseCase {
    std::vector<std::string> args;
    bool yes;
    std::optional<std::vector<std::string>> items;
};

TEST(UpgradeCommandLine, ReadsTheFlagAndTheSpecs) {
    // No specs gives no list at all rather than an empty one. The flag may follow the specs, and a
    // spec with spaces and parentheses is a single argument.
    const ParseCase cases[] = {
        {{}, false, std::nullopt},
        {{"-y"}, true, std::nullopt},
        {{"--yes", "foo"}, true, std::vector<std::string>{"foo"}},
        {{"foo (>=1.0)", "bar@x86_64", "-y"}, true,
         std::vector<std::string>{"foo (>=1.0)", "bar@x86_64"}},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<korvel::cli::Cli>(parsed.result)) << parsed.err;
        const auto& command = std::get<korvel::cli::Cli>(parsed.result).command.value;
        ASSERT_TRUE(std::holds_alternative<Command::Upgrade>(command));
        const Cli& cli = std::get<Command::Upgrade>(command).cli;
        EXPECT_EQ(cli.yes, c.yes);
        ASSERT_EQ(cli.items.has_value(), c.items.has_value());
        if (!c.items) continue;
        std::vector<PkgSpec> expected;
        for (const auto& text : *c.items) expected.push_back(spec(text));
        EXPECT_EQ(*cli.items, expected);
    }
}

TEST(UpgradeCommandLine, ASpecThatDoesNotReadIsAUsageError) {
    for (std::string bad : {"foo bar", "foo (=)", "a/b"}) {
        auto parsed = parse({"-y", bad});
        ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed.result)) << bad;
        EXPECT_EQ(std::get<ParseExit>(parsed.result).status, 2);
        // A bad spec exits with status 2. The error text must begin with the ITEMS label followed
        // by the spec parser's own message; rfind at position 0 checks that prefix.
        EXPECT_EQ(parsed.err.rfind("error: ITEMS: " + spec_error(bad), 0), 0u) << parsed.err;
    }
}

// foo is both removed at 1.0.0 and installed at 2.0.0, and the two stay separate changes. Each
// change's ident keeps name, version and arch even where its pkgspec is shortened.
TEST(UpgradeChanges, InstallsComeFirstAndRemovalsGoByBareName) {
    UpgradePlan plan;
    plan.remove = {ident("foo=1.0.0@x86_64"), ident("bar=1.0.0@x86_64")};
    for (const auto* text : {"dep=2.0.0@x86_64", "foo=2.0.0@x86_64"}) {
        PlanEntry entry;
        entry.package.manifest.name = ident(text).name;
        entry.package.manifest.version = ident(text).version;
        entry.package.manifest.arch = ident(text).arch;
        // Each install's pkgspec is the name with an arch constraint, and fmt gives that text
        // back.
        entry.pkgspec = spec(entry.package.manifest.name + " @x86_64");
        plan.install.push_back(entry);
    }
    const auto changes = plan_changes(plan);
    ASSERT_EQ(changes.size(), 4u);
    const std::pair<std::string, std::string_view> expected[] = {
        {"dep @x86_64", common::kInstall},
        {"foo @x86_64", common::kInstall},
        {"foo", common::kRemove},
        {"bar", common::kRemove},
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].pkgspec.fmt(), expected[i].first) << i;
        EXPECT_EQ(changes[i].operation, expected[i].second) << i;
    }
    EXPECT_EQ(changes[1].ident.fmt(), "foo=2.0.0@x86_64");
    EXPECT_EQ(changes[3].ident.fmt(), "bar=1.0.0@x86_64");
}

}  // namespace
}  // namespace korvel::cli::upgrade
