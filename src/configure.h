// Configure scripts: the programs a package carries that run after it is installed, before it
// is removed and when the administrator asks for them again. Each script of an installation
// lives in its configure directory in the state directory and is started directly, one at a
// time, and waited for in the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/common/io_error.h"
#include "src/common/result.h"
#include "src/pkgspec.h"

namespace korvel {

struct Korvel;

namespace configure {

/// Why the scripts run.
enum class ConfigureAction : std::uint8_t { Install, Remove, Configure };

/// The value of `ACTION`: "install", "remove" or "configure".
std::string_view action_text(ConfigureAction action);

/// The settings of one run.
struct ConfigureOptions {
    /// Passed to every script as its arguments after the program name, in order.
    std::vector<std::string> args;
    /// The value of `PREFIX`; `run_configure` sets it to the package's store directory.
    std::optional<std::string> prefix;
    /// The run may talk to the user: `INTERACTIVE` is set to "1".
    bool interactive = false;
    ConfigureAction action = ConfigureAction::Install;
};

/// The outcome of a script that did not succeed.
class ConfigureError {
public:
    /// The script could not be started.
    struct Io {
        common::IoError error;
    };
    /// The named script does not exist.
    struct NoSuchItem {};
    /// The script ended unsuccessfully: its exit status (1 to 255), or `kSignalled` when a
    /// signal ended it or it could not be waited for.
    struct Exited {
        std::int32_t code;
    };
    using Kind = std::variant<Io, NoSuchItem, Exited>;

    /// The code of a script ended by a signal (the bit pattern 0x80000000).
    static constexpr std::int32_t kSignalled = std::numeric_limits<std::int32_t>::min();

    ConfigureError(Kind kind) : kind_(std::move(kind)) {}
    const Kind& kind() const { return kind_; }

    /// `Io`: the I/O error's text; `NoSuchItem`: "no such item"; `Exited`: "process exited
    /// with code " and the code in decimal.
    std::string fmt() const;

private:
    Kind kind_;
};

/// Runs the configure scripts of the installed package `ident`, with `PREFIX` set to its store
/// directory whatever `options.prefix` holds. The configure directory is created when missing.
/// Without `item`: every entry of the directory, by name (not-UTF-8 bytes read as U+FFFD) in
/// ascending byte order, one after the other; the first failure ends the run and is returned.
/// A directory that cannot be listed runs nothing. With `item`: that script alone; an item
/// that is not one file name (empty, ".", "..", holding "/" or NUL) or whose status cannot be
/// read (links followed) is `NoSuchItem`.
Result<void, ConfigureError> run_configure(Korvel& korvel, const PkgIdent& ident,
                                           std::optional<std::string_view> item,
                                           ConfigureOptions options);

/// Starts the program at `script` directly (no shell, no search of `PATH`) with `options.args`
/// as its arguments, in the caller's working directory, with the caller's standard streams and
/// environment plus `ACTION`, `PREFIX` (when set) and `INTERACTIVE`=1 (when interactive; a
/// value inherited from the caller stays otherwise); no other descriptor reaches it. Waits for
/// it: exit status 0 is success; a failed start is `Io` with the system's error; another exit
/// status is `Exited` with it; a signal or a failed wait is `Exited` with `kSignalled`.
Result<void, ConfigureError> run_script(const std::filesystem::path& script,
                                        const ConfigureOptions& options);

}  // namespace configure
}  // namespace korvel
