// The desktop window for real, in a virtual X server with its own session bus (run by
// ctest under xvfb-run and dbus-run-session): the test program corveldesk_testapp with
// a test session factory, or with real SSTP sessions against the test peer in network
// namespaces of the test's own, driven over its standard input.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gui/gui_home_test_util.h"
#include "testpeer/test_certificate.h"
#include "testpeer/test_peer.h"
#include "testsupport/netns.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One testapp process with its standard input and output as pipes, standard error in a
// file; `extra` arguments follow the two fixed ones, and with `netns` the process runs
// in that network namespace (its X server and session bus are reached by path, which
// every namespace sees).
//
// Every wait watches the process itself: once it has ended, a read answers at once with
// a line saying how it ended (the first such read also fails the test with that and the
// end of its standard error), and writes stop. The web view's helper processes inherit
// the pipes, so a closed pipe alone does not tell that the program is gone.
class TestApp {
 public:
  TestApp(const std::string& app_id, const std::string& lock, const std::string& stderr_path,
          const std::vector<std::string>& extra = {}, const std::string& netns = "")
      : stderr_path_(stderr_path) {
    // A write to a program that has gone fails instead of ending the test.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    std::vector<std::string> args{VELORA_TESTAPP, app_id, lock};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string netns_path = "/run/netns/" + netns;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, 2);
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      if (!netns.empty()) {
        const int ns = open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
        close(ns);
      }
      execv(VELORA_TESTAPP, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~TestApp() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) close(input_);
    if (output_ >= 0) close(output_);
  }

  pid_t pid() const { return pid_; }
  // Whether the process is still there (it is reaped, and its end noted, when not).
  bool Running() {
    if (pid_ <= 0) return false;
    if (exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    exited_ = true;
    status_ = status;
    return false;
  }

  void Send(const std::string& line) {
    if (!Running()) return;  // the next read reports the end
    const std::string text = line + "\n";
    const ssize_t n = write(input_, text.data(), text.size());
    EXPECT_EQ(n, static_cast<ssize_t>(text.size())) << "writing to the program: " << strerror(errno);
  }
  // The next line; "" after `timeout`; the line Ended() describes once the program has
  // ended with nothing more to read.
  std::string ReadLine(std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (std::optional<std::string> line = takeLine()) return *line;
      if (!Running()) {
        // What it wrote just before it ended is still in the pipe.
        while (readChunk(0ms)) {
          if (std::optional<std::string> line = takeLine()) return *line;
        }
        reportEnd();
        return Ended();
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      // Short slices: the process is checked between them.
      readChunk(std::min<std::chrono::milliseconds>(left, 100ms));
    }
  }
  std::string Ask(const std::string& line) {
    Send(line);
    return ReadLine();
  }
  // Asks `probe script` until the answer is `want` or `timeout` passes; the last answer.
  std::string ProbeUntil(const std::string& script, const std::string& want, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string got;
    while (std::chrono::steady_clock::now() < deadline) {
      got = Ask("probe " + script);
      if (got == "probe " + want) return want;
      if (!Running()) break;
      std::this_thread::sleep_for(100ms);
    }
    return got;
  }
  // Asks `line` until the answer is `want` or `timeout` passes; the last answer.
  std::string AskUntil(const std::string& line, const std::string& want, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string got;
    while (std::chrono::steady_clock::now() < deadline) {
      got = Ask(line);
      if (got == want || !Running()) break;
      std::this_thread::sleep_for(100ms);
    }
    return got;
  }
  // The exit code (128 + the signal's number when a signal ended it), or -1 when the
  // process is still running after `timeout`.
  int Wait(std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(50ms);
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  // How the process ended, as the one line a read answers afterwards; "" while it runs.
  std::string Ended() {
    if (Running()) return "";
    if (WIFSIGNALED(status_)) {
      return "(the program was ended by signal " + std::to_string(WTERMSIG(status_)) + ", " +
             strsignal(WTERMSIG(status_)) + (WCOREDUMP(status_) ? ", core dumped)" : ")");
    }
    return "(the program exited with status " + std::to_string(WEXITSTATUS(status_)) + ")";
  }

 private:
  std::optional<std::string> takeLine() {
    const size_t end = buffer_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
  }
  // Waits up to `wait` for output and appends it; false when nothing came.
  bool readChunk(std::chrono::milliseconds wait) {
    pollfd p{output_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = read(output_, chunk, sizeof(chunk));
    if (n <= 0) {
      // Closed: nothing more will come, but the process may not be reaped yet.
      std::this_thread::sleep_for(wait);
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // Fails the test once, saying how the program ended and what it wrote last.
  void reportEnd() {
    if (end_reported_) return;
    end_reported_ = true;
    std::ifstream in(stderr_path_, std::ios::binary);
    std::string errors(std::istreambuf_iterator<char>(in), {});
    constexpr size_t kTail = 4000;
    if (errors.size() > kTail) errors = "..." + errors.substr(errors.size() - kTail);
    ADD_FAILURE() << "the program under test is gone " << Ended() << " while the test waited for a line; its "
                  << "standard error (" << stderr_path_ << ") ends with:\n"
                  << errors;
  }

  const std::string stderr_path_;
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
  bool exited_ = false;
  int status_ = 0;
  bool end_reported_ = false;
  std::string buffer_;
};

// Plays logind on the test's session bus: owns org.freedesktop.login1 there and emits
// its Manager signals. The program under test finds it through DBUS_SYSTEM_BUS_ADDRESS.
class FakeLogind {
 public:
  FakeLogind() {
    GError* err = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus_) {
      g_clear_error(&err);
      return;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (reply) {
      guint32 code = 0;
      g_variant_get(reply, "(u)", &code);
      owned_ = code == 1;
      g_variant_unref(reply);
    }
    g_clear_error(&err);
  }
  ~FakeLogind() {
    if (bus_) g_object_unref(bus_);
  }
  bool Owned() const { return owned_; }
  void Emit(const char* signal, bool start) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", signal,
                                  g_variant_new("(b)", start), nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  GDBusConnection* bus_ = nullptr;
  bool owned_ = false;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An empty output folder for one test under the build folder.
fs::path freshOutputDir(const std::string& name) {
  const fs::path out = fs::path(VELORA_BINARY_DIR) / "test-output" / name;
  fs::remove_all(out);
  fs::create_directories(out);
  return out;
}

// Points the program's system bus at the test's session bus (no logind there unless a
// test plays it); false without a session bus.
bool sessionBusAsSystemBus() {
  const char* session_bus = getenv("DBUS_SESSION_BUS_ADDRESS");
  return session_bus && setenv("DBUS_SYSTEM_BUS_ADDRESS", session_bus, 1) == 0;
}

TEST(CorveldeskWindowTest, WindowBridgeSecondLaunchCloseAndQuit) {
  const fs::path out = fs::path(VELORA_BINARY_DIR) / "test-output" / "corveldesk-window";
  fs::remove_all(out);
  fs::create_directories(out);
  const std::string app_id = "app.velora.corveldesk.test" + std::to_string(getpid());
  const std::string lock = (out / "corvel.lock").string();
  FakeLogind logind;
  ASSERT_TRUE(logind.Owned()) << "the test's session bus lets it own org.freedesktop.login1";
  const char* session_bus = getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(session_bus, nullptr);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", session_bus, 1);

  TestApp first(app_id, lock, (out / "first.stderr").string());
  ASSERT_EQ(first.ReadLine(60s), "ready");
  ASSERT_TRUE(fs::exists(lock)) << "the single-instance guard is taken";

  // The page called GetState through the bridge and shows its answer.
  ASSERT_EQ(first.ProbeUntil("document.body.dataset.ready", "true"), "true");
  EXPECT_EQ(first.Ask("probe document.getElementById('status-title').dataset.status"), "probe disconnected");
  EXPECT_EQ(first.Ask("probe typeof window.GUIApp.Quit + ' ' + typeof window.GUIApp.StopLocalLANGateway"),
            "probe function function");
  // A failing call rejects with the program's error text; a message without a call
  // number is not a call and is ignored. The page cannot navigate away.
  first.Send("probe window.webkit.messageHandlers.corvel.postMessage({method:'Nope',args:'[]'}); "
             "GUIApp.GetProfile(7).catch(e => window.__err = e.message); 'sent'");
  EXPECT_EQ(first.ReadLine(), "probe sent");
  EXPECT_EQ(first.ProbeUntil("String(window.__err)", "argument 1 is not a string"), "argument 1 is not a string");
  first.Send("probe location.href = 'https://example.com/'; 'navigating'");
  EXPECT_EQ(first.ReadLine(), "probe navigating");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(first.Ask("probe location.href"), "probe corvel://app/index.html");

  // The content policy holds: an injected inline script does not run.
  EXPECT_EQ(first.Ask("probe (() => { const s = document.createElement('script'); "
                      "s.textContent = 'window.__inline = 1'; document.body.append(s); "
                      "return String(window.__inline); })()"),
            "probe undefined");

  // A connected test session reaches the page as a "vpn:state" event.
  EXPECT_EQ(first.Ask("connect"), "connect ok");
  EXPECT_EQ(first.ProbeUntil("document.getElementById('status-title').dataset.status", "connected"), "connected");

  const fs::path shot = out / "window.png";
  EXPECT_EQ(first.Ask("snapshot " + shot.string()), "snapshot ok");
  const std::string png = readFile(shot);
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // The page fills the window's default size (IHDR width and height, big-endian).
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 1040u);
  EXPECT_EQ(be32(20), 720u);

  // Closing hides the window (the close request is handled on the next loop turn); the
  // process lives on.
  EXPECT_EQ(first.Ask("close"), "ok");
  EXPECT_EQ(first.AskUntil("visible", "visible 0"), "visible 0");
  EXPECT_EQ(first.Ask("probe document.getElementById('status-title').dataset.status"), "probe connected");

  // A call made while hidden resolves only after the window is shown again.
  first.Send("probe window.__r = 'pending'; GUIApp.GetState().then(s => { window.__r = s.status; }); 'called'");
  EXPECT_EQ(first.ReadLine(), "probe called");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(first.Ask("probe window.__r"), "probe pending");

  // A second launch shows the first window and ends.
  {
    TestApp second(app_id, lock, (out / "second.stderr").string());
    EXPECT_EQ(second.Wait(), 0);
  }
  EXPECT_EQ(first.AskUntil("visible", "visible 1"), "visible 1");
  EXPECT_EQ(first.ProbeUntil("window.__r", "connected"), "connected");

  // Sleep and wake: the connected session is retired and a new one connects.
  const std::string read_status =
      "probe GUIApp.GetState().then(s => { window.__s = s.status; }); GUIApp.GetRecentLogs().then(l => { "
      "window.__l = l.map(e => e.message).join('|'); }); 'asked'";
  logind.Emit("PrepareForSleep", true);
  auto status_becomes = [&](const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string got;
    while (std::chrono::steady_clock::now() < deadline && first.Running()) {
      first.Send(read_status);
      std::string line = first.ReadLine();
      while (line == "session-disconnected") line = first.ReadLine();
      std::this_thread::sleep_for(100ms);
      got = first.Ask("probe String(window.__s)");
      if (got == "probe " + want) return true;
    }
    ADD_FAILURE() << "status " << got << ", wanted " << want << " " << first.Ended();
    return false;
  };
  EXPECT_TRUE(status_becomes("reconnecting"));
  logind.Emit("PrepareForSleep", false);
  EXPECT_EQ(first.ReadLine(), "session-disconnected");  // the old lifecycle is retired
  EXPECT_TRUE(status_becomes("connected"));
  const std::string logs = first.Ask("probe window.__l");
  EXPECT_NE(logs.find("gui_system_power registration=active source=logind"), std::string::npos) << logs;
  EXPECT_NE(logs.find("gui_system_power event=suspend epoch=1 active_intent=true"), std::string::npos) << logs;
  EXPECT_NE(logs.find("gui_system_power event=resume epoch=1 action=cleanup"), std::string::npos) << logs;

  // Shutdown announced: the program quits as Quit does, disconnecting (restoring the
  // network) first; the window closes, the tray stops and the guard goes.
  logind.Emit("PrepareForShutdown", true);
  EXPECT_EQ(first.ReadLine(), "session-disconnected");
  EXPECT_EQ(first.ReadLine(), "exited");
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_FALSE(fs::exists(lock));
  const std::string errors = readFile(out / "first.stderr");
  EXPECT_EQ(errors.find("CRITICAL"), std::string::npos) << errors;
}

// A program that dies mid-test fails the test at the next read, saying how it ended,
// instead of each later step waiting out its limit; nothing more is written to it.
TEST(CorveldeskWindowTest, AReadAfterTheProgramDiedAnswersAtOnceWithHowItEnded) {
  const fs::path out = freshOutputDir("corveldesk-died");
  const std::string app_id = "app.velora.corveldesk.died" + std::to_string(getpid());
  ASSERT_TRUE(sessionBusAsSystemBus());
  TestApp app(app_id, (out / "corvel.lock").string(), (out / "app.stderr").string());
  ASSERT_EQ(app.ReadLine(60s), "ready");
  EXPECT_EQ(app.Ended(), "");
  ASSERT_EQ(kill(app.pid(), SIGKILL), 0);

  // The limit is far beyond the test's own: only noticing the end returns in time.
  const std::string ended = "(the program was ended by signal 9, " + std::string(strsignal(SIGKILL)) + ")";
  std::string line;
  EXPECT_NONFATAL_FAILURE(line = app.ReadLine(std::chrono::hours(1)), "is gone " + ended);
  EXPECT_EQ(line, ended);
  // Later steps answer the same at once, without failing again or writing to the pipe.
  EXPECT_EQ(app.ProbeUntil("document.body.dataset.ready", "true", std::chrono::hours(1)), ended);
  EXPECT_EQ(app.AskUntil("visible", "visible 1", std::chrono::hours(1)), ended);
  EXPECT_EQ(app.Wait(), 128 + SIGKILL);
}

// The page itself against the real bridge: a profile typed into the form is saved and
// listed, the connect button connects a test session, the status card and the activity
// panel follow the program's events, and the button disconnects again.
TEST(CorveldeskWindowTest, PageSavesListsConnectsDisconnectsAndShowsTheActivityLog) {
  const fs::path out = freshOutputDir("corveldesk-page");
  const std::string app_id = "app.velora.corveldesk.page" + std::to_string(getpid());
  ASSERT_TRUE(sessionBusAsSystemBus());

  TestApp app(app_id, (out / "corvel.lock").string(), (out / "app.stderr").string());
  ASSERT_EQ(app.ReadLine(60s), "ready");
  ASSERT_EQ(app.ProbeUntil("document.body.dataset.ready", "true"), "true");
  EXPECT_EQ(app.Ask("probe document.getElementById('runtime').textContent"), "probe Desktop client");

  app.Send(
      "probe (() => { const set = (id, v) => { document.getElementById(id).value = v; };"
      " set('f-name', 'Page office'); set('f-server', 'vpn.page.test'); set('f-port', '8443');"
      " set('f-username', 'pager'); set('f-password', 'secret');"
      " document.getElementById('main-button').click(); return 'clicked'; })()");
  EXPECT_EQ(app.ReadLine(), "probe clicked");
  EXPECT_EQ(app.ProbeUntil("document.getElementById('status-title').dataset.status", "connected"), "connected");
  EXPECT_EQ(app.ProbeUntil("document.getElementById('st-address').textContent", "10.8.0.2"), "10.8.0.2");
  // The saved profile is listed by the program and shown in the sidebar.
  EXPECT_EQ(app.ProbeUntil("[...document.querySelectorAll('#profile-list .profile strong')].map(e => e.textContent)"
                           ".includes('Page office') ? 'listed' : 'missing'",
                           "listed"),
            "listed");
  app.Send("probe GUIApp.ListProfiles().then(l => { window.__p = l.map(p => p.server).join(','); }); 'asked'");
  EXPECT_EQ(app.ReadLine(), "probe asked");
  EXPECT_EQ(app.ProbeUntil("String(window.__p).includes('vpn.page.test') ? 'stored' : String(window.__p)", "stored"),
            "stored");

  // The activity panel shows the program's log lines.
  app.Send("probe document.getElementById('activity-toggle').click(); 'opened'");
  EXPECT_EQ(app.ReadLine(), "probe opened");
  EXPECT_EQ(app.ProbeUntil("document.querySelectorAll('#log-list li').length > 0 ? 'logs' : 'empty'", "logs"), "logs");
  const fs::path shot = out / "page-connected.png";
  EXPECT_EQ(app.Ask("snapshot " + shot.string()), "snapshot ok");
  app.Send("probe document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); 'escaped'");
  EXPECT_EQ(app.ReadLine(), "probe escaped");
  EXPECT_EQ(app.ProbeUntil("String(document.getElementById('activity-panel').hidden)", "true"), "true");

  // The same button disconnects the session.
  // The session's line and the probe's answer come from different threads, in either order.
  app.Send("probe document.getElementById('main-button').click(); 'clicked'");
  std::set<std::string> answers{app.ReadLine(), app.ReadLine()};
  EXPECT_EQ(answers, (std::set<std::string>{"probe clicked", "session-disconnected"}));
  EXPECT_EQ(app.ProbeUntil("document.getElementById('status-title').dataset.status", "disconnected"), "disconnected");

  app.Send("quit");
  EXPECT_EQ(app.ReadLine(), "exited");
  EXPECT_EQ(app.Wait(), 0);
  const std::string errors = readFile(out / "app.stderr");
  EXPECT_EQ(errors.find("CRITICAL"), std::string::npos) << errors;
}

// The same page flow with a real SSTP session: the test peer in one namespace, the
// program in the other, joined by a veth pair. The page saves a profile pointing at the
// peer (its certificate checked against the peer's own), lists it, connects, shows the
// tunnel address and the connection's log lines, and disconnects, taking the adapter
// away. The namespaces and the peer go with the test, pass or fail.
TEST(CorveldeskWindowTest, PageConnectsAndDisconnectsAnSstpSessionAgainstTheTestPeer) {
  if (!velora::testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and iproute2";
  const fs::path out = freshOutputDir("corveldesk-page-sstp");
  const std::string app_id = "app.velora.corveldesk.sstp" + std::to_string(getpid());
  ASSERT_TRUE(sessionBusAsSystemBus());
  velora::TempConfigHome home;  // the program's profiles and core log

  auto pair = velora::testsupport::VethPair::Create("cdw");
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  const velora::testsupport::VethPair& veth = *pair;
  const std::string cert = home.root() + "/server.pem";
  const std::string key = home.root() + "/server.key";
  ASSERT_TRUE(velora::testpeer::WriteSelfSignedCertificate(veth.a_addr, cert, key).ok());
  velora::testpeer::TestPeerOptions options;
  options.cert_file = cert;
  options.key_file = key;
  options.listen_address = veth.a_addr;
  options.username = "alice";
  options.password = "s3cret!";
  options.tun_name = "cdtun-p";
  options.mtu = 1400;
  auto started = veth.a->CallInside<std::unique_ptr<velora::testpeer::TestPeer>>(
      [&] { return velora::testpeer::TestPeer::Start(options); });
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<velora::testpeer::TestPeer> peer = std::move(*started);
  constexpr char kAdapter[] = "cdtun-c";
  auto in_client = [&](const std::vector<std::string>& argv, std::string* text) { return !veth.b->Exec(argv, text); };

  {
    TestApp app(app_id, (out / "corvel.lock").string(), (out / "app.stderr").string(), {"sstp", kAdapter},
                veth.b->name());
    ASSERT_EQ(app.ReadLine(60s), "ready");
    ASSERT_EQ(app.ProbeUntil("document.body.dataset.ready", "true"), "true");
    EXPECT_EQ(app.Ask("probe document.getElementById('status-title').dataset.status"), "probe disconnected");

    app.Send("probe (() => { const set = (id, v) => { document.getElementById(id).value = v; };"
             " const tick = (id, on) => { document.getElementById(id).checked = on; };"
             " set('f-name', 'Peer office'); set('f-server', '" + veth.a_addr + "');"
             " set('f-port', '" + std::to_string(peer->port()) + "'); set('f-username', 'alice');"
             " set('f-password', 's3cret!'); set('f-mtu', '1400'); set('f-ca', '" + cert + "');"
             " tick('f-verify', true); tick('f-ipv6', false); tick('f-blockipv6', false);"
             " document.getElementById('main-button').click(); return 'clicked'; })()");
    EXPECT_EQ(app.ReadLine(), "probe clicked");
    const std::string status = "document.getElementById('status-title').dataset.status";
    ASSERT_EQ(app.ProbeUntil(status, "connected"), "connected")
        << app.Ask("probe [...document.querySelectorAll('#log-list li, .toast')].map(e => e.textContent).join('|')");
    // The tunnel address on the status card, and the peer's address in the program's
    // state as the bridge answers it.
    EXPECT_EQ(app.ProbeUntil("document.getElementById('st-address').textContent", "10.0.0.2"), "10.0.0.2");
    app.Send("probe GUIApp.GetState().then(s => { window.__server = s.server; }); 'asked'");
    EXPECT_EQ(app.ReadLine(), "probe asked");
    const std::string endpoint = veth.a_addr + ":" + std::to_string(peer->port());
    EXPECT_EQ(app.ProbeUntil("String(window.__server)", endpoint), endpoint);
    std::string text;
    ASSERT_TRUE(in_client({"ip", "-o", "-4", "addr", "show", "dev", kAdapter}, &text)) << text;
    EXPECT_NE(text.find("inet 10.0.0.2 peer 10.0.0.1/32"), std::string::npos) << text;
    EXPECT_TRUE(in_client({"ping", "-c", "2", "-i", "0.2", "-W", "5", "10.0.0.1"}, &text)) << text;

    // The saved profile is listed in the sidebar and by the program.
    EXPECT_EQ(app.ProbeUntil("[...document.querySelectorAll('#profile-list .profile strong')].map(e => e.textContent)"
                             ".includes('Peer office') ? 'listed' : 'missing'",
                             "listed"),
              "listed");
    app.Send("probe GUIApp.ListProfiles().then(l => { window.__p = l.map(p => p.server + ':' + p.port).join(','); });"
             " 'asked'");
    EXPECT_EQ(app.ReadLine(), "probe asked");
    EXPECT_EQ(app.ProbeUntil("String(window.__p)", endpoint), endpoint);

    // The activity panel shows the connection's lines.
    const std::string log_has = "document.getElementById('log-list').textContent.includes(";
    app.Send("probe document.getElementById('activity-toggle').click(); 'opened'");
    EXPECT_EQ(app.ReadLine(), "probe opened");
    EXPECT_EQ(app.ProbeUntil(log_has + "'Connecting to " + endpoint + "') && " + log_has +
                                 "'Server identity verification successful') && " + log_has + "'VPN connected')",
                             "true"),
              "true");
    EXPECT_EQ(app.Ask("snapshot " + (out / "page-sstp-connected.png").string()), "snapshot ok");
    app.Send("probe document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); 'escaped'");
    EXPECT_EQ(app.ReadLine(), "probe escaped");

    // The same button disconnects: the page returns to "disconnected", the adapter goes
    // and the peer sees the session end.
    app.Send("probe document.getElementById('main-button').click(); 'clicked'");
    EXPECT_EQ(app.ReadLine(), "probe clicked");
    EXPECT_EQ(app.ProbeUntil(status, "disconnected"), "disconnected");
    EXPECT_FALSE(in_client({"ip", "link", "show", "dev", kAdapter}, &text)) << "the adapter outlived the disconnect";
    EXPECT_TRUE(peer->WaitFor([](const velora::testpeer::TestPeerStatus& s) { return s.ended; }, 10s));
    app.Send("probe document.getElementById('activity-toggle').click(); 'opened'");
    EXPECT_EQ(app.ReadLine(), "probe opened");
    EXPECT_EQ(app.ProbeUntil(log_has + "'VPN disconnected') && !" + log_has + "'s3cret!')", "true"), "true");

    app.Send("quit");
    EXPECT_EQ(app.ReadLine(), "exited");
    EXPECT_EQ(app.Wait(), 0);
  }
  const std::string errors = readFile(out / "app.stderr");
  EXPECT_EQ(errors.find("CRITICAL"), std::string::npos) << errors;
  peer->Stop();
}

}  // namespace
