// Every use of CLI11 lives in this one file: it is slow to compile.
#include "cli/src/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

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

// Accepts whatever follows, so that the handler, once it is there, decides.
template <class Alternative>
FromMatches define_pending(CLI::App& sub) {
    sub.prefix_command();
    return [&sub] { return Command{Alternative{PendingCli{sub.remaining()}}}; };
}

FromMatches define_clean(CLI::App& sub) {
    auto cli = std::make_shared<clean::Cli>();
    // -p only restates the default: the flag can switch nothing off.
    sub.add_flag("-p,--packages", cli->packages);
    sub.add_flag("-v,--verbose", cli->verbose);
    return [cli] { return Command{Command::Clean{*cli}}; };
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

struct Subcommand {
    std::string_view name;
    std::string_view about;
    Define define;
};

// The order is the help listing's and that of `Command`.
const Subcommand kSubcommands[] = {
    {Command::Clean::kName, "Clean cache data", define_clean},
    {Command::Info::kName, "Get package information", define_pending<Command::Info>},
    {Command::InitDb::kName, "Explicitly initialize the database", define_empty<Command::InitDb>},
    {Command::Install::kName, "Install one or more packages", define_install},
    {Command::Upgrade::kName, "Upgrade installed packages", define_pending<Command::Upgrade>},
    {Command::Print::kName, "Print configuration information", define_print},
    {Command::Remove::kName, "Remove one or more packages", define_pending<Command::Remove>},
    {Command::RepoAdmin::kName, "Administrate repository service",
     define_pending<Command::RepoAdmin>},
    {Command::Update::kName, "Update repository indexes", define_empty<Command::Update>},
    {Command::Select::kName, "Select global link", define_select},
    {Command::Reconfigure::kName, "Run configure scripts", define_pending<Command::Reconfigure>},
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
