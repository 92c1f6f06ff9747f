// The yes/no question, asked on the terminal of standard error, and the answer "y" given ahead.
#include "cli/src/common/confirmation.h"

#include <unistd.h>

#include <iostream>

#include "cli/src/term/confirm.h"
#include "cli/src/term/keys.h"
#include "cli/src/term/terminal.h"

namespace korvel::cli::common {

bool confirm(std::string_view prompt, bool default_yes) {
    if (!term::is_terminal(STDERR_FILENO)) return false;
    // Whatever the command printed before must stand above the question.
    std::cout.flush();
    std::cerr.flush();
    const auto keys = term::KeyTerminal::open();
    return keys && term::ask_yes_no(keys->fd(), STDERR_FILENO, prompt, default_yes);
}

bool confirmed(bool yes, std::ostream& echo, std::string_view prompt, bool default_yes) {
    if (yes) {
        echo << "y\n";
        echo.flush();
        return true;
    }
    return confirm(prompt, default_yes);
}

}  // namespace korvel::cli::common
