// Sets the process's umask for one test and restores it afterwards.
#pragma once

#include <sys/stat.h>

namespace korvel::test {

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(saved_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t saved_;
};

}  // namespace korvel::test
