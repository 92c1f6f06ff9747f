// The parsed command line: the program's own option and the chosen subcommand with its
// argument record.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/pkgspec.h"

namespace korvel::cli {

/// The argument record of a subcommand that declares no argument.
struct EmptyCli {};

// Each subcommand's argument record.
namespace clean {
/// clean's flags: archives are removed whether or not -p is given; -v reports each removal.
struct Cli {
    bool packages = true;
    bool verbose = false;
};
}  // namespace clean
namespace info {
/// info's argument: the spec of the one installed package to show.
struct Cli {
    PkgSpec pkgspec;
};
}  // namespace info
namespace init_db { using Cli = EmptyCli; }
namespace install {
/// install's arguments: the items are archive paths with `file`, else specs the handler reads.
struct Cli {
    bool file = false;
    bool yes = false;
    std::vector<std::string> items;
};
}  // namespace install
namespace upgrade {
/// upgrade's arguments: -y answers the confirmation; the specs limit the upgrade to the
/// installed packages they match, and are absent when none is given.
struct Cli {
    bool yes = false;
    std::optional<std::vector<PkgSpec>> items;
};
}  // namespace upgrade
namespace print {
/// print's argument: the dotted key of the value to print.
struct Cli {
    std::string key;
};
}  // namespace print
namespace remove {
/// remove's arguments: -y takes the confirmation as given; the specs of the packages to
/// remove, in command-line order, repeats kept.
struct Cli {
    bool yes = false;
    std::vector<PkgSpec> items;
};
}  // namespace remove
namespace repo_admin {
/// repo-admin's arguments; whatever their order on the command line, the run clones first,
/// then removes, then adds.
struct Cli {
    /// The served repository directory.
    std::filesystem::path repo;
    /// Package archives to add, in command-line order.
    std::vector<std::filesystem::path> add_package;
    /// Identities to remove, in command-line order; read while the command line is parsed.
    std::vector<PkgIdent> remove_package;
    /// The URL of a remote repository to fill the directory from.
    std::optional<std::string> clone;
};
}  // namespace repo_admin
namespace update { using Cli = EmptyCli; }
namespace select {
/// select's argument: the path of the link, as written.
struct Cli {
    std::filesystem::path file;
};
}  // namespace select
namespace reconfigure {
/// reconfigure's arguments: the installed package and, optionally, the one script to run.
struct Cli {
    /// Run the scripts without `INTERACTIVE`.
    bool non_interactive = false;
    PkgSpec pkgspec;
    /// The file name of one script in the package's configure directory.
    std::optional<std::string> item;
};
}  // namespace reconfigure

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
