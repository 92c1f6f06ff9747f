// Changes the process's working directory for one test and changes it back afterwards.
#pragma once

#include <filesystem>

namespace korvel::test {

class CwdGuard {
public:
    explicit CwdGuard(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~CwdGuard() {
        std::error_code ignored;
        std::filesystem::current_path(saved_, ignored);
    }
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;

private:
    std::filesystem::path saved_;
};

}  // namespace korvel::test
