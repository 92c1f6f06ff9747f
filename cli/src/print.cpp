/*
 * Prints one value named by a dotted key. run splits the key at every dot and picks print_profile
 * or print_package by the first part; any other first part fails with unknown_key_error. Both
 * printers open the handle read-only before they check the rest of the key, so a missing database
 * is reported ahead of a bad key. The package branch joins the parts after "prefix" back into a
 * spec, looks up the matching installations and prints the store directory of the first one as
 * lossy UTF-8.
 */
#include "cli/src/print.h"

#include <filesystem>
#include <iostream>
#include <vector>

#include "cli/src/common/installed_package.h"
#include "src/common/utf8.h"
#include "src/korvel.h"
#include "src/local/installation.h"
#include "src/pkgspec.h"

namespace korvel::cli::print {
namespace {

// Every ".", so "a..b" has an empty middle part and "" one empty part.
std::vector<std::string_view> split_at_dots(std::string_view key) {
    std::vector<std::string_view> parts;
    // Example: "package.prefix.a.1" yields "package", "prefix", "a", "1"; the loop stops at the
    // last dot and the rest becomes the final part.
    for (std::size_t dot; (dot = key.find('.')) != std::string_view::npos;) {
        parts.push_back(key.substr(0, dot));
        key.remove_prefix(dot + 1);
    }
    // The remainder is always pushed, so the vector is never empty, which run relies on when it
    // calls front().
    parts.push_back(key);
    return parts;
}

CliError plain(std::string text) { return CliError{std::move(text), std::nullopt}; }

Result<void, CliError> print_profile(const std::vector<std::string_view>& parts) {
    // The handle is opened before the key is checked further, so a missing database fails
    // every profile key alike.
    auto handle = common::open_read_only();
    if (!handle) return Fail{std::move(handle).error()};
    if (parts.size() != 2 || parts[1] != "host_arch") return Fail{plain("unsupported profile key")};
    std::cout << handle->profile.host_arch << '\n';
    return {};
}

// The parts after "package.prefix" joined again, so a spec holding dots survives.
std::string spec_text_of(const std::vector<std::string_view>& parts) {
    std::string text;
    // Index 2 skips "package" and "prefix"; with only two parts the text is empty and
    // PkgSpec::from_str decides what that means.
    for (std::size_t i = 2; i < parts.size(); ++i) {
        if (i > 2) text += '.';
        text += parts[i];
    }
    return text;
}

Result<void, CliError> print_package(const std::vector<std::string_view>& parts) {
    auto handle = common::open_read_only();
    if (!handle) return Fail{std::move(handle).error()};
    if (parts.size() < 2 || parts[1] != "prefix") return Fail{plain("unsupported profile key")};
    auto spec = PkgSpec::from_str(spec_text_of(parts));
    if (!spec) return Fail{CliError::from(std::move(spec).error())};
    auto found = local::find_installed(*handle, *spec);
    if (!found) return Fail{CliError::from(std::move(found).error())};
    if (found->empty()) return Fail{plain("package not found")};
    // Only the first match is used, even when the spec matches several installations, in whatever
    // order find_installed returns them.
    const std::filesystem::path store_dir = handle->store_dir(found->front().manifest.ident());
    std::cout << korvel::common::utf8::lossy(store_dir.native()) << '\n';
    return {};
}

}  // namespace

CliError unknown_key_error(std::string_view key) {
    return plain("unknown key " + std::string(key) + " to print");
}

Result<void, CliError> run(Cli cli) {
    const auto parts = split_at_dots(cli.key);
    // An empty key gives one empty part, which matches neither family and falls through to
    // unknown_key_error.
    if (parts.front() == "profile") return print_profile(parts);
    if (parts.front() == "package") return print_package(parts);
    return Fail{unknown_key_error(cli.key)};
}

}  // namespace korvel::cli::print
