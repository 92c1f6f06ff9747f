// Sets the process's umask for one test and restores it afterwards, through the library's own
// setter so that what the library remembers follows.
#pragma once

#include <sys/stat.h>

#include "src/common/file.h"

namespace korvel::test {

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : saved_(common::current_umask()) { common::set_umask(mask); }
    ~UmaskGuard() { common::set_umask(saved_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t saved_;
};

}  // namespace korvel::test
