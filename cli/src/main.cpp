#include "cli/src/main.h"

#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "cli/src/locale.h"
#include "messages/runtime.h"

namespace korvel::cli {

int main(int argc, char** argv) {
    korvel::messages::set_current_locale(locale_from_lang(std::getenv("LANG")));

    CLI::App app{"", "korvel-cli"};
    if (argc <= 1) {
        std::cerr << app.help();
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << "error: " << e.what() << "\n" << app.help();
        return 2;
    }
    return 0;
}

}  // namespace korvel::cli
