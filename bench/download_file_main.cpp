// Downloads one URL into one path with the library's download routine, for timing the whole
// routine from outside: korvel-download-bench URL PATH.
#include <cstdint>
#include <cstdio>

#include "src/repo/download.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s URL PATH\n", argv[0]);
        return 2;
    }
    std::uint64_t last_done = 0;
    const korvel::repo::download::DownloadRequest request{
        .url = argv[1],
        .path = argv[2],
        .checksum = std::nullopt,
        .force = true,
        .on_progress = [&](std::uint64_t done, std::uint64_t) { last_done = done; },
    };
    const auto result = korvel::repo::download::download_file(request);
    if (!result) {
        std::fprintf(stderr, "download failed: %s\n", result.error().fmt().c_str());
        return 1;
    }
    std::printf("%llu bytes\n", static_cast<unsigned long long>(last_done));
    return 0;
}
