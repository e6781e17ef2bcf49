// corveldesk: the desktop program.
#include <cstdio>

#include "desktop/foundation/os/single_instance.h"
#include "desktop/gui/gui_app.h"
#include "desktop/shell/desktop_shell.h"

// Runs the shell with default options and shuts the app down whether or not it failed; after an
// error, shutdown precedes the exit with status 1.
int main() {
  std::shared_ptr<velora::GUIApp> app = velora::NewGUIApp();
  velora::Error err = velora::RunDesktopShell(app, velora::DesktopShellOptions{});
  if (err) {
    std::fprintf(stderr, "Unable to start %s: %s\n", "Velora", err.message().c_str());
    app->shutdown();
    velora::exitApplication(1);
  }
  app->shutdown();
  return 0;
}
