// What the tests of the operation module share: files read and written whole, and the steps
// of the operations they record.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "src/operation.h"
#include "tests/unit/support/values.h"

namespace korvel::operation::testing_steps {

namespace fs = std::filesystem;
using test::ident;
using test::spec;

/// A file as a record keeps it (its fields are written " 2049 131 4096 -86400 999999999").
inline constexpr FileIdentity kFile{2049, 131, 4096, -86400, 999999999};

inline std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

inline void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline InstallStep cached(std::string_view id, std::string_view pkgspec, bool auto_install) {
    return InstallStep{ident(id), spec(pkgspec), auto_install, CachedArchive{"main"}};
}

inline InstallStep given(const fs::path& path) {
    return InstallStep{std::nullopt, std::nullopt, false, GivenFile{path}};
}

inline Operation upgrade_of_foo() {
    return Operation{OperationKind::Upgrade,
                     {RemoveStep{ident("foo=1.0@x")}, cached("bar=1.0@x", "bar (>=1.0)", true),
                      cached("foo=2.0@x", "foo @x", false)},
                     0};
}

}  // namespace korvel::operation::testing_steps
