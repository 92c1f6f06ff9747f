// The command line: any arguments (the input split at NUL bytes) parse to a command, or end
// the program with help (status 0, on standard output) or a usage error (status 2, on
// standard error).
#include <sstream>
#include <vector>

#include "cli/src/command_line.h"
#include "fuzz/fuzz_support.h"

using korvel::fuzz::require;

namespace {

// Bounds the work of one input however many NUL bytes it holds.
constexpr std::size_t kMaxArguments = 64;

std::vector<std::string> arguments_of(std::string_view text) {
    std::vector<std::string> args{"korvel-cli"};
    while (!text.empty() && args.size() <= kMaxArguments) {
        const std::size_t nul = text.find('\0');
        args.emplace_back(text.substr(0, nul));
        text = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
    }
    return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> args = arguments_of(korvel::fuzz::as_text(data, size));
    std::ostringstream out, err;
    auto parsed = korvel::cli::parse_command_line(args, out, err);
    if (const auto* exit = std::get_if<korvel::cli::ParseExit>(&parsed)) {
        require(exit->status == 0 || exit->status == 2, "a parse exit of another status");
        require(exit->status == 0 ? !out.str().empty() && err.str().empty()
                                  : !err.str().empty() && out.str().empty(),
                "help or a usage error on the wrong stream", err.str());
    } else {
        require(out.str().empty() && err.str().empty(), "a parsed command line printed",
                out.str() + err.str());
    }
    return 0;
}
