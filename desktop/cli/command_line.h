// The program's arguments as UTF-8. On Windows main's argv is in the ANSI code page,
// which garbles a configuration path under a user folder named outside it.
#pragma once

#include <string>
#include <vector>

namespace velora::cli {

std::vector<std::string> commandLineUtf8(int argc, char** argv);

}  // namespace velora::cli
