// What the fuzz targets share: the input as text, a check that stops the run with a message
// (libFuzzer then keeps the input that broke it), and a scratch directory for targets that
// read files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace korvel::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

/// Aborts with `what` and the text involved when `holds` is false.
inline void require(bool holds, std::string_view what, std::string_view text = {}) {
    if (holds) return;
    std::fprintf(stderr, "fuzz check failed: %.*s\n  text: \"%.*s\"\n",
                 static_cast<int>(what.size()), what.data(), static_cast<int>(text.size()),
                 text.data());
    std::abort();
}

/// A directory of this process's own below the system's temporary directory, made on first
/// use and removed when the process ends normally.
inline const std::filesystem::path& scratch_root() {
    struct Root {
        std::filesystem::path path;
        Root() {
            const char* tmpdir = std::getenv("TMPDIR");
            std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") +
                                  "/korvel-fuzz-XXXXXX";
            require(mkdtemp(pattern.data()) != nullptr, "cannot make the scratch directory",
                    pattern);
            path = pattern;
        }
        ~Root() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Root root;
    return root.path;
}

/// Writes `bytes` to `path`, replacing what was there.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wbe");
    require(file != nullptr, "cannot create the input file", path.native());
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    require(std::fclose(file) == 0 && written, "cannot write the input file", path.native());
}

}  // namespace korvel::fuzz
