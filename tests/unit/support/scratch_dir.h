// A fresh temporary directory for one test, removed with everything in it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace korvel::test {

class ScratchDir {
public:
    ScratchDir() {
        // An unset or empty TMPDIR falls back to /tmp.
        const char* tmpdir = std::getenv("TMPDIR");
        std::string pattern =
            (std::filesystem::path(tmpdir != nullptr && *tmpdir ? tmpdir : "/tmp") /
             "korvel-test-XXXXXX")
                .string();
        // mkdtemp replaces the trailing XXXXXX in place and creates the directory with mode 0700.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        // Errors are swallowed so the destructor never throws.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Copies are deleted so that only one object removes the directory.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Lets a test write dir / "pkg" for a path inside the directory.
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

private:
    std::filesystem::path path_;
};

}  // namespace korvel::test
