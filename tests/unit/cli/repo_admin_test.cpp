/*
 * Tests the repo-admin subcommand's helpers. These are the error makers that put a quoted value in
 * front of an error chain, the download progress callback, creating the repository index database,
 * and the parsing of its repository path and its add, remove and clone options. The index tests
 * run on real files in a scratch directory. The parse helper feeds each argument list through the
 * full korvel-cli command line and keeps what was written to standard error.
 */
#include "cli/src/repo_admin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/src/command_line.h"
#include "src/common/io_error.h"
#include "src/manifest.h"
#include "tests/unit/support/scratch_dir.h"

namespace korvel::cli::repo_admin {
namespace {

using korvel::common::IoError;

// Each maker puts its value in double quotes as the first link of the chain; message_error adds no
// prefix. The os error 2 text is how IoError formats ENOENT.
TEST(RepoAdminErrors, EachMakerPutsItsValueInQuotesBeforeTheErrorsText) {
    const PkgIdent ident = PkgIdent::from_str("foo=1.0@x").value();
    const IoError missing = IoError::from_code(ENOENT);
    const ReadPackageError manifest{ReadPackageError::Kind::Manifest,
                                    IoError::custom("missing field `arch` at line 1 column 2")};
    const struct {
        ChainedError made;
        std::string text;
    } cases[] = {
        {message_error(missing), "No such file or directory (os error 2)"},
        {message_error(ChainedError("as it is")), "as it is"},
        {ident_error(ident, missing), "\"foo=1.0@x\": No such file or directory (os error 2)"},
        {file_error(std::filesystem::path("pkgs/a b.pkg"), manifest),
         "\"pkgs/a b.pkg\": failed to read package manifest: missing field `arch` at line 1 "
         "column 2"},
        // A chain keeps its links when it is wrapped again.
        {file_error(std::filesystem::path("p"), ChainedError("inner").context("middle")),
         "\"p\": middle: inner"},
    };
    for (const auto& [made, text] : cases) EXPECT_EQ(made.fmt(), text);
    // chain() lists the links outermost first, so wrapping an error that already has context puts
    // the quoted path in front of both existing links.
    EXPECT_EQ(file_error(std::filesystem::path("p"), ChainedError("inner").context("middle"))
                  .chain(),
              (std::vector<std::string>{"\"p\"", "middle", "inner"}));
    // Empty links are still joined with the ": " separator.
    EXPECT_EQ(ChainedError("").context("").fmt(), ": ");
}

// The bar draws to a pipe, so no real terminal is needed. Each call must set both length and
// position to the values reported, including a total of zero and a position above or below the
// total.
TEST(RepoAdminProgress, TheBarFollowsTheDownloadUnderWay) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    {
        term::ProgressBar bar(0, term::ProgressStyle::default_style(),
                              term::DrawTarget::terminal(pipe_fds[1]));
        const std::uint64_t steps[][2] = {{1024, 4000}, {4000, 4000}, {10, 0}, {0, 7}};
        for (const auto& [done, total] : steps) {
            show_download_progress(bar, done, total);
            EXPECT_EQ(bar.length(), total);
            EXPECT_EQ(bar.position(), done);
        }
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// Lists the user tables in name order, leaving out SQLite's own tables, whose names start with
// sqlite_.
std::vector<std::string> table_names(korvel::common::Connection& db) {
    return db
        .query_all("SELECT \"name\" FROM \"sqlite_master\" WHERE \"type\" = 'table' AND "
                   "\"name\" NOT LIKE 'sqlite_%' ORDER BY \"name\"",
                   [](const korvel::common::Row& row) { return row.text(0); })
        .value();
}

// Opening the same path a second time must neither recreate nor empty the tables. The row inserted
// before the first connection went out of scope is still counted afterwards.
TEST(RepoAdminIndex, CreatingMakesBothTablesAndKeepsAnExistingIndexsRows) {
    test::ScratchDir dir;
    const auto path = dir / "repo.db";
    {
        auto db = create_repo_db(path);
        ASSERT_TRUE(db) << db.error().fmt();
        EXPECT_EQ(table_names(*db), (std::vector<std::string>{"concept", "package"}));
        ASSERT_TRUE(db->execute("INSERT INTO \"concept\"(\"concept_ident\", \"provider\") "
                                "VALUES('virt', 'foo=1@x')"));
    }
    auto again = create_repo_db(path);
    ASSERT_TRUE(again) << again.error().fmt();
    auto count = again->query_single("SELECT count(*) FROM \"concept\"",
                                     [](const korvel::common::Row& row) { return row.int64(0); });
    EXPECT_EQ(count.value(), 1);
}

// A path under a directory that does not exist fails with the path in the message, and the
// directory is not created. A file of 4096 arbitrary bytes fails with SQLite's not a database
// error.
TEST(RepoAdminIndex, ADirectoryThatIsMissingOrAnIndexThatIsNoDatabaseFails) {
    test::ScratchDir dir;
    auto missing = create_repo_db(dir / "missing" / "repo.db");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().fmt().find("missing/repo.db"), std::string::npos)
        << missing.error().fmt();
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

    std::ofstream(dir / "repo.db") << std::string(4096, 'x');
    auto garbage = create_repo_db(dir / "repo.db");
    ASSERT_FALSE(garbage);
    EXPECT_NE(garbage.error().fmt().find("not a database"), std::string::npos)
        << garbage.error().fmt();
}

// Holds either the parsed command line or the ParseExit that stopped parsing, along with whatever
// was written to standard error.
struct Parsed {
    std::variant<korvel::cli::Cli, ParseExit> result;
    std::string err;
};

// Prepends the program name and the subcommand, so each case lists only the subcommand's own
// arguments.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), {"korvel-cli", "repo-admin"});
    std::ostringstream out, err;
    auto result = parse_command_line(args, out, err);
    return {std::move(result), err.str()};
}

// Repeated -a values are kept in order, duplicates included, and options may come before or after
// the positional repository. The -r values are parsed into identities.
TEST(RepoAdminCommandLine, OptionsKeepTheirOrderAndMayStandBeforeOrAfterRepo) {
    const struct {
        std::vector<std::string> args;
        repo_admin::Cli expected;
    } cases[] = {
        {{"served"}, {"served", {}, {}, std::nullopt}},
        {{"-a", "x.pkg", "served", "--add-package", "y.pkg", "-a", "x.pkg"},
         {"served", {"x.pkg", "y.pkg", "x.pkg"}, {}, std::nullopt}},
        {{"-r", "b=2@x", "--remove-package", "a=1.0-rc.1+b@y", "served", "-c", "http://h/r/"},
         {"served",
          {},
          {PkgIdent::from_str("b=2@x").value(), PkgIdent::from_str("a=1.0-rc.1+b@y").value()},
          "http://h/r/"}},
        {{"--clone", "u", "-a", "p", "-r", "a=1@x", "/srv/r"},
         {"/srv/r", {"p"}, {PkgIdent::from_str("a=1@x").value()}, "u"}},
    };
    for (const auto& [args, expected] : cases) {
        auto parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<korvel::cli::Cli>(parsed.result)) << args[0] << parsed.err;
        const auto& command = std::get<korvel::cli::Cli>(parsed.result).command.value;
        ASSERT_TRUE(std::holds_alternative<Command::RepoAdmin>(command));
        const auto& cli = std::get<Command::RepoAdmin>(command).cli;
        EXPECT_EQ(cli.repo, expected.repo);
        EXPECT_EQ(cli.add_package, expected.add_package);
        EXPECT_EQ(cli.remove_package, expected.remove_package);
        EXPECT_EQ(cli.clone, expected.clone);
    }
}

// Every case must end parsing with status 2 and an error text starting with "error: ". The cases
// are an invalid identity for -r, a missing or extra positional argument, or -c without a value.
TEST(RepoAdminCommandLine, AnythingButAnIdentityToRemoveIsAUsageError) {
    const std::vector<std::vector<std::string>> cases = {
        {"served", "-r", "no identity"},  {"served", "-r", "bare"},
        {"served", "-r", "a=1..0@x"},     {"served", "-r", "a=1@x", "-r", "a b=1@x"},
        {},                               {"one", "two"},
        {"served", "-a", "x", "y"},       {"served", "-c"},
    };
    for (const auto& args : cases) {
        auto parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed.result))
            << (args.empty() ? "" : args.back());
        EXPECT_EQ(std::get<ParseExit>(parsed.result).status, 2);
        EXPECT_EQ(parsed.err.rfind("error: ", 0), 0u) << parsed.err;
    }
}

// --help also ends parsing with a ParseExit. The help text goes to the output stream and names
// each option with its long form, value name and description.
TEST(RepoAdminCommandLine, HelpNamesEveryValueWithItsText) {
    std::ostringstream out, err;
    const std::vector<std::string> args = {"korvel-cli", "repo-admin", "--help"};
    auto result = parse_command_line(args, out, err);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
    const std::string help = out.str();
    for (const char* text :
         {"REPO", "Path of the repository serve directory", "-a,--add-package ADD_PACKAGE",
          "Add package(s) to the repository", "-r,--remove-package REMOVE_PACKAGE",
          "Remove package(s) from the repository", "-c,--clone CLONE",
          "Clone or pull remote repository"}) {
        EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
    }
}

}  // namespace
}  // namespace korvel::cli::repo_admin
