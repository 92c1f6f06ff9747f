/*
 * Tests running configure scripts. run_configure runs the executables in a package's configure
 * directory, or one named item there, and run_script runs a single path; both report through
 * Result<void, ConfigureError>. The ConfigureScripts fixture builds a Korvel handle in a scratch
 * root and writes scripts that append their own names to a log file. Reading the log back
 * afterwards shows which scripts ran and in what order. The tests cover ordering, stopping at the
 * first failure, entries that cannot be stated or listed, which item names are accepted, exit and
 * signal results, environment, arguments, working directory, and which descriptors reach a script.
 */
#include "src/configure.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "src/common/file.h"
#include "src/common/lock.h"
#include "src/korvel.h"
#include "src/links.h"
#include "src/local/installation.h"
#include "tests/unit/support/cwd_guard.h"
#include "tests/unit/support/emulation.h"
#include "tests/unit/support/env_guard.h"
#include "tests/unit/support/handle.h"
#include "tests/unit/support/scratch_dir.h"
#include "tests/unit/support/without_root.h"

namespace korvel::configure {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

void write_file(const fs::path& path, std::string_view bytes, fs::perms mode) {
    {
        std::ofstream file(path, std::ios::binary);
        file << bytes;
    }
    fs::permissions(path, mode);
}

// Mode 0755: the owner has all rights, and group and others may read and execute.
constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec;

std::string read_file(const fs::path& path) {
    // A file that cannot be opened reads as empty; the tests use that to mean "nothing ran and
    // wrote the log".
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

struct Case {
    std::string_view text;
    std::string_view expected;
};

// "ok", or the error's display text.
std::string outcome(const Result<void, ConfigureError>& result) {
    // Turns either outcome into a string, so one EXPECT_EQ checks success and error text alike.
    return result ? "ok" : result.error().fmt();
}

// A shell word that stands for `text` exactly.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

class ConfigureScripts : public ::testing::Test {
protected:
    ConfigureScripts() {
        // Other users must pass through the scratch root where a test drops root's rights.
        fs::permissions(root_.path(), kExecutable);
    }

    fs::path configure_dir() const {
        // The directory for ident_ under the handle's state directory.
        return local::configure_dir(korvel_.state_dir, ident_);
    }

    // A script in the configure directory that appends its own file name to the log, then
    // runs `then`.
    void add_logging_script(const std::string& name, const std::string& then = "") {
        write_file(
            configure_dir() / name,
            "#!/bin/sh\nprintf '%s\\n' \"${0##*/}\" >> " + quoted(log_.string()) + "\n" + then,
            kExecutable);
    }

    std::string log() const { return read_file(log_); }

    Result<void, ConfigureError> run_all(ConfigureOptions options = {}) {
        // Passing nullopt as the item means every script in the directory runs.
        return run_configure(korvel_, ident_, std::nullopt, std::move(options));
    }

    // Members are set up in the order they are declared, so root_ exists before korvel_ is built
    // inside it and before log_ is derived from it.
    test::ScratchDir root_;
    Korvel korvel_ = test::must_build(test::builder_in(root_.path()));
    PkgIdent ident_ = *PkgIdent::from_str("tool=1.0@x86_64");
    fs::path log_ = root_ / "log";
};

TEST_F(ConfigureScripts, RunInByteOrderOfTheirNames) {
    // Numeric order, the locale's collation and case folding would each put these otherwise.
    for (const auto& name : {"a", "10-b", "2-a", "B", "_x", "Z10", "z2", "a-1", "\xc3\xa9", "~"}) {
        add_logging_script(name);
    }
    EXPECT_EQ(outcome(run_all()), "ok");
    // Byte order puts digits before capitals, capitals before '_', '_' before lowercase, lowercase
    // before '~', and '~' before bytes of 0x80 and above. Example: "10-b" comes before "2-a"
    // because '1' is less than '2'.
    EXPECT_EQ(log(), "10-b\n2-a\nB\nZ10\n_x\na\na-1\nz2\n~\n\xc3\xa9\n");
}

TEST_F(ConfigureScripts, TheFirstFailureEndsTheRun) {
    add_logging_script("1-ok");
    add_logging_script("2-fails", "exit 3\n");
    add_logging_script("3-after");
    auto ran = run_all();
    ASSERT_FALSE(ran);
    EXPECT_EQ(outcome(ran), "process exited with code 3");
    // The error keeps the exit code as data of kind Exited, not just as text.
    ASSERT_TRUE(std::holds_alternative<ConfigureError::Exited>(ran.error().kind()));
    EXPECT_EQ(std::get<ConfigureError::Exited>(ran.error().kind()).code, 3);
    // "3-after" is missing from the log, so no script ran after the one that failed.
    EXPECT_EQ(log(), "1-ok\n2-fails\n");
}

TEST_F(ConfigureScripts, AnInstallationWithoutScriptsSucceedsAndKeepsAnEmptyDirectory) {
    // The path is built by hand here; the run itself must create the directory.
    const fs::path dir = korvel_.state_dir / "configure" / ident_.fmt();
    ASSERT_FALSE(fs::exists(dir));
    EXPECT_EQ(outcome(run_all()), "ok");
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(ConfigureScripts, AnEntryThatCannotBeStatedEndsTheRunAsNoSuchItem) {
    const struct {
        std::string name;
        std::string kind;
    } cases[] = {
        // Read as U+FFFD, which names no file; it sorts after "m" and before U+10FFFF.
        {"\xff", "a name that is not UTF-8"},
        {"n-dangling", "a dangling symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        fs::remove_all(configure_dir());
        fs::remove(log_);
        // "m" sorts first and the four-byte name sorts last, so the bad entry sits between them. A
        // log holding only "m" shows the run stopped at the bad entry.
        add_logging_script("m");
        add_logging_script("\xf4\x8f\xbf\xbf");
        // The byte that is not UTF-8 is a real script; for the other case the entry is a link
        // whose target does not exist.
        if (c.name == "\xff") {
            add_logging_script(c.name);
        } else {
            fs::create_symlink(root_ / "missing", configure_dir() / c.name);
        }
        EXPECT_EQ(outcome(run_all()), "no such item");
        EXPECT_EQ(log(), "m\n");
    }
}

TEST_F(ConfigureScripts, ADirectoryThatCannotBeListedRunsNothing) {
    add_logging_script("script");
    // The log's directory is opened to everyone, so a script run without root could create the log
    // if it ran at all.
    fs::permissions(log_.parent_path(), fs::perms::all);
    // Searchable by everyone but readable by its owner alone.
    fs::permissions(configure_dir(), fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(configure_dir().parent_path(), kExecutable);
    fs::permissions(korvel_.state_dir, kExecutable);
    // Without root the directory cannot be listed. The run still reports success, and the log that
    // never appears shows no script ran.
    EXPECT_TRUE(test::run_without_root([&] { return run_all().ok(); }));
    EXPECT_FALSE(fs::exists(log_));
}

TEST_F(ConfigureScripts, ANamedItemMustBeOneFileNameThatExists) {
    add_logging_script("present");
    fs::create_directory(configure_dir() / "sub");
    add_logging_script("sub/inner");
    const fs::path other =
        local::configure_dir(korvel_.state_dir, *PkgIdent::from_str("o=1@x"));
    // The other package's script creates the log, so reaching it through "../" would leave a log
    // where "" is expected.
    write_file(other / "theirs", "#!/bin/sh\ntouch " + quoted(log_.string()) + "\n", kExecutable);
    const Case cases[] = {
        {"present", "ok"},
        {"absent", "no such item"},
        {"", "no such item"},
        {".", "no such item"},
        {"..", "no such item"},
        {"sub/inner", "no such item"},
        {"../o=1@x/theirs", "no such item"},
        {"/bin/true", "no such item"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The log is removed before each case, so a log left from an earlier case cannot hide the
        // outcome of this one.
        fs::remove(log_);
        EXPECT_EQ(outcome(run_configure(korvel_, ident_, c.text, {})), c.expected);
        EXPECT_EQ(log(), c.expected == "ok" ? "present\n" : "");
    }
}

TEST_F(ConfigureScripts, NamesAreNeverReadByAShell) {
    const std::string names[] = {"a;touch pwned", "$(touch pwned)", "`touch pwned`", "x y", "*",
                                 "-n", "|"};
    for (const auto& name : names) add_logging_script(name);
    // Running inside the scratch root means any "pwned" file a shell created would appear there,
    // where the checks below look for it.
    const test::CwdGuard cwd(root_.path());
    EXPECT_EQ(outcome(run_all()), "ok");
    // The log holds each name once and exactly as written, in byte order.
    EXPECT_EQ(log(), "$(touch pwned)\n*\n-n\n`touch pwned`\na;touch pwned\nx y\n|\n");
    // The same name given as the named item also runs as one file name.
    EXPECT_EQ(outcome(run_configure(korvel_, ident_, "a;touch pwned", {})), "ok");
    EXPECT_FALSE(fs::exists(root_ / "pwned"));
    // The second path covers a backtick left in a file name after partial word splitting.
    EXPECT_FALSE(fs::exists(root_ / "pwned`"));
}

// qemu-user runs posix_spawn's vfork child as a copy of the process, so the error of a failed
// exec never reaches the parent.
constexpr const char* kExecFailureUnseenUnderEmulation =
    "an exec failure of posix_spawn shows only as exit status 127";

TEST_F(ConfigureScripts, EachScriptIsJudgedByHowItEnded) {
    KORVEL_SKIP_WHEN_EMULATED(kExecFailureUnseenUnderEmulation);
    const struct {
        std::string name;
        std::string content;
        fs::perms mode;
        std::string expected;
    } cases[] = {
        {"zero", "#!/bin/sh\nexit 0\n", kExecutable, "ok"},
        {"three", "#!/bin/sh\nexit 3\n", kExecutable, "process exited with code 3"},
        {"max", "#!/bin/sh\nexit 255\n", kExecutable, "process exited with code 255"},
        {"killed", "#!/bin/sh\nkill -KILL $$\n", kExecutable,
         "process exited with code -2147483648"},
        {"terminated", "#!/bin/sh\nkill -TERM $$\n", kExecutable,
         "process exited with code -2147483648"},
        {"not-executable", "#!/bin/sh\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write,
         "Permission denied (os error 13)"},
        {"no-interpreter-line", "exit 0\n", kExecutable, "Exec format error (os error 8)"},
        {"missing-interpreter", "#!/nonexistent/sh\nexit 0\n", kExecutable,
         "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path script = root_ / c.name;
        write_file(script, c.content, c.mode);
        const auto ran = run_script(script, {});
        EXPECT_EQ(outcome(ran), c.expected);
        // A script ended by KILL or TERM reports the same code, INT32_MIN, so the signal number is
        // not kept. Exec errors show the system's error text and number.
        if (c.expected == "process exited with code -2147483648") {
            ASSERT_FALSE(ran);
            EXPECT_EQ(std::get<ConfigureError::Exited>(ran.error().kind()).code,
                      static_cast<std::int32_t>(0x80000000u));
        }
    }
    // A path that does not exist fails like a missing interpreter does.
    EXPECT_EQ(outcome(run_script(root_ / "absent", {})), "No such file or directory (os error 2)");
}

TEST_F(ConfigureScripts, ScriptsGetTheCallersEnvironmentPlusActionPrefixAndInteractive) {
    write_file(configure_dir() / "env",
               "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"${ACTION-unset}\" \"${PREFIX-unset}\" "
               "\"${INTERACTIVE-unset}\" \"${KEPT-unset}\" > " +
                   quoted(log_.string()) + "\n",
               kExecutable);
    // PREFIX must be the package's store directory, not options.prefix, and it replaces any
    // inherited value, as ACTION does.
    const std::string store = korvel_.store_dir(ident_).string();
    const struct {
        ConfigureAction action;
        bool interactive;
        std::optional<std::string> inherited;
        std::string expected;
    } cases[] = {
        {ConfigureAction::Install, false, std::nullopt, "install|" + store + "|unset|kept"},
        {ConfigureAction::Remove, false, "0", "remove|" + store + "|0|kept"},
        {ConfigureAction::Configure, true, std::nullopt, "configure|" + store + "|1|kept"},
        {ConfigureAction::Configure, true, "0", "configure|" + store + "|1|kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        test::EnvGuard env;
        env.set("INTERACTIVE", c.inherited);
        env.set("ACTION", "inherited");
        env.set("PREFIX", "inherited");
        env.set("KEPT", "kept");
        ConfigureOptions options;
        options.action = c.action;
        options.interactive = c.interactive;
        options.prefix = "the caller's";
        EXPECT_EQ(outcome(run_configure(korvel_, ident_, "env", options)), "ok");
        EXPECT_EQ(log(), c.expected + "\n");
    }
}

TEST_F(ConfigureScripts, ArgumentsFollowTheProgramNameInOrder) {
    const fs::path script = root_ / "args";
    write_file(script,
               "#!/bin/sh\n{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; "
               "done; } > " + quoted(log_.string()) + "\n",
               kExecutable);
    ConfigureOptions options;
    options.args = {"one", "two words", "", "$HOME"};
    EXPECT_EQ(outcome(run_script(script, options)), "ok");
    // $0 is the path exactly as given, and the arguments follow in order. The empty argument and
    // "$HOME" arrive literally, so no shell expands them.
    EXPECT_EQ(log(), script.string() + "\n[one]\n[two words]\n[]\n[$HOME]\n");
}

TEST_F(ConfigureScripts, APathIsTakenAsItIsWithoutSearchingPath) {
    KORVEL_SKIP_WHEN_EMULATED(kExecFailureUnseenUnderEmulation);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "work");
    write_file(root_ / "bin/tool", "#!/bin/sh\n: > " + quoted(log_.string()) + "\n", kExecutable);
    test::EnvGuard env;
    env.set("PATH", (root_ / "bin").string());
    const test::CwdGuard cwd(root_ / "work");
    // The bare name is not looked up in PATH even though PATH holds it, so nothing runs and the
    // log stays absent.
    EXPECT_EQ(outcome(run_script("tool", {})), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(log_));
    // A relative path counts from the working directory.
    EXPECT_EQ(outcome(run_script("../bin/tool", {})), "ok");
    EXPECT_TRUE(fs::exists(log_));
}

TEST_F(ConfigureScripts, ScriptsRunInTheCallersWorkingDirectory) {
    add_logging_script("where", "pwd -P >> " + quoted(log_.string()) + "\n");
    fs::create_directories(root_ / "work");
    const test::CwdGuard cwd(root_ / "work");
    EXPECT_EQ(outcome(run_all()), "ok");
    // pwd -P prints the physical path, so the expected path is made canonical too, in case the
    // scratch root lies behind a symbolic link.
    EXPECT_EQ(log(), "where\n" + fs::canonical(root_ / "work").string() + "\n");
}

// The descriptors this process has open above the standard streams.
std::set<int> open_descriptors() {
    std::set<int> fds;
    // Without /proc the set is empty.
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) return fds;
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        // atoi turns "." and ".." into 0, which the filter drops along with the standard streams
        // and the listing's own descriptor.
        const int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != own) fds.insert(fd);
    }
    ::closedir(listing);
    return fds;
}

TEST_F(ConfigureScripts, EveryDescriptorTheLibraryHoldsIsClosedOnExec) {
    const std::set<int> before = open_descriptors();
    test::ScratchDir other_root;
    Korvel handle = test::must_build(test::builder_in(other_root.path()));
    write_file(other_root / "links", "[\"a\",\"b\"]\n", fs::perms::owner_read);
    auto reader = links::open_links_file(other_root / "links");
    ASSERT_TRUE(reader);
    auto lock = common::lock_file(other_root / "another.lock", false);
    ASSERT_TRUE(lock);
    std::set<int> opened;
    // Descriptors present now but not before are the ones the handle, the links reader and the
    // lock opened.
    for (const int fd : open_descriptors()) {
        if (!before.count(fd)) opened.insert(fd);
    }
    // The handle's lock and database, the reader's file and the second lock at least.
    EXPECT_GE(opened.size(), 4u);
    for (const int fd : opened) {
        SCOPED_TRACE(fd);
        // Each descriptor the library opened must have FD_CLOEXEC set.
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
}

TEST_F(ConfigureScripts, NoDescriptorButTheStandardStreamsReachesAScript) {
    // The handle holds the store lock and the database; a links file is open; and one
    // descriptor without close-on-exec stands for anything else this process may hold.
    auto reader = links::open_links_file(korvel_.state_dir / "korvel.lock");
    ASSERT_TRUE(reader);
    // dup gives a descriptor without close-on-exec, so finding only 0, 1 and 2 in the script shows
    // the run keeps out even descriptors that lack the flag.
    const common::FileDescriptor inheritable(::dup(0));
    ASSERT_TRUE(inheritable.valid());
    ASSERT_EQ(::fcntl(inheritable.get(), F_GETFD) & FD_CLOEXEC, 0);
    // At least the store lock, the database, the links file and the duplicate are open beyond the
    // standard streams.
    ASSERT_GE(open_descriptors().size(), 4u);
    // The outer shell's own descriptors are close-on-exec; the inner one opens nothing while
    // it looks, so every descriptor it finds came with the start.
    write_file(configure_dir() / "fds",
               "#!/bin/sh\nexec /bin/sh -c 'n=0; while [ $n -lt 1024 ]; do "
               "if [ -e /proc/self/fd/$n ]; then echo $n; fi; n=$((n+1)); done' > " +
                   quoted(log_.string()) + "\n",
               kExecutable);
    EXPECT_EQ(outcome(run_all()), "ok");
    // The inner shell lists every descriptor from 0 to 1023 that exists, and only the standard
    // streams may be among them.
    EXPECT_EQ(log(), "0\n1\n2\n");
}

}  // namespace
}  // namespace korvel::configure
