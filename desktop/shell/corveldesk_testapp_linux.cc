// The desktop program with a test session factory, driven over standard input for the
// window tests: one command per line, one answer line each on standard output.
//   probe <script>     run a script in the page    -> "probe <result>" / "probe-error <text>"
//   visible            the window's visibility     -> "visible 1|0"
//   show | hide | close                             -> "ok"
//   snapshot <png>     write the page as a PNG     -> "snapshot ok" / "snapshot-error <text>"
//   connect            connect a test profile      -> "connect ok" / "connect-error <text>"
//   quit               quit as the tray does       (the program ends)
// Unasked lines: "session-disconnected" when a test session is disconnected, "exited" at
// the end.
// Arguments: <application id> <lock file> [sstp <adapter name>]. With "sstp" the program
// connects real SSTP sessions; each connection is kept off the host's settings (its own
// adapter name, user-space routing, no DNS changes), so the test runs it in a network
// namespace of its own.
#include <gio/gio.h>
#include <glib-unix.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/foundation/os/single_instance.h"
#include "desktop/gui/gui_app.h"
#include "desktop/gui/sstp_gui_session.h"
#include "desktop/shell/desktop_shell.h"

namespace velora {
namespace {

void answer(const std::string& line);

// Connects at once and serves until disconnected; says so when disconnected.
class TestSession : public GUISession, public GUISessionMetrics {
 public:
  Error Connect() override { return Error(); }
  Error Disconnect(bool) override {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    }
    answer("session-disconnected");
    return Error();
  }
  Error Run() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
    return Error();
  }
  GUIMetricsValues GUIMetrics() override { return {"10.8.0.2", 1200, 3400}; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

// Lines come from the main loop and from session and connect threads.
void answer(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::cout << line << std::endl;
}

void runCommand(DesktopShell& shell, const std::shared_ptr<GUIApp>& app, const std::string& line) {
  const std::string verb = line.substr(0, line.find(' '));
  const std::string rest = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
  if (verb == "probe") {
    shell.EvaluateScript(rest, [](bool ok, std::string text) { answer((ok ? "probe " : "probe-error ") + text); });
  } else if (verb == "visible") {
    answer(shell.WindowVisible() ? "visible 1" : "visible 0");
  } else if (verb == "show" || verb == "hide") {
    shell.ShowWindow(verb == "show");
    answer("ok");
  } else if (verb == "close") {
    shell.CloseWindow();
    answer("ok");
  } else if (verb == "snapshot") {
    shell.Snapshot(rest, [](Error err) { answer(err ? "snapshot-error " + err.message() : "snapshot ok"); });
  } else if (verb == "connect") {
    std::thread([app] {
      GUIConnectRequest request;
      request.profile.Name = "Test office";
      request.profile.Server = "vpn.example.test";
      request.profile.Username = "tester";
      request.profile.AutoReconnect = true;
      request.password = "secret";
      Error err = app->Connect(request);
      answer(err ? "connect-error " + err.message() : "connect ok");
    }).detach();
  } else if (verb == "quit") {
    shell.RequestQuit();
  } else {
    answer("unknown " + verb);
  }
}

}  // namespace
}  // namespace velora

int main(int argc, char** argv) {
  using namespace velora;
  const bool sstp = argc == 5 && std::string(argv[3]) == "sstp";
  if (argc != 3 && !sstp) {
    std::fprintf(stderr, "usage: corveldesk_testapp <application id> <lock file> [sstp <adapter name>]\n");
    return 2;
  }
  GUIAppOptions app_options;
  if (sstp) {
    app_options.factory = [adapter = std::string(argv[4])](const Config& config) {
      Config contained = config;
      contained.TunInterface = adapter;
      contained.UserspaceRouting = true;
      contained.DNS.clear();
      return newSstpGUISession(contained);
    };
  } else {
    app_options.factory = [](const Config&) -> Result<std::shared_ptr<GUISession>> {
      return std::shared_ptr<GUISession>(std::make_shared<TestSession>());
    };
  }
  std::shared_ptr<GUIApp> app = NewGUIAppWithOptions(std::move(app_options));
  auto guard = std::make_shared<SingleInstance>(argv[2]);

  DesktopShellOptions options;
  options.applicationID = argv[1];
  options.acquireInstance = [guard] { return guard->acquireSingleInstance(); };
  options.cleanupInstance = [guard] { guard->cleanupLockFile(); };
  options.onWindowReady = [app](DesktopShell& shell) {
    GIOChannel* input = g_io_channel_unix_new(0);
    struct Driver {
      DesktopShell* shell;
      std::shared_ptr<GUIApp> app;
    };
    g_io_add_watch(
        input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
        +[](GIOChannel* channel, GIOCondition, gpointer data) -> gboolean {
          auto* driver = static_cast<Driver*>(data);
          gchar* line = nullptr;
          gsize length = 0;
          if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
            return G_SOURCE_REMOVE;
          }
          std::string text(line, length);
          g_free(line);
          while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
          runCommand(*driver->shell, driver->app, text);
          return G_SOURCE_CONTINUE;
        },
        new Driver{&shell, app});
    answer("ready");
  };
  Error err = RunDesktopShell(app, std::move(options));
  app->shutdown();
  if (err) {
    std::fprintf(stderr, "Unable to start %s: %s\n", "Velora", err.message().c_str());
    return 1;
  }
  answer("exited");
  return 0;
}
