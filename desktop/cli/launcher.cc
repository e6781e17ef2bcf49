/*
 * Gathers a configuration for one connection, from config.yaml or from typed answers, then
 * connects and keeps the connection running beside a tray. Both ways end in StartVPN, which takes
 * over the finished Config. The console's token can end during a question, and the helpers that
 * read an answer don't report that, so Cancelled is called after each question, before the next
 * step. The tray, the connect and the final run all work on the one client that StartVPN creates.
 */
#include "desktop/cli/launcher.h"

#include <charconv>
#include <filesystem>
#include <iostream>
#include <thread>

#include "desktop/cli/cli_client.h"
#include "desktop/cli/console.h"
#include "desktop/cli/console_window.h"
#include "desktop/cli/password_prompt.h"
#include "desktop/cli/systray_manager.h"
#include "desktop/cli/terminal.h"
#include "desktop/foundation/os/single_instance.h"
#include "desktop/tunnel/sstp_client.h"

namespace velora::cli {
namespace {

constexpr int64_t kDefaultPort = 11443;

// Blanks inside the text stay: " a b\r\n" gives "a b". After the early return at least one
// character is no blank, so the second search can't fail and the length is at least 1.
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

// "YES " gives true and "yeah" gives false. The end of the input also leaves an empty line, which
// counts as yes. The cast to unsigned char is needed because tolower is undefined for negative
// values other than EOF.
bool Launcher::IsYes(const std::string& answer) {
  std::string lower = Trim(answer);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower.empty() || lower == "y" || lower == "yes";
}

// from_chars accepts no leading plus sign, so one is skipped by hand. The number must reach to the
// end of the text: "+8443" gives 8443, while "8443x", an empty answer and a number too large for
// int64_t give the default.
int64_t Launcher::PortAnswer(const std::string& answer) {
  const std::string text = Trim(answer);
  int64_t port = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (!text.empty() && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, port);
  if (text.empty() || ec != std::errc() || ptr != end) return kDefaultPort;
  return port;
}

// Only the four arguments vary. CreateAndRunConfig writes these same values to config.yaml when
// the user saves, so a default changed here does not reach files saved earlier.
Config Launcher::InteractiveConfig(std::string host, int64_t port, std::string user, std::string password) {
  Config c;
  c.ServerHost = std::move(host);
  c.ServerPort = port;
  c.Username = std::move(user);
  c.Password = std::move(password);
  c.LogLevel = "info";
  c.Daemon = false;
  c.AutoConnect = false;
  c.KeepAlive = 30;
  c.Timeout = 30;
  c.RetryCount = 3;
  c.VerifyCert = true;
  c.TunInterface = "tun0";
  c.LocalIP = "10.0.0.2";
  c.RemoteIP = "10.0.0.1";
  c.DNS = {"8.8.8.8", "8.8.4.4"};
  c.SetDefaultRoute = true;
  c.RouteMetric = 100;
  c.MTU = 1450;
  c.BackupDNS = true;
  c.RestoreOnExit = true;
  c.ProtectLocalNetwork = true;
  c.AutoDetectLocal = true;
  c.WorkerThreads = 2;
  c.EnableZeroCopy = true;
  c.MaxReconnectTries = 5;
  c.ReconnectDelay = 5;
  return c;
}

std::string Launcher::Prompt(const std::string& text) {
  // The question ends without a newline, so it needs the flush to be visible before the read
  // blocks.
  std::cout << text << " " << std::flush;
  std::string line;
  ReadInputLine(stdin, &line);  // the end of the input is an empty answer
  return Trim(line);
}

bool Launcher::YesNo(const std::string& text) {
  std::cout << text << " (y/n): " << std::flush;
  std::string line;
  ReadInputLine(stdin, &line);
  return IsYes(line);
}

std::string Launcher::PasswordPrompt(const std::string& text) {
  // Echo goes off before the prompt shows, so nothing typed at once is echoed.
  const bool terminal = DisableInputEcho(stdin);
  std::cout << text << " " << std::flush;
  std::string line;
  ReadInputLine(stdin, &line);
  // Undone only when DisableInputEcho reported that it had a terminal to change.
  if (terminal) RestoreInputEcho();
  return Trim(line);
}

void Launcher::ErrorBox(const std::string& text) {
  ShowMessageBox(TranslateGlobal("common.error"), text, kMessageBoxError);
}

// Only the message is limited to once. A later call with the token still ended returns true again,
// so callers can keep using it as their stop test.
bool Launcher::Cancelled() {
  if (!console().ctx->Done()) return false;
  if (!cancelReported) std::cout << "\n" << TranslateGlobal("launcher.connect_cancelled") << "\n" << std::flush;
  cancelReported = true;
  return true;
}

bool Launcher::CheckAndRunQuickStart(const std::vector<std::string>& args) {
  return args.empty() ? RunQuickStart() : false;
}

bool Launcher::RunQuickStart() {
  ShowConsoleWindow(&consoleAllocated);
  std::cout << TranslateGlobal("launcher.sstp_vpn_client_quick_start") << "\n\n";
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link named config.yaml counts as present even
  // when its target is gone. With the error code a failed lookup doesn't throw and is treated as
  // no file.
  if (std::filesystem::exists(std::filesystem::symlink_status("config.yaml", ec))) {
    std::cout << TranslateGlobal("launcher.found_config_file_config_yaml") << "\n";
    const bool use_existing = YesNo(TranslateGlobal("launcher.use_existing_config_file"));
    // Must come before the answer is used: an empty line counts as yes and would start the load
    // although the user interrupted.
    if (Cancelled()) return false;
    if (use_existing) return RunWithConfigFile();
  }
  return CreateAndRunConfig();
}

bool Launcher::RunWithConfigFile() {
  std::cout << TranslateGlobal("launcher.launching_with_config_file") << "\n";
  // A failure here ends the start before the file is read or a password is asked for. StartVPN
  // runs a second recovery step once the client exists.
  if (Error err = runStartupRecoveryBeforeConfigLoad(false)) {
    ErrorBox(err.message());
    return false;
  }
  LoadConfigOptions options;
  Result<Config> loaded = LoadConfigWithOptions("config.yaml", options);
  if (!loaded.ok()) {
    ErrorBox(TranslateGlobal("launcher.load_config_failed") + ": " + loaded.error().message());
    return false;
  }
  Config config = std::move(*loaded);
  // A file saved by CreateAndRunConfig holds no password, so this question is the normal case for
  // it.
  if (config.Password.empty()) config.Password = PasswordPrompt(TranslateGlobal("launcher.please_enter_password"));
  if (Cancelled()) return false;
  return StartVPN(std::move(config));
}

bool Launcher::CreateAndRunConfig() {
  std::cout << TranslateGlobal("launcher.create_new_vpn_config") << "\n\n";
  std::string host = Prompt(TranslateGlobal("launcher.vpn_server_address"));
  if (Cancelled()) return false;
  if (host.empty()) {
    ErrorBox(TranslateGlobal("launcher.server_address_empty"));
    return false;
  }
  // A mistyped port isn't asked for again; PortAnswer turns it into the default, unlike the other
  // answers, where an empty one ends the start.
  const int64_t port = PortAnswer(Prompt(TranslateGlobal("launcher.port_default", kDefaultPort)));
  if (Cancelled()) return false;
  std::string user = Prompt(TranslateGlobal("launcher.username"));
  if (Cancelled()) return false;
  if (user.empty()) {
    ErrorBox(TranslateGlobal("launcher.username_empty"));
    return false;
  }
  std::string password = PasswordPrompt(TranslateGlobal("launcher.password"));
  if (Cancelled()) return false;
  if (password.empty()) {
    ErrorBox(TranslateGlobal("launcher.password_empty"));
    return false;
  }
  Config config = InteractiveConfig(std::move(host), port, std::move(user), std::move(password));
  const bool save = YesNo(TranslateGlobal("launcher.save_config_to_file"));
  if (Cancelled()) return false;
  if (save) {
    // The password is cleared in a copy because `config` still needs it for the connection below.
    Config saved = config;
    saved.Password.clear();
    // A failed save is only reported. The connection goes on with the answers held in memory.
    if (Error err = saved.SaveConfig("config.yaml")) {
      std::cout << TranslateGlobal("launcher.save_config_failed", err) << "\n";
    } else {
      std::cout << TranslateGlobal("launcher.config_saved_to_config_yaml") << "\n";
    }
  }
  return StartVPN(std::move(config));
}

bool Launcher::StartVPN(Config config) {
  std::cout << "\n"
            << TranslateGlobal("launcher.connecting_to_vpn") << "\n"
            << TranslateGlobal("launcher.server_info", config.ServerHost, config.ServerPort) << "\n"
            << TranslateGlobal("launcher.username_info", config.Username) << "\n\n"
            << std::flush;
  // `config` is moved from here, so the lines above must print its values first.
  std::shared_ptr<CliClient> client = CliClient::New(std::move(config));
  setGlobalClient(client);
  if (Error err = runStartupRecoveryIfNeeded(processSingleInstance(), client->startupRecovery())) {
    ErrorBox(err.message());
    return false;
  }
  // The connect runs under the console's token: the first interrupt cancels it.
  const Ctx& ctx = console().ctx;
  SstpClient& sstp = client->client();
  if (Error err = connectCLIClient(ctx, *client)) {
    // The partial state of a failed or cancelled connect is taken back first.
    (void)sstp.Disconnect(false);
    // An interrupt leaves here without the error box and without waiting for Enter.
    if (Cancelled()) return false;
    ShowMessageBox(TranslateGlobal("common.error"), TranslateGlobal("launcher.vpn_connection_failed") + ": " + err.message(),
                   kMessageBoxError);
    std::cout << TranslateGlobal("launcher.connection_failed", err) << "\n"
              << TranslateGlobal("launcher.press_enter_to_exit") << std::flush;
    std::string line;
    // The text is ignored. The read only keeps the message on screen until Enter or the end of the
    // input.
    ReadInputLine(stdin, &line);
    return false;
  }
  // The tray's callbacks refer to `sstp`, which belongs to `client`. As the later local, `tray` is
  // destroyed first, and its destructor joins its threads before the client reference is given up.
  SystrayManager tray(TrayClientOf(sstp), client->logger(), client->translator(), NewTrayBackend());
  if (tray.HasTray()) {
    ShowMessageBox(TranslateGlobal("launcher.connection_success"), TranslateGlobal("launcher.vpn_connection_success_systray"),
                   kMessageBoxInformation);
  }
  tray.Start();
  // The function is called on this thread, so with a tray the three-second countdown passes before
  // RunContext begins.
  tray.AnnounceStarted([] {
    std::cout << TranslateGlobal("launcher.systray_started_find_icon") << "\n"
              << TranslateGlobal("launcher.vpn_connected_running_background") << "\n"
              << TranslateGlobal("launcher.manage_connection_via_systray") << "\n"
              << TranslateGlobal("launcher.hide_console_in_3_seconds") << "\n";
    for (int n = 3; n >= 1; --n) {
      std::cout << n << "..." << std::endl;
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the countdown the user reads
    }
    HideConsoleWindow();
  });
  (void)sstp.RunContext(ctx);
  // Does nothing when the Exit item has already stopped the tray. The threads are joined by the
  // destructor on return.
  tray.Stop();
  return true;
}

}  // namespace velora::cli
