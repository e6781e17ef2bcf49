// The console's `network-exit` command: check the physical network, sign in, inspect and
// clear the saved identity, refresh the device grant, run the exit in the foreground
// and set whether the desktop program resumes it at launch.
#pragma once

#include <functional>
#include <memory>

#include "internal/runtime/error.h"

namespace CLI {
class App;
}  // namespace CLI

namespace velora::ternwick::host {
class networkExitHost;
}  // namespace velora::ternwick::host

namespace velora::cli {

using NetworkExitHostFactory = std::function<std::shared_ptr<ternwick::host::networkExitHost>()>;

// Adds `network-exit` to `root`. Every subcommand but `check` builds its host with
// `factory`; all but `identity` and `status` hold the machine-wide instance guard
// (`acquire`/`release`) from before the host is built until after it is closed.
CLI::App* createNetworkExitCommandWithHost(CLI::App& root, NetworkExitHostFactory factory,
                                           std::function<Error()> acquire, std::function<void()> release);

// The command with the default host and the process's instance guard.
void addNetworkExitCommand(CLI::App& root);

}  // namespace velora::cli
