// The program entry: locale, command line, change of root, dispatch and outcome.
#pragma once

namespace korvel::cli {

/// Runs the program and returns the process's exit status.
int main(int argc, char** argv);

}  // namespace korvel::cli
