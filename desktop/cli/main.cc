// corvel: the console program.
#include "desktop/cli/cli_root.h"

int main(int argc, char** argv) { return velora::cli::runCLI(argc, argv); }
