/*
 * Checks download_packages and its helpers against a local fault server and real cached repository
 * indexes. Cached archives are used without a request, each package is checked against its own
 * repository's row, and URLs are tried in order with a Range request to resume a cut-off body.
 * Failures are printed, the first package that cannot be had ends the batch, and unsafe identities
 * are refused. Each test configures URLs and publishes rows, then sets the server's routes before
 * calling download_on. BarTerminal renders what the progress bar wrote so the tests can compare
 * the lines above the bar and read the bar's figures.
 */
#include "cli/src/common/downloads.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "src/common/checksum.h"
#include "tests/unit/support/env_guard.h"
#include "tests/unit/support/fault_server.h"
#include "tests/unit/support/handle.h"
#include "tests/unit/support/locale_guard.h"
#include "tests/unit/support/nginx_server.h"
#include "tests/unit/support/package_world.h"
#include "tests/unit/support/pseudo_terminal.h"
#include "tests/unit/support/scratch_dir.h"
#include "tests/unit/support/screen.h"

namespace korvel::cli::common {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Lines = std::vector<std::string>;
using Clock = term::DrawTarget::Clock;

// Returns the path so it can be used in member initializers, where it creates the directory before
// the member that needs it.
fs::path made_directory(const fs::path& path) {
    fs::create_directories(path);
    return path;
}

// Binary mode keeps the bytes exactly as given, and opening the stream truncates any earlier
// content.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives deterministic bytes of a chosen length; for i = 0 and seed 1 the first byte is 31. Seeds 1
// and 9 differ by 248 at every position, so the same count yields a different body with a
// different checksum.
std::string archive_bytes(std::size_t count, unsigned seed) {
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) {
        bytes += static_cast<char>((i * 7 + i / 253 + seed * 31) % 256);
    }
    return bytes;
}

// The bar's terminal: a pseudo-terminal with the screen a person would see, and a clock that
// moves a second at every look, so that every change of the bar is drawn.
class BarTerminal {
public:
    // Wide enough that no line above the bar wraps.
    static constexpr unsigned short kColumns = 200;

    // env_ is declared before terminal_, so TERM is already set when the pseudo-terminal is built.
    BarTerminal() : terminal_(kColumns) { env_.set("TERM", "xterm"); }

    // Each call builds a fresh tick counter shared by the clock's closure, so every target starts
    // at zero and its first look reads one second.
    term::DrawTarget target() {
        auto ticks = std::make_shared<Clock::duration>();
        return term::DrawTarget::terminal(terminal_.slave(), [ticks] {
            *ticks += std::chrono::seconds(1);
            return Clock::time_point(*ticks);
        });
    }

    // Everything written so far, as bytes.
    const std::string& output() {
        // Appends each drain to the kept output, so later calls still return everything written
        // since the start.
        output_ += terminal_.drain();
        return output_;
    }

    // The lines above the finished bar (its head, figures and bar rows left off).
    Lines lines_above_bar() {
        // The screen replays the bytes into rendered lines, which resolves the bar's redraws and
        // keeps only what remains visible.
        test::Screen screen(kColumns);
        screen.feed(output());
        Lines lines = screen.lines();
        // The last three lines belong to the bar, so a screen with fewer than three lines means no
        // bar was drawn.
        if (lines.size() < 3) throw std::runtime_error("no bar on the screen");
        lines.resize(lines.size() - 3);
        return lines;
    }

private:
    test::EnvGuard env_;
    test::PseudoTerminal terminal_;
    std::string output_;
};

// Every "Current:" figure the bar showed, in bytes (to the precision of its two decimals).
std::vector<double> current_figures(const std::string& output) {
    // Static, so the pattern is compiled once. "Current: 12.01 KiB" gives 12.01 × 1024 = 12298.24
    // bytes. Two decimals at KiB scale are only good to about ±5 bytes, which is why the tests
    // compare with a tolerance of 6.
    static const std::regex figure("Current: ([0-9.]+) (B|KiB|MiB)");
    std::vector<double> figures;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), figure);
         it != std::sregex_iterator(); ++it) {
        const std::string unit = (*it)[2];
        const double scale = unit == "B" ? 1 : unit == "KiB" ? 1024 : 1024 * 1024;
        figures.push_back(std::stod((*it)[1]) * scale);
    }
    return figures;
}

// A handle in a scratch root whose repositories have real cached indexes, and a fault server
// the archives are fetched from.
class Downloads : public ::testing::Test {
protected:
    // NO_COLOR keeps the output plain for exact comparison, and clearing the proxy variables keeps
    // every request on the local server.
    Downloads() {
        env_.set("NO_COLOR", "1");
        env_.set("CLICOLOR_FORCE", std::nullopt);
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
            env_.set(name, std::nullopt);
        }
    }

    // Writes the row of `ident_text` (with the checksum of `bytes` and its size as download
    // size) into the cached index of `repo_name`, and gives the pending install of it.
    PendingInstall publish(const std::string& repo_name, const std::string& ident_text,
                           const std::string& bytes) {
        // The row's download_size is the byte count that bounds the fetched body, and its checksum
        // is the prefixed SHA3-512 hex of the same bytes.
        repo::RepoPackage package;
        package.manifest = test::manifest_of(test::PackageDef{ident_text});
        package.checksum = "sha3-512:" + korvel::common::checksum::sha3_512_hex(bytes).value();
        package.download_size = static_cast<std::int64_t>(bytes.size());
        package.installed_size = 1;
        // The row is written before repo is set, so the repository name is carried only by the
        // returned pending install.
        test::must(repo::insert_package(index(repo_name), package));
        package.repo = repo_name;
        return PendingInstall{PlanEntry{test::must_spec(package.manifest.name), package, false},
                              {}};
    }

    // Opens each repository's cached index once and keeps it in indexes_. Only names that pass
    // through here get an index file, which the "index never synchronised" case relies on.
    repo::RepoDb& index(const std::string& repo_name) {
        auto found = indexes_.find(repo_name);
        if (found == indexes_.end()) {
            const auto dir = repo::repo_cache_dir(handle_.cache_dir, repo_name);
            found = indexes_.emplace(repo_name, test::must(repo::ServedRepo::open(dir))).first;
        }
        return found->second.db;
    }

    // insert_or_assign replaces any earlier URL list for the name. The list's order is the order
    // in which the URLs are tried, and an empty list leaves the package with no URL.
    void configure(const std::string& repo_name, const std::vector<std::string>& urls) {
        std::vector<korvel::common::Url> parsed;
        for (const auto& text : urls) parsed.push_back(korvel::common::Url::parse(text).value());
        handle_.repos.insert_or_assign(repo_name,
                                       config::repo::RepoEntry::from_urls(std::move(parsed)));
    }

    // The archive's place in the cache is the identity text followed by ".pkg".
    fs::path cached(const std::string& repo_name, const std::string& file_name) {
        return repo::repo_cache_dir(handle_.cache_dir, repo_name) / file_name;
    }

    // Each body goes to its own numbered file, so routes never share one. Options such as
    // {"status": 500} or {"cut_after": 3000} are passed on with body_file added.
    json serve(const std::string& bytes, json options = json::object()) {
        const auto file = files_ / std::to_string(served_++);
        write_file(file, bytes);
        options["body_file"] = file.string();
        return options;
    }

    std::vector<std::string> requested_targets() const {
        std::vector<std::string> targets;
        for (const auto& request : server_.requests()) targets.push_back(request.target);
        return targets;
    }

    // The text of the line printed for a URL that failed, before any colour is added.
    std::string failure(const std::string& url, const std::string& error) const {
        return "error: failed to download from \"" + url + "\": " + error;
    }

    Result<void, CliError> download_on(BarTerminal& terminal, std::vector<PendingInstall>& list) {
        return download_packages(handle_, list, terminal.target());
    }

    // Members are built in declaration order: dir_ must come before handle_, files_ and server_,
    // which all use it.
    test::EnvGuard env_;
    test::LocaleGuard locale_{"en"};
    test::ScratchDir dir_;
    Korvel handle_ = test::open_handle_in(dir_ / "root");
    std::map<std::string, repo::ServedRepo> indexes_;
    fs::path files_ = made_directory(dir_ / "files");
    test::FaultServer server_{made_directory(dir_ / "server")};
    int served_ = 0;
    // The three archives are 5000, 7000 and 300 bytes, so a batch of all three totals 12300.
    const std::string a_ = archive_bytes(5000, 1);
    const std::string b_ = archive_bytes(7000, 2);
    const std::string c_ = archive_bytes(300, 3);
};

// Checks that cached archives are used without any request and that the packages are numbered in
// plan order.
TEST_F(Downloads, CachedArchivesAreUsedWithoutARequestAndNumberedInPlanOrder) {
    configure("main", {server_.url("/main/")});
    std::vector<PendingInstall> list = {publish("main", "c=1.0@x", c_),
                                        publish("main", "a=2.0@x", a_),
                                        publish("main", "b=1.5@x", b_)};
    // A cached archive is trusted as it is, even when it would not pass the check.
    write_file(cached("main", "c=1.0@x.pkg"), "stale");
    write_file(cached("main", "a=2.0@x.pkg"), a_);
    write_file(cached("main", "b=1.5@x.pkg"), b_);

    BarTerminal terminal;
    ASSERT_TRUE(download_on(terminal, list));
    EXPECT_EQ(terminal.lines_above_bar(), (Lines{"[1/3] Downloading \"c=1.0@x\"...",
                                                 "[2/3] Downloading \"a=2.0@x\"...",
                                                 "[3/3] Downloading \"b=1.5@x\"..."}));
    // No request at all, not even for the stale archive, which would fail its checksum.
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(list[0].path, cached("main", "c=1.0@x.pkg"));
    EXPECT_EQ(list[1].path, cached("main", "a=2.0@x.pkg"));
    EXPECT_EQ(list[2].path, cached("main", "b=1.5@x.pkg"));
    EXPECT_EQ(read_file(list[0].path), "stale");
    // The bar ends at the batch's total: 12300 bytes.
    const auto figures = current_figures(terminal.output());
    ASSERT_FALSE(figures.empty());
    // The bar's total comes from the rows' download sizes, not from the files: 300 + 5000 + 7000 =
    // 12300, although the stale file holds only 5 bytes. 12300 / 1024 = 12.01 KiB.
    EXPECT_NEAR(figures.back(), 12300, 6);
    EXPECT_NE(terminal.output().find("Total: 12.01 KiB"), std::string::npos);
}

// Checks that each package is verified against the row in its own repository's index.
TEST_F(Downloads, EachPackageIsCheckedAgainstTheRowOfItsOwnRepository) {
    configure("main", {server_.url("/main/")});
    configure("other", {server_.url("/other/")});
    std::vector<PendingInstall> list = {publish("main", "a=2.0@x", a_),
                                        publish("other", "b=1.5@x", b_),
                                        publish("main", "c=1.0@x", c_)};
    // The same identities in the other index, with the checksums of other bytes: a row read
    // from the wrong index fails the check.
    publish("other", "a=2.0@x", b_);
    publish("main", "b=1.5@x", c_);
    publish("other", "c=1.0@x", a_);
    // Each archive is served only under its own repository's path, so a request under the wrong
    // repository would get no body.
    server_.set_routes({{"/main/a=2.0@x.pkg", serve(a_)},
                        {"/other/b=1.5@x.pkg", serve(b_)},
                        {"/main/c=1.0@x.pkg", serve(c_)}});

    BarTerminal terminal;
    const auto result = download_on(terminal, list);
    ASSERT_TRUE(result) << result.error().error;
    EXPECT_EQ(terminal.lines_above_bar(), (Lines{"[1/3] Downloading \"a=2.0@x\"...",
                                                 "[2/3] Downloading \"b=1.5@x\"...",
                                                 "[3/3] Downloading \"c=1.0@x\"..."}));
    EXPECT_EQ(requested_targets(),
              (std::vector<std::string>{"/main/a=2.0@x.pkg", "/other/b=1.5@x.pkg",
                                        "/main/c=1.0@x.pkg"}));
    EXPECT_EQ(list[0].path, cached("main", "a=2.0@x.pkg"));
    EXPECT_EQ(list[1].path, cached("other", "b=1.5@x.pkg"));
    EXPECT_EQ(list[2].path, cached("main", "c=1.0@x.pkg"));
    EXPECT_EQ(read_file(list[1].path), b_);
}

// For each way a first URL can fail, the failure is reported and the second URL must supply the
// archive. Every case expects the second request to start at byte 0.
TEST_F(Downloads, FailedUrlsAreReportedAndTheNextOneIsTried) {
    struct Case {
        const char* name;
        json first_route;  // what the first URL answers for the archive
        std::string error;
        std::optional<std::string> second_range;
    };
    const std::vector<Case> cases = {
        {"not found", json(nullptr), "http status: 404", "bytes=0-"},
        {"server error", json{{"status", 500}}, "http status: 500", "bytes=0-"},
        // The damaged file is deleted, so the next URL starts from the beginning.
        {"checksum", serve(archive_bytes(5000, 9)), "checksum failed", "bytes=0-"},
        // The row's size bounds the body; what came is deleted as well.
        {"longer than its row", serve(a_ + "and more"), "body larger than the expected 5000 bytes",
         "bytes=0-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own repository, r0 to r3, taken from its index in cases, so the cases
        // share no cache or index.
        const std::string repo_name = std::string("r") + std::to_string(&c - cases.data());
        configure(repo_name, {server_.url("/one/" + repo_name + "/"),
                              server_.url("/two/" + repo_name + "/")});
        std::vector<PendingInstall> list = {publish(repo_name, "a=2.0@x", a_)};
        json routes = {{"/two/" + repo_name + "/a=2.0@x.pkg", serve(a_)}};
        // A null first_route leaves the first URL without a route, and the server answers 404.
        if (!c.first_route.is_null()) routes["/one/" + repo_name + "/a=2.0@x.pkg"] = c.first_route;
        server_.set_routes(routes);
        // Counts the requests so far, so that only this case's two requests are checked.
        const auto before = server_.requests().size();

        BarTerminal terminal;
        ASSERT_TRUE(download_on(terminal, list));
        EXPECT_EQ(terminal.lines_above_bar(),
                  (Lines{"[1/1] Downloading \"a=2.0@x\"...",
                         failure(server_.url("/one/" + repo_name + "/a=2.0@x.pkg"), c.error)}));
        EXPECT_EQ(read_file(list[0].path), a_);
        // No temporary file is left behind after the second URL succeeds.
        EXPECT_FALSE(fs::exists(cached(repo_name, "a=2.0@x.pkg.tmp")));
        const auto requests = server_.requests();
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_EQ(requests.back().range, c.second_range);
    }
}

// Checks that a body cut off after 3000 bytes is resumed from the next URL and that the bar goes
// on from where it was.
TEST_F(Downloads, ABodyCutOffIsContinuedFromTheNextUrlAndTheBarGoesOn) {
    configure("main", {server_.url("/one/"), server_.url("/two/")});
    std::vector<PendingInstall> list = {publish("main", "a=2.0@x", a_),
                                        publish("main", "b=1.5@x", b_)};
    write_file(cached("main", "a=2.0@x.pkg"), a_);
    // Archive a is already cached, so b alone is fetched; the first URL sends 3000 of its 7000
    // bytes and stops.
    server_.set_routes({{"/one/b=1.5@x.pkg", serve(b_, {{"cut_after", 3000}})},
                        {"/two/b=1.5@x.pkg", serve(b_)}});

    BarTerminal terminal;
    ASSERT_TRUE(download_on(terminal, list));
    EXPECT_EQ(read_file(list[1].path), b_);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The second URL is asked only for the bytes still missing, from 3000 onwards.
    EXPECT_EQ(requests[1].range, "bytes=3000-");
    const Lines lines = terminal.lines_above_bar();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "[2/2] Downloading \"b=1.5@x\"...");
    // A prefix check, because the error text after the URL depends on how the connection was cut.
    EXPECT_EQ(lines[2].rfind(failure(server_.url("/one/b=1.5@x.pkg"), ""), 0), 0u) << lines[2];
    // The position counts across the batch and never goes back, the continued file included.
    const auto figures = current_figures(terminal.output());
    ASSERT_GE(figures.size(), 4u);
    for (std::size_t i = 1; i < figures.size(); ++i) EXPECT_GE(figures[i], figures[i - 1]);
    // 5000 cached bytes of a plus the 3000 kept bytes of b give 8000. The first figure above 8010
    // must already be at least 9000, and the last one 5000 + 7000 = 12000.
    const auto after_cut = std::find_if(figures.begin(), figures.end(),
                                        [](double figure) { return figure > 5000 + 3000 + 10; });
    ASSERT_NE(after_cut, figures.end());
    EXPECT_GE(*after_cut, 5000 + 3000 + 1000);
    EXPECT_NEAR(figures.back(), 12000, 6);
}

// The mailto URL cannot be joined with the file name. Its failure is still printed although the
// archive is cached, and the cache then serves the package with no request.
TEST_F(Downloads, AUrlThatCannotBeABaseIsReportedEvenForACachedArchive) {
    configure("main", {"mailto:someone@example.com", server_.url("/main/")});
    std::vector<PendingInstall> list = {publish("main", "a=2.0@x", a_)};
    write_file(cached("main", "a=2.0@x.pkg"), a_);
    BarTerminal terminal;
    ASSERT_TRUE(download_on(terminal, list));
    EXPECT_EQ(terminal.lines_above_bar(),
              (Lines{"[1/1] Downloading \"a=2.0@x\"...",
                     failure("mailto:someone@example.com", "INVALID_URL")}));
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Downloads, APasswordInAFailedUrlIsHidden) {
    const std::string base = server_.url("/main/");
    // The substr(7) strips the scheme prefix of the server's URL so that the credentials can be
    // placed after it. With no route, the single URL gets a 404 and the batch fails.
    configure("main", {"http://user:secret@" + base.substr(7)});
    std::vector<PendingInstall> list = {publish("main", "a=2.0@x", a_)};
    BarTerminal terminal;
    const auto result = download_on(terminal, list);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error, "all tries failed");
    EXPECT_EQ(terminal.lines_above_bar(),
              (Lines{"[1/1] Downloading \"a=2.0@x\"...",
                     failure("http://user:***@" + base.substr(7) + "a=2.0@x.pkg",
                             "http status: 404")}));
    // The password appears nowhere in the output, not even in escape sequences or redraws.
    EXPECT_EQ(terminal.output().find("secret"), std::string::npos);
}

// With colour forced, the identity is wrapped in the ANSI green code and the whole failure line in
// red, each ending with a reset.
TEST_F(Downloads, TheIdentityIsGreenAndAFailureLineRed) {
    env_.set("NO_COLOR", std::nullopt);
    env_.set("CLICOLOR_FORCE", "1");
    configure("main", {server_.url("/main/")});
    std::vector<PendingInstall> list = {publish("main", "a=2.0@x", a_)};
    BarTerminal terminal;
    ASSERT_FALSE(download_on(terminal, list));
    const std::string& output = terminal.output();
    EXPECT_NE(output.find("[1/1] Downloading \"\x1b[32ma=2.0@x\x1b[0m\"..."), std::string::npos);
    EXPECT_NE(output.find("\x1b[31m" + failure(server_.url("/main/a=2.0@x.pkg"),
                                                "http status: 404") + "\x1b[0m"),
              std::string::npos);
}

// For each of five causes, the download fails with the first package's error, no note, no path
// filled in, and requests only for that package.
TEST_F(Downloads, TheFirstPackageThatCannotBeHadEndsTheBatch) {
    struct Case {
        const char* name;
        std::function<std::vector<PendingInstall>()> setup;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no url at all",
         [&] {
             // An empty URL list gives the same error as URLs that all failed.
             configure("empty", {});
             return std::vector{publish("empty", "a=2.0@x", a_), publish("empty", "b=1.5@x", b_)};
         },
         "all tries failed"},
        {"every url failed",
         [&] {
             configure("failing", {server_.url("/one/"), server_.url("/two/")});
             return std::vector{publish("failing", "a=2.0@x", a_),
                                publish("failing", "b=1.5@x", b_)};
         },
         "all tries failed"},
        {"repository no longer configured",
         [&] {
             // The index exists because the row was published, but "gone" was never configured, so
             // even a cached archive cannot be used.
             auto list = std::vector{publish("gone", "a=2.0@x", a_)};
             write_file(cached("gone", "a=2.0@x.pkg"), a_);
             return list;
         },
         "no such repository"},
        {"row missing from the index",
         [&] {
             configure("main", {server_.url("/main/")});
             auto list = std::vector{publish("main", "a=2.0@x", a_)};
             // The row is deleted after the pending install was made, so the install still names
             // it.
             test::must(repo::delete_package(index("main"), list[0].package.package.ident()));
             return list;
         },
         "no such package"},
        {"index never synchronised",
         [&] {
             // The row lives in main2's index, but the install is pointed at fresh, whose index
             // was never opened, so its database file does not exist.
             configure("fresh", {server_.url("/fresh/")});
             auto list = std::vector{publish("main2", "a=2.0@x", a_)};
             list[0].package.package.repo = "fresh";
             return list;
         },
         "repository database error: unable to open database file: " +
             (handle_.cache_dir / "repo/fresh/repo.db").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = c.setup();
        const auto before = server_.requests().size();
        // Standard error is no terminal: nothing is printed, the downloads still happen.
        int pipe_fds[2];
        // The write end of the pipe stands in for standard error, a file descriptor that is no
        // terminal.
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const auto result = download_packages(handle_, list, term::DrawTarget::terminal(pipe_fds[1]));
        ::close(pipe_fds[1]);
        char byte = 0;
        // The write end is closed first, so read returns 0 at end of file instead of blocking,
        // which proves that nothing was written.
        EXPECT_EQ(::read(pipe_fds[0], &byte, 1), 0);
        ::close(pipe_fds[0]);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().error, c.error);
        EXPECT_EQ(result.error().note, std::nullopt);
        for (const auto& entry : list) EXPECT_TRUE(entry.path.empty());
        // Only the first package's URLs were tried.
        const auto requests = server_.requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            EXPECT_NE(requests[i].target.find("a=2.0@x.pkg"), std::string::npos)
                << requests[i].target;
        }
    }
}

// Checks that an identity whose architecture holds path separators is refused with NoSuchPackage
// before any request is made.
TEST_F(Downloads, AnIdentityThatIsNoFileNameIsRefusedBeforeAnyRequest) {
    configure("main", {server_.url("/main/")});
    // A row whose key columns hold "/" while its manifest reads: only the identity asked for
    // could name a file outside the cache directory.
    index("main");
    // The row is written with raw SQL so that its architecture column can differ from the
    // architecture in its manifest.
    test::must(indexes_.at("main").db.conn.execute_batch(
        "INSERT INTO \"package\" VALUES('a', '1.0', 'x/../../y', "
        "'{\"name\":\"a\",\"version\":\"1.0\",\"arch\":\"x\"}', 10, 10, 'sha3-512:00')"));
    PkgIdent ident = test::must_ident("a=1.0@x");
    ident.arch = "x/../../y";
    // A zero-length bar on descriptor -1 is enough here, because nothing has to be shown.
    term::ProgressBar bar(0, term::ProgressStyle::default_style(), term::DrawTarget::terminal(-1));
    const auto result = download_package(handle_, {"main", ident}, bar, 0);
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<repo::RepoError::NoSuchPackage>(result.error().kind()));
    EXPECT_TRUE(server_.requests().empty());
}

// Checks, against a real nginx server, that identities holding '#', '?' and '%' fetch the file of
// exactly that name.
TEST_F(Downloads, ReservedUrlCharactersInAnIdentityFetchTheFileOfThatName) {
    const fs::path served = made_directory(dir_ / "served");
    const fs::path nginx_dir = made_directory(dir_ / "nginx");
    test::NginxServer nginx(served, nginx_dir);
    configure("main", {nginx.url("/main/")});
    const std::vector<std::string> idents = {"a=1.0+b#1@x", "b=1.0+q?x@x", "c=1.0+p%41@x"};
    made_directory(served / "main");
    std::vector<PendingInstall> list;
    for (std::size_t i = 0; i < idents.size(); ++i) {
        // Each archive has its own length (2000 + i) and seed, so one file served in place of
        // another would fail its checksum.
        const std::string bytes = archive_bytes(2000 + i, static_cast<unsigned>(i));
        write_file(served / "main" / (idents[i] + ".pkg"), bytes);
        list.push_back(publish("main", idents[i], bytes));
    }
    // A decoy at the name a wrong encoding would reach.
    write_file(served / "main" / "c=1.0+pA@x.pkg", "decoy");
    BarTerminal terminal;
    const auto result = download_on(terminal, list);
    ASSERT_TRUE(result) << result.error().error;
    for (std::size_t i = 0; i < idents.size(); ++i) {
        EXPECT_EQ(list[i].path, cached("main", idents[i] + ".pkg"));
        // The cached bytes must equal the published archive, not the decoy.
        EXPECT_EQ(read_file(list[i].path), archive_bytes(2000 + i, static_cast<unsigned>(i)));
    }
    // Only the three "Downloading" lines are above the bar, so no URL failed.
    EXPECT_EQ(terminal.lines_above_bar().size(), idents.size());
}

// Checks that a progress event sets the bar to the package's start plus the bytes done so far,
// replacing the position instead of adding to it.
TEST(DownloadEvent, ProgressCountsFromTheStartOfThePackage) {
    struct Case {
        std::uint64_t start;
        std::uint64_t done;
    };
    for (const auto& c : {Case{0, 0}, Case{0, 1024}, Case{5000, 0}, Case{5000, 3000}}) {
        term::ProgressBar bar(10000, term::ProgressStyle::default_style(),
                              term::DrawTarget::terminal(-1));
        // Starts from 9999, so each case shows that the position is replaced; for {5000, 0} it
        // drops back to 5000.
        bar.set_position(9999);
        on_download_event(bar, c.start, DownloadEvent{DownloadEvent::Progress{c.done}});
        EXPECT_EQ(bar.position(), c.start + c.done);
    }
}

}  // namespace
}  // namespace korvel::cli::common
