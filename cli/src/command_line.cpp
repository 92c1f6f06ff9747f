// Every use of CLI11 lives in this one file: it is slow to compile.
#include "cli/src/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "src/pkgspec.h"

namespace korvel::cli {
namespace {

constexpr std::string_view kProgram = "korvel-cli";

/// After a successful parse, builds the chosen subcommand's `Command` from its matches.
using FromMatches = std::function<Command()>;

/// Declares a subcommand's own arguments on `sub`; gives the step that builds its record.
using Define = FromMatches (*)(CLI::App& sub);

template <class Alternative>
FromMatches define_empty(CLI::App&) {
    return [] { return Command{Alternative{}}; };
}

FromMatches define_clean(CLI::App& sub) {
    auto cli = std::make_shared<clean::Cli>();
    // -p only restates the default: the flag can switch nothing off.
    sub.add_flag("-p,--packages", cli->packages);
    sub.add_flag("-v,--verbose", cli->verbose);
    return [cli] { return Command{Command::Clean{*cli}}; };
}

// A positional package spec, read while the command line is parsed, so that a text that is no
// spec is a usage error.
CLI::Option* add_pkgspec(CLI::App& sub, PkgSpec& target) {
    const std::string name = "PKGSPEC";
    return sub
        .add_option_function<std::string>(name,
                                          [&target, name](const std::string& text) {
                                              auto spec = PkgSpec::from_str(text);
                                              if (!spec) {
                                                  throw CLI::ValidationError(name,
                                                                             spec.error().fmt());
                                              }
                                              target = std::move(spec).value();
                                          })
        ->required();
}

FromMatches define_info(CLI::App& sub) {
    auto cli = std::make_shared<info::Cli>();
    add_pkgspec(sub, cli->pkgspec);
    return [cli] { return Command{Command::Info{std::move(*cli)}}; };
}

FromMatches define_reconfigure(CLI::App& sub) {
    auto cli = std::make_shared<reconfigure::Cli>();
    auto item = std::make_shared<std::string>();
    sub.add_flag("-I,--non-interactive", cli->non_interactive);
    add_pkgspec(sub, cli->pkgspec);
    CLI::Option* item_option = sub.add_option("ITEM", *item);
    return [cli, item, item_option] {
        if (item_option->count() > 0) cli->item = std::move(*item);
        return Command{Command::Reconfigure{std::move(*cli)}};
    };
}

FromMatches define_install(CLI::App& sub) {
    auto cli = std::make_shared<install::Cli>();
    sub.add_flag("-f,--file", cli->file, "Force the specified items to be files")->group("Cli");
    sub.add_flag("-y,--yes", cli->yes, "Don't require manual confirmation")->group("Cli");
    // Kept as texts: a spec that does not read is the handler's failure, not a usage error.
    sub.add_option("ITEMS", cli->items, "Items to be installed")->group("Cli");
    return [cli] { return Command{Command::Install{std::move(*cli)}}; };
}

FromMatches define_print(CLI::App& sub) {
    auto cli = std::make_shared<print::Cli>();
    sub.add_option("KEY", cli->key)->required();
    return [cli] { return Command{Command::Print{std::move(*cli)}}; };
}

FromMatches define_select(CLI::App& sub) {
    auto file = std::make_shared<std::string>();
    sub.add_option("FILE", *file)->required();
    return [file] { return Command{Command::Select{select::Cli{std::filesystem::path(*file)}}}; };
}

// An identity text that does not read is a usage error, before anything is done.
std::string identity_text_fault(std::string& text) {
    auto ident = PkgIdent::from_str(text);
    return ident ? std::string() : ident.error().fmt();
}

FromMatches define_repo_admin(CLI::App& sub) {
    auto cli = std::make_shared<repo_admin::Cli>();
    struct Texts {
        std::string repo;
        std::vector<std::string> add_package;
        std::vector<std::string> remove_package;
    };
    auto texts = std::make_shared<Texts>();
    sub.add_option("REPO", texts->repo, "Path of the repository serve directory")->required();
    // One value per occurrence, so that REPO may also follow an option.
    sub.add_option("-a,--add-package", texts->add_package, "Add package(s) to the repository")
        ->type_name("ADD_PACKAGE")
        ->allow_extra_args(false);
    sub.add_option("-r,--remove-package", texts->remove_package,
                   "Remove package(s) from the repository")
        ->type_name("REMOVE_PACKAGE")
        ->allow_extra_args(false)
        ->check(CLI::Validator(identity_text_fault, "", "identity"));
    sub.add_option("-c,--clone", cli->clone, "Clone or pull remote repository")
        ->type_name("CLONE");
    return [cli, texts] {
        cli->repo = texts->repo;
        cli->add_package.assign(texts->add_package.begin(), texts->add_package.end());
        for (const auto& text : texts->remove_package) {
            cli->remove_package.push_back(PkgIdent::from_str(text).value());
        }
        return Command{Command::RepoAdmin{std::move(*cli)}};
    };
}

// A spec that does not read is the parser's usage error, with the spec's fault as the reason.
CLI::Validator pkgspec_check() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            auto spec = PkgSpec::from_str(text);
            return spec ? std::string() : spec.error().fmt();
        },
        "");
}

FromMatches define_remove(CLI::App& sub) {
    auto yes = std::make_shared<bool>(false);
    auto items = std::make_shared<std::vector<std::string>>();
    sub.add_flag("-y,--yes", *yes);
    sub.add_option("ITEMS", *items)->check(pkgspec_check());
    return [yes, items] {
        remove::Cli cli{*yes, {}};
        // Every value passed the check above, so each reads again.
        for (const auto& text : *items) cli.items.push_back(PkgSpec::from_str(text).value());
        return Command{Command::Remove{std::move(cli)}};
    };
}

// Any number of specs as positional values; absent when none is given. The texts passed the
// check, so reading them again cannot fail.
std::function<std::optional<std::vector<PkgSpec>>()> add_pkgspec_list(CLI::App& sub,
                                                                      const std::string& name) {
    auto texts = std::make_shared<std::vector<std::string>>();
    CLI::Option* option = sub.add_option(name, *texts)->check(pkgspec_check());
    return [texts, option]() -> std::optional<std::vector<PkgSpec>> {
        if (option->count() == 0) return std::nullopt;
        std::vector<PkgSpec> specs;
        specs.reserve(texts->size());
        for (const auto& text : *texts) specs.push_back(*PkgSpec::from_str(text));
        return specs;
    };
}

FromMatches define_upgrade(CLI::App& sub) {
    auto yes = std::make_shared<bool>(false);
    sub.add_flag("-y,--yes", *yes, "Don't require manual confirmation");
    auto items = add_pkgspec_list(sub, "ITEMS");
    return [yes, items] { return Command{Command::Upgrade{upgrade::Cli{*yes, items()}}}; };
}

struct Subcommand {
    std::string_view name;
    std::string_view about;
    Define define;
};

// The order is the help listing's and that of `Command`.
const Subcommand kSubcommands[] = {
    {Command::Clean::kName, "Clean cache data", define_clean},
    {Command::Info::kName, "Get package information", define_info},
    {Command::InitDb::kName, "Explicitly initialize the database", define_empty<Command::InitDb>},
    {Command::Install::kName, "Install one or more packages", define_install},
    {Command::Upgrade::kName, "Upgrade installed packages", define_upgrade},
    {Command::Print::kName, "Print configuration information", define_print},
    {Command::Remove::kName, "Remove one or more packages", define_remove},
    {Command::RepoAdmin::kName, "Administrate repository service", define_repo_admin},
    {Command::Update::kName, "Update repository indexes", define_empty<Command::Update>},
    {Command::Select::kName, "Select global link", define_select},
    {Command::Reconfigure::kName, "Run configure scripts", define_reconfigure},
};

constexpr std::string_view kHelpCommand = "help";

// The command line definition, with the places its matches are read from.
struct Definition {
    CLI::App app{"", std::string(kProgram)};
    std::optional<std::string> chroot;
    CLI::App* help = nullptr;
    std::string help_target;
    std::vector<std::pair<CLI::App*, FromMatches>> subcommands;
};

std::unique_ptr<Definition> build_command() {
    auto definition = std::make_unique<Definition>();
    CLI::App& app = definition->app;
    app.require_subcommand(0, 1);
    app.add_option("--chroot", definition->chroot)->type_name("CHROOT");
    for (const auto& subcommand : kSubcommands) {
        CLI::App* sub = app.add_subcommand(std::string(subcommand.name),
                                           std::string(subcommand.about));
        definition->subcommands.emplace_back(sub, subcommand.define(*sub));
    }
    definition->help = app.add_subcommand(
        std::string(kHelpCommand), "Print this message or the help of the given subcommand");
    definition->help->add_option("COMMAND", definition->help_target,
                                 "The subcommand whose help to print");
    return definition;
}

std::string usage_of(const CLI::App& app, const CLI::App* sub) {
    const std::string name = sub == nullptr ? std::string(kProgram)
                                            : std::string(kProgram) + " " + sub->get_name();
    return CLI::Formatter().make_usage(sub == nullptr ? &app : sub, name);
}

// The subcommand the parse got into, if any.
const CLI::App* chosen_subcommand(const CLI::App& app) {
    auto chosen = app.get_subcommands();
    return chosen.empty() ? nullptr : chosen.front();
}

ParseExit usage_error(const CLI::App& app, const std::string& message, std::ostream& err) {
    const CLI::App* sub = chosen_subcommand(app);
    err << "error: " << message << "\n\n"
        << usage_of(app, sub) << "\nFor more information, try '"
        << (sub == nullptr ? std::string(kProgram) : std::string(kProgram) + " " +
                                                         sub->get_name())
        << " --help'.\n";
    return ParseExit{2};
}

// The program's own help, whichever subcommand the parse chose.
std::string program_help(const CLI::App& app) {
    return app.get_formatter()->make_help(&app, std::string(kProgram), CLI::AppFormatMode::Normal);
}

ParseExit print_help_subcommand(const Definition& definition, std::ostream& out,
                                std::ostream& err) {
    const CLI::App& app = definition.app;
    if (definition.help_target.empty()) {
        out << program_help(app);
        return ParseExit{0};
    }
    for (const auto& [sub, from_matches] : definition.subcommands) {
        if (sub->get_name() == definition.help_target) {
            out << sub->help(std::string(kProgram));
            return ParseExit{0};
        }
    }
    if (definition.help_target == kHelpCommand) {
        out << definition.help->help(std::string(kProgram));
        return ParseExit{0};
    }
    return usage_error(app, "unrecognized subcommand '" + definition.help_target + "'", err);
}

std::string subcommand_list() {
    std::string list;
    for (const auto& subcommand : kSubcommands) {
        if (!list.empty()) list += ", ";
        list += subcommand.name;
    }
    return list + ", " + std::string(kHelpCommand);
}

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(std::span<const std::string> args,
                                                std::ostream& out, std::ostream& err) {
    auto definition = build_command();
    CLI::App& app = definition->app;
    if (args.size() <= 1) {
        err << program_help(app);
        return ParseExit{2};
    }
    // CLI11 takes the arguments last first, without the program name.
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    try {
        app.parse(std::move(reversed));
    } catch (const CLI::CallForHelp&) {
        // -h given to the program itself asks for the program's help, even with a subcommand
        // after it; otherwise the help is the chosen subcommand's.
        out << (app.get_help_ptr()->count() > 0 ? program_help(app) : app.help());
        return ParseExit{0};
    } catch (const CLI::ParseError& error) {
        return usage_error(app, error.what(), err);
    }

    if (definition->help->parsed()) return print_help_subcommand(*definition, out, err);
    for (const auto& [sub, from_matches] : definition->subcommands) {
        if (sub->parsed()) {
            Cli cli{std::nullopt, from_matches()};
            if (definition->chroot) cli.chroot = std::filesystem::path(*definition->chroot);
            return cli;
        }
    }
    return usage_error(app,
                       "'" + std::string(kProgram) +
                           "' requires a subcommand but one was not provided\n  [subcommands: " +
                           subcommand_list() + "]",
                       err);
}

}  // namespace korvel::cli
