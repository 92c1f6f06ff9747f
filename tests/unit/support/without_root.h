// Runs a piece of a test without root's rights, so that permission bits bind the way they do
// for every other user even when the tests run as root.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

namespace korvel::test {

/// The user and group a root test process becomes ("nobody" and "nogroup").
inline constexpr uid_t kUnprivilegedUid = 65534;
inline constexpr gid_t kUnprivilegedGid = 65534;

/// Runs `body` in a child process as `kUnprivilegedUid` when this process is root, or here
/// when it is not root already; true when `body` returned true.
inline bool run_without_root(const std::function<bool()>& body) {
    if (::geteuid() != 0) return body();
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // Root's supplementary groups go first, or their group bits would still open files.
        const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(kUnprivilegedGid) == 0 &&
                             ::setuid(kUnprivilegedUid) == 0;
        ::_exit(dropped && body() ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// Hands `root` and everything below it to the user `run_without_root` runs as (when root).
inline bool give_to_unprivileged_user(const std::filesystem::path& root) {
    if (::geteuid() != 0) return true;
    if (::lchown(root.c_str(), kUnprivilegedUid, kUnprivilegedGid) != 0) return false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (::lchown(entry.path().c_str(), kUnprivilegedUid, kUnprivilegedGid) != 0) return false;
    }
    return true;
}

}  // namespace korvel::test
