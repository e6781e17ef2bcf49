// corvel: the console program.
#include <string>
#include <vector>

#include "desktop/cli/cli_root.h"
#include "desktop/cli/command_line.h"
#include "desktop/cli/console_session_end.h"
#include "desktop/gui/gui_data_dir.h"
#include "desktop/managed/lanpair/lan_pairing_program.h"

// Prepares the process and hands the arguments to runCLI, whose result becomes the exit code.
// `pointers` refers to the strings in `args`, so `args` must stay unchanged until runCLI returns.
int main(int argc, char** argv) {
  std::vector<std::string> args = velora::cli::commandLineUtf8(argc, argv);
  velora::registerLANPairing(velora::guiDataDirectory());
  velora::cli::StartConsoleSessionEndWindow();
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return velora::cli::runCLI(static_cast<int>(args.size()), pointers.data());
}
