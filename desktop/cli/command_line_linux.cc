/*
 * Copies argv, program name included, byte for byte without conversion.
 */
#include "desktop/cli/command_line.h"

namespace velora::cli {

std::vector<std::string> commandLineUtf8(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace velora::cli
