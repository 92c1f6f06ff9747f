/*
 * Tests building a Korvel handle from a KorvelBuilder rooted in a scratch directory: the
 * compiled-in default profile, the directories, lock file and SQLite database a build creates, and
 * how read-only, no-wait and failing builds behave. Helpers read file modes and contents, list
 * this process's open descriptors through /proc/self/fd, and probe the lock by taking it
 * themselves. The last test forks a second opener and uses /proc/locks and a shared pipe to show
 * that a blocking build waits until the first handle is dropped. Scoped guards set the umask or
 * locale only for the code they enclose.
 */
#include "src/korvel.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/common/lock.h"
#include "tests/unit/support/locale_guard.h"
#include "tests/unit/support/scratch_dir.h"
#include "tests/unit/support/scratch_handle.h"
#include "tests/unit/support/umask_guard.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

using test::UmaskGuard;

using test::builder_in;

// Turns a failed build into an exception carrying the formatted error, so a test stops with the
// message instead of reading an empty result.
Korvel must_build(const KorvelBuilder& builder) {
    auto handle = builder.build();
    if (!handle) throw std::runtime_error(handle.error().fmt());
    return std::move(handle).value();
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    // A failed stat gives mode 0, so a missing path fails the mode comparison instead of throwing.
    if (::stat(path.c_str(), &info) != 0) return 0;
    // The 07777 mask drops the file-type bits, so a directory with st_mode 040750 compares as
    // 0750.
    return info.st_mode & 07777;
}

std::string read_file(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The files this process has open, as the kernel names them.
std::vector<std::string> open_files() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // The error_code overload skips descriptors whose link cannot be read instead of throwing.
        auto target = fs::read_symlink(entry.path(), error);
        if (!error) names.push_back(target.string());
    }
    return names;
}

bool lock_is_free(const fs::path& state_dir) {
    // The lock taken here is a temporary, released at the end of the statement. One test expects
    // false while a handle holds the lock, so this call must fail rather than wait.
    return common::lock_file(state_dir / "korvel.lock", true).ok();
}

TEST(Profile, DefaultIsTheCompiledInConfiguration) {
#if defined(__aarch64__)
    const std::string processor = "aarch64";
#elif defined(__x86_64__)
    const std::string processor = "x86_64";
#endif
    const Profile profile = Profile::default_profile();
    EXPECT_EQ(profile.pkg_dir, "/pkg");
    EXPECT_EQ(profile.state_dir, "/var/lib/korvel");
    EXPECT_EQ(profile.cache_dir, "/var/cache/korvel");
    EXPECT_EQ(profile.config_dir, "/var/config/korvel");
    EXPECT_EQ(profile.host_arch, processor + "-tamrel-linux");

    // A fresh builder neither opens read-only nor fails fast, and it uses the default profile.
    const KorvelBuilder builder = KorvelBuilder::create();
    EXPECT_FALSE(builder.read_only);
    EXPECT_FALSE(builder.no_wait);
    EXPECT_EQ(builder.profile.host_arch, profile.host_arch);
}

TEST(KorvelBuild, AFreshRootGetsItsDirectoriesLockFileAndDatabase) {
    // Runs twice so the expected modes visibly follow the umask: with 027, directories are 0750
    // and the lock file 0640.
    for (mode_t mask : {mode_t{022}, mode_t{027}}) {
        test::ScratchDir root;
        UmaskGuard guard(mask);
        {
            Korvel handle = must_build(builder_in(root.path()));
            EXPECT_TRUE(handle.lock.has_value());
            EXPECT_EQ(handle.state_dir, root / "var/lib/korvel");
            EXPECT_EQ(handle.cache_dir, root / "var/cache/korvel");
            EXPECT_TRUE(handle.repos.empty());
            auto tables = handle.local_db.query_all(
                "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
                [](const common::Row& row) { return row.text(0); });
            ASSERT_TRUE(tables.ok());
            // sqlite_sequence is SQLite's own table, created when a table uses AUTOINCREMENT.
            EXPECT_EQ(*tables, (std::vector<std::string>{"concept", "dependency", "installation",
                                                         "sqlite_sequence"}));
        }
        for (const char* dir : {"var", "var/lib", "var/lib/korvel", "var/cache/korvel",
                                "var/config/korvel", "pkg"}) {
            EXPECT_EQ(mode_of(root / dir), 0777 & ~mask) << dir;
        }
        EXPECT_EQ(mode_of(root / "var/lib/korvel/korvel.lock"), 0666 & ~mask);
        EXPECT_EQ(read_file(root / "var/lib/korvel/korvel.lock"), "");
        EXPECT_TRUE(fs::is_regular_file(root / "var/lib/korvel/local.db"));
        // Nothing else: no "repos.d", and the lock file stays after the drop.
        EXPECT_FALSE(fs::exists(root / "var/config/korvel/repos.d"));
        // Exactly two entries, korvel.lock and local.db, so no other files stay in the state
        // directory.
        EXPECT_EQ(std::distance(fs::directory_iterator(root / "var/lib/korvel"),
                                fs::directory_iterator()),
                  2);
    }
}

TEST(KorvelBuild, LoadsTheRepositoryEntries) {
    test::ScratchDir root;
    fs::create_directories(root / "var/config/korvel/repos.d");
    std::ofstream(root / "var/config/korvel/repos.d/main.toml")
        << "[main]\nurl = \"http://127.0.0.1/repo/\"\n";
    // The single [main] table in main.toml becomes a single repository keyed by that table name.
    Korvel handle = must_build(builder_in(root.path()));
    ASSERT_EQ(handle.repos.size(), 1u);
    EXPECT_EQ(handle.repos.begin()->first, "main");
}

TEST(KorvelBuild, DroppingClosesTheDatabaseAndReleasesTheLock) {
    test::ScratchDir root;
    const auto state_dir = root / "var/lib/korvel";
    auto holds = [&](const char* name) {
        const auto files = open_files();
        return std::find(files.begin(), files.end(), (state_dir / name).string()) != files.end();
    };
    {
        Korvel handle = must_build(builder_in(root.path()));
        // Both files must appear among the descriptors while the handle lives, and neither after
        // the scope below ends.
        EXPECT_TRUE(holds("local.db"));
        EXPECT_TRUE(holds("korvel.lock"));
        EXPECT_FALSE(lock_is_free(state_dir));
    }
    EXPECT_FALSE(holds("local.db"));
    EXPECT_FALSE(holds("korvel.lock"));
    EXPECT_TRUE(lock_is_free(state_dir));
}

TEST(KorvelBuild, AnExistingLockFileKeepsItsContents) {
    test::ScratchDir root;
    fs::create_directories(root / "var/lib/korvel");
    std::ofstream(root / "var/lib/korvel/korvel.lock") << "12345\n";
    // Building must open the existing lock file without truncating or rewriting it.
    must_build(builder_in(root.path()));
    EXPECT_EQ(read_file(root / "var/lib/korvel/korvel.lock"), "12345\n");
}

TEST(KorvelBuild, ReadOnlyCreatesNothingAndTakesNoLock) {
    test::ScratchDir root;
    KorvelBuilder read_only = builder_in(root.path());
    read_only.read_only = true;
    // On an empty root, a read-only build fails at the database and leaves the root untouched, not
    // even creating directories.
    auto fresh = read_only.build();
    ASSERT_FALSE(fresh.ok());
    EXPECT_EQ(fresh.error().fmt(),
              "unable to open database file: " + (root / "var/lib/korvel/local.db").string());
    EXPECT_TRUE(std::holds_alternative<BuildKorvelError::Database>(fresh.error().kind()));
    EXPECT_TRUE(fs::is_empty(root.path()));

    // Once a normal build has laid out the root, the same read-only builder succeeds but takes no
    // lock.
    must_build(builder_in(root.path()));
    Korvel handle = must_build(read_only);
    EXPECT_FALSE(handle.lock.has_value());
    EXPECT_TRUE(lock_is_free(handle.state_dir));
}

TEST(KorvelBuild, NoWaitFailsAtOnceWhileAnotherHandleHoldsTheLock) {
    test::ScratchDir root;
    Korvel first = must_build(builder_in(root.path()));
    KorvelBuilder second = builder_in(root.path());
    second.no_wait = true;
    const std::pair<std::string_view, std::string> cases[] = {
        {"en", "failed to lock korvel database: Resource temporarily unavailable (os error 11)"},
        {"ja", "Korvel データベースのロックに失敗しました：Resource temporarily unavailable (os "
               "error 11)"},
    };
    // The same builder is reused for both locales. Only the prefix is translated; the OS text and
    // errno 11 (EAGAIN) stay as the system gives them.
    for (const auto& [locale, text] : cases) {
        test::LocaleGuard guard(locale);
        auto failed = second.build();
        ASSERT_FALSE(failed.ok());
        EXPECT_TRUE(std::holds_alternative<BuildKorvelError::Lock>(failed.error().kind()));
        EXPECT_EQ(failed.error().fmt(), text);
    }
}

TEST(KorvelBuild, ALockFileThatCannotBeOpenedIsALockError) {
    test::ScratchDir root;
    fs::create_directories(root / "var/lib");
    std::ofstream(root / "var/lib/korvel") << "a file in the way";
    // The regular file at var/lib/korvel makes the lock-file path fail with ENOTDIR (20), which is
    // reported as a lock error.
    auto failed = builder_in(root.path()).build();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().fmt(), "failed to lock korvel database: Not a directory (os error 20)");
    // The later directories were still made.
    EXPECT_TRUE(fs::is_directory(root / "pkg"));
}

TEST(KorvelBuild, TheLockIsReleasedWhenTheDatabaseCannotBeOpened) {
    test::ScratchDir root;
    // A directory at the database path makes SQLite's open fail after the lock has been taken, so
    // the build must release the lock it took.
    fs::create_directories(root / "var/lib/korvel/local.db");
    auto failed = builder_in(root.path()).build();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().fmt(),
              "unable to open database file: " + (root / "var/lib/korvel/local.db").string());
    EXPECT_TRUE(lock_is_free(root / "var/lib/korvel"));
}

// Whether process `pid` waits in the kernel for a flock lock ("->" marks a blocked request).
bool waits_for_flock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    std::string line;
    // The pid is padded with spaces so that pid 12 does not match a line for pid 123.
    const std::string id = " " + std::to_string(pid) + " ";
    while (std::getline(locks, line)) {
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(id) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    // A zero timeout makes poll return at once. The result is true only when data is waiting.
    return ::poll(&entry, 1, 0) == 1;
}

TEST(KorvelBuild, ASecondOpenerWaitsUntilTheFirstDrops) {
    test::ScratchDir root;
    int events[2];
    ASSERT_EQ(::pipe(events), 0);
    // Held in an optional so the parent can drop the handle at a chosen moment with reset.
    std::optional<Korvel> first = must_build(builder_in(root.path()));

    const pid_t second = ::fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        // The child blocks here on the lock held by the parent's handle, then reports its result
        // through the pipe. _exit skips atexit handlers and static destructors in the child.
        auto opened = builder_in(root.path()).build();
        const char* event = opened.ok() ? "second opened\n" : "second failed\n";
        (void)!::write(events[1], event, std::strlen(event));
        ::_exit(opened.ok() ? 0 : 1);
    }

    // Bounded by the deadline only in case the second never reaches the lock at all.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Stops once the child is seen blocked in /proc/locks, or has already written to the pipe
    // because it never blocked, or the deadline passes.
    while (!waits_for_flock(second) && !readable(events[0]) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(waits_for_flock(second));
    (void)!::write(events[1], "first drops\n", 12);
    // Dropping the handle releases the lock, which lets the child's blocked build proceed.
    first.reset();

    int status = 0;
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(events[1]);
    std::string order;
    char buffer[64];
    for (ssize_t n; (n = ::read(events[0], buffer, sizeof buffer)) > 0;) order.append(buffer, static_cast<std::size_t>(n));
    ::close(events[0]);
    // This order shows that the child opened only after the first handle was dropped.
    EXPECT_EQ(order, "first drops\nsecond opened\n");
}

}  // namespace
}  // namespace korvel
