/*
 * Drives parse_command_line through the parse helper and checks the two outcomes it can give: a
 * Cli holding the chosen subcommand's fields, or a ParseExit with a status and text on standard
 * output or standard error. The helper prepends the program name and captures both streams. kTable
 * lists every subcommand with its about text in the order of the command variant's alternatives. A
 * subcommand's row there must therefore match its variant index and its place in help listings.
 * Asked-for help exits with status 0 on standard output; usage errors and a bare program name exit
 * with status 2 on standard error.
 */
#include "cli/src/command_line.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace korvel::cli {
namespace {

// Everything one parse produces is kept together, so a failing assertion can print the error text
// beside the result.
struct Parsed {
    std::variant<Cli, ParseExit> result;
    std::string out;
    std::string err;
};

// "korvel-cli" goes first as the program name, since the usage lines checked below begin with it.
// A fresh pair of streams per call keeps one parse's text out of the next.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "korvel-cli");
    std::ostringstream out, err;
    auto result = parse_command_line(args, out, err);
    return {std::move(result), out.str(), err.str()};
}

// Order matters here. The first test compares each row's position with the variant index chosen,
// and the help and missing-subcommand tests expect this order in their listings.
const std::pair<std::string_view, std::string_view> kTable[] = {
    {"clean", "Clean cache data"},
    {"info", "Get package information"},
    {"init-db", "Explicitly initialize the database"},
    {"install", "Install one or more packages"},
    {"upgrade", "Upgrade installed packages"},
    {"print", "Print configuration information"},
    {"remove", "Remove one or more packages"},
    {"repo-admin", "Administrate repository service"},
    {"update", "Update repository indexes"},
    {"select", "Select global link"},
    {"reconfigure", "Run configure scripts"},
};

// The fewest arguments with which a subcommand parses, for those that require some.
std::vector<std::string> minimal_arguments(std::string_view name) {
    // Subcommands absent here get no arguments, so clean, init-db, install, upgrade, remove and
    // update must parse bare.
    static const std::map<std::string_view, std::vector<std::string>> table = {
        {"print", {"profile.host_arch"}},
        {"select", {"/usr/bin/tool"}},
        {"info", {"foo"}},
        {"reconfigure", {"foo"}},
        {"repo-admin", {"served"}},
    };
    // A name not in the table yields an empty list rather than an error.
    auto found = table.find(name);
    return found == table.end() ? std::vector<std::string>{} : found->second;
}

TEST(CommandLine, EachSubcommandChoosesItsAlternativeInTableOrder) {
    // For example, row 2 (init-db) must yield alternative index 2, with --chroot read into
    // cli.chroot before the subcommand.
    for (std::size_t i = 0; i < std::size(kTable); ++i) {
        std::vector<std::string> args = {"--chroot", "some/root", std::string(kTable[i].first)};
        for (auto& argument : minimal_arguments(kTable[i].first)) args.push_back(argument);
        auto parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<Cli>(parsed.result)) << kTable[i].first << parsed.err;
        const Cli& cli = std::get<Cli>(parsed.result);
        EXPECT_EQ(cli.command.value.index(), i) << kTable[i].first;
        EXPECT_EQ(cli.chroot, std::filesystem::path("some/root"));
        // A successful parse writes nothing to either stream.
        EXPECT_EQ(parsed.out + parsed.err, "");
    }
    // Without --chroot the field stays empty rather than holding some default path.
    auto plain = parse({"init-db"});
    ASSERT_TRUE(std::holds_alternative<Cli>(plain.result));
    EXPECT_FALSE(std::get<Cli>(plain.result).chroot.has_value());
}

TEST(CommandLine, RemoveReadsItsItemsAsSpecsInOrder) {
    struct Case {
        std::vector<std::string> args;
        bool yes;
        std::vector<std::string> specs;  // the text forms of the items read
    };
    // The printed forms show fmt normalising the text: "bar(>=1)" gains a space, and
    // "foo=1.0@x86_64" becomes "foo (=1.0) @x86_64". A repeated item is kept twice, and -y or
    // --yes may sit among the items.
    const std::vector<Case> cases = {
        {{"remove"}, false, {}},
        {{"remove", "-y"}, true, {}},
        {{"remove", "foo", "--yes", "bar(>=1)", "foo"}, true, {"foo", "bar (>=1)", "foo"}},
        {{"remove", "foo=1.0@x86_64"}, false, {"foo (=1.0) @x86_64"}},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<Cli>(parsed.result)) << parsed.err;
        const auto& command = std::get<Cli>(parsed.result).command.value;
        ASSERT_TRUE(std::holds_alternative<Command::Remove>(command));
        const auto& cli = std::get<Command::Remove>(command).cli;
        EXPECT_EQ(cli.yes, c.yes) << c.args.size();
        std::vector<std::string> specs;
        for (const auto& item : cli.items) specs.push_back(item.fmt());
        EXPECT_EQ(specs, c.specs);
    }
}

TEST(CommandLine, RemoveRefusesAnItemThatIsNoSpec) {
    // The spec before the faulty one reads; the whole command line is still refused.
    for (const auto& item : {"foo (", "a b", "foo/x", "foo (=1.0,,)"}) {
        // Each refused text comes after the good spec "ok". So a bad item anywhere fails the whole
        // parse, with status 2 and the remove usage on standard error.
        auto parsed = parse({"remove", "ok", item});
        ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed.result)) << item;
        EXPECT_EQ(std::get<ParseExit>(parsed.result).status, 2) << item;
        EXPECT_NE(parsed.err.find("Usage: korvel-cli remove"), std::string::npos) << parsed.err;
    }
}

TEST(CommandLine, InstallKeepsItsItemsAsTextsInOrder) {
    struct Case {
        std::vector<std::string> args;
        bool file;
        bool yes;
        std::vector<std::string> items;
    };
    // Flags may come before, between or after the items, and the items keep the order given.
    const Case cases[] = {
        {{}, false, false, {}},
        {{"-f"}, true, false, {}},
        {{"b", "-y", "a"}, false, true, {"b", "a"}},
        {{"--file", "--yes", "./x.pkg", "y.pkg"}, true, true, {"./x.pkg", "y.pkg"}},
        // Not a spec, but reading specs is the handler's job.
        {{"no good (>=", "@"}, false, false, {"no good (>=", "@"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"install"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<Cli>(parsed.result)) << parsed.err;
        const auto& command = std::get<Cli>(parsed.result).command.value;
        ASSERT_TRUE(std::holds_alternative<Command::Install>(command));
        // install keeps raw strings, unlike remove, so its items compare directly as text.
        const install::Cli& cli = std::get<Command::Install>(command).cli;
        EXPECT_EQ(cli.file, c.file);
        EXPECT_EQ(cli.yes, c.yes);
        EXPECT_EQ(cli.items, c.items);
    }
}

TEST(CommandLine, InstallHelpListsItsArguments) {
    // Help gives a ParseExit, not a Cli. The texts sought are the flag spellings, their
    // descriptions, and the positional name with its description.
    auto parsed = parse({"install", "--help"});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed.result));
    for (const std::string_view text :
         {"-f,--file", "Force the specified items to be files", "-y,--yes",
          "Don't require manual confirmation", "ITEMS", "Items to be installed"}) {
        EXPECT_NE(parsed.out.find(text), std::string::npos) << text << parsed.out;
    }
}

TEST(CommandLine, HelpGoesToStandardOutputWithStatusZero) {
    // A help flag written after the program, before a subcommand, asks for the program's help.
    const std::vector<std::vector<std::string>> cases = {
        {"--help"}, {"-h"}, {"help"}, {"--chroot", "/x", "--help"}, {"-h", "install"},
        {"--help", "init-db"}};
    // For "-h install" and "--help init-db", the subcommand after the flag does not narrow the
    // help to that subcommand.
    for (const auto& args : cases) {
        auto parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed.result)) << args[0];
        EXPECT_EQ(std::get<ParseExit>(parsed.result).status, 0);
        EXPECT_EQ(parsed.err, "");
        // The program's listing: every subcommand with its about text, in table order.
        std::size_t previous = 0;
        for (const auto& [name, about] : kTable) {
            // Names are sought indented by two spaces and followed by a space, so a name is not
            // matched inside another word. Each must appear after the one before, with its about
            // text after it. Because previous starts at 0, the first name cannot sit at offset 0.
            const auto at = parsed.out.find("  " + std::string(name) + " ");
            ASSERT_NE(at, std::string::npos) << name;
            EXPECT_GT(at, previous) << name;
            EXPECT_NE(parsed.out.find(std::string(about), at), std::string::npos) << about;
            previous = at;
        }
    }
}

TEST(CommandLine, ASubcommandsHelpGoesToStandardOutput) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"help", "install"}, {"install", "--help"}, {"init-db", "-h"}}) {
        auto parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed.result));
        EXPECT_EQ(std::get<ParseExit>(parsed.result).status, 0);
        // For "help install" the name is the second word; otherwise it is the first.
        const std::string& name = args[0] == "help" ? args[1] : args[0];
        EXPECT_NE(parsed.out.find("Usage: korvel-cli " + name), std::string::npos) << parsed.out;
        // A subcommand's help leaves out the program's listing of subcommands.
        EXPECT_EQ(parsed.out.find("Subcommands:"), std::string::npos);
    }
}

TEST(CommandLine, NoArgumentAtAllPrintsTheHelpOnStandardErrorWithStatusTwo) {
    std::ostringstream out, err;
    const std::vector<std::string> just_the_program = {"korvel-cli"};
    // With only the program name, the program's help still prints, but as an error: on standard
    // error with status 2, and nothing on standard output.
    auto result = parse_command_line(just_the_program, out, err);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
    EXPECT_EQ(std::get<ParseExit>(result).status, 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.str().find("Explicitly initialize the database"), std::string::npos);
}

TEST(CommandLine, UsageErrorsGoToStandardErrorWithStatusTwo) {
    // Each case pairs arguments with text the error must contain. Refused are: --chroot after the
    // subcommand, given twice, or given without its value; --version; unknown names and flags; and
    // surplus arguments to subcommands that take none.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--chroot", "/x"}, "requires a subcommand"},
        {{"--version"}, "--version"},
        {{"--chroot", "/a", "--chroot", "/b", "init-db"}, "--chroot"},
        {{"init-db", "--chroot", "/x"}, "--chroot"},
        {{"init-db", "extra"}, "extra"},
        {{"update", "extra"}, "extra"},
        {{"nope"}, "nope"},
        {{"help", "nope"}, "nope"},
        {{"--chroot"}, "--chroot"},
        {{"-x", "init-db"}, "-x"},
    };
    for (const auto& [args, mentioned] : cases) {
        auto parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed.result)) << args[0];
        EXPECT_EQ(std::get<ParseExit>(parsed.result).status, 2) << args[0];
        EXPECT_EQ(parsed.out, "");
        // rfind starting at 0 can only match at offset 0, so this checks that the error text
        // begins with "error: ".
        EXPECT_EQ(parsed.err.rfind("error: ", 0), 0u) << parsed.err;
        EXPECT_NE(parsed.err.find(mentioned), std::string::npos) << parsed.err;
        EXPECT_NE(parsed.err.find("Usage: korvel-cli"), std::string::npos) << parsed.err;
    }
}

// Reads a spec independently of the parser, so whole values can be compared. It is called only on
// texts expected to read.
PkgSpec spec_of(std::string_view text) { return PkgSpec::from_str(text).value(); }

TEST(CommandLine, InfoReadsItsSpecWhileParsing) {
    // Unlike install, info turns its argument into a PkgSpec while parsing, so an unreadable spec
    // becomes a usage error at parse time.
    auto parsed = parse({"info", "foo (>=1.0) @x86_64"});
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed.result)) << parsed.err;
    const auto& command = std::get<Cli>(parsed.result).command.value;
    ASSERT_TRUE(std::holds_alternative<Command::Info>(command));
    EXPECT_EQ(std::get<Command::Info>(command).cli.pkgspec, spec_of("foo (>=1.0) @x86_64"));
}

TEST(CommandLine, ReconfigureTakesAFlagASpecAndAnOptionalItem) {
    struct Case {
        std::vector<std::string> args;
        bool non_interactive;
        std::string_view spec;
        std::optional<std::string> item;
    };
    // -I and --non-interactive both set the flag. An empty second argument is kept as "" rather
    // than treated as absent, and "../x" passes through unchanged.
    const std::vector<Case> cases = {
        {{"foo"}, false, "foo", std::nullopt},
        {{"-I", "foo=1.0@x"}, true, "foo=1.0@x", std::nullopt},
        {{"foo", "10-setup", "--non-interactive"}, true, "foo", "10-setup"},
        {{"foo", ""}, false, "foo", ""},
        {{"foo", "../x"}, false, "foo", "../x"},
    };
    for (const auto& [args, non_interactive, spec, item] : cases) {
        std::vector<std::string> line = {"reconfigure"};
        line.insert(line.end(), args.begin(), args.end());
        auto parsed = parse(line);
        ASSERT_TRUE(std::holds_alternative<Cli>(parsed.result)) << args[0] << parsed.err;
        const auto& command = std::get<Cli>(parsed.result).command.value;
        ASSERT_TRUE(std::holds_alternative<Command::Reconfigure>(command));
        const auto& cli = std::get<Command::Reconfigure>(command).cli;
        EXPECT_EQ(cli.non_interactive, non_interactive) << args[0];
        EXPECT_EQ(cli.pkgspec, spec_of(spec)) << args[0];
        EXPECT_EQ(cli.item, item) << args[0];
    }
}

TEST(CommandLine, ASpecThatDoesNotReadIsAUsageError) {
    // A missing spec names PKGSPEC, and an unreadable one carries the spec reader's message. A
    // surplus argument or an unknown flag such as --interactive is named. The usage printed is the
    // subcommand's own.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"info"}, "PKGSPEC"},
        {{"info", "foo (nonsense)"}, "invalid version number"},
        {{"info", "a b"}, "invalid package name"},
        {{"info", "foo", "bar"}, "bar"},
        {{"reconfigure"}, "PKGSPEC"},
        {{"reconfigure", "-I", "foo ("}, "invalid version number"},
        {{"reconfigure", "foo", "item", "third"}, "third"},
        {{"reconfigure", "--interactive", "foo"}, "--interactive"},
    };
    for (const auto& [args, mentioned] : cases) {
        auto parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed.result)) << args.back();
        EXPECT_EQ(std::get<ParseExit>(parsed.result).status, 2) << args.back();
        EXPECT_EQ(parsed.out, "");
        EXPECT_NE(parsed.err.find(mentioned), std::string::npos) << parsed.err;
        EXPECT_NE(parsed.err.find("Usage: korvel-cli " + args[0]), std::string::npos)
            << parsed.err;
    }
}

TEST(CommandLine, TheMissingSubcommandErrorListsThemInOrder) {
    // The missing-subcommand error lists every name, comma-separated, in kTable order.
    auto parsed = parse({"--chroot", "/x"});
    EXPECT_NE(parsed.err.find("clean, info, init-db, install, upgrade, print, remove, "
                              "repo-admin, update, select, reconfigure"),
              std::string::npos)
        << parsed.err;
}

}  // namespace
}  // namespace korvel::cli
