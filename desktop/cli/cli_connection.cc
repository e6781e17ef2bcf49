// The connection commands: `connect` and the root's own run, from a configuration file
// with the command-line flags as overrides or from flags alone.
#include <iostream>

#include "desktop/cli/cli_client.h"
#include "desktop/cli/console.h"
#include "desktop/cli/password_prompt.h"
#include "desktop/cli/systray_manager.h"
#include "desktop/cli/terminal.h"
#include "desktop/foundation/os/single_instance.h"
#include "internal/runtime/utf8_path.h"

namespace velora::cli {
namespace {

[[noreturn]] void Fail(const Error& err) {
  logError("%v", err);
  exitApplication(1);
}

// Builds the connection's client, makes it current and runs start-up recovery for it.
std::shared_ptr<CliClient> NewConnectionClient(Config config) {
  std::shared_ptr<CliClient> client = CliClient::New(std::move(config));
  setGlobalClient(client);
  if (Error err = runStartupRecoveryIfNeeded(processSingleInstance(), client->startupRecovery())) Fail(err);
  return client;
}

void RunConnection(CliClient& client) {
  if (Error err = runCLIConnection(console().ctx, client, client.config().Daemon)) {
    logError(ClientPair("Client stopped with an error: %v", "客户端运行出错并停止：%v"), err);
    exitApplication(1);
  }
}

}  // namespace

LoadConfigOptions cliTunnelOptions() {
  LoadConfigOptions options;
  if (console().Given("enable-ipv6")) options.IPv6Override = console().flags.enable_ipv6;
  if (console().Given("mtu")) options.MTUOverride = console().flags.mtu;
  return options;
}

Result<Config> LoadConfigWithOptions(const std::string& path, const LoadConfigOptions& options) {
  Result<std::string> bytes = readConfigFileBytes(path);
  if (!bytes.ok()) return bytes.error();
  return parseConfigFile(path, *bytes, options);
}

Config configFromFlags() {
  const FlagValues& f = console().flags;
  Config config = DefaultConfig();
  config.EnableIPv6 = f.enable_ipv6;
  config.MTU = f.mtu;
  config.ServerHost = f.host;
  config.ServerPort = f.port;
  config.Username = f.username;
  config.Password = f.password;
  config.LogFile = f.log;
  config.LogLevel = f.log_level;
  config.MaxReconnectTries = f.max_reconnect;
  config.ReconnectDelay = f.reconnect_delay;
  config.Daemon = f.daemon;
  return config;
}

void runWithConfig() {
  Console& c = console();
  if (c.ctx->Done()) return;
  logInfo("%s", TranslateGlobal("using_config_file", c.flags.config));
  if (Error err = runStartupRecoveryBeforeConfigLoad(true)) Fail(err);
  if (c.ctx->Done()) return;
  Result<Config> loaded = LoadConfigWithOptions(c.flags.config, cliTunnelOptions());
  if (!loaded.ok()) {
    // A read failure already names the file; parse and validation failures do not.
    if (loaded.error().As<ConfigReadFailure>()) {
      logError("%s", loaded.error().message());
    } else {
      logError("%s", TranslateGlobal("config.read_config_failed", c.flags.config, loaded.error()));
    }
    exitApplication(1);
  }
  if (c.ctx->Done()) return;
  Config config = std::move(*loaded);
  config.Language = c.language;
  const FlagValues& f = c.flags;
  if (c.Given("host")) config.ServerHost = f.host;
  if (c.Given("port")) config.ServerPort = f.port;
  if (c.Given("username")) config.Username = f.username;
  if (c.Given("password")) config.Password = f.password;
  if (c.Given("log")) config.LogFile = f.log;
  if (c.Given("log-level")) config.LogLevel = f.log_level;
  if (c.Given("max-reconnect")) config.MaxReconnectTries = f.max_reconnect;
  if (c.Given("reconnect-delay")) config.ReconnectDelay = f.reconnect_delay;
  if (c.Given("daemon")) config.Daemon = f.daemon;
  std::shared_ptr<CliClient> client = NewConnectionClient(std::move(config));
  RunConnection(*client);
}

void runWithFlags() {
  Console& c = console();
  if (c.ctx->Done()) return;
  if (Error err = runStartupRecoveryBeforeConfigLoad(false)) Fail(err);
  if (c.ctx->Done()) return;
  FlagValues& f = c.flags;
  if (f.host.empty() || f.username.empty()) {
    logError("%s", TranslateGlobal("please_provide_server_and_user"));
    logInfo("%s", TranslateGlobal("use_help_for_info"));
    exitApplication(1);
  }
  if (Error err = validateTunnelMTU(f.mtu, f.enable_ipv6, c.language)) Fail(err);
  if (f.password.empty()) {
    DisableInputEcho(stdin);  // before the prompt shows; the reader restores it
    std::cout << TranslateGlobal("enter_password_prompt") << std::flush;
    Result<std::string> password = readCLIPassword(c.ctx, stdin);
    if (c.ctx->Done()) return;
    if (!password.ok()) {
      logError(Pair("Unable to read password: %v", "无法读取密码：%v"), password.error());
      exitApplication(1);
    }
    f.password = *password;
  }
  Config config = configFromFlags();
  config.Language = c.language;
  std::shared_ptr<CliClient> client = NewConnectionClient(std::move(config));
  RunConnection(*client);
}

Error connectCLIClient(const Ctx& ctx, CliClient& client) {
  SstpClient& sstp = client.client();
  // The token's end aborts a connect in flight (dial, TLS, handshake). Unregistering
  // waits for a cancellation that already started, so it has finished on return.
  ScopedOnDone cancel(ctx, [&sstp] {
    sstp.cancelConnectLifecycle();
    sstp.cancelConnectIO();
  });
  // The connect counts as made only once PPP and the network set-up succeeded: a failed
  // set-up ends the command with its error instead of leaving an unconfigured session up.
  return sstp.connectAndAwaitNetwork(ctx);
}

Error runCLIConnection(const Ctx& ctx, CliClient& client, bool daemon) {
  SstpClient& sstp = client.client();
  Error connected = connectCLIClient(ctx, client);
  if (connected || ctx->Done()) {
    Error disconnected = sstp.Disconnect(false);
    if (ctx->Done()) return disconnected;
    return Error::Join({connected, disconnected});
  }
  SystrayManager tray(TrayClientOf(sstp), client.logger(), client.translator(), NewTrayBackend());
  tray.Start();
  tray.AnnounceStarted([&client] { client.logWithLevel(kLogInfo, "MAIN", "%s", client.Text("systray_started")); });
  Error run = daemon ? sstp.RunAsDaemonContext(ctx) : sstp.RunContext(ctx);
  tray.Stop();
  return run;
}

}  // namespace velora::cli
