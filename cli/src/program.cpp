/*
 * Entry point that forwards argc and argv to korvel::cli::main and returns its status.
 */
#include "cli/src/main.h"

int main(int argc, char** argv) { return korvel::cli::main(argc, argv); }
