// corvel: the console program.
#include <string>
#include <vector>

#include "desktop/cli/cli_root.h"
#include "desktop/cli/command_line.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = velora::cli::commandLineUtf8(argc, argv);
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return velora::cli::runCLI(static_cast<int>(args.size()), pointers.data());
}
