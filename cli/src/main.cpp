#include "cli/src/main.h"

#include <malloc.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/src/chroot.h"
#include "cli/src/clean.h"
#include "cli/src/command_line.h"
#include "cli/src/info.h"
#include "cli/src/init_db.h"
#include "cli/src/install.h"
#include "cli/src/locale.h"
#include "cli/src/print.h"
#include "cli/src/select.h"
#include "cli/src/reconfigure.h"
#include "cli/src/repo_admin.h"
#include "cli/src/remove.h"
#include "cli/src/term/colour.h"
#include "cli/src/update.h"
#include "cli/src/upgrade.h"
#include "src/common/file.h"
#include "src/common/overloaded.h"
#include "src/common/syncs.h"
#include "messages/runtime.h"

namespace korvel::cli {
namespace {

// Each download allocates and frees a few hundred KiB (libcurl copies the TLS roots into every
// connection it makes, and its receive buffer is 128 KiB). glibc would hand such blocks to mmap
// or give the freed heap back to the system, so that every page faults in again on the next
// download; kept in the heap, they are reused.
void keep_freed_memory() {
    constexpr int kMmapThreshold = 4 * 1024 * 1024;
    constexpr int kTrimThreshold = 64 * 1024 * 1024;
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

// The mask every command creates with, whatever the caller's shell had: a directory made with
// 0777 gets 0755 and a file made with 0666 gets 0644, so the store, the links and the configure
// scripts (which inherit it) are neither open to every user nor closed to them.
constexpr mode_t kUmask = 022;

// Settled before anything else, while the process has one thread. A write to an output that
// has gone away (a pipe whose reader ended) fails with EPIPE and that output is lost, but the
// command goes on to its end instead of being killed half-way through its work.
void settle_process() {
    korvel::common::set_umask(kUmask);
    ::signal(SIGPIPE, SIG_IGN);
}

// Error lines go to standard error but follow the colour decision for standard output.
bool error_colours() { return term::stdout_colours(); }

}  // namespace

Result<void, CliError> dispatch(Command command) {
    return std::visit(
        korvel::common::Overloaded{
            [](Command::Clean clean_command) {
                return clean::run(clean_command.cli.packages, clean_command.cli.verbose);
            },
            [](Command::Info info_command) { return info::run(std::move(info_command.cli)); },
            [](Command::InitDb init) { return init_db::run(init.cli); },
            [](Command::Install install_command) {
                return install::run(std::move(install_command.cli));
            },
            [](Command::Print print_command) { return print::run(std::move(print_command.cli)); },
            [](Command::Select select_command) {
                return select::run(std::move(select_command.cli));
            },
            [](Command::Reconfigure reconfigure_command) {
                return reconfigure::run(std::move(reconfigure_command.cli));
            },
            [](Command::RepoAdmin repo_admin_command) {
                return repo_admin::run(std::move(repo_admin_command.cli));
            },
            [](Command::Update) { return update::run(); },
            [](Command::Remove remove_command) {
                return remove::run(std::move(remove_command.cli));
            },
            [](Command::Upgrade upgrade_command) {
                return upgrade::run(std::move(upgrade_command.cli));
            },
            // No catch-all: a subcommand without its handler fails to compile.
        },
        std::move(command.value));
}

int main(int argc, char** argv) {
    settle_process();
    keep_freed_memory();
    korvel::messages::set_current_locale(locale_from_lang(std::getenv("LANG")));

    const std::vector<std::string> args(argv, argv + argc);
    auto parsed = parse_command_line(args, std::cout, std::cerr);
    if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
        std::cout.flush();
        return exit->status;
    }
    Cli cli = std::get<Cli>(std::move(parsed));

    if (cli.chroot) {
        // Read from outside the root, which may have no /proc.
        korvel::common::keep_memory_figures();
        if (auto entered = enter_chroot(*cli.chroot); !entered) {
            print_error_line(entered.error().fmt(), std::cerr, error_colours());
            return 1;
        }
    }

    auto outcome = dispatch(std::move(cli.command));
    std::cout.flush();
    if (!outcome) {
        print_cli_error(outcome.error(), std::cerr, error_colours());
        return 1;
    }
    return 0;
}

}  // namespace korvel::cli
