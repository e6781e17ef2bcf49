// The console program's spine: language, shutdown watcher, quick start or command tree,
// the root command with its persistent flags, the pre-run check and the exit statuses.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "desktop/cli/cli_client.h"
#include "desktop/cli/cli_enroll.h"
#include "desktop/cli/cli_network_exit.h"
#include "desktop/cli/cli_root.h"
#include "desktop/cli/cli_shutdown.h"
#include "desktop/cli/console.h"
#include "desktop/cli/launcher.h"
#include "desktop/cli/terminal.h"
#include "desktop/foundation/os/single_instance.h"

namespace velora::cli {
namespace {

// Ends the process without any clean-up (the second signal, a refused instance).
[[noreturn]] void ExitNow(int code) {
  // Called before anything else because std::_Exit runs no destructors or atexit handlers, so
  // nothing later would put the terminal's echo back.
  RestoreInputEcho();  // a prompt may have switched echo off
  // std::_Exit need not flush stdio buffers, so pending output is pushed out by hand or it could
  // be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// Returning means the guard was acquired, and the success value is handed on as the
// recovery-pending mark. Both failures, a running instance and an uncreatable lock file, print
// their own message and end the process with status 1.
void checkSingleInstance() {
  Result<bool> stale = processSingleInstance().acquireSingleInstance();
  if (stale.ok()) {
    processSingleInstance().setRecoveryPending(*stale);
    return;
  }
  if (stale.error().Is(errInstanceAlreadyRunning)) {
    std::cerr << TranslateGlobal("main.error_corvel_already_running") << "\n";
    std::cerr << TranslateGlobal("main.if_no_other_instance_delete_lock_file", processSingleInstance().lockPath())
              << "\n";
  } else {
    std::cerr << TranslateGlobal("main.error_unable_to_create_lock_file", stale.error()) << "\n";
  }
  ExitNow(1);
}

void PrintHelp(const CLI::App& command) {
  std::cout << command.get_formatter()->make_help(&command, command.get_name(), CLI::AppFormatMode::Normal);
}

// The "Error:" line of a failed command and the command's usage below it; enroll's
// failures show no usage: the user is in the middle of a registration.
void ReportCommandError(const CLI::App& command, const std::string& text) {
  std::cerr << "Error: " << text << "\n";
  if (command.get_name() == "enroll") return;
  std::cerr << command.get_formatter()->make_help(&command, command.get_name(), CLI::AppFormatMode::Sub) << std::flush;
}

// The parse failure's text: a stray argument is named as an unknown command of the
// command it followed.
std::string ParseErrorText(CLI::App& root, CLI::App& command, const CLI::ParseError& e) {
  // Only leftover arguments get the rewritten text; other parse errors keep the parser's wording.
  // For `corvel connect extra` the result is: unknown command "extra" for "corvel connect".
  if (dynamic_cast<const CLI::ExtrasError*>(&e) == nullptr) return e.what();
  const std::vector<std::string> extras = root.remaining(true);
  if (extras.empty()) return e.what();
  return Sprintf("unknown command %q for %q", extras.front(), CommandPathOf(command));
}

bool FlagSet(const CLI::App& command, const std::string& name) {
  try {
    return command.get_option("--" + name)->as<bool>();
  } catch (const CLI::Error&) {
    return true;  // a flag that cannot be read counts as not set: the checks run
  }
}

// runWithConfig returns nothing, so this command reports success whenever that call comes back.
void addConnectCommand(CLI::App& root) {
  CLI::App* connect = root.add_subcommand("connect", Pair("Connect using the selected configuration", "使用选定的配置连接"));
  console().runs[connect] = [] {
    runWithConfig();
    return Error();
  };
}

void addHelpCommand(CLI::App& root) {
  CLI::App* help = root.add_subcommand("help", "Help about any command");
  // The option writes into this vector during parsing and the run function reads it later, both
  // after this function has returned, so the run function shares ownership of it.
  auto topic = std::make_shared<std::vector<std::string>>();
  help->add_option("command", *topic, "")->expected(0, -1);
  console().runs[help] = [topic] {
    CLI::App* target = console().root.get();
    for (const std::string& name : *topic) {
      CLI::App* next = nullptr;
      // The filter makes CLI11 list the declared subcommands; without one it would list only those
      // parsed from the command line. `help config sample` thus steps from the root to config and
      // then to sample.
      for (CLI::App* sub : target->get_subcommands([](CLI::App*) { return true; })) {
        if (sub->get_name() == name) next = sub;
      }
      // An unknown word ends the walk but is no failure: `help config nope` names "nope", prints
      // the help of config and still succeeds.
      if (next == nullptr) {
        std::cout << Sprintf("Unknown help topic %q\n", name);
        break;
      }
      target = next;
    }
    PrintHelp(*target);
    return Error();
  };
}

// Chooses between version output, configuration file and flags when no subcommand was given. The
// token is tested first so that an interrupt during start-up begins no connection.
void rootRun() {
  Console& c = console();
  if (c.ctx->Done()) return;
  if (c.flags.version) {
    logInfo("%s", TranslateGlobal("main.version_info", build::kVersion));
    logInfo("%s", TranslateGlobal("main.build_time", build::BuildTime()));
    return;
  }
  std::error_code ec;
  // symlink_status does not follow links, so a dangling config.yaml link still counts as present
  // and leads to runWithConfig. The error-code overload keeps a failed lookup from throwing.
  if (c.flags.config == "config.yaml" && std::filesystem::exists(std::filesystem::symlink_status("config.yaml", ec))) {
    runWithConfig();
    return;
  }
  if (c.flags.config.empty() || c.flags.config == "config.yaml") {
    logInfo("%s", TranslateGlobal("default_config_missing_using_flags", "config.yaml"));
    runWithFlags();
    return;
  }
  // A path other than the default is not probed here: with `-c office.yaml` a missing file goes to
  // runWithConfig and never falls back to the flags.
  runWithConfig();
}

// The command the arguments selected: the deepest parsed subcommand.
CLI::App* Selected(CLI::App& root) {
  // Called without a filter, get_subcommands lists only what was parsed, so the root itself is the
  // result when no subcommand was given.
  CLI::App* command = &root;
  while (!command->get_subcommands().empty()) command = command->get_subcommands().front();
  return command;
}

// The language is checked before the instance, so an invalid --lang fails without touching the
// single-instance lock.
Error preRun(CLI::App& command) {
  Console& c = console();
  if (!c.flags.lang.empty() && normalizeClientLanguage(c.flags.lang).empty()) {
    return Error::New(TranslateGlobal("flag.lang_invalid"));
  }
  if (commandNeedsNetworkInstance(command)) runInstanceChecks();
  return Error();
}

// Ends through exitApplication with status 1, so the lock clean-up and watcher stop at the end of
// runCLI are not reached after a failure.
[[noreturn]] void FailCommand(const Error& err) {
  logError("%s", TranslateGlobal("command_execution_failed", err));
  exitApplication(1);
}

}  // namespace

Console& console() {
  static Console* c = new Console();  // lives until exit; threads may still read it
  return *c;
}

// Walks from the root down the parsed subcommands, so it is meaningful only after parsing. A level
// that does not define the option makes get_option throw, which just moves the search one level
// down. Counting occurrences tells a typed `--port 11443` from the equal default.
bool Console::Given(std::string_view name) const {
  const std::string option = "--" + std::string(name);
  for (const CLI::App* app = root.get(); app != nullptr;) {
    try {
      if (app->get_option(option)->count() > 0) return true;
    } catch (const CLI::Error&) {
    }
    std::vector<CLI::App*> parsed = app->get_subcommands();
    app = parsed.empty() ? nullptr : parsed.front();
  }
  return false;
}

// The options are bound to the fields of `f`, which must outlive the tree. The descriptions are
// translated at this moment, so the translator has to be in place already.
void setupFlags(CLI::App& root, FlagValues& f) {
  auto text = [](std::string_view key) { return TranslateGlobal(key); };
  root.add_option("--lang", f.lang, text("flag.lang_desc"));
  root.add_option("--host", f.host, text("flag.host_desc"));
  // capture_default_str copies the field's current value into the help, here 11443, so defaults
  // must be set before this call.
  root.add_option("-p,--port", f.port, text("flag.port_desc"))->capture_default_str();
  root.add_option("-u,--username", f.username, text("flag.username_desc"));
  root.add_option("-P,--password", f.password, text("flag.password_desc"));
  root.add_option("-c,--config", f.config, text("flag.config_desc"))->capture_default_str();
  root.add_flag("--enable-ipv6", f.enable_ipv6, Pair("Enable IPv6 in the tunnel", "启用隧道内 IPv6"));
  root.add_option("--mtu", f.mtu, Pair("Tunnel MTU in bytes (0 for automatic)", "隧道 MTU 字节数（0 为自动）"))
      ->capture_default_str();
  root.add_flag("-d,--daemon", f.daemon, text("flag.daemon_desc"));
  root.add_option("-l,--log", f.log, text("flag.log_desc"));
  root.add_option("--log-level", f.log_level, text("flag.log_level_desc"))->capture_default_str();
  root.add_option("--max-reconnect", f.max_reconnect, text("flag.max_reconnect_desc"))->capture_default_str();
  root.add_option("--reconnect-delay", f.reconnect_delay, text("flag.reconnect_delay_desc"))->capture_default_str();
}

// The run functions and long descriptions are keyed by the address of each command, so those
// entries are valid only while this tree lives.
std::unique_ptr<CLI::App> createRootCommand() {
  Console& c = console();
  auto root = std::make_unique<CLI::App>(
      Pair("SSTP VPN Client with device enrollment and managed routes", "SSTP 客户端，支持设备注册和受管路由"), "corvel");
  c.long_descriptions[root.get()] =
      Pair("An SSTP client for Windows, macOS and Linux. Connect to an SSTP server and establish a secure tunnel.",
           "适用于 Windows、macOS 和 Linux 的 SSTP 客户端。连接 SSTP 服务端并建立安全隧道。");
  // CLI11 copies the help flag, the fallthrough setting and the subcommand limit into a subcommand
  // when it is added, so all three are set before the add calls below.
  root->set_help_flag("-h,--help", "help");
  // Subcommands hand the root's (persistent) flags up to it, wherever they stand.
  root->fallthrough();
  // Zero lets `corvel` with flags alone reach rootRun; the limit of one suits Selected, which
  // follows only the first parsed child.
  root->require_subcommand(0, 1);
  setupFlags(*root, c.flags);
  root->add_flag("-v,--version", c.flags.version, Pair("Show version information", "显示版本信息"));
  c.runs[root.get()] = [] {
    rootRun();
    return Error();
  };
  addMaintenanceCommands(*root);
  addConnectCommand(*root);
  addEnrollCommand(*root);
  addGatewayCommand(*root);
  addNetworkExitCommand(*root);
  addHelpCommand(*root);
  // Runs last because it covers the whole tree; a command added after it would miss the
  // localisation.
  localizeCommandHelp(*root);
  return root;
}

// The root is handled first, so the parent read for "recover" is never null. `gateway recover`
// needs the instance, while a "recover" under another parent does not.
bool commandNeedsNetworkInstance(const CLI::App& command) {
  const std::string& name = command.get_name();
  if (command.get_parent() == nullptr) return !FlagSet(command, "version");
  if (name == "connect") return true;
  if (name == "repair-network") return !FlagSet(command, "dry-run");
  if (name == "recover") return command.get_parent()->get_name() == "gateway";
  return false;
}

void checkWindowsPermissions() {
  // Only a notice: without administrator rights the text is printed and the program goes on.
  if (runningAsAdministrator()) return;
  std::cout << "======= " << TranslateGlobal("main.windows_permission_prompt") << " =======\n"
            << TranslateGlobal("main.not_running_as_admin") << "\n\n"
            << TranslateGlobal("main.for_complete_network_config") << "\n"
            << "1. " << TranslateGlobal("main.right_click_program") << "\n"
            << "2. " << TranslateGlobal("main.select_run_as_admin") << "\n\n"
            << TranslateGlobal("main.vpn_works_without_admin") << "\n"
            << TranslateGlobal("main.some_config_may_need_manual") << "\n"
            << std::string(31, '=') << "\n\n"
            << std::flush;
}

// Bare `corvel` comes here before the quick start and again from preRun if that declines; the mark
// prevents a second acquire. It is set last, and a refused instance never gets that far.
void runInstanceChecks() {
  Console& c = console();
  if (c.instance_checked) return;
  checkWindowsPermissions();
  checkSingleInstance();
  c.instance_checked = true;
}

int runCLI(int argc, char** argv) {
  readDesktopCatalogs();
  std::vector<std::string> args(argv + 1, argv + argc);
  Console& c = console();
  // The language is read from the raw arguments because the tree, whose help texts are translated
  // while it is built, does not exist yet. An unusable choice becomes "en" here, and preRun later
  // rejects a bad --lang.
  std::string language = normalizeClientLanguage(selectCLILanguage(args));
  c.language = language.empty() ? "en" : language;
  SetGlobalTranslator(std::make_shared<Translator>(NewTranslator(c.language)));
  processSingleInstance().SetRemoveErrorHandler([](const Error& err) {
    logError("%s", TranslateGlobal("main.error_unable_to_remove_lock_file", err));
  });
  installProcessServices();

  // Started before the quick start, so an interrupt during its questions already cancels the token
  // that the commands share through the console.
  ShutdownWatcher watcher([](int code) { ExitNow(code); });
  c.ctx = watcher.ctx();

  if (args.empty()) {
    runInstanceChecks();
    Launcher launcher;
    // An interrupt during the questions or the connect ends the program as one after the
    // connect does: the user asked for it (the quick start has said it was cancelled).
    if (launcher.CheckAndRunQuickStart(args) || c.ctx->Done()) {
      processSingleInstance().cleanupLockFile();
      watcher.Stop();
      return 0;
    }
  }

  // Stored in the console before parsing, since the help command and Given both start from that
  // root.
  c.root = createRootCommand();
  CLI::App& root = *c.root;
  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // This handler must precede the one for ParseError, from which CallForHelp derives. Help ends
    // with status 0 before preRun, so asking for it runs no instance checks.
    CLI::App* command = Selected(root);
    PrintHelp(*command);
    processSingleInstance().cleanupLockFile();
    watcher.Stop();
    return 0;
  } catch (const CLI::ParseError& e) {
    const std::string text = ParseErrorText(root, *Selected(root), e);
    ReportCommandError(*Selected(root), text);
    FailCommand(Error::New(text));
  }

  CLI::App* command = Selected(root);
  if (Error err = preRun(*command)) {
    ReportCommandError(*command, err.message());
    FailCommand(err);
  }
  auto run = c.runs.find(command);
  if (run == c.runs.end()) {
    // A command group without a run of its own shows its help.
    PrintHelp(*command);
  } else if (Error err = run->second()) {
    ReportCommandError(*command, err.message());
    FailCommand(err);
  }
  // The watcher still runs during the lock clean-up, so a deliberate second signal can end the
  // process there.
  processSingleInstance().cleanupLockFile();
  watcher.Stop();
  return 0;
}

// Prepends each parent's name in turn: "sample", then "config sample", then the full path from the
// root.
std::string CommandPathOf(const CLI::App& command) {
  std::string path = command.get_name();
  for (const CLI::App* p = command.get_parent(); p != nullptr; p = p->get_parent()) path = p->get_name() + " " + path;
  return path;
}

}  // namespace velora::cli
