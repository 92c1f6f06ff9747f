// Running a piece of a test in a child process under resource limits (descriptors, address
// space), so that the limits and whatever the piece leaks stay there.
#pragma once

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

namespace korvel::test {

/// Whether `body` returned true in a child process that runs it under the given limits
/// (resource, value); an abort there (memory running out, say) is a failure.
inline bool holds_under_limits(const std::vector<std::pair<int, rlim_t>>& limits,
                               const std::function<bool()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        for (const auto& [resource, limit] : limits) {
            const struct rlimit value {limit, limit};
            if (::setrlimit(resource, &value) != 0) ::_exit(2);
        }
        // Nothing may leave the child but its status: an exception would go on with the
        // rest of the tests here.
        try {
            ::_exit(body() ? 0 : 1);
        } catch (...) {
            ::_exit(3);
        }
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// The address space this process has mapped now, in bytes.
inline rlim_t address_space_now() {
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    statm >> pages;
    return pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

/// Takes (and never gives back) the room the heap has free, so that what follows needs new
/// address space for nearly all it allocates. For a child process of `holds_under_limits`.
inline void use_up_free_heap() {
    constexpr std::size_t kLeftFree = std::size_t{64} << 10;
    constexpr std::size_t kMostTaken = std::size_t{256} << 20;
    // Blocks of one size until they no longer come out of the free room (the heap grows
    // instead, by more than a round takes), then smaller ones for the pieces left.
    std::size_t taken = 0;
    for (std::size_t size = 4096; size >= 16; size /= 2) {
        while (taken < kMostTaken) {
            const std::size_t before = ::mallinfo2().fordblks;
            if (before <= kLeftFree) return;
            for (int block = 0; block < 16; ++block) {
                if (std::malloc(size) == nullptr) return;
            }
            taken += 16 * size;
            if (::mallinfo2().fordblks >= before) break;
        }
    }
}

/// Sets this process's address space limit to what it has mapped now and `more` bytes.
inline bool limit_address_space_to_now_and(rlim_t more) {
    const rlim_t limit = address_space_now() + more;
    const struct rlimit value {limit, limit};
    return ::setrlimit(RLIMIT_AS, &value) == 0;
}

}  // namespace korvel::test
