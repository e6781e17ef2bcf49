// corveldesk: the desktop program. `--version` prints the version and ends without a
// window.
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/cli/command_line.h"
#include "desktop/cli/console.h"
#include "desktop/foundation/os/single_instance.h"
#include "desktop/foundation/translator.h"
#include "desktop/gui/gui_app.h"
#include "desktop/gui/gui_data_dir.h"
#include "desktop/managed/lanpair/lan_pairing_program.h"
#include "desktop/shell/desktop_shell.h"

// Handles the version switch before anything else is set up, then runs the shell until it returns.
// The app is shut down after success and failure alike.
int main(int argc, char** argv) {
  const std::vector<std::string> args = velora::cli::commandLineUtf8(argc, argv);
  // Only the first argument is looked at; a later --version starts the program normally.
  if (args.size() > 1 && (args[1] == "--version" || args[1] == "-v")) {
    std::printf("%s\n", velora::TranslateGlobal("main.version_info", velora::build::kVersion).c_str());
    return 0;
  }
  velora::registerLANPairing(velora::guiDataDirectory());
  std::shared_ptr<velora::GUIApp> app = velora::NewGUIApp();
  velora::DesktopShellOptions options;
  options.networkExit = app->networkExitHost();  // Quit and the session end close it
  velora::Error err = velora::RunDesktopShell(app, options);
  if (err) {
    std::fprintf(stderr, "Unable to start %s: %s\n", "Velora", err.message().c_str());
    // Shutdown comes before exitApplication, so the app's cleanup is done by the time the process
    // is told to end with status 1.
    app->shutdown();
    velora::exitApplication(1);
  }
  app->shutdown();
  return 0;
}
