#include "src/configure.h"
#include "src/common/file.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "src/common/overloaded.h"
#include "src/common/tree.h"
#include "src/common/utf8.h"
#include "src/korvel.h"
#include "src/local/installation.h"

extern char** environ;

namespace korvel::configure {
namespace {

constexpr int kFirstNonStandardDescriptor = 3;

// The names of the directory's entries as text (bytes that are not UTF-8 show as U+FFFD), in
// listing order; none when it cannot be listed, and the entries read before a listing fault
// when it breaks off.
std::vector<std::string> script_names(const std::filesystem::path& dir) {
    std::vector<std::string> names = common::entry_names(dir, common::DirLink::Followed);
    for (auto& name : names) name = common::utf8::lossy(name);
    return names;
}

// The caller's environment with `NAME=value` for each of `settings` in place of any value the
// caller had for NAME.
std::vector<std::string> script_environment(
    const std::vector<std::pair<std::string_view, std::string>>& settings) {
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const bool replaced = std::any_of(settings.begin(), settings.end(), [&](const auto& set) {
            return text.size() > set.first.size() && text.starts_with(set.first) &&
                   text[set.first.size()] == '=';
        });
        if (!replaced) environment.emplace_back(text);
    }
    for (const auto& [name, value] : settings) {
        environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
}

std::vector<std::pair<std::string_view, std::string>> script_settings(
    const ConfigureOptions& options) {
    std::vector<std::pair<std::string_view, std::string>> settings;
    settings.emplace_back("ACTION", std::string(action_text(options.action)));
    // A run that may not talk to the user leaves an inherited INTERACTIVE as it was.
    if (options.interactive) settings.emplace_back("INTERACTIVE", "1");
    if (options.prefix) settings.emplace_back("PREFIX", *options.prefix);
    return settings;
}

// Pointers into `texts`, ended by a null pointer, as exec takes its lists.
std::vector<char*> pointer_list(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Owns the file actions of one start.
class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    // Every descriptor above the standard streams is closed in the child, so that none that
    // lacks close-on-exec (the store lock's among them, were it so opened) outlives the start
    // in a script or a daemon it leaves running.
    int close_all_but_standard_streams() {
        if (!ok_) return ENOMEM;
        return ::posix_spawn_file_actions_addclosefrom_np(&actions_, kFirstNonStandardDescriptor);
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

// Owns the attributes of one start.
class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
    ~SpawnAttributes() {
        if (ok_) ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // The program entry ignores SIGPIPE, and an ignored signal survives exec: a script gets
    // it back at its default, so that a pipeline inside it ends as it would from a shell.
    int default_sigpipe() {
        if (!ok_) return ENOMEM;
        sigset_t defaulted;
        ::sigemptyset(&defaulted);
        ::sigaddset(&defaulted, SIGPIPE);
        if (const int error = ::posix_spawnattr_setsigdefault(&attributes_, &defaulted);
            error != 0) {
            return error;
        }
        return ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
    }
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
    bool ok_ = false;
};

Result<pid_t, common::IoError> start(const std::filesystem::path& script,
                                     const ConfigureOptions& options) {
    std::vector<std::string> arguments{script.native()};
    arguments.insert(arguments.end(), options.args.begin(), options.args.end());
    std::vector<std::string> environment = script_environment(script_settings(options));
    const std::vector<char*> argv = pointer_list(arguments);
    const std::vector<char*> envp = pointer_list(environment);

    FileActions actions;
    if (const int error = actions.close_all_but_standard_streams(); error != 0) {
        return Fail{common::IoError::from_code(error)};
    }
    SpawnAttributes attributes;
    if (const int error = attributes.default_sigpipe(); error != 0) {
        return Fail{common::IoError::from_code(error)};
    }
    pid_t child = -1;
    // posix_spawn, not posix_spawnp: the path is taken as it is, never looked up in PATH, and a
    // file without a usable interpreter line fails instead of going to a shell.
    const int error = ::posix_spawn(&child, script.c_str(), actions.get(), attributes.get(),
                                    argv.data(), envp.data());
    if (error != 0) return Fail{common::IoError::from_code(error)};
    return child;
}

Result<void, ConfigureError> wait_for(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return Fail{ConfigureError(ConfigureError::Exited{ConfigureError::kSignalled})};
    }
    if (status == 0) return {};
    if (WIFSIGNALED(status)) {
        return Fail{ConfigureError(ConfigureError::Exited{ConfigureError::kSignalled})};
    }
    return Fail{ConfigureError(ConfigureError::Exited{WEXITSTATUS(status)})};
}

Result<void, ConfigureError> run_item(const std::filesystem::path& dir, std::string_view item,
                                      const ConfigureOptions& options) {
    if (!common::is_one_file_name(item)) return Fail{ConfigureError(ConfigureError::NoSuchItem{})};
    const std::filesystem::path script = dir / item;
    struct stat status {};
    if (::stat(script.c_str(), &status) != 0) {
        return Fail{ConfigureError(ConfigureError::NoSuchItem{})};
    }
    return run_script(script, options);
}

}  // namespace

std::string_view action_text(ConfigureAction action) {
    switch (action) {
        case ConfigureAction::Install: return "install";
        case ConfigureAction::Remove: return "remove";
        case ConfigureAction::Configure: return "configure";
    }
    return "";
}

std::string ConfigureError::fmt() const {
    return std::visit(common::Overloaded{
                          [](const Io& io) { return io.error.fmt(); },
                          [](const NoSuchItem&) { return std::string("no such item"); },
                          [](const Exited& exited) {
                              return "process exited with code " + std::to_string(exited.code);
                          },
                      },
                      kind_);
}

Result<void, ConfigureError> run_configure(Korvel& korvel, const PkgIdent& ident,
                                           std::optional<std::string_view> item,
                                           ConfigureOptions options) {
    options.prefix = korvel.store_dir(ident).native();
    const std::filesystem::path dir = local::configure_dir(korvel.state_dir, ident);
    if (item) return run_item(dir, *item, options);

    std::vector<std::string> names = script_names(dir);
    // Byte order (a prefix first), whatever the locale's collation says.
    std::stable_sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (auto ran = run_item(dir, name, options); !ran) return ran;
    }
    return {};
}

Result<void, ConfigureError> run_script(const std::filesystem::path& script,
                                        const ConfigureOptions& options) {
    auto child = start(script, options);
    if (!child) return Fail{ConfigureError(ConfigureError::Io{std::move(child).error()})};
    return wait_for(*child);
}

}  // namespace korvel::configure
