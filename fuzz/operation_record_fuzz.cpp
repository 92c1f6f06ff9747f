// The record of an interrupted operation: a record of any bytes is read whole or refused as
// damaged, without an exception; what is left of one read and the command that does it come
// out of it; its head and steps written back read back as they were.
#include <variant>

#include "cli/src/interrupted.h"
#include "fuzz/fuzz_support.h"
#include "src/korvel.h"
#include "src/operation.h"

namespace {

using korvel::fuzz::require;
namespace operation = korvel::operation;

// A handle on an empty state below the scratch directory: nothing is installed.
korvel::Korvel& handle() {
    static korvel::Korvel korvel = [] {
        const auto& root = korvel::fuzz::scratch_root();
        korvel::KorvelBuilder builder = korvel::KorvelBuilder::create();
        builder.profile.pkg_dir = (root / "pkg").string();
        builder.profile.state_dir = (root / "state").string();
        builder.profile.cache_dir = (root / "cache").string();
        builder.profile.config_dir = (root / "config").string();
        auto built = builder.build();
        require(built.ok(), "the handle does not open");
        return std::move(built).value();
    }();
    return korvel;
}

// The operation as its head and step lines alone give it: no step done, no mark kept.
operation::Operation without_marks(operation::Operation read) {
    read.done = 0;
    for (auto& step : read.steps) {
        if (auto* remove = std::get_if<operation::RemoveStep>(&step)) remove->unlinked.clear();
        auto* install = std::get_if<operation::InstallStep>(&step);
        if (install != nullptr && std::holds_alternative<operation::GivenFile>(install->archive)) {
            install->ident.reset();
            install->file.reset();
        }
    }
    return read;
}

void check_finishing(const operation::Operation& read) {
    auto finishing = operation::plan_finishing(handle(), read, {});
    require(finishing.ok(), "what is left cannot be weighed");
    std::size_t next = read.done;
    for (const auto& action : finishing->actions) {
        const std::size_t step = operation::action_step(action);
        require(step >= next && step < read.steps.size(), "an action out of order");
        next = step + 1;
    }
    if (finishing->blocked) {
        require(finishing->blocked->step >= next && finishing->blocked->step < read.steps.size(),
                "a blocked step out of order");
    }
}

void check_commands(const operation::Operation& read) {
    for (const std::size_t from : {std::size_t{0}, read.done, read.steps.size()}) {
        const auto command = operation::remaining_command(read, from);
        require(!command.empty(), "a command without a name");
        require(korvel::cli::interrupted::shell_command(command).starts_with("korvel-cli "),
                "a command line of another program");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = korvel::fuzz::as_text(data, size);
    auto read = operation::parse_record(text);
    if (!read) {
        require(std::holds_alternative<operation::OperationError::Damaged>(read.error().kind()),
                "a record refused other than as damaged", text);
        return 0;
    }
    require(read->done <= read->steps.size(), "more steps done than there are", text);
    check_finishing(*read);
    check_commands(*read);

    const std::string written = operation::format_record(*read);
    auto again = operation::parse_record(written);
    require(again.ok(), "a record written back does not read", written);
    require(*again == without_marks(*read), "a record written back reads otherwise", written);
    return 0;
}
