/*
 * Tests install_package and the helpers around it against a scratch root that holds a Korvel built
 * inside it. Each test unpacks a package into a numbered directory through the Install fixture: a
 * manifest, a bundle, and optionally a _links file and configure scripts. It then installs the
 * package and checks the store directory, the rows of local.db read over a read-only connection of
 * its own, the links file and configure directory kept under the state directory, and the links
 * made and scripts run. Refusals run as a table through InstallRefusal, which requires the whole
 * scratch tree and three tables to be unchanged afterwards. Other tests cover leftovers of
 * interrupted installations, moving against copying the payload, error texts, flag adding and the
 * clock.
 */
#include "src/install.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/common/tree.h"
#include "src/korvel.h"
#include "src/local/installation.h"
#include "tests/unit/support/env_guard.h"
#include "tests/unit/support/handle.h"
#include "tests/unit/support/scratch_dir.h"
#include "tests/unit/support/values.h"
#include "tests/unit/support/umask_guard.h"

namespace korvel::install {
namespace {

namespace fs = std::filesystem;

using test::ident;
using test::spec;

// Builds a JSON array of quoted strings with no escaping, so a text must not hold a quote or a
// backslash. Because out starts as "[", a size above 1 means an element is already written and the
// next one needs a comma. For example, {"a","b"} gives ["a","b"], and an empty vector gives [].
std::string json_strings(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (const auto& text : texts) out += (out.size() > 1 ? ",\"" : "\"") + text + "\"";
    return out + "]";
}

// A manifest with the keys a package author would write; the others take their defaults.
struct Manifest {
    // An identity in the form ident parses, such as "tool=1.0@x"; the name, version and
    // architecture of the manifest all come from it.
    std::string identity;
    std::vector<std::string> dependencies = {};
    std::vector<std::string> provides = {};
    std::vector<std::string> recommendations = {};

    // Writes the keys in the order name, version, arch, dependencies, recommendations, provides.
    // The full-installation test expects the stored manifest to gain description and maintainers
    // between arch and dependencies.
    std::string json() const {
        const PkgIdent id = ident(identity);
        return "{\"name\":\"" + id.name + "\",\"version\":\"" + id.version.fmt() +
               "\",\"arch\":\"" + id.arch + "\",\"dependencies\":" + json_strings(dependencies) +
               ",\"recommendations\":" + json_strings(recommendations) +
               ",\"provides\":" + json_strings(provides) + "}";
    }
};

// Writes the bytes and then sets the exact mode, so the result does not depend on the umask that
// filtered the mode the stream created the file with. Because this returns void, a failing
// ASSERT_EQ leaves only this helper; the calling test is marked failed and goes on.
void write_file(const fs::path& path, std::string_view bytes, mode_t mode = 0644) {
    {
        // The stream lives in its own scope, so it is closed and flushed before chmod runs on the
        // file.
        std::ofstream file(path, std::ios::binary);
        file << bytes;
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// The first timespec leaves the access time at now, and the second sets the modification time
// exactly. AT_SYMLINK_NOFOLLOW would change a link itself rather than its target. Negative seconds
// give times before 1970, which the copy-failure test relies on.
void set_mtime(const fs::path& path, std::time_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{0, UTIME_NOW}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Uses lstat, so a symbolic link is described as a link and not as its target. It throws rather
// than asserting, so that helpers returning values can use it.
struct stat status_of(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        throw std::runtime_error("no status: " + path.string());
    }
    return status;
}

// Everything under `root` but access times: kind, mode, size, modification time, and the
// bytes of files and the text of links.
std::map<std::string, std::string> tree_snapshot(const fs::path& root) {
    // Keyed by path relative to root, so snapshots of two different roots can be compared, for
    // example a store directory against the bundle it came from.
    std::map<std::string, std::string> snapshot;
    // The iterator does not follow directory links by default, so a link to a directory is
    // described by its own entry and its target is not walked.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const struct stat status = status_of(entry.path());
        // st_mode carries the file type bits as well as the permission bits, so a change of kind
        // shows up even where the bits match.
        std::string description = std::to_string(status.st_mode) + " " +
                                  std::to_string(status.st_mtim.tv_sec) + "." +
                                  std::to_string(status.st_mtim.tv_nsec);
        if (S_ISREG(status.st_mode)) description += " " + read_file(entry.path());
        if (S_ISLNK(status.st_mode)) {
            description += " -> " + fs::read_symlink(entry.path()).native();
        }
        // Directories get no size, so a directory can match its copy whatever the file system
        // reports as a directory's st_size.
        if (!S_ISDIR(status.st_mode)) description += " size " + std::to_string(status.st_size);
        snapshot[fs::relative(entry.path(), root).string()] = description;
    }
    return snapshot;
}

// The rows `sql` gives on "local.db", read through a connection of the test's own: each
// column but "id" as "name=value", integers marked with "#".
std::vector<std::string> query_rows(const fs::path& db_path, const std::string& sql) {
    // sqlite3_open_v2 can hand back a handle even when it fails, so the handle is closed on that
    // path too. Opening read-only keeps the test's reads from changing the database under test.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + db_path.string());
    }
    sqlite3_stmt* statement = nullptr;
    std::vector<std::string> rows;
    // On a failed prepare the statement is null, so only the connection needs closing before the
    // throw.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot prepare " + sql);
    }
    // Reading stops at the first step that is not a row, whether that step is the end of the
    // results or an error.
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            const std::string name = sqlite3_column_name(statement, column);
            // Skipping the id column lets expected rows be written without the row numbers that
            // insertion history gives them.
            if (name == "id") continue;
            // Marking integers with "=#" lets an expectation tell an integer column from a text
            // column that holds the same digits, as in "install_date=#".
            const bool is_integer = sqlite3_column_type(statement, column) == SQLITE_INTEGER;
            const auto* text = sqlite3_column_text(statement, column);
            // A NULL column has no text and is shown as the word NULL; the columns are joined with
            // " | ".
            row += (row.empty() ? "" : " | ") + name + (is_integer ? "=#" : "=") +
                   (text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        rows.push_back(row);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// Turns a result into "ok" or the error's text, so that one ASSERT_EQ prints the error message
// when an installation fails.
std::string outcome(const Result<void, InstallError>& result) {
    return result ? "ok" : result.error().fmt();
}

// The helpers are public so that the cases of a table can set up their own state.
class Install : public ::testing::Test {
public:
    // A package unpacked as the front end leaves it: the manifest and an empty payload.
    fs::path new_package(const Manifest& manifest) {
        // packages_ gives each unpacked directory a new name, so one test can unpack any number of
        // packages under its root.
        const fs::path dir = root_ / ("unpacked-" + std::to_string(packages_++));
        fs::create_directories(dir / "bundle");
        // The bundle is left empty, so by default a package installs no files.
        write_file(dir / "PkgManifest.json", manifest.json());
        return dir;
    }

    // The archive path is the directory plus ".tar.zst", and no file exists there. dir_removal is
    // left empty, so the package does not own its directory; the move tests emplace it to make the
    // package owned.
    static UnpackedPackage unpacked(const fs::path& dir) {
        return {dir.string() + ".tar.zst", dir};
    }

    Result<void, InstallError> install(const fs::path& dir, InstallOptions options = {}) {
        return install_package(korvel_, unpacked(dir), options);
    }

    // Installs a package of nothing but its manifest, for the state a test starts from.
    void installed(const Manifest& manifest, std::optional<std::string> for_spec = std::nullopt) {
        // Without for_spec, no pkgspec is set. A failing install here ends only this helper,
        // because ASSERT_EQ returns from it and not from the test.
        InstallOptions options;
        if (for_spec) options.pkgspec = spec(*for_spec);
        ASSERT_EQ(outcome(install(new_package(manifest), options)), "ok");
    }

    // Rows come back in id order, so the last element is the row inserted most recently; the tests
    // use back() for the newest installation or dependency.
    std::vector<std::string> rows(std::string_view table) const {
        return query_rows(korvel_.state_dir / "local.db",
                          "SELECT * FROM \"" + std::string(table) + "\" ORDER BY \"id\"");
    }

    // The install spec and flags columns of the installations of `identity`.
    std::vector<std::string> recorded(std::string_view identity) const {
        // Selects just the two columns that the options decide, with one row for each installation
        // of the identity's name, version and architecture.
        const PkgIdent id = ident(identity);
        return query_rows(korvel_.state_dir / "local.db",
                          "SELECT \"install_pkgspec\", \"install_flags\" FROM \"installation\" "
                          "WHERE \"pkg_name\" = '" + id.name + "' AND \"pkg_version\" = '" +
                              id.version.fmt() + "' AND \"pkg_arch\" = '" + id.arch + "'");
    }

    // What `recorded` gives for one installation with this spec text and flags text.
    static std::vector<std::string> one_record(const std::string& spec_text,
                                               const std::string& flags_text) {
        // Matches the text query_rows gives for those two text columns, including the " | "
        // between them.
        return {"install_pkgspec=" + spec_text + " | install_flags=" + flags_text};
    }

    std::string host() const { return korvel_.profile.host_arch; }

    // A package with a payload, a default link and a script, so that a refusal shows that it
    // wrote, made and ran none of them.
    fs::path with_payload(const Manifest& manifest) {
        // The link target under root_/linked and the file root_/ran the script creates are the
        // marks that later checks look for or require to be absent.
        const fs::path dir = new_package(manifest);
        write_file(dir / "bundle/file", "payload");
        write_file(dir / "_links", "{\"from\":\"file\",\"to\":\"" +
                                       (root_ / "linked/file").string() + "\",\"default\":true}\n");
        fs::create_directory(dir / "configure");
        write_file(dir / "configure/touch", "#!/bin/sh\n: > \"" + (root_ / "ran").string() + "\"\n",
                   0755);
        return dir;
    }

    // Declared before korvel_, so it is constructed first; korvel_'s initializer builds the
    // instance inside root_.path().
    test::ScratchDir root_;
    Korvel korvel_ = test::must_build(test::builder_in(root_.path()));

private:
    // Counts the packages unpacked so far, for the directory names new_package hands out.
    int packages_ = 0;
};

// One script that logs what it was told, for the full installation below.
constexpr std::string_view kLoggingScript =
    "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"${0##*/}\" \"$ACTION\" \"$PREFIX\" "
    "\"${INTERACTIVE-unset}\" >> \"$LOG\"\n";

// Runs two rounds that differ in the second and third option flags: the expected rows show the
// auto-install flag only when not interactive, and the scripts see INTERACTIVE=1 only when
// interactive.
TEST_F(Install, AFullInstallationCopiesRecordsKeepsLinksAndRuns) {
    // The copies keep bits that the umask would take away.
    const test::UmaskGuard umask(022);
    // libdep provides libapi, so both of the tool's dependencies resolve to libdep, and the
    // dependency table gets two identical rows for it.
    installed({"libdep=3.1@" + host(), {}, {"libapi"}});
    for (const bool interactive : {true, false}) {
        SCOPED_TRACE(interactive);
        test::EnvGuard env;
        // Clears any inherited INTERACTIVE, so the script logs "unset" unless the installation
        // itself sets the variable.
        env.set("INTERACTIVE", std::nullopt);
        const fs::path log = root_ / ("log-" + std::to_string(interactive));
        // Each round logs to a file of its own, so the second round's log does not hold the first
        // round's lines.
        env.set("LOG", log.string());
        // A different version each round gives a new identity, so the second round is not refused
        // as already installed.
        const std::string version = interactive ? "1.0" : "2.0";
        const std::string identity = "tool=" + version + "@" + host();

        // The package provides cmd both with and without the host architecture, and it recommends
        // a package that is never installed, which must not block the installation.
        const fs::path dir =
            new_package({identity, {"libapi", "libdep (>=3.0)"}, {"cmd", "cmd@" + host()},
                         {"never-installed"}});
        write_file(dir / "bundle/readme", "hello\n", 0640);
        set_mtime(dir / "bundle/readme", 1600000000, 123456789);
        fs::create_directories(dir / "bundle/bin");
        // 04751 includes the set-user-ID bit, which the copy must keep along with the permission
        // bits.
        write_file(dir / "bundle/bin/tool", "#!/bin/sh\n", 04751);
        set_mtime(dir / "bundle/bin/tool", 1500000000, 5);
        fs::create_symlink("../readme", dir / "bundle/bin/readme-link");
        // The directory's mode is set after it is filled, because the write bit it keeps is still
        // needed to add entries.
        ASSERT_EQ(::chmod((dir / "bundle/bin").c_str(), 0750), 0);
        // The directory's time is set last, after its entries exist, because making the symbolic
        // link inside it would move its modification time again.
        set_mtime(dir / "bundle/bin", 1400000000, 42);
        // The links file mixes a CRLF line end, an entry without "default" and a default entry
        // whose target is already taken. It must come back byte for byte.
        const std::string links = "{\"from\":\"bin/tool\",\"to\":\"" +
                                  (root_ / "usr/bin/tool").string() +
                                  "\",\"default\":true}\r\n{\"from\":\"readme\",\"to\":\"" +
                                  (root_ / "doc/readme").string() + "\"}\n" +
                                  "{\"from\":\"readme\",\"to\":\"" + (root_ / "taken").string() +
                                  "\",\"default\":true}";
        write_file(dir / "_links", links, 0646);
        write_file(root_ / "taken", "someone else's\n");
        fs::create_directories(dir / "configure");
        // The scripts are written in reverse order, so the log showing 10-first before 20-second
        // proves that names, not creation order, decide the order they run in.
        write_file(dir / "configure/20-second", kLoggingScript, 0777);
        write_file(dir / "configure/10-first", kLoggingScript, 0755);

        const PkgIdent id = ident(identity);
        // A links file left behind by an earlier installation is replaced, mode and all.
        write_file(korvel_.links_file_path(id), "stale\n", 0600);
        // The expected installed_size is measured on the bundle before the installation.
        const auto size = common::tree_size(dir / "bundle");
        ASSERT_TRUE(size);
        // before and after bracket the installation, so the recorded date can be checked without
        // knowing it exactly.
        const auto before = unix_now();
        ASSERT_EQ(outcome(install(dir, {spec("cmd"), interactive, !interactive})), "ok");
        const auto after = unix_now();

        // The payload, in the directory named by the digest, with modes and times.
        const fs::path store = root_ / "pkg" / id.digest();
        EXPECT_EQ(korvel_.store_dir(id), store);
        EXPECT_EQ(read_file(store / "readme"), "hello\n");
        for (const auto& [relative, mode] :
             std::map<std::string, mode_t>{{"readme", 0640}, {"bin/tool", 04751}, {"bin", 0750}}) {
            SCOPED_TRACE(relative);
            const struct stat copied = status_of(store / relative);
            const struct stat original = status_of(dir / "bundle" / relative);
            // The 07777 mask keeps the set-user-ID, set-group-ID and sticky bits along with the
            // permissions and drops the type bits.
            EXPECT_EQ(copied.st_mode & 07777, mode);
            EXPECT_EQ(copied.st_mtim.tv_sec, original.st_mtim.tv_sec);
            EXPECT_EQ(copied.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
        }
        // A relative link is copied as the same text, so it still resolves inside the store
        // directory.
        EXPECT_EQ(fs::read_symlink(store / "bin/readme-link"), "../readme");

        // The rows, column by column.
        const auto installation = rows("installation").back();
        const std::string expected_start =
            "pkg_name=tool | pkg_version=" + version + " | pkg_arch=" + host() +
            " | pkg_manifest={\"name\":\"tool\",\"version\":\"" + version + "\",\"arch\":\"" +
            host() +
            "\",\"description\":\"\",\"maintainers\":[],\"dependencies\":[\"libapi\",\"libdep "
            "(>=3.0)\"],\"recommendations\":[\"never-installed\"],\"provides\":[\"cmd\",\"cmd@" +
            host() + "\"]} | install_pkgspec=cmd | install_date=#";
        // The prefix is compared exactly; the rest begins with the date digits, which are checked
        // only against the bounds.
        ASSERT_EQ(installation.substr(0, expected_start.size()), expected_start);
        const std::string dates = installation.substr(expected_start.size());
        // stoll stops at the first character that is not a digit, so it reads just install_date
        // out of the rest.
        const auto date = std::stoll(dates);
        EXPECT_GE(date, before);
        EXPECT_LE(date, after);
        const std::string date_text = std::to_string(date);
        // On a first installation update_date equals install_date. The flags text ends with a
        // space after each flag, so it is "auto-install " rather than "auto-install".
        EXPECT_EQ(dates, date_text + " | update_date=#" + date_text +
                             " | installed_size=#" + std::to_string(*size) +
                             " | install_flags=" + (interactive ? "" : "auto-install "));
        const std::string libdep = "libdep=3.1@" + host();
        const auto dependencies = rows("dependency");
        // Only the last two rows belong to this round, one for libapi and one for libdep (>=3.0),
        // and both name libdep.
        EXPECT_EQ(std::vector<std::string>(dependencies.end() - 2, dependencies.end()),
                  (std::vector<std::string>{
                      "pkg_ident_a=" + identity + " | pkg_ident_b=" + libdep,
                      "pkg_ident_a=" + identity + " | pkg_ident_b=" + libdep}));
        // One concept row is expected per provided name, in manifest order, each naming the tool
        // as its provider.
        const auto concepts = rows("concept");
        EXPECT_EQ(std::vector<std::string>(concepts.end() - 2, concepts.end()),
                  (std::vector<std::string>{"concept_ident=cmd | provider=" + identity,
                                            "concept_ident=cmd@" + host() + " | provider=" +
                                                identity}));

        // The links file and the scripts, byte for byte with their modes.
        const fs::path links_file = korvel_.state_dir / "links_files" / identity;
        EXPECT_EQ(read_file(links_file), links);
        EXPECT_EQ(status_of(links_file).st_mode & 07777, 0646u);
        const fs::path scripts = korvel_.state_dir / "configure" / identity;
        EXPECT_EQ(read_file(scripts / "10-first"), kLoggingScript);
        EXPECT_EQ(status_of(scripts / "10-first").st_mode & 07777, 0755u);
        EXPECT_EQ(status_of(scripts / "20-second").st_mode & 07777, 0777u);

        // The default links; the one without "default" is not made, an occupied place kept.
        EXPECT_EQ(fs::read_symlink(root_ / "usr/bin/tool"), store / "bin/tool");
        // symlink_status also counts a dangling link, so this proves no link was made at all for
        // the entry without "default".
        EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "doc/readme")));
        EXPECT_EQ(read_file(root_ / "taken"), "someone else's\n");
        // Removing the made links frees their places for the next round's identical default link.
        fs::remove_all(root_ / "usr");

        // The scripts ran from the state directory, in name order, told what they do.
        const std::string told = "|install|" + store.string() + "|" + (interactive ? "1" : "unset");
        EXPECT_EQ(read_file(log), "10-first" + told + "\n20-second" + told + "\n");
    }
}

// With no _links the package gets no links file, yet it still gets an empty configure directory
// and a store directory.
TEST_F(Install, APackageWithoutLinksOrScriptsLeavesNoLinksFileAndAnEmptyConfigureDirectory) {
    const fs::path dir = new_package({"plain=1.0@x"});
    ASSERT_EQ(outcome(install(dir)), "ok");
    EXPECT_FALSE(fs::exists(korvel_.state_dir / "links_files" / "plain=1.0@x"));
    const fs::path scripts = korvel_.state_dir / "configure" / "plain=1.0@x";
    EXPECT_TRUE(fs::is_directory(scripts));
    EXPECT_TRUE(fs::is_empty(scripts));
    EXPECT_TRUE(fs::is_directory(root_ / "pkg" / ident("plain=1.0@x").digest()));
}

// A script that exits 7 and one that is not executable both leave the installation in place: rows,
// concept and payload are all recorded.
TEST_F(Install, AFailingConfigureScriptStillInstallsThePackage) {
    const fs::path dir = new_package({"tool=1.0@x", {}, {"cmd"}});
    fs::create_directories(dir / "configure");
    write_file(dir / "configure/fails", "#!/bin/sh\nexit 7\n", 0755);
    write_file(dir / "configure/not-executable", "#!/bin/sh\n", 0644);
    write_file(dir / "bundle/file", "payload");
    ASSERT_EQ(outcome(install(dir)), "ok");
    EXPECT_EQ(recorded("tool=1.0@x"), one_record("tool", ""));
    EXPECT_EQ(rows("concept"), std::vector<std::string>{"concept_ident=cmd | provider=tool=1.0@x"});
    EXPECT_EQ(read_file(root_ / "pkg" / ident("tool=1.0@x").digest() / "file"), "payload");
    // Installed means installed: a second attempt is refused.
    EXPECT_EQ(outcome(install(dir)), "package already installed");
}

// A concept is matched on name and architecture only, and an empty architecture after "@" is a
// value of its own: "cmd@" fits "cmd @" but not "cmd".
TEST_F(Install, TheInstallSpecFitsByIdentityOrByAProvidedConceptOfTheSameArchitecture) {
    const struct {
        std::vector<std::string> provides;
        std::string spec;
        std::string expected;  // "ok" or the error
    } cases[] = {
        {{}, "tool", "ok"},
        {{}, "tool (>=1.0)", "ok"},
        {{}, "tool @x", "ok"},
        {{}, "tool=1.5@x", "ok"},
        {{}, "other", "incompatible pkgspec"},
        {{}, "tool (>=2.0)", "incompatible pkgspec"},
        {{}, "tool @y", "incompatible pkgspec"},
        {{}, "tool @", "incompatible pkgspec"},
        {{"cmd"}, "cmd", "ok"},
        {{"cmd"}, "cmd (>=9.0)", "ok"},  // a concept is matched by name and architecture only
        {{"cmd@x"}, "cmd @x", "ok"},
        {{"cmd@y"}, "cmd @y", "ok"},     // the concept's architecture, not the package's
        {{"cmd@x"}, "cmd @y", "incompatible pkgspec"},
        {{"cmd"}, "cmd @x", "incompatible pkgspec"},
        {{"cmd@x"}, "cmd", "incompatible pkgspec"},
        {{"cmd@"}, "cmd", "incompatible pkgspec"},
        {{"cmd@"}, "cmd @", "ok"},
        {{"cmd"}, "tool (>=2.0)", "incompatible pkgspec"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec + " with provides " + json_strings(c.provides));
        const fs::path dir = new_package({"tool=1.5@x", {}, c.provides});
        // The whole scratch tree is captured, so a refused case must change no file, link, mode or
        // time anywhere under root.
        const auto before = tree_snapshot(root_.path());
        ASSERT_EQ(outcome(install(dir, {spec(c.spec), false, false})), c.expected);
        if (c.expected != "ok") {
            EXPECT_EQ(tree_snapshot(root_.path()), before);
            continue;
        }
        // The recorded spec is the spec's formatted text, which can differ from the text as
        // written.
        EXPECT_EQ(recorded("tool=1.5@x"), one_record(spec(c.spec).fmt(), ""));
        // Clear the way for the next case.
        ASSERT_TRUE(local::delete_installation(korvel_.local_db, ident("tool=1.5@x")));
        ASSERT_TRUE(local::delete_concepts(korvel_.local_db, ident("tool=1.5@x")));
        fs::remove_all(korvel_.store_dir(ident("tool=1.5@x")));
    }
}

// Without a spec the package's name is recorded. An exact identity spec such as "d=1.0@x" is
// recorded as "d (=1.0) @x", and auto_install adds "auto-install ".
TEST_F(Install, TheRecordedSpecAndFlagsFollowTheOptions) {
    const struct {
        std::string identity;
        std::optional<std::string> spec;
        bool auto_install;
        std::string spec_text;
        std::string flags_text;
    } cases[] = {
        {"a=1.0@x", std::nullopt, false, "a", ""},
        {"b=1.0@x", std::nullopt, true, "b", "auto-install "},
        {"c=1.0@x", "c (>=0.5) @x", false, "c (>=0.5) @x", ""},
        {"d=1.0@x", "d=1.0@x", true, "d (=1.0) @x", "auto-install "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity);
        InstallOptions options;
        if (c.spec) options.pkgspec = spec(*c.spec);
        options.auto_install = c.auto_install;
        ASSERT_EQ(outcome(install(new_package({c.identity}), options)), "ok");
        EXPECT_EQ(recorded(c.identity), one_record(c.spec_text, c.flags_text));
    }
}

// The rows show the choice among several candidates: the host architecture wins over a newer
// version, a version bound narrows the choice, and a concept can supply a provider.
TEST_F(Install, EachDependencyRowNamesTheInstalledPackageChosenForIt) {
    installed({"lib=1.0@" + host()});
    installed({"lib=2.0@other"});
    installed({"zlib=1.0@" + host()});
    installed({"zlib=1.2@" + host()});
    installed({"impl=4.0@other", {}, {"api"}});
    installed({"both=1.0@other"});
    installed({"both-provider=1.0@other", {}, {"both"}});
    const struct {
        std::string dependency;
        std::string chosen;
    } cases[] = {
        {"lib", "lib=1.0@" + host()},  // built for the host beats newer
        {"lib @other", "lib=2.0@other"},
        {"zlib", "zlib=1.2@" + host()},
        {"zlib (<=1.1)", "zlib=1.0@" + host()},
        {"api", "impl=4.0@other"},  // through the concept alone
        {"both", "both-provider=1.0@other"},  // equal version and arch: the one found last
    };
    // round gives each case its own app identity, so no case is refused as already installed.
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dependency);
        const std::string identity = "app" + std::to_string(round++) + "=1.0@x";
        ASSERT_EQ(outcome(install(new_package({identity, {c.dependency}}))), "ok");
        EXPECT_EQ(rows("dependency").back(),
                  "pkg_ident_a=" + identity + " | pkg_ident_b=" + c.chosen);
    }
}

// One attempt that must fail and change nothing.
struct Refusal {
    // A description that also becomes the test's name once characters other than letters and
    // digits are dropped.
    std::string what;
    /// Sets up the state and gives the package to install.
    std::function<fs::path(Install&)> prepare;
    /// The error's text, given the package's directory.
    std::function<std::string(Install&, const fs::path&)> expected;
    // A spec to install for; without one, none is set.
    std::optional<std::string> for_spec = std::nullopt;
};

// Names the case when a test of the table fails.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.what; }

// Wraps a path's text in double quotes, the way the error texts show paths.
std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// An expectation that ignores the fixture and the directory and gives the same text every time.
std::function<std::string(Install&, const fs::path&)> says(std::string text) {
    return [text](Install&, const fs::path&) { return text; };
}

// The package tool=1.0@x with its payload, changed by `change` (given its directory).
std::function<fs::path(Install&)> tool_with(std::function<void(const fs::path&)> change) {
    // Builds the payload package first and then lets change damage it, so every case starts from
    // the same valid package.
    return [change](Install& t) {
        const fs::path dir = t.with_payload({"tool=1.0@x"});
        change(dir);
        return dir;
    };
}

// The error naming the entry as the package holds it (`relative`), after `prefix`.
std::function<std::string(Install&, const fs::path&)> names(std::string prefix,
                                                            std::string relative,
                                                            std::string fault) {
    // For example, names(kLinksFault, "_links", kLinkNotFile) gives the links-file prefix, then
    // "_links" in quotes, then " is a symbolic link, not a regular file". The path is relative to
    // the package, not absolute.
    return [=](Install&, const fs::path&) { return prefix + quoted(fs::path(relative)) + fault; };
}

const std::string kBundleFault = "failed to read package bundle: ";
const std::string kLinksFault = "invalid package links file: ";
const std::string kConfigureFault = "invalid package configure script: ";
const std::string kLinkNotFile = " is a symbolic link, not a regular file";

// A named pipe is neither a file nor a directory, for the checks on entry kinds.
void make_fifo(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + path.string());
}

// Each "what" must be unique and contain at least one letter or digit, since the name generator
// keeps only those characters for the test names.
const Refusal kRefusals[] = {
    {"already installed",
     [](Install& t) {
         // The same identity is installed first, with no payload, so the second attempt finds it
         // already installed.
         t.installed({"tool=1.0@x", {}, {"cmd"}});
         return t.with_payload({"tool=1.0@x", {}, {"cmd"}});
     },
     says("package already installed")},
    {"incompatible by name", tool_with([](const fs::path&) {}), says("incompatible pkgspec"),
     "other"},
    {"incompatible by version", tool_with([](const fs::path&) {}), says("incompatible pkgspec"),
     "tool (>=1.1)"},
    {"incompatible by architecture", tool_with([](const fs::path&) {}),
     says("incompatible pkgspec"), "tool @y"},
    {"incompatible concept of another architecture",
     [](Install& t) { return t.with_payload({"tool=1.0@x", {}, {"cmd@x"}}); },
     says("incompatible pkgspec"), "cmd @y"},
    {"incompatible concept with an architecture for a spec without",
     [](Install& t) { return t.with_payload({"tool=1.0@x", {}, {"cmd@x"}}); },
     says("incompatible pkgspec"), "cmd"},
    {"the first unsatisfied dependency in manifest order",
     [](Install& t) {
         // Only present is installed. The first missing dependency in manifest order is the one
         // named, so absent-too never appears in the text.
         t.installed({"present=1.0@x"});
         return t.with_payload({"tool=1.0@x", {"present", "absent (>=2.0)", "absent-too"}});
     },
     says("dependency not satisfied: absent (>=2.0)")},
    {"a dependency whose requirement the installed package misses",
     [](Install& t) {
         // lib 1.0 is installed both as a package and as a concept called lib; neither route meets
         // the bound >=1.1.
         t.installed({"lib=1.0@x", {}, {"lib"}});
         return t.with_payload({"tool=1.0@x", {"lib (>=1.1)"}});
     },
     says("dependency not satisfied: lib (>=1.1)")},
    {"a manifest that is not JSON",
     tool_with([](const fs::path& dir) { write_file(dir / "PkgManifest.json", "{\"name\":"); }),
     says("failed to read package manifest: EOF while parsing a value at line 1 column 8")},
    {"no manifest", tool_with([](const fs::path& dir) { fs::remove(dir / "PkgManifest.json"); }),
     says("failed to read package manifest: No such file or directory (os error 2)")},
    {"no bundle", tool_with([](const fs::path& dir) { fs::remove_all(dir / "bundle"); }),
     says(kBundleFault + "No such file or directory (os error 2)")},
    {"a bundle that is a symbolic link to a directory",
     tool_with([](const fs::path& dir) {
         // The payload stays under the new name, so the bundle link points at a real directory and
         // is refused for being a link, not for being missing.
         fs::rename(dir / "bundle", dir / "elsewhere");
         fs::create_directory_symlink("elsewhere", dir / "bundle");
     }),
     names(kBundleFault, "bundle", " is a symbolic link, not a directory")},
    {"a bundle that is a file",
     tool_with([](const fs::path& dir) {
         fs::remove_all(dir / "bundle");
         write_file(dir / "bundle", "not a tree");
     }),
     names(kBundleFault, "bundle", " is not a directory")},
    {"_links a symbolic link to a file",
     tool_with([](const fs::path& dir) {
         fs::rename(dir / "_links", dir / "real-links");
         fs::create_symlink("real-links", dir / "_links");
     }),
     names(kLinksFault, "_links", kLinkNotFile)},
    {"_links a dangling symbolic link",
     tool_with([](const fs::path& dir) {
         fs::remove(dir / "_links");
         // A dangling link gets the same error as a working one, so the kind is judged without
         // following the link.
         fs::create_symlink("/nonexistent/links", dir / "_links");
     }),
     names(kLinksFault, "_links", kLinkNotFile)},
    {"_links a named pipe",
     tool_with([](const fs::path& dir) {
         fs::remove(dir / "_links");
         make_fifo(dir / "_links");
     }),
     names(kLinksFault, "_links", " is not a regular file")},
    {"_links a directory",
     tool_with([](const fs::path& dir) {
         fs::remove(dir / "_links");
         fs::create_directory(dir / "_links");
     }),
     names(kLinksFault, "_links", " is not a regular file")},
    {"a configure entry that is a symbolic link",
     tool_with([](const fs::path& dir) {
         // The target is an existing executable, yet the entry is refused because it is a link.
         fs::create_symlink("/bin/true", dir / "configure/linked");
     }),
     names(kConfigureFault, "configure/linked", kLinkNotFile)},
    {"a configure entry that is a directory",
     tool_with([](const fs::path& dir) { fs::create_directories(dir / "configure/sub"); }),
     names(kConfigureFault, "configure/sub", " is not a regular file")},
    {"a configure entry that is a named pipe",
     tool_with([](const fs::path& dir) { make_fifo(dir / "configure/pipe"); }),
     names(kConfigureFault, "configure/pipe", " is not a regular file")},
};

class InstallRefusal : public Install, public ::testing::WithParamInterface<Refusal> {};

// prepare runs before the snapshots, so whatever it installed counts as the state that must
// survive.
TEST_P(InstallRefusal, FailsBeforeAnythingChanges) {
    const Refusal& refusal = GetParam();
    const fs::path dir = refusal.prepare(*this);
    const auto tree_before = tree_snapshot(root_.path());
    std::map<std::string, std::vector<std::string>> rows_before;
    for (const auto* table : {"installation", "dependency", "concept"}) {
        rows_before[table] = rows(table);
    }
    InstallOptions options;
    if (refusal.for_spec) options.pkgspec = spec(*refusal.for_spec);
    // The expected text is built after prepare, from the same fixture and directory.
    EXPECT_EQ(outcome(install(dir, options)), refusal.expected(*this, dir));
    EXPECT_EQ(tree_snapshot(root_.path()), tree_before);
    // Each table is compared on its own and named in the failure message.
    for (const auto& [table, before] : rows_before) EXPECT_EQ(rows(table), before) << table;
}

// "already installed" becomes "alreadyinstalled"; names that clash or come out empty would break
// the suite's registration.
INSTANTIATE_TEST_SUITE_P(EveryCheck, InstallRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& param) {
                             std::string name;
                             for (const char c : param.param.what) {
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             }
                             return name;
                         });

// Neither a missing recommendation nor one with an unmet version bound stops the installation.
TEST_F(Install, RecommendationsAreNeverChecked) {
    ASSERT_EQ(outcome(install(new_package({"tool=1.0@x", {}, {}, {"missing", "also (>=9)"}}))),
              "ok");
}

// Each file's name and bytes, for a directory whose copies get new times.
std::map<std::string, std::string> file_texts(const fs::path& dir) {
    // Only the top level, and only names and bytes: the configure copies are compared without
    // their modes and times.
    std::map<std::string, std::string> texts;
    for (const auto& entry : fs::directory_iterator(dir)) {
        texts[entry.path().filename().string()] = read_file(entry.path());
    }
    return texts;
}

// The names in the store root, its temporary copies included.
std::set<std::string> store_entries(const Korvel& korvel) {
    // Lists profile.pkg_dir directly, so ".tmp-" copies show up next to the digest directories.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(korvel.profile.pkg_dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Each case fails the installation after work has begun and checks that nothing of the tool
// remains, then retries the same unpacked directory once the fault is gone.
TEST_F(Install, AFailureBeforeTheCommitLeavesNothingOfThePackageAndTheRetryInstallsIt) {
    const struct {
        const char* name;
        // Puts the fault in place; the undo takes it away again for the retry.
        std::function<void(Install&)> fault;
        std::function<void(Install&)> undo;
        std::string expected;
    } cases[] = {
        {"the links file cannot be kept",
         [](Install& t) {
             // A regular file where the links_files directory should be makes keeping the links
             // file fail with "Not a directory", reported as a local database error.
             fs::remove_all(t.korvel_.state_dir / "links_files");
             write_file(t.korvel_.state_dir / "links_files", "in the way");
         },
         [](Install& t) { fs::remove(t.korvel_.state_dir / "links_files"); },
         "local database error: Not a directory (os error 20)"},
        {"the last row cannot be written",
         [](Install& t) {
             // A trigger aborts the insert of the concept row, the last write of the installation.
             ASSERT_TRUE(t.korvel_.local_db.execute_batch(
                 "CREATE TRIGGER \"refuse\" BEFORE INSERT ON \"concept\" "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
         },
         [](Install& t) {
             ASSERT_TRUE(t.korvel_.local_db.execute_batch("DROP TRIGGER \"refuse\""));
         },
         "local database error: refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // lib is installed afresh each round; the end of the round clears its rows and store
        // directory.
        installed({"lib=1.0@x"});
        const auto rows_before = std::vector{rows("installation"), rows("dependency")};
        const auto store_before = store_entries(korvel_);
        c.fault(*this);
        const fs::path dir = with_payload({"tool=1.0@x", {"lib"}, {"cmd"}});
        EXPECT_EQ(outcome(install(dir)), c.expected);

        EXPECT_EQ((std::vector{rows("installation"), rows("dependency")}), rows_before);
        // lib provides nothing, so the tool's concept is the only one that could appear here.
        EXPECT_EQ(rows("concept"), std::vector<std::string>{});
        // The failed installation must leave no transaction open on the shared connection.
        EXPECT_FALSE(korvel_.local_db.in_transaction());
        EXPECT_EQ(store_entries(korvel_), store_before);
        EXPECT_FALSE(fs::exists(korvel_.state_dir / "links_files/tool=1.0@x"));
        EXPECT_FALSE(fs::exists(korvel_.state_dir / "configure/tool=1.0@x"));
        EXPECT_FALSE(fs::exists(root_ / "ran"));
        EXPECT_FALSE(fs::exists(root_ / "linked"));

        // The unpacked directory is not owned, so it is still there after the failure for the
        // retry to install.
        c.undo(*this);
        ASSERT_EQ(outcome(install(dir)), "ok");
        EXPECT_EQ(recorded("tool=1.0@x"), one_record("tool", ""));
        EXPECT_EQ(read_file(korvel_.store_dir(ident("tool=1.0@x")) / "file"), "payload");
        EXPECT_TRUE(fs::exists(root_ / "ran"));
        EXPECT_TRUE(fs::exists(root_ / "linked/file"));
        // Clear the way for the next case.
        fs::remove(root_ / "ran");
        fs::remove_all(root_ / "linked");
        fs::remove_all(korvel_.store_dir(ident("tool=1.0@x")));
        fs::remove_all(korvel_.store_dir(ident("lib=1.0@x")));
        // Every table is emptied so the next case can install lib again.
        ASSERT_TRUE(korvel_.local_db.execute_batch(
            "DELETE FROM \"installation\"; DELETE FROM \"dependency\"; "
            "DELETE FROM \"concept\";"));
    }
}

// What an installation killed before its commit leaves: pieces of the identity that no row
// names. The next installation of the identity clears them away before it puts its own.
TEST_F(Install, LeftoversOfAnInterruptedInstallationAreRemovedFirst) {
    const PkgIdent id = ident("tool=1.0@x");
    const fs::path store = korvel_.store_dir(id);
    // The temporary copy is named ".tmp-" plus the digest inside the store root, the same path the
    // copy errors name.
    const fs::path temporary = fs::path(korvel_.profile.pkg_dir) / (".tmp-" + id.digest());
    const fs::path links = korvel_.state_dir / "links_files/tool=1.0@x";
    const fs::path configure = korvel_.state_dir / "configure/tool=1.0@x";
    const std::string stale_script = "#!/bin/sh\n: > \"" + (root_ / "stale-ran").string() + "\"\n";
    const struct {
        const char* name;
        std::function<void()> leave;
    } cases[] = {
        {"a store directory",
         [&] {
             fs::create_directories(store / "old");
             write_file(store / "old/file", "stale");
             // A read-only directory inside the leftover store directory means its removal has to
             // deal with a directory it cannot write into.
             ASSERT_EQ(::chmod((store / "old").c_str(), 0555), 0);
         }},
        {"a temporary copy",
         [&] {
             fs::create_directories(temporary);
             write_file(temporary / "file", "half");
         }},
        {"a links file",
         [&] {
             fs::create_directories(links.parent_path());
             write_file(links, "{\"from\":\"stale\",\"to\":\"/nowhere\"}\n");
         }},
        {"a configure directory",
         [&] {
             fs::create_directories(configure);
             // If this stale script were kept and run it would create stale-ran, which must stay
             // absent.
             write_file(configure / "stale", stale_script, 0755);
         }},
        {"a links file in place of the configure directory",
         [&] { write_file(configure, "not a directory"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.leave();
        const fs::path dir = with_payload({"tool=1.0@x"});
        ASSERT_EQ(outcome(install(dir)), "ok");
        EXPECT_EQ(recorded("tool=1.0@x"), one_record("tool", ""));
        // The store must match the bundle exactly, with nothing of the leftover mixed in.
        EXPECT_EQ(tree_snapshot(store), tree_snapshot(dir / "bundle"));
        // The temporary copy is gone and only the finished store directory remains.
        EXPECT_EQ(store_entries(korvel_), std::set<std::string>{id.digest()});
        EXPECT_EQ(read_file(links), read_file(dir / "_links"));
        EXPECT_EQ(file_texts(configure), file_texts(dir / "configure"));
        EXPECT_FALSE(fs::exists(root_ / "stale-ran"));
        EXPECT_TRUE(fs::exists(root_ / "ran"));
        // Clear the way for the next case: the package's rows go, its pieces stay behind.
        ASSERT_TRUE(local::delete_installation(korvel_.local_db, id));
        fs::remove_all(store);
        fs::remove(root_ / "ran");
        fs::remove_all(root_ / "linked");
    }
}

TEST_F(Install, TheSweepRemovesTheStoreRootsTemporariesAlone) {
    installed({"kept=1.0@x"});
    const fs::path pkg = korvel_.profile.pkg_dir;
    // A nested temporary with a directory made 0500, so removing it has to get past a directory it
    // cannot write into.
    fs::create_directories(pkg / ".tmp-abc/deep/er");
    write_file(pkg / ".tmp-abc/deep/er/file", "half");
    ASSERT_EQ(::chmod((pkg / ".tmp-abc/deep").c_str(), 0500), 0);
    write_file(pkg / ".tmpfile", "x");
    fs::create_directory(root_ / "outside");
    write_file(root_ / "outside/file", "kept");
    // A link named like a temporary, pointing outside the store; sweeping it must not touch
    // outside/file.
    fs::create_directory_symlink(root_ / "outside", pkg / ".tmp-link");
    fs::create_directory(pkg / "x.tmp");
    fs::create_directory(pkg / ".other");

    remove_interrupted_copies(korvel_);
    // The expectation shows that every entry starting with ".tmp" goes, including ".tmpfile" and
    // the link, while "x.tmp" and ".other" stay.
    EXPECT_EQ(store_entries(korvel_),
              (std::set<std::string>{ident("kept=1.0@x").digest(), "x.tmp", ".other"}));
    EXPECT_EQ(read_file(root_ / "outside/file"), "kept");
    // A store root that is missing is nothing to sweep.
    fs::remove_all(pkg);
    remove_interrupted_copies(korvel_);
}

// Where the package owns its unpacked directory on the store's file system, the payload is
// moved there rather than copied; the store directory is the same either way.
TEST_F(Install, ThePayloadIsMovedWhenItsDirectoryIsOwnedAndOnTheStoresFileSystem) {
    const test::UmaskGuard umask(022);
    // True only when /dev/shm exists and lies on a different device than the working directory;
    // otherwise the other-file-system case is skipped.
    const bool other_file_system_at_hand = [] {
        struct stat shm {};
        struct stat here {};
        return ::stat("/dev/shm", &shm) == 0 && ::stat(".", &here) == 0 &&
               shm.st_dev != here.st_dev;
    }();
    // The guard sets TMPDIR only while the scratch directory is made and restores it when the
    // lambda returns.
    const test::ScratchDir shm_root = [] {
        test::EnvGuard env;
        env.set("TMPDIR", "/dev/shm");
        return test::ScratchDir();
    }();
    const struct {
        const char* name;
        bool owned;
        bool elsewhere;
        bool moved;
    } cases[] = {
        {"owned, one file system", true, false, true},
        {"not owned", false, false, false},
        {"owned, another file system", true, true, false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Skipped cases do not advance round, so the count of store entries still equals the
        // number of cases that ran.
        if (c.elsewhere && !other_file_system_at_hand) continue;
        const std::string identity = "tool" + std::to_string(round++) + "=1.0@x";
        fs::path dir = new_package({identity});
        if (c.elsewhere) {
            const fs::path moved_away = shm_root / dir.filename();
            // Copied rather than renamed, since a rename across devices fails.
            fs::copy(dir, moved_away, fs::copy_options::recursive);
            fs::remove_all(dir);
            dir = moved_away;
        }
        write_file(dir / "bundle/file", "payload", 0640);
        set_mtime(dir / "bundle/file", 1600000000, 7);
        fs::create_hard_link(dir / "bundle/file", dir / "bundle/hard");
        fs::create_directories(dir / "bundle/ro");
        write_file(dir / "bundle/ro/inner", "in", 0400);
        set_mtime(dir / "bundle/ro/inner", 1400000000, 3);
        fs::create_hard_link(dir / "bundle/ro/inner", dir / "bundle/ro/inner-too");
        // The ro directory's mode is set after it is filled, and its time is set after that, so
        // neither change undoes the other.
        ASSERT_EQ(::chmod((dir / "bundle/ro").c_str(), 0555), 0);
        set_mtime(dir / "bundle/ro", 1500000000, 9);
        // A bundle root without the owner's write bit, which the store directory must not inherit.
        ASSERT_EQ(::chmod((dir / "bundle").c_str(), 0500), 0);
        // A name beside the payload that splitting a hard link would take is passed over.
        fs::create_directory(dir / "bundle.split0");
        const auto payload = tree_snapshot(dir / "bundle");
        // The file's inode tells a move, which keeps it, from a copy, which makes a new one.
        const ino_t inode = status_of(dir / "bundle/file").st_ino;
        // Measured where it was unpacked, each hard-linked file once.
        const auto size = static_cast<std::int64_t>(7 + status_of(dir / "bundle/ro").st_size + 2);

        UnpackedPackage package = unpacked(dir);
        // Emplacing the directory into dir_removal marks the package as owning it, which is what
        // allows the move.
        if (c.owned) package.dir_removal.emplace(dir);
        ASSERT_EQ(outcome(install_package(korvel_, package, {})), "ok");

        const fs::path store = korvel_.store_dir(ident(identity));
        EXPECT_EQ(tree_snapshot(store), payload);
        // Under umask 022 the store root is 0755 even though the bundle was 0500.
        EXPECT_EQ(status_of(store).st_mode, S_IFDIR | 0755);
        // Hard links become separate files either way; a move keeps the file under one name.
        for (const char* name : {"file", "hard", "ro/inner", "ro/inner-too"}) {
            EXPECT_EQ(status_of(store / name).st_nlink, 1u) << name;
        }
        // Only a move keeps the original inode, under one of the two names.
        EXPECT_EQ(status_of(store / "file").st_ino == inode ||
                      status_of(store / "hard").st_ino == inode,
                  c.moved);
        // A move takes the bundle away; a copy leaves it in place.
        EXPECT_EQ(fs::exists(dir / "bundle"), !c.moved);
        EXPECT_EQ(store_entries(korvel_).size(), static_cast<std::size_t>(round));
        auto installation = local::get_installation(korvel_.local_db, ident(identity));
        ASSERT_TRUE(installation);
        EXPECT_EQ(installation->installed_size, size);
    }
}

// A payload the copy fails on fails the move the same way, with the copy's pair of paths and
// in the copy's order (a directory's time once everything below it is done), nothing installed.
TEST_F(Install, AMovedPayloadFailsWhereTheCopyFails) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* failing;  // the entry named, below "bundle"
    } cases[] = {
        {"a file before 1970",
         [](const fs::path& bundle) {
             write_file(bundle / "ok", "x");
             write_file(bundle / "old", "x");
             // One second before the epoch; the expected error names only "old", not the earlier
             // "ok".
             set_mtime(bundle / "old", -1, 0);
         },
         "old"},
        {"a directory before 1970, after its contents",
         [](const fs::path& bundle) {
             fs::create_directories(bundle / "old/deeper");
             write_file(bundle / "old/deeper/file", "x");
             set_mtime(bundle / "old/deeper", -2, 0);
             // Setting old's time after deeper's does not disturb deeper. The error names
             // old/deeper because a directory's time is set once everything below it is done, and
             // deeper finishes before old.
             set_mtime(bundle / "old", -3, 0);
         },
         "old/deeper"},
        {"a directory before 1970 holding one of a file's hard links",
         [](const fs::path& bundle) {
             fs::create_directories(bundle / "old");
             write_file(bundle / "file", "x");
             // The hard link puts one of the file's names inside old, so old is the entry whose
             // time fails.
             fs::create_hard_link(bundle / "file", bundle / "old/link");
             set_mtime(bundle / "old", -4, 0);
         },
         "old"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Owned and not owned must fail with the same text, whether the payload would have been
        // moved or copied.
        for (const bool owned : {true, false}) {
            const std::string identity = "tool" + std::to_string(round++) + "=1.0@x";
            const fs::path dir = new_package({identity});
            c.make(dir / "bundle");
            UnpackedPackage package = unpacked(dir);
            if (owned) package.dir_removal.emplace(dir);
            const std::string temporary =
                (fs::path(korvel_.profile.pkg_dir) / (".tmp-" + ident(identity).digest())).string();
            EXPECT_EQ(outcome(install_package(korvel_, package, {})),
                      "failed to copy from \"" + (dir / "bundle" / c.failing).string() +
                          "\" to \"" + temporary + "/" + c.failing +
                          "\": modification time before 1970-01-01 cannot be kept");
            // Even an owned package keeps its bundle when the installation fails.
            EXPECT_TRUE(fs::exists(dir / "bundle"));
        }
        // No store directory and no temporary copy remain after either attempt.
        EXPECT_TRUE(store_entries(korvel_).empty());
        EXPECT_TRUE(rows("installation").empty());
    }
}

// A moved payload's root gets the mode a directory made in the store root gets, whatever the
// umask leaves of the owner's rights (which moving a directory needs) and when the store root
// passes its set-group-ID bit down.
TEST_F(Install, AMovedPayloadsRootHasTheModeOfADirectoryMadeInTheStoreRoot) {
    const fs::path pkg = korvel_.profile.pkg_dir;
    const struct {
        const char* name;
        mode_t umask;
        bool set_group_id;
    } cases[] = {
        {"umask 022", 022, false},
        {"umask 077", 077, false},
        {"umask without the owner's write bit", 0277, false},
        {"set-group-ID store root", 022, true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With the set-group-ID bit on the store root, new directories in it inherit that bit,
        // which the last case needs.
        ASSERT_EQ(::chmod(pkg.c_str(), c.set_group_id ? 02755 : 0755), 0);
        const std::string identity = "tool" + std::to_string(round++) + "=1.0@x";
        const fs::path dir = new_package({identity});
        write_file(dir / "bundle/file", "payload", 0640);
        // A bundle root of 0500, which a move must still be able to handle.
        ASSERT_EQ(::chmod((dir / "bundle").c_str(), 0500), 0);
        const auto payload = tree_snapshot(dir / "bundle");
        const ino_t inode = status_of(dir / "bundle/file").st_ino;
        UnpackedPackage package = unpacked(dir);
        package.dir_removal.emplace(dir);

        mode_t made = 0;
        {
            const test::UmaskGuard umask(c.umask);
            const fs::path probe = pkg / "probe";
            // The probe shows the mode a plain mkdir of 0777 gets under this umask: 0755 under
            // 022, 0700 under 077, and 0500 under 0277. Under a set-group-ID root the probe also
            // carries S_ISGID.
            ASSERT_EQ(::mkdir(probe.c_str(), 0777), 0);
            made = status_of(probe).st_mode;
            ASSERT_EQ(::rmdir(probe.c_str()), 0);
            // The installation runs under the same umask as the probe, so the two modes are
            // comparable.
            ASSERT_EQ(outcome(install_package(korvel_, package, {})), "ok");
        }
        const fs::path store = korvel_.store_dir(ident(identity));
        EXPECT_EQ(status_of(store).st_mode, made);
        EXPECT_EQ(c.set_group_id, (made & S_ISGID) != 0);
        EXPECT_EQ(tree_snapshot(store), payload);
        // The inode is unchanged, so the payload was moved in every case, even with the owner's
        // write bit masked away.
        EXPECT_EQ(status_of(store / "file").st_ino, inode);
        EXPECT_EQ(store_entries(korvel_).size(), static_cast<std::size_t>(round));
        // So that the scratch directory can go.
        fs::permissions(store, fs::perms::owner_all, fs::perm_options::add);
    }
    // The store root's mode is restored to 0755 after the loop.
    ASSERT_EQ(::chmod(pkg.c_str(), 0755), 0);
}

// A configure directory that is a link to a directory with an executable script results in an
// empty stored configure directory, and the script never runs.
TEST_F(Install, AConfigureDirectoryThatIsASymbolicLinkIsNotFollowed) {
    const fs::path dir = new_package({"tool=1.0@x"});
    fs::create_directory(root_ / "elsewhere");
    write_file(root_ / "elsewhere/script", "#!/bin/sh\n: > \"" + (root_ / "ran").string() + "\"\n",
               0755);
    fs::create_directory_symlink(root_ / "elsewhere", dir / "configure");
    ASSERT_EQ(outcome(install(dir)), "ok");
    EXPECT_TRUE(fs::is_empty(korvel_.state_dir / "configure/tool=1.0@x"));
    EXPECT_FALSE(fs::exists(root_ / "ran"));
}

// The byte in the script's name is not valid text; the stored name has it replaced by the three
// bytes the expected path shows.
TEST_F(Install, ScriptsWhoseNamesAreNotTextAreKeptUnderTheirLossyNames) {
    const fs::path dir = new_package({"tool=1.0@x"});
    fs::create_directory(dir / "configure");
    write_file(dir / "configure/a\xff", "bytes", 0600);
    ASSERT_EQ(outcome(install(dir)), "ok");
    EXPECT_EQ(read_file(korvel_.state_dir / "configure/tool=1.0@x/a\xef\xbf\xbd"), "bytes");
}

// Each error variant formats to a fixed text; an IO error adds the system's message and the errno
// in parentheses.
TEST(InstallErrorText, EachVariantShowsItsText) {
    using E = InstallError;
    const struct {
        InstallError error;
        std::string expected;
    } cases[] = {
        {E(E::DependencyRing{}), "dependency ring detected"},
        {E(E::DependencyNotSatisfied{spec("lib (>=1.0) @x")}),
         "dependency not satisfied: lib (>=1.0) @x"},
        {E(E::Package{ReadPackageError{ReadPackageError::Kind::Bundle,
                                       common::IoError::from_code(ENOENT)}}),
         "failed to read package bundle: No such file or directory (os error 2)"},
        {E(E::IncompatiblePkgSpec{}), "incompatible pkgspec"},
        {E(E::Copy{common::CopyError{"/a", "/b", common::IoError::from_code(EEXIST)}}),
         "failed to copy from \"/a\" to \"/b\": File exists (os error 17)"},
        {E(E::AlreadyInstalled{}), "package already installed"},
        {E(E::Repo{repo::RepoError{repo::RepoError::AllTriesFailed{}}}), "all tries failed"},
        {E(E::Database{DatabaseError(DatabaseError::NoRow{})}),
         "local database error: Query returned no rows"},
        {E(E::Database{common::IoError::custom("disk on fire")}),
         "local database error: disk on fire"},
    };
    // fmt is compared on each variant built in the table.
    for (const auto& c : cases) EXPECT_EQ(c.error.fmt(), c.expected);
}

// Flags are compared as whole strings: a repeated "auto-install" is dropped, but "auto-install "
// with a trailing space counts as a different flag. Order of first appearance is kept.
TEST(InstallFlags, AFlagIsAddedOnce) {
    std::vector<std::string> flags;
    add_flag(flags, "auto-install");
    add_flag(flags, "auto-install");
    add_flag(flags, "auto-install ");
    add_flag(flags, "other");
    add_flag(flags, "auto-install");
    EXPECT_EQ(flags, (std::vector<std::string>{"auto-install", "auto-install ", "other"}));
}

// The bounds come from clock_gettime itself: time() reads a coarse clock that can lag a tick
// behind it, so a bound from time() fails now and then at a second's edge.
std::int64_t realtime_seconds() {
    // Reads CLOCK_REALTIME directly and keeps only whole seconds, dropping tv_nsec.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec);
}

// The bounds are read on each side of the call, so unix_now must lie between them; all three are
// whole seconds from the same clock.
TEST(InstallClock, UnixNowIsTheSystemClockInSeconds) {
    const std::int64_t before = realtime_seconds();
    const std::int64_t now = unix_now();
    const std::int64_t after = realtime_seconds();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

}  // namespace
}  // namespace korvel::install
