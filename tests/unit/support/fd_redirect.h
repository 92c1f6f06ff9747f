// Points one of this process's descriptors (such as standard error) at another file for one
// test and puts it back afterwards.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace korvel::test {

class FdRedirect {
public:
    FdRedirect(int fd, int target) : fd_(fd), saved_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
        if (saved_ < 0 || ::dup2(target, fd_) < 0) throw std::runtime_error("dup2 failed");
    }
    ~FdRedirect() {
        ::dup2(saved_, fd_);
        ::close(saved_);
    }
    FdRedirect(const FdRedirect&) = delete;
    FdRedirect& operator=(const FdRedirect&) = delete;

private:
    int fd_;
    int saved_;
};

}  // namespace korvel::test
