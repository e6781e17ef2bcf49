// The console program's shared state: the values of the root's persistent flags with
// their given-on-the-command-line marks, the chosen language, the run's cancellation
// token and the command tree. One per process, used from the main thread (the token is
// thread-safe).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/foundation/config.h"
#include "desktop/foundation/config_file.h"
#include "desktop/foundation/build_info.h"
#include "desktop/cli/system_probe.h"
#include "desktop/foundation/translator.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace CLI {
class App;
}  // namespace CLI

namespace velora::cli {

struct FlagValues {
  std::string lang;
  std::string host;
  int64_t port = 11443;
  std::string username;
  std::string password;
  std::string config = "config.yaml";
  bool enable_ipv6 = false;
  int64_t mtu = 1450;
  bool daemon = false;
  std::string log;
  std::string log_level = "info";
  int64_t max_reconnect = 5;
  int64_t reconnect_delay = 5;
  bool version = false;  // the root's own flag
};

using RunFunction = std::function<Error()>;

struct Console {
  FlagValues flags;
  std::string language = "en";  // the chosen language (a normalised code)
  Ctx ctx = Context::Background();  // ends on the first interrupt or terminate signal
  std::unique_ptr<CLI::App> root;
  std::map<const CLI::App*, RunFunction> runs;  // the run function of each command
  std::map<const CLI::App*, std::string> long_descriptions;
  std::map<const CLI::App*, std::string> examples;  // shown under "Examples:" in help
  bool instance_checked = false;                 // the instance checks ran

  // Whether the persistent or local flag `name` (without dashes) was given on the
  // command line, before or after a subcommand.
  bool Given(std::string_view name) const;
};

Console& console();

// An inline text pair in the chosen language.
inline std::string Pair(std::string_view english, std::string_view chinese) {
  return desktopText(console().language, english, chinese);
}
// An inline text pair in the language of the current client (the chosen one without).
inline std::string ClientPair(std::string_view english, std::string_view chinese) {
  return desktopText(GlobalLanguage(), english, chinese);
}

// --- Tree and flags ----------------------------------------------------------------
std::unique_ptr<CLI::App> createRootCommand();
void setupFlags(CLI::App& root, FlagValues& flags);
void addMaintenanceCommands(CLI::App& root);  // repair-network, config, version
void addGatewayCommand(CLI::App& root);       // gateway and its subcommands
bool commandNeedsNetworkInstance(const CLI::App& command);
// Localises the help of the whole tree in the chosen language.
void localizeCommandHelp(CLI::App& root);

// --- Start-up ------------------------------------------------------------------------
std::string selectCLILanguage(const std::vector<std::string>& args);
// Prints the administrator notice when the process lacks administrator rights.
void checkWindowsPermissions();
// The administrator check and the single-instance guard, at most once per process.
void runInstanceChecks();

// --- Connection ----------------------------------------------------------------------
void runWithConfig();
void runWithFlags();
LoadConfigOptions cliTunnelOptions();
Config configFromFlags();
Result<Config> LoadConfigWithOptions(const std::string& path, const LoadConfigOptions& options);

class CliClient;
Error connectCLIClient(const Ctx& ctx, CliClient& client);
Error runCLIConnection(const Ctx& ctx, CliClient& client, bool daemon);

// --- Maintenance ---------------------------------------------------------------------
// Builds the maintenance client (from the command's flags when `with_command`), makes
// it current and runs start-up recovery for it.
Error runStartupRecoveryBeforeConfigLoad(bool with_command);

}  // namespace velora::cli
