// The fresh temporary directory an archive is unpacked into, made under a random name and
// owned by the tree-removal guard from the start.
#include "cli/src/archive/temp_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "src/install.h"

namespace korvel::cli::archive {

namespace {

namespace fs = std::filesystem;
using common::IoError;

std::string random_temp_name() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    // The store root's temporaries all begin so: a directory a killed run left there goes with
    // the next writing command's sweep.
    std::string name(korvel::install::kTemporaryPrefix);
    for (int i = 0; i < 6; ++i) name += kAlphabet[pick(random)];
    return name;
}

}  // namespace

fs::path system_temp_dir() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
}

Result<common::TreeRemoval, IoError> create_temp_dir(const fs::path& parent) {
    constexpr int kAttempts = 1000;
    IoError last_error = IoError::from_code(EEXIST);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        fs::path dir = parent / random_temp_name();
        if (::mkdir(dir.c_str(), 0777) == 0) return common::TreeRemoval(std::move(dir));
        last_error = IoError::last();
        if (errno != EEXIST) break;
    }
    return Fail{std::move(last_error)};
}

}  // namespace korvel::cli::archive
