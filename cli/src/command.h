// The parsed command line: the program's own option and the chosen subcommand with its
// argument record.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel::cli {

/// The argument record of a subcommand that declares no argument.
struct EmptyCli {};

/// The argument record of a subcommand whose handler is not built yet: whatever followed its
/// name, kept as written. Running such a subcommand fails; it never pretends to work.
struct PendingCli {
    std::vector<std::string> arguments;
};

// Each subcommand's argument record. A subcommand's own module replaces its alias here with
// the record of its arguments when it is built.
namespace clean {
/// clean's flags: archives are removed whether or not -p is given; -v reports each removal.
struct Cli {
    bool packages = true;
    bool verbose = false;
};
}  // namespace clean
namespace info { using Cli = PendingCli; }
namespace init_db { using Cli = EmptyCli; }
namespace install {
/// install's arguments: the items are archive paths with `file`, else specs the handler reads.
struct Cli {
    bool file = false;
    bool yes = false;
    std::vector<std::string> items;
};
}  // namespace install
namespace upgrade { using Cli = PendingCli; }
namespace print {
/// print's argument: the dotted key of the value to print.
struct Cli {
    std::string key;
};
}  // namespace print
namespace remove { using Cli = PendingCli; }
namespace repo_admin { using Cli = PendingCli; }
namespace update { using Cli = EmptyCli; }
namespace select {
/// select's argument: the path of the link, as written.
struct Cli {
    std::filesystem::path file;
};
}  // namespace select
namespace reconfigure { using Cli = PendingCli; }

/// The chosen subcommand: one alternative per subcommand, in the order of the help listing.
struct Command {
    struct Clean { static constexpr std::string_view kName = "clean"; clean::Cli cli; };
    struct Info { static constexpr std::string_view kName = "info"; info::Cli cli; };
    struct InitDb { static constexpr std::string_view kName = "init-db"; init_db::Cli cli; };
    struct Install { static constexpr std::string_view kName = "install"; install::Cli cli; };
    struct Upgrade { static constexpr std::string_view kName = "upgrade"; upgrade::Cli cli; };
    struct Print { static constexpr std::string_view kName = "print"; print::Cli cli; };
    struct Remove { static constexpr std::string_view kName = "remove"; remove::Cli cli; };
    struct RepoAdmin {
        static constexpr std::string_view kName = "repo-admin";
        repo_admin::Cli cli;
    };
    struct Update { static constexpr std::string_view kName = "update"; update::Cli cli; };
    struct Select { static constexpr std::string_view kName = "select"; select::Cli cli; };
    struct Reconfigure {
        static constexpr std::string_view kName = "reconfigure";
        reconfigure::Cli cli;
    };

    std::variant<Clean, Info, InitDb, Install, Upgrade, Print, Remove, RepoAdmin, Update, Select,
                 Reconfigure>
        value;
};

/// The parsed command line.
struct Cli {
    /// The value of --chroot: the root to change into before the subcommand runs.
    std::optional<std::filesystem::path> chroot;
    Command command;
};

}  // namespace korvel::cli
