/*
 * Builds the network-exit command tree and carries out its subcommands against a host made by a
 * factory. All but check go through ExitCommands::withExitHost, which takes the process guard for
 * commands that may change state, makes one host, runs the command's body, shuts the host down and
 * gives the guard back. The builders only register: parsed values land in shared flag structs that
 * the functions in console().runs read later, so those must be called after parsing. Data goes to
 * standard output as JSON lines, while prompts and notices go to standard error, which keeps the
 * output readable by a program.
 */
#include "desktop/cli/cli_network_exit.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>

#include "desktop/cli/console.h"
#include "desktop/cli/exit_password.h"
#include "desktop/foundation/os/single_instance.h"
#include "desktop/gui/gui_credentials.h"
#include "desktop/gui/gui_data_dir.h"
#include "desktop/gui/gui_network_exit_host.h"
#include "internal/runtime/context.h"
#include "internal/runtime/format.h"
#include "internal/runtime/go_duration.h"
#include "ternwick/accountapi/exit_identifiers.h"
#include "ternwick/exit/codes.h"
#include "ternwick/exitcheck/network_exit_check.h"
#include "ternwick/host/network_exit_host.h"

namespace velora::cli {
namespace {

namespace exitcodes = ternwick::exit;
using ternwick::host::networkExitHost;

constexpr char kPlatformPool[] = "platform_pool";
// A host is closed after every command, also after an interrupt, within this limit.
constexpr auto kShutdownLimit = std::chrono::seconds(2);
// Covers only the host's login call; the clock starts after the password has been read, so slow
// typing does not use it up. Like the refresh limit, it is laid over the console context, so an
// interrupt ends the call earlier.
constexpr auto kLoginLimit = std::chrono::seconds(30);
constexpr auto kRefreshLimit = std::chrono::seconds(15);

Error code(std::string_view c) { return exitcodes::CodeError(c); }

// A context of its own with `limit`, so that clean-up also runs after an interrupt.
Ctx freshLimit(std::chrono::seconds limit) { return Context::WithTimeout(Context::Background(), limit); }

// One compact JSON value and a line end on standard output.
Error printLine(const std::string& json) {
  // The flush comes before the check so that a closed pipe or full disk shows up here and not at a
  // later line; foregroundRun depends on this to notice that its reader is gone.
  std::cout << json << '\n' << std::flush;
  if (!std::cout) return Error::New("cannot write to standard output");
  return Error();
}

struct LoginFlags {
  std::string api;
  std::string account;
  std::string deviceName = "Windows Corvel";
  bool passwordStdin = false;
};

// The duration stays text until the command runs, where ParseGoDuration reads it; "0s" means no
// time limit.
struct RunFlags {
  std::string duration = "0s";
  bool shareplatformPool = false;
  bool resumeOnLaunch = false;
  bool enableIPv6 = false;
};

// The subcommands' shared wrapper: the guard, one host, its shutdown.
class ExitCommands {
 public:
  ExitCommands(NetworkExitHostFactory factory, std::function<Error()> acquire, std::function<void()> release)
      : factory_(std::move(factory)), acquire_(std::move(acquire)), release_(std::move(release)) {}

  // Runs `body` with a host: the guard first (except for the read-only commands), the
  // host's shutdown afterwards whatever the body returned; the body's result stands.
  Error withExitHost(const std::string& name, const std::function<Error(networkExitHost&)>& body) {
    // These two names skip the guard, so they also work while another process holds it. The name
    // passed in must match exactly, and the same choice is handed to the host's shutdown.
    const bool readOnly = name == "identity" || name == "status";
    // Any failure to get the guard is reported as already running. No host has been made and
    // release_ is not called, since nothing was taken.
    if (!readOnly && acquire_()) return code(exitcodes::kAlreadyRunning);
    Error result = runHost(readOnly, body);
    // Comes after runHost has shut the host down, so no other process gets the guard while this
    // host is still working.
    if (!readOnly) release_();
    // Only adds advice for this one kind of error; the error itself is still returned.
    if (const auto* damaged = result.As<ternwick::state::DamagedExitState>()) {
      std::cerr << Sprintf(Pair("The network-exit state file %s cannot be read; nothing was changed. Run \"corvel "
                                "network-exit logout\" to set it aside and sign out.",
                                "无法读取网络出口状态文件 %s，未做任何更改。运行 \"corvel network-exit logout\" "
                                "可将其移到一旁并退出登录。"),
                           damaged->path)
                << '\n';
    }
    return result;
  }

 private:
  Error runHost(bool readOnly, const std::function<Error(networkExitHost&)>& body) {
    std::shared_ptr<networkExitHost> host = factory_();
    // The factory returns null where the platform has no network exit.
    if (!host) return code(exitcodes::kUnsupportedPlatform);
    // The result is kept while the host shuts down, so a failing body gets the same clean-up as a
    // successful one. The shutdown uses a fresh context because the console's is already cancelled
    // after Ctrl+C.
    Error result = body(*host);
    (void)host->shutdown(freshLimit(kShutdownLimit), !readOnly);
    return result;
  }

  NetworkExitHostFactory factory_;
  std::function<Error()> acquire_;
  std::function<void()> release_;
};

// "auth_required" ends the run whatever its code, "unavailable" only with a code the host counts
// as terminal. In other states the run goes on and waits for the next snapshot.
bool terminalSnapshot(const ternwick::exit::Snapshot& s) {
  return s.State == "auth_required" || (s.State == "unavailable" && networkExitHost::terminalCode(s.Code));
}

// Streams the runtime's snapshots until `runCtx` ends (a clean finish: stop, then the
// final snapshot) or a snapshot needs the user (its code).
Error foregroundRun(networkExitHost& host, const Ctx& runCtx, std::optional<bool> resume, std::optional<bool> ipv6) {
  host.startMonitoring();
  // Starting uses the console context, so Ctrl+C can end it but the end of --duration does not.
  // The duration is already running: with 10s and a start that takes 3 seconds, about 7 seconds of
  // snapshots remain.
  Result<std::string> run = host.startWithPreferences(console().ctx, kPlatformPool, resume, ipv6);
  if (!run.ok()) return run.error();
  auto events = host.subscribe(runCtx);
  for (;;) {
    std::optional<ternwick::exit::Event> event = events->Take(runCtx);
    // No event means the run is over. The stop needs its own time limit because runCtx has ended,
    // and it comes before the last print so that the final snapshot shows the stopped state.
    if (!event) {
      if (Error err = host.stop(freshLimit(kShutdownLimit))) return err;
      return printLine(host.snapshot().ToJSON());
    }
    // printLine returned an error, so nobody can read the snapshots any more; the exit is stopped
    // instead of running on unseen.
    if (printLine(event->Snapshot.ToJSON())) {
      (void)host.stop(freshLimit(kShutdownLimit));
      return code(exitcodes::kClosed);
    }
    // Checked after printing, so the reader also gets the snapshot that ended the run. The host is
    // then shut down by runHost.
    if (terminalSnapshot(event->Snapshot)) return code(event->Snapshot.Code);
  }
}

void addCheck(CLI::App& exit) {
  CLI::App* check =
      exit.add_subcommand("check", Pair("Check physical network support without registration", "检查物理网络支持情况，无需注册"));
  // Needs neither host nor guard, so it works without a saved identity and beside a running exit.
  console().runs[check] = [] {
    return printLine(ternwick::exitcheck::networkExitCheckWithContext(console().ctx).MarshalJSON());
  };
}

void addIdentityCommands(CLI::App& exit, const std::shared_ptr<ExitCommands>& commands) {
  CLI::App* identity = exit.add_subcommand(
      "identity", Pair("Inspect the saved exit identity and restoration preference", "查看已保存的出口身份和恢复偏好"));
  // The copy of the shared pointer keeps the ExitCommands object alive after the builder has
  // returned; the other run functions hold it the same way.
  console().runs[identity] = [commands] {
    return commands->withExitHost("identity", [](networkExitHost& host) {
      auto info = host.identity(console().ctx);
      if (!info.ok()) return info.error();
      return printLine(info->MarshalJSON());
    });
  };
  CLI::App* logout =
      exit.add_subcommand("logout", Pair("Clear exit credentials and restoration intent", "清除出口凭据和恢复设置"));
  console().runs[logout] = [commands] {
    return commands->withExitHost("logout", [](networkExitHost& host) {
      // Filled by the host only when it had to set a damaged state file aside; an empty string
      // means an ordinary logout, which prints nothing.
      std::string movedAside;
      if (Error err = host.logout(console().ctx, &movedAside)) return err;
      if (!movedAside.empty()) {
        std::cerr << Sprintf(Pair("The damaged network-exit state file was moved to %s. This device is signed out "
                                  "and its saved device token was removed; sign in again to use the exit.",
                                  "已将损坏的网络出口状态文件移至 %s。此设备已退出登录，保存的设备令牌已删除；"
                                  "如需使用出口，请重新登录。"),
                             movedAside)
                  << '\n';
      }
      return Error();
    });
  };
  CLI::App* refresh = exit.add_subcommand("refresh", Pair("Refresh the device-scoped exit grant", "刷新当前设备的出口授权"));
  console().runs[refresh] = [commands] {
    return commands->withExitHost("refresh", [](networkExitHost& host) {
      auto info = host.refreshIdentity(Context::WithTimeout(console().ctx, kRefreshLimit));
      if (!info.ok()) return info.error();
      return printLine(info->MarshalJSON());
    });
  };
}

void addLogin(CLI::App& exit, const std::shared_ptr<ExitCommands>& commands) {
  CLI::App* login = exit.add_subcommand(
      "login", Pair("Sign in to the exit platform (password read from the console without echo)",
                    "登录出口平台（控制台输入密码时隐藏输入）"));
  auto flags = std::make_shared<LoginFlags>();
  // Set before the option is bound, and the parser writes only when --api is given, so this origin
  // remains the default.
  flags->api = ternwick::accountapi::kDefaultExitOrigin;
  login->add_option("--api", flags->api, Pair("HTTPS platform origin", "平台 HTTPS 地址"));
  login->add_option("--account", flags->account, Pair("Independent exit platform account", "独立出口平台账号"));
  login->add_option("--device-name", flags->deviceName, Pair("Exit device name", "出口设备名称"));
  login->add_flag("--password-stdin", flags->passwordStdin,
                  Pair("Read one password from a protected stdin pipe instead of the console", "从受保护的标准输入管道读取一条密码"));
  console().runs[login] = [commands, flags] {
    // Checked before withExitHost, so a forgotten flag takes no guard, makes no host and asks for
    // no password.
    if (!console().Given("account")) return Error::New("required flag(s) \"account\" not set");
    return commands->withExitHost("login", [flags](networkExitHost& host) {
      Result<std::string> password = std::string();
      if (flags->passwordStdin) {
        password = readExitPasswordStdin(stdin);
      } else {
        // The prompt goes to standard error, away from the JSON result. The line end after reading
        // is written by hand because the user's Enter is not echoed.
        std::cerr << "Exit account password: " << std::flush;
        password = readNetworkExitPassword(stdin);
        std::cerr << '\n' << std::flush;
      }
      if (!password.ok()) return password.error();
      ternwick::host::NetworkExitLoginRequest request{flags->api, flags->account, std::move(*password), flags->deviceName};
      auto info = host.login(Context::WithTimeout(console().ctx, kLoginLimit), request);
      // Overwrites the characters before clearing, since clear alone only resets the length. It
      // stands before the result check so that a failed login takes this path too.
      request.Password.assign(request.Password.size(), '\0');
      request.Password.clear();
      if (!info.ok()) return info.error();
      return printLine(info->MarshalJSON());
    });
  };
}

void addRun(CLI::App& exit, const std::shared_ptr<ExitCommands>& commands) {
  CLI::App* run = exit.add_subcommand("run", Pair("Run the shared exit in the foreground; Ctrl+C stops it", "在前台运行共享出口，按 Ctrl+C 停止"));
  auto flags = std::make_shared<RunFlags>();
  run->add_flag("--enable-ipv6", flags->enableIPv6, Pair("Allow negotiated IPv6 on this exit", "允许此出口协商隧道 IPv6"));
  run->add_flag("--share-platform-pool", flags->shareplatformPool,
                Pair("Allow other platform-authorized users to use this exit", "允许其他平台授权用户使用此出口"));
  run->add_flag("--resume-on-launch", flags->resumeOnLaunch,
                Pair("Restore this identity's requested exit when the GUI is next opened", "下次打开桌面客户端时恢复当前身份的出口"));
  run->add_option("--duration", flags->duration, "Stop cleanly after this duration; zero runs until Ctrl+C");
  console().runs[run] = [commands, flags, run] {
    // Sharing with other users needs an explicit flag; without it the command ends before the
    // guard is taken.
    if (!flags->shareplatformPool) return Error::New("confirm platform sharing with --share-platform-pool");
    Result<std::chrono::nanoseconds> duration = ParseGoDuration(flags->duration);
    if (!duration.ok()) {
      return Errorf("invalid argument %s for \"--duration\" flag: %v", GoQuote(flags->duration), duration.error());
    }
    if (duration->count() < 0) return code(exitcodes::kInvalidOptions);
    // Three states: on, off, or not given. An empty optional keeps "not given" apart from an
    // explicit false when the preferences reach the host.
    const std::optional<bool> resume =
        console().Given("resume-on-launch") ? std::optional<bool>(flags->resumeOnLaunch) : std::nullopt;
    // The run's own flag shadows the root's of the same name: given before "run" it
    // still counts as the run's, and one given after "run" wins.
    std::optional<bool> ipv6;
    // With "--enable-ipv6 network-exit run" the root's value is used; with "run
    // --enable-ipv6=false" the count is 1 and the answer is false even if the root's flag was on.
    // With neither, the optional stays empty.
    if (run->get_option("--enable-ipv6")->count() > 0) {
      ipv6 = flags->enableIPv6;
    } else if (console().Given("enable-ipv6")) {
      ipv6 = console().flags.enable_ipv6;
    }
    // A zero duration uses the console context itself, so only Ctrl+C or a terminal snapshot ends
    // the run.
    Ctx runCtx = duration->count() > 0 ? Context::WithTimeout(console().ctx, *duration) : console().ctx;
    // Capturing by reference works because withExitHost runs the body before it returns, while
    // these locals still exist.
    return commands->withExitHost("run", [&](networkExitHost& host) { return foregroundRun(host, runCtx, resume, ipv6); });
  };
}

void addIntentCommands(CLI::App& exit, const std::shared_ptr<ExitCommands>& commands) {
  CLI::App* status = exit.add_subcommand(
      "status", Pair("Show saved identity and intent; another process's live state is not queried",
                     "显示已保存的身份和设置，不检查其他进程的当前状态"));
  console().runs[status] = [commands] {
    return commands->withExitHost("status", [](networkExitHost& host) {
      auto info = host.identity(console().ctx);
      if (!info.ok()) return info.error();
      // Wraps the identity, which is already JSON, by joining text. The live state is a fixed
      // false because this command asks no other process.
      return printLine("{\"identity\":" + info->MarshalJSON() + ",\"liveStateAvailable\":false}");
    });
  };
  CLI::App* stop = exit.add_subcommand(
      "stop", Pair("Clear saved exit intent; use the GUI or Ctrl+C for an active owner", "清除出口恢复设置。正在运行时用桌面界面或 Ctrl+C 停止"));
  console().runs[stop] = [commands] {
    // Not a read-only name, so it needs the guard: while another process holds it, the answer is
    // the already-running code and the saved intent stays as it is.
    return commands->withExitHost("stop", [](networkExitHost& host) { return host.stop(console().ctx); });
  };
  CLI::App* resume =
      exit.add_subcommand("resume", Pair("Set explicit restoration on the next GUI launch", "设置下次打开桌面客户端时是否恢复"));
  auto enabled = std::make_shared<bool>(false);
  resume->add_flag("--enabled", *enabled, Pair("Enable or disable same-identity restoration", "启用或关闭同一身份的恢复"));
  console().runs[resume] = [commands, enabled] {
    // The flag must be given, so leaving it out is not taken for "off"; "--enabled=false" switches
    // restoration off.
    if (!console().Given("enabled")) return code(exitcodes::kInvalidOptions);
    return commands->withExitHost("resume", [enabled](networkExitHost& host) {
      return host.setResume(console().ctx, *enabled);
    });
  };
}

}  // namespace

// Takes the factory and the guard functions from its caller, so the command tree can run with
// other hosts and guards. The returned command belongs to root.
CLI::App* createNetworkExitCommandWithHost(CLI::App& root, NetworkExitHostFactory factory,
                                           std::function<Error()> acquire, std::function<void()> release) {
  CLI::App* exit = root.add_subcommand(
      "network-exit", Pair("Manage the independent Windows network exit identity", "管理独立的 Windows 网络出口身份"));
  auto commands = std::make_shared<ExitCommands>(std::move(factory), std::move(acquire), std::move(release));
  addCheck(*exit);
  addIdentityCommands(*exit, commands);
  addLogin(*exit, commands);
  addRun(*exit, commands);
  addIntentCommands(*exit, commands);
  return exit;
}

void addNetworkExitCommand(CLI::App& root) {
  // The data directory, credential store and guard are touched inside the lambdas, so registering
  // the command opens none of them; that happens when a subcommand runs.
  createNetworkExitCommandWithHost(
      root,
      [] {
        return ternwick::host::newDefaultNetworkExitHost(guiDataDirectory(),
                                                         networkExitCredentials(defaultGUICredentialStore()));
      },
      [] { return processSingleInstance().acquireOSInstanceGuard(); },
      [] { processSingleInstance().releaseOSInstanceGuard(); });
}

}  // namespace velora::cli
