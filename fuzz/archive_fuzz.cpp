// Package archives (zstd, gzip or neither): whatever the bytes, unpacking writes nothing
// outside its own fresh directory, makes no device, FIFO or socket, no hard link to a file
// outside the tree and no set-user-ID, set-group-ID or sticky bit, and leaves nothing behind
// once the package is dropped.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <map>
#include <set>
#include <utility>

#include "cli/src/archive.h"
#include "fuzz/fuzz_support.h"
#include "src/links.h"

namespace fs = std::filesystem;
using korvel::fuzz::require;

namespace {

constexpr std::string_view kSentinelText = "left alone\n";

// base/ holds the archive, a sentinel and tmp/ (TMPDIR), which holds a sentinel of its own
// beside the directories the unpacking makes.
struct Places {
    fs::path base = korvel::fuzz::scratch_root();
    fs::path tmp = base / "tmp";
    fs::path archive = base / "input.pkg";
    fs::path outer_sentinel = base / "sentinel";
    fs::path inner_sentinel = tmp / "sentinel";
};

const Places& places() {
    static const Places made = [] {
        Places fresh;
        fs::create_directory(fresh.tmp);
        korvel::fuzz::write_file(fresh.outer_sentinel, kSentinelText);
        korvel::fuzz::write_file(fresh.inner_sentinel, kSentinelText);
        require(setenv("TMPDIR", fresh.tmp.c_str(), 1) == 0, "cannot set TMPDIR");
        return fresh;
    }();
    return made;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

void check_sentinel(const fs::path& path) {
    struct stat status {};
    require(::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
                status.st_nlink == 1 && static_cast<std::size_t>(status.st_size) == kSentinelText.size(),
            "a sentinel beside the unpacking changed", path.native());
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    require(file != nullptr, "a sentinel cannot be read", path.native());
    std::string text(kSentinelText.size(), '\0');
    const std::size_t read = std::fread(text.data(), 1, text.size(), file);
    std::fclose(file);
    require(read == text.size() && text == kSentinelText, "a sentinel's bytes changed",
            path.native());
}

// Every entry is looked at without following symbolic links; every regular file must have
// exactly as many links as the tree holds names for it.
void check_tree(const fs::path& dir) {
    std::map<std::pair<dev_t, ino_t>, std::pair<nlink_t, nlink_t>> links_of_file;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
        struct stat status {};
        require(::lstat(entry.path().c_str(), &status) == 0, "an unpacked entry vanished",
                entry.path().native());
        const mode_t type = status.st_mode & S_IFMT;
        require(type == S_IFREG || type == S_IFDIR || type == S_IFLNK,
                "an unpacked device, FIFO or socket", entry.path().native());
        require(type == S_IFLNK || (status.st_mode & 07000) == 0,
                "an unpacked set-user-ID, set-group-ID or sticky bit", entry.path().native());
        if (type != S_IFREG) continue;
        auto& counts = links_of_file[{status.st_dev, status.st_ino}];
        counts.first = status.st_nlink;
        ++counts.second;
    }
    for (const auto& [file, counts] : links_of_file) {
        require(counts.first == counts.second, "an unpacked hard link to a file outside the tree");
    }
}

// What the library reads of an unpacked package: its manifest, its checked entries, its links.
void read_package(const korvel::UnpackedPackage& package) {
    (void)package.read_manifest();
    (void)package.check_contents();
    if (auto links = package.links_file()) {
        if (auto reader = korvel::links::open_links_file(*links)) {
            while (reader->next()) {
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A stream that decompresses without end fails its write instead of filling the disk.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit file_size{64 << 20, 64 << 20};
    require(::setrlimit(RLIMIT_FSIZE, &file_size) == 0, "cannot bound the file size");
    (void)places();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Places& at = places();
    korvel::fuzz::write_file(at.archive, korvel::fuzz::as_text(data, size));
    {
        auto package = korvel::cli::archive::unpack_package_archive(at.archive);
        std::set<std::string> expected_in_tmp{"sentinel"};
        if (package) {
            require(package->dir.parent_path() == at.tmp, "unpacked outside TMPDIR",
                    package->dir.native());
            expected_in_tmp.insert(package->dir.filename().string());
            check_tree(package->dir);
            read_package(*package);
        }
        require(names_in(at.tmp) == expected_in_tmp, "the unpacking left or made other files");
    }
    require(names_in(at.tmp) == std::set<std::string>{"sentinel"},
            "a dropped package left its directory");
    require(names_in(at.base) == std::set<std::string>{"input.pkg", "sentinel", "tmp"},
            "something appeared beside the unpacking");
    check_sentinel(at.outer_sentinel);
    check_sentinel(at.inner_sentinel);
    return 0;
}
