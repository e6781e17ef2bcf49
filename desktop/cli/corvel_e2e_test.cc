// The corvel program end to end: the real binary with a temporary ProgramData and
// working folder, LANG=C.UTF-8; connections against the test peer in two network
// namespaces that the tests create.
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport/program_runner.h"
#include "testsupport/control_gateway_endpoints.h"
#include "testsupport/control_route_grants.h"
#include "testsupport/netns.h"
#include "testsupport/reach_services.h"
#include "testsupport/test_servers.h"

namespace velora::cli::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::VethPair;

// The log lines of `out` a user reads (INFO and above) that are developer detail, which
// belongs at DEBUG: name=value fields ("stage=... elapsed_ms=...") or an internal key
// joined with '|' (an interface's "name|index|guid|address|mask").
std::string DeveloperLines(const std::string& out) {
  static const std::regex user_line(R"(^\[[^\]]*\] \[(INFO |WARN |ERROR)\] (.*)$)");
  static const std::regex field(R"(\b[a-z][a-z_]*=\S|\S\|\S)");
  std::istringstream lines(out);
  std::string line, found;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, user_line) && std::regex_search(m[2].str(), field)) found += line + "\n";
  }
  return found;
}

class CorvelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(work_.path().empty());
    std::filesystem::create_directories(ProgramData());
  }

  std::string ProgramData() const { return state_.path(); }
  std::string LockFile() const { return ProgramData() + "/Corvel/corvel.lock"; }
  std::string Marker() const { return ProgramData() + "/Corvel/startup-recovery-required.json"; }

  ProcessOptions Options(std::vector<std::string> args, std::vector<std::string> prefix = {}) const {
    ProcessOptions options;
    options.argv = std::move(prefix);
    options.argv.push_back(CorvelPath());
    for (std::string& arg : args) options.argv.push_back(std::move(arg));
    options.cwd = work_.path();
    options.env = {{"LANG", "C.UTF-8"}, {"ProgramData", ProgramData()}};
    return options;
  }

  RunResult Run(std::vector<std::string> args) { return RunToEnd(Options(std::move(args))); }

  void WriteWork(const std::string& name, const std::string& text) {
    std::ofstream(work_ / name) << text;
    std::filesystem::permissions(work_ / name, std::filesystem::perms(0600));
  }

  // Files left in the state folder (the OS guard's own lock file aside).
  std::vector<std::string> StateFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ProgramData(), ec)) {
      if (entry.is_regular_file() && entry.path().extension() != ".mutex") out.push_back(entry.path().string());
    }
    return out;
  }

  TempDir work_;
  TempDir state_;
};

TEST_F(CorvelTest, LanguageHelpAndCommandsWithoutInstance) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> shows;
    std::vector<std::string> hides;
  };
  const std::vector<Case> cases = {
      {{"--lang", "xx", "version"}, 1, {"Choose en, zh-Hans, zh-Hant, ja, ru, ar or pt for --lang."}, {"Corvel v"}},
      {{"--lang", "zh-Hans", "--help"}, 0, {"用法：", "可用命令：", "选项：", "使用 \"corvel [command] --help\" 查看命令帮助。"},
       {"Usage:", "Global Flags:"}},
      {{"--lang", "zh-Hans", "connect", "--help"}, 0, {"用法：", "全局选项：", "--config string"}, {"全局 选项", "Flags:"}},
      {{"--lang", "ja", "--help"}, 0,
       {"使い方:", "利用可能なコマンド:", "フラグ:", "選択した設定で接続します", "クライアントメッセージの言語",
        "コマンドの詳細は \"corvel [command] --help\" を使用してください。"},
       {"Usage:", "Available Commands:", "Flags:", "Connect using the selected configuration"}},
      {{"--lang", "ar", "--help"}, 0, {"الاستخدام:", "الأوامر المتاحة:", "الخيارات:", "إدارة الإعدادات", "عنوان خادم SSTP"},
       {"Usage:", "Available Commands:", "Configuration management"}},
      {{"--lang", "ru", "connect", "--help"}, 0,
       {"Использование:", "Глобальные флаги:", "Путь к файлу конфигурации", "Показать справку по connect"},
       {"Usage:", "Global Flags:", "Configuration file path"}},
      {{"--lang", "zh-Hant", "--help"}, 0, {"用法：", "可用命令：", "SSTP 伺服器位址"}, {"Usage:", "SSTP server address"}},
      {{"--lang", "pt", "help", "config"}, 0, {"Uso:", "Gerencia os arquivos de configuração do cliente SSTP"},
       {"Usage:"}},
      {{"--help"}, 0, {"Usage:", "Available Commands:", "Flags:", "config", "connect", "enroll", "gateway", "network-exit",
                       "repair-network", "version", "help",
                       "Use \"corvel [command] --help\" for more information about a command."},
       {"completion"}},
      {{"connect", "-h"}, 0, {"Global Flags:", "-c, --config string"}, {}},
      {{"help", "config"}, 0, {"Manage SSTP client configuration files", "sample", "check"}, {}},
      {{"version"}, 0, {"Corvel v1.2.31", "Build Time: ", "Git commit: "}, {}},
      {{"-v"}, 0, {"Corvel v1.2.31", "Build Time: "}, {"Git commit"}},
      {{"enroll"}, 1, {"Command failed"}, {}},
      // A failed command's error line is followed by its usage (without the description).
      {{"gateway", "status"}, 1, {"Error: ", "Usage:\n  corvel gateway status [flags]", "Global Flags:"}, {}},
      {{"network-exit"}, 0, {"check", "identity", "login", "run", "resume"}, {}},
      {{"--no-such-flag"}, 1, {"Usage:\n  corvel [flags]"}, {}},
      // A stray argument is an unknown command of the command it followed.
      {{"config", "check", "extra"}, 1,
       {"Error: unknown command \"extra\" for \"corvel config check\"\nUsage:\n  corvel config check [flags]"},
       {"not expected", "for usage"}},
      {{"network-exit", "status", "extra"}, 1,
       {"Error: unknown command \"extra\" for \"corvel network-exit status\"\nUsage:\n  corvel network-exit status [flags]"},
       {"not expected", "Show saved identity"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.all();
    for (const std::string& text : c.shows) EXPECT_NE(r.all().find(text), std::string::npos) << text << "\n" << r.all();
    for (const std::string& text : c.hides) EXPECT_EQ(r.all().find(text), std::string::npos) << text << "\n" << r.all();
    EXPECT_FALSE(Exists(LockFile()));
    EXPECT_TRUE(StateFiles().empty());
  }
}

// A refused connection ends the command with its cause written through the catalogue,
// so it reads in the chosen language.
TEST_F(CorvelTest, ConnectionFailureCauseIsInTheChosenLanguage) {
  WriteWork("x.yaml",
            "server_host: \"127.0.0.1\"\nserver_port: 1\nusername: \"demo\"\npassword: \"x\"\n"
            "verify_cert: false\nuserspace_routing: true\nmax_reconnect_tries: 0\ntimeout: 5\n");
  struct Case {
    std::string lang;
    std::vector<std::string> shows;
  };
  const std::vector<Case> cases = {
      {"pt", {"Conectando a 127.0.0.1:1", "O cliente parou com um erro: Falha na conexão HTTPS: "}},
      {"ja", {"127.0.0.1:1 に接続しています", "クライアントがエラーで停止しました: HTTPS 接続に失敗しました: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    RunResult r = Run({"--lang", c.lang, "connect", "-c", "x.yaml"});
    EXPECT_EQ(r.status, 1) << r.all();
    for (const std::string& text : c.shows) EXPECT_NE(r.all().find(text), std::string::npos) << text << "\n" << r.all();
    EXPECT_EQ(r.all().find("Client stopped with an error"), std::string::npos) << r.all();
    EXPECT_EQ(r.all().find("HTTPS connection failed"), std::string::npos) << r.all();
    EXPECT_FALSE(Exists(LockFile()));
  }
}

TEST_F(CorvelTest, SecondNetworkInstanceIsRefusedAndTheFirstEndsCleanly) {
  Process first(Options({"--host", "127.0.0.1", "-u", "demo"}));
  ASSERT_TRUE(first.WaitForText("Password: ", 30s)) << first.Out() << first.Err();
  EXPECT_TRUE(Exists(LockFile()));

  RunResult second = Run({"connect", "-c", "x.yaml"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Error: SSTP client is already running\n"), std::string::npos) << second.all();
  EXPECT_NE(second.err.find("If confirmed no other instance is running, please delete lock file: " + LockFile()),
            std::string::npos)
      << second.all();
  EXPECT_TRUE(Exists(LockFile())) << "the first instance's lock file stays";

  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(10s), 0) << first.Out() << first.Err();
  EXPECT_FALSE(Exists(LockFile()));
  EXPECT_EQ(first.Out().find("Unable to read password"), std::string::npos);
}

// A second Ctrl+C right behind the first (a double press, or the same key seen twice) is
// the same request; one given two seconds later ends the program at once.
TEST_F(CorvelTest, QuickStartPromptEndsOnlyOnASecondInterrupt) {
  Process quick(Options({}));
  ASSERT_TRUE(quick.WaitForText("VPN server address:", 30s)) << quick.Out();
  quick.Signal(SIGINT);
  std::this_thread::sleep_for(20ms);
  quick.Signal(SIGINT);
  ASSERT_TRUE(quick.WaitForText("Received interrupt", 30s)) << quick.Out();
  std::this_thread::sleep_for(2s);  // the prompt is still waiting after the first signals
  EXPECT_FALSE(quick.Wait(0ms).has_value()) << quick.Out();
  quick.Signal(SIGINT);
  EXPECT_EQ(quick.Wait(10s), 130) << quick.Out();
  EXPECT_NE(quick.Out().find("Received interrupt again; exiting now."), std::string::npos) << quick.Out();
}

// The answer typed after an interrupt ends the questions: nothing more is asked and the
// program says the connect was cancelled.
TEST_F(CorvelTest, QuickStartInterruptedAtAPromptAsksNothingMore) {
  Process quick(Options({}));
  ASSERT_TRUE(quick.WaitForText("VPN server address:", 30s)) << quick.Out();
  quick.Signal(SIGINT);
  ASSERT_TRUE(quick.WaitForText("Received interrupt", 30s)) << quick.Out();
  quick.Write("vpn.example.com\n");
  EXPECT_EQ(quick.Wait(10s), 0) << quick.Out();
  EXPECT_NE(quick.Out().find("Connect cancelled."), std::string::npos) << quick.Out();
  EXPECT_EQ(quick.Out().find("Port (default"), std::string::npos) << quick.Out();
  EXPECT_FALSE(Exists(LockFile()));
}

TEST_F(CorvelTest, ConfigSampleNeverOverwritesAndTakesTheTunnelFlags) {
  RunResult first = Run({"config", "sample"});
  ASSERT_EQ(first.status, 0) << first.all();
  const std::string sample = ReadFile(work_ / "corvel.json");
  EXPECT_NE(sample.find("\"password\": \"enter-secret1\""), std::string::npos);
  EXPECT_NE(sample.find("\"mtu\": 1450"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((work_ / "corvel.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RunResult again = Run({"config", "sample"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.all().find("Could not create sample configuration: "), std::string::npos) << again.all();
  EXPECT_EQ(ReadFile(work_ / "corvel.json"), sample);

  RunResult tuned = Run({"config", "sample", "tuned.json", "--enable-ipv6", "--mtu", "1400"});
  ASSERT_EQ(tuned.status, 0) << tuned.all();
  const std::string text = ReadFile(work_ / "tuned.json");
  EXPECT_NE(text.find("\"enable_ipv6\": true"), std::string::npos) << text;
  EXPECT_NE(text.find("\"mtu\": 1400"), std::string::npos) << text;

  for (const auto& entry : std::filesystem::directory_iterator(work_.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".velorix-sample-", 0), std::string::npos) << entry.path();
  }
  EXPECT_TRUE(StateFiles().empty());
}

TEST_F(CorvelTest, ConfigCheckValidatesWithTheFlagOverrides) {
  ASSERT_EQ(Run({"config", "sample", "good.json"}).status, 0);
  RunResult good = Run({"config", "check", "-c", "good.json"});
  EXPECT_EQ(good.status, 0) << good.all();
  EXPECT_NE(good.out.find("Client configuration is valid.\n"), std::string::npos) << good.all();

  RunResult low = Run({"config", "check", "-c", "good.json", "--enable-ipv6", "--mtu", "1200"});
  EXPECT_EQ(low.status, 1);
  EXPECT_NE(low.all().find("IPv6 requires a tunnel MTU of at least 1280 bytes"), std::string::npos) << low.all();

  RunResult missing = Run({"config", "check", "-c", "missing.yaml"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.all().find("Failed to read config file missing.yaml"), std::string::npos) << missing.all();
}

// A connection whose file cannot be read names the file once a line, in every language
// (the recovery notice before the error line quotes the same cause).
TEST_F(CorvelTest, AnUnreadableConfigFileIsNamedOnce) {
  auto count = [](const std::string& text, const std::string& part) {
    size_t most = 0, lines = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      size_t n = 0;
      for (size_t at = line.find(part); at != std::string::npos; at = line.find(part, at + 1)) ++n;
      most = std::max(most, n);
      lines += n > 0;
    }
    return lines == 0 ? 0 : most;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"en", "Failed to read config file missing.yaml: "},
      {"ja", "設定ファイル missing.yaml の読み取りに失敗しました: "},
      {"ar", "فشلت قراءة ملف الإعدادات missing.yaml: "},
  };
  for (const auto& [lang, prefix] : cases) {
    RunResult r = Run({"--lang", lang, "connect", "-c", "missing.yaml"});
    EXPECT_EQ(r.status, 1) << r.all();
    EXPECT_EQ(count(r.all(), prefix), 1u) << lang << "\n" << r.all();
  }
  // A file that reads but does not parse is still named.
  WriteWork("broken.yaml", "server_port: [\n");
  RunResult broken = Run({"connect", "-c", "broken.yaml"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(count(broken.all(), "Failed to read config file broken.yaml: "), 1u) << broken.all();
}

TEST_F(CorvelTest, RepairNetworkLeavesNothingBehind) {
  RunResult preview = Run({"repair-network", "--dry-run"});
  EXPECT_EQ(preview.status, 0) << preview.all();
  EXPECT_NE(preview.all().find("Dry-run completed, no DNS or route changes were applied"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(ProgramData() + "/Corvel")) << "a dry run writes nothing";

  RunResult repair = Run({"repair-network"});
  EXPECT_EQ(repair.status, 0) << repair.all();
  EXPECT_NE(repair.all().find("Explicit network residue repair completed"), std::string::npos) << repair.all();
  EXPECT_FALSE(Exists(Marker()));
  EXPECT_FALSE(Exists(LockFile()));
  EXPECT_TRUE(StateFiles().empty());

  // A broken configuration file does not stop the repair: it runs on the defaults.
  WriteWork("broken.yaml", "server_port: [not, a, port]\n");
  RunResult broken = Run({"repair-network", "-c", "broken.yaml"});
  EXPECT_EQ(broken.status, 0) << broken.all();
  EXPECT_NE(broken.all().find("Connection settings unavailable. Recovering saved network state independently: "),
            std::string::npos)
      << broken.all();
}

TEST_F(CorvelTest, PasswordPromptOnATerminalHidesInputAndRestoresEcho) {
  ProcessOptions options = Options({"--host", "127.0.0.1", "-u", "demo"});
  options.terminal = true;
  Process prompt(options);
  ASSERT_TRUE(prompt.WaitForText("Password: ", 30s)) << prompt.Out();
  EXPECT_FALSE(prompt.TerminalEchoes()) << "echo is off while the password is typed";
  prompt.Write("\x03");  // Ctrl+C on the terminal
  EXPECT_EQ(prompt.Wait(10s), 0) << prompt.Out();
  EXPECT_TRUE(prompt.TerminalEchoes()) << "echo is back on after the prompt ended";
  EXPECT_FALSE(Exists(LockFile()));
}

// --- Against the test peer in two namespaces -------------------------------------------

class CorvelTunnelTest : public CorvelTest {
 protected:
  void SetUp() override {
    CorvelTest::SetUp();
    if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and iproute2";
    Result<VethPair> veth = VethPair::Create("corvel", "10.78.0.1", "10.78.0.2");
    ASSERT_TRUE(veth.ok()) << veth.error().message();
    veth_ = std::make_unique<VethPair>(std::move(*veth));
    // A machine that connects has an uplink: the peer's side is the client's gateway.
    ASSERT_TRUE(veth_->b->Exec({"ip", "route", "add", "default", "via", veth_->a_addr}).ok());
    // The kernel reports the link's carrier a little after it is set up; the client takes
    // only an uplink that is running.
    ASSERT_TRUE(WaitForLinkUp(veth_->b_dev, 10s)) << "the client's uplink never came up";
    resolver_text_ = "nameserver " + veth_->a_addr + "\n";
    ASSERT_TRUE(veth_->b->GiveResolverFile(resolver_text_).ok());
    { std::ofstream(peer_dir_ / "password") << "s3cret-pass\n"; }
  }

  void StartPeer(const std::string& user = "demo", const std::vector<std::string>& extra = {}) {
    ProcessOptions options;
    options.argv = {"ip", "netns", "exec", veth_->a->name(), TestPeerPath(), "--listen", veth_->a_addr,
                    "--port", std::to_string(kPort), "--make-cert", "--cert", peer_dir_ / "server.pem",
                    "--key", peer_dir_ / "server.key", "--user", user, "--password-file", peer_dir_ / "password",
                    "--tun", "cvpeer0", "--mtu", "1400"};
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    peer_ = std::make_unique<Process>(options);
    ASSERT_TRUE(peer_->WaitForText("listening on", 30s)) << peer_->Out() << peer_->Err();
  }

  // A configuration for the peer (the port is the one given); without `verify` the
  // server's certificate is not checked (no peer has written one); without `userspace` the
  // connection takes over the client namespace's routes and resolver file.
  void WriteConfig(const std::string& name, int port, const std::string& extra = "", bool verify = true,
                   bool userspace = true) {
    const std::string tls = verify ? "verify_cert: true\nca_cert_file: \"" + (peer_dir_ / "server.pem") + "\"\n"
                                   : "verify_cert: false\n";
    WriteWork(name, "server_host: \"" + veth_->a_addr + "\"\nserver_port: " + std::to_string(port) +
                        "\nusername: \"demo\"\npassword: \"s3cret-pass\"\n" + tls +
                        "tun_interface: \"cvtun0\"\nmtu: 1400\nuserspace_routing: " + (userspace ? "true" : "false") +
                        "\ntimeout: 30\n" + extra);
  }

  std::vector<std::string> InClient() const { return {"ip", "netns", "exec", veth_->b->name()}; }

  // The start of a managed device's configuration for the peer: its device identity,
  // the file `trust` that trusts the peer and the control double, no default route and
  // the system's routing; the managed section follows.
  std::string ManagedDeviceConfig(const std::string& device, const std::string& trust,
                                  bool default_route = false) const {
    return "server_host: \"" + veth_->a_addr + "\"\nserver_port: " + std::to_string(kPort) + "\nusername: \"device_" +
           device + "\"\npassword: \"s3cret-pass\"\nverify_cert: true\n" + "ca_cert_file: \"" + trust +
           "\"\ndevice_id: \"" + device + "\"\naccount_id: \"a1\"\ntun_interface: \"cvtun0\"\nmtu: 1400\ntimeout: 30\n" +
           "set_default_route: " + (default_route ? "true" : "false") + "\nuserspace_routing: false\n";
  }

  // A managed device in full-tunnel mode: the default route through the tunnel and route
  // sync with the control double at `control_url`, its journal at `journal`.
  std::string FullTunnelDeviceConfig(const std::string& device, const std::string& trust,
                                     const std::string& control_url, const std::string& journal) const {
    return ManagedDeviceConfig(device, trust, true) +
           "log_level: \"debug\"\nprotect_local_network: false\nroute_sync:\n  enabled: true\n  control_url: \"" +
           control_url + "\"\n  state_file: \"" + journal + "\"\n";
  }

  bool AdapterHas(const std::string& dev, const std::string& addr) {
    std::string out;
    (void)veth_->b->Exec({"ip", "-4", "-o", "addr", "show", "dev", dev}, &out);
    return out.find("inet " + addr + " ") != std::string::npos || out.find("inet " + addr + "/") != std::string::npos;
  }

  bool WaitForAdapter(const std::string& dev, const std::string& addr, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (AdapterHas(dev, addr)) return true;
      std::this_thread::sleep_for(50ms);  // polling the namespace's adapter
    }
    return false;
  }

  bool WaitForLinkUp(const std::string& dev, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string out;
      (void)veth_->b->Exec({"ip", "-o", "link", "show", "dev", dev}, &out);
      if (out.find("state UP") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);  // polling the namespace's link
    }
    return false;
  }

  bool AdapterGone(const std::string& dev) { return !veth_->b->Exec({"ip", "link", "show", "dev", dev}).ok(); }

  std::string ResolverFile() const { return "/etc/netns/" + veth_->b->name() + "/resolv.conf"; }

  // kill -9 of the connected `corvel` (which changed the resolver file), then, with the
  // peer gone, the next start of `config`: its repair gives back the route table
  // `table()` was before (`tableBefore`), the resolver file and an empty state folder,
  // and removes `journal`.
  void KillThenNextStartGivesEverythingBack(Process& corvel, const std::string& config,
                                            const std::function<std::string()>& table, const std::string& tableBefore,
                                            const std::string& journal) {
    corvel.Signal(SIGKILL);
    (void)corvel.Wait(10s);
    EXPECT_NE(ReadFile(ResolverFile()), resolver_text_) << "the killed process left its DNS";
    EXPECT_NE(table(), tableBefore) << "the killed process left its bypass routes";
    peer_->Signal(SIGTERM);
    (void)peer_->Wait(10s);
    Process next(Options({"connect", "-c", config}, InClient()));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline &&
           (table() != tableBefore || ReadFile(ResolverFile()) != resolver_text_)) {
      std::this_thread::sleep_for(50ms);  // polling the namespace's route table
    }
    next.Signal(SIGINT);
    (void)next.Wait(30s);
    EXPECT_EQ(table(), tableBefore) << next.Out();
    EXPECT_EQ(ReadFile(ResolverFile()), resolver_text_);
    EXPECT_FALSE(Exists(journal));
    EXPECT_EQ(StateFiles(), std::vector<std::string>{}) << next.Out();
  }

  static constexpr int kPort = 4443;
  std::string resolver_text_;
  TempDir peer_dir_;
  std::unique_ptr<VethPair> veth_;
  std::unique_ptr<Process> peer_;
};

TEST_F(CorvelTunnelTest, ConnectCarriesTrafficAndInterruptRestores) {
  StartPeer();
  WriteConfig("x.yaml", 1);  // the command line's port wins over the file's
  Process corvel(Options({"connect", "-c", "x.yaml", "--port", std::to_string(kPort)}, InClient()));
  ASSERT_TRUE(WaitForAdapter("cvtun0", "10.0.0.2", 30s)) << corvel.Out() << corvel.Err();
  EXPECT_TRUE(veth_->b->Exec({"ping", "-c", "1", "-W", "5", "10.0.0.1"}).ok());
  EXPECT_TRUE(Exists(LockFile()));
  EXPECT_NE(corvel.Out().find("No tray icon on Linux: press Ctrl+C to disconnect."), std::string::npos);

  corvel.Signal(SIGINT);
  EXPECT_EQ(corvel.Wait(30s), 0) << corvel.Out() << corvel.Err();
  EXPECT_NE(corvel.Out().find("Received interrupt. The client is stopping and restoring network settings."),
            std::string::npos)
      << corvel.Out();
  EXPECT_TRUE(AdapterGone("cvtun0"));
  EXPECT_FALSE(Exists(LockFile()));
  EXPECT_EQ(corvel.Out().find("Client stopped with an error"), std::string::npos) << corvel.Out();
  EXPECT_EQ(DeveloperLines(corvel.Out()), "") << corvel.Out();
}

// Closing the terminal sends the hang-up twice (the shell's and the kernel's), and a stop
// request may meet a hang-up: each pair is one request, restored in full with status 0.
TEST_F(CorvelTunnelTest, HangUpTwiceOrAfterTerminateRestoresOnce) {
  StartPeer();
  // The system's routing and resolver file, so that there is something to restore.
  WriteConfig("x.yaml", kPort, "dns: [\"10.0.0.1\"]\noverride_server_dns: true\n", true, /*userspace=*/false);
  auto table = [&] {
    std::string out;
    EXPECT_TRUE(veth_->b->Exec({"ip", "-4", "route", "show", "table", "all"}, &out).ok());
    return out;
  };
  const std::string tableBefore = table();
  for (const auto& [first, second] : {std::pair{SIGHUP, SIGHUP}, std::pair{SIGTERM, SIGHUP}}) {
    SCOPED_TRACE(std::string(strsignal(first)) + " then " + strsignal(second));
    Process corvel(Options({"connect", "-c", "x.yaml"}, InClient()));
    ASSERT_TRUE(WaitForAdapter("cvtun0", "10.0.0.2", 30s)) << corvel.Out() << corvel.Err();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && ReadFile(ResolverFile()) == resolver_text_) {
      std::this_thread::sleep_for(50ms);  // the resolver file is handed over after the adapter
    }
    ASSERT_NE(ReadFile(ResolverFile()), resolver_text_) << corvel.Out();
    ASSERT_NE(table(), tableBefore);
    corvel.Signal(first);
    std::this_thread::sleep_for(20ms);
    corvel.Signal(second);
    EXPECT_EQ(corvel.Wait(30s), 0) << corvel.Out() << corvel.Err();
    EXPECT_EQ(corvel.Out().find("exiting now"), std::string::npos) << corvel.Out();
    EXPECT_TRUE(AdapterGone("cvtun0"));
    EXPECT_EQ(table(), tableBefore);
    EXPECT_EQ(ReadFile(ResolverFile()), resolver_text_);
    EXPECT_EQ(StateFiles(), std::vector<std::string>{}) << corvel.Out();
    EXPECT_FALSE(Exists(LockFile()));
    EXPECT_EQ(DeveloperLines(corvel.Out()), "") << corvel.Out();
  }
}

TEST_F(CorvelTunnelTest, RunGivesUpWithStatusOneWhenThePeerIsGone) {
  StartPeer();
  WriteConfig("x.yaml", kPort, "max_reconnect_tries: 1\nreconnect_delay: 1\n");
  Process corvel(Options({"connect", "-c", "x.yaml"}, InClient()));
  ASSERT_TRUE(WaitForAdapter("cvtun0", "10.0.0.2", 30s)) << corvel.Out() << corvel.Err();
  peer_->Signal(SIGTERM);
  ASSERT_TRUE(peer_->Wait(10s).has_value());
  EXPECT_EQ(corvel.Wait(60s), 1) << corvel.Out() << corvel.Err();
  EXPECT_NE(corvel.Out().find("Client stopped with an error"), std::string::npos) << corvel.Out();
  EXPECT_TRUE(AdapterGone("cvtun0"));
  EXPECT_FALSE(Exists(LockFile()));
}

// The resolver file turned into a link, which the client refuses to rewrite: the set-up
// fails after the routes went in. The command ends with status 1 and the set-up's error,
// and the routes and the file are as before.
TEST_F(CorvelTunnelTest, ConnectEndsWithStatusOneWhenTheNetworkSetUpFails) {
  StartPeer();
  const std::string folder = "/etc/netns/" + veth_->b->name();
  std::filesystem::rename(ResolverFile(), folder + "/resolv.real");
  std::filesystem::create_symlink("resolv.real", ResolverFile());
  std::string routes_before;
  ASSERT_TRUE(veth_->b->Exec({"ip", "-4", "route", "show", "table", "all"}, &routes_before).ok());
  WriteConfig("x.yaml", kPort, "dns: [\"" + veth_->a_addr + "\"]\noverride_server_dns: true\nmax_reconnect_tries: 1\n",
              true, /*userspace=*/false);

  Process corvel(Options({"connect", "-c", "x.yaml"}, InClient()));
  EXPECT_EQ(corvel.Wait(60s), 1) << corvel.Out() << corvel.Err();
  EXPECT_NE(corvel.Out().find("Network configuration failed: Failed to setup DNS"), std::string::npos) << corvel.Out();
  EXPECT_NE(corvel.Out().find("Client stopped with an error: complete PPP and network configuration: "),
            std::string::npos)
      << corvel.Out();
  std::string routes_after;
  ASSERT_TRUE(veth_->b->Exec({"ip", "-4", "route", "show", "table", "all"}, &routes_after).ok());
  EXPECT_EQ(routes_after, routes_before);
  EXPECT_TRUE(std::filesystem::is_symlink(ResolverFile()));
  EXPECT_EQ(ReadFile(folder + "/resolv.real"), resolver_text_);
  EXPECT_TRUE(AdapterGone("cvtun0"));
  EXPECT_FALSE(Exists(LockFile()));
}

TEST_F(CorvelTunnelTest, InterruptCancelsAConnectToASilentServer) {
  // A listener that accepts and never answers: the TLS handshake would wait 30 s.
  ProcessOptions silent;
  silent.argv = {"ip", "netns", "exec", veth_->a->name(), "python3", "-c",
                 "import socket,time\n"
                 "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                 "s.bind(('" + veth_->a_addr + "', 4443)); s.listen(4); print('listening', flush=True)\n"
                 "c=s.accept(); time.sleep(120)\n"};
  Process listener(silent);
  ASSERT_TRUE(listener.WaitForText("listening", 30s)) << listener.Err();
  WriteConfig("x.yaml", kPort, "", false);
  Process corvel(Options({"connect", "-c", "x.yaml"}, InClient()));
  ASSERT_TRUE(corvel.WaitForText("Connecting to", 30s)) << corvel.Out() << corvel.Err();
  std::this_thread::sleep_for(500ms);  // the handshake is under way
  corvel.Signal(SIGINT);
  EXPECT_EQ(corvel.Wait(10s), 0) << corvel.Out() << corvel.Err();
  EXPECT_EQ(corvel.Out().find("Client stopped with an error"), std::string::npos) << corvel.Out();
  EXPECT_FALSE(Exists(LockFile()));
}

TEST_F(CorvelTunnelTest, QuickStartOnATerminalAsksSavesAndConnects) {
  StartPeer();
  ProcessOptions options = Options({}, InClient());
  options.terminal = true;
  // The quick start's configuration verifies the server against the system store; the
  // test peer's certificate stands in for it.
  options.env.emplace_back("SSL_CERT_FILE", peer_dir_ / "server.pem");
  Process quick(options);
  ASSERT_TRUE(quick.WaitForText("VPN server address:", 30s)) << quick.Out();
  quick.Write(veth_->a_addr + "\n");
  ASSERT_TRUE(quick.WaitForText("Port (default 11443):", 30s)) << quick.Out();
  quick.Write(std::to_string(kPort) + "\n");
  ASSERT_TRUE(quick.WaitForText("Username:", 30s)) << quick.Out();
  quick.Write("demo\n");
  ASSERT_TRUE(quick.WaitForText("Password:", 30s)) << quick.Out();
  EXPECT_FALSE(quick.TerminalEchoes());
  quick.Write("s3cret-pass\n");
  ASSERT_TRUE(quick.WaitForText("Save configuration to file? (y/n):", 30s)) << quick.Out();
  EXPECT_TRUE(quick.TerminalEchoes());
  quick.Write("y\n");
  ASSERT_TRUE(WaitForAdapter("tun0", "10.0.0.2", 30s)) << quick.Out();
  EXPECT_EQ(quick.Out().find("s3cret-pass"), std::string::npos) << "the password is not echoed";

  const std::string saved = ReadFile(work_ / "config.yaml");
  EXPECT_NE(saved.find("\"server_host\": \"" + veth_->a_addr + "\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"password\": \"\""), std::string::npos) << saved;
  EXPECT_EQ(saved.find("s3cret-pass"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((work_ / "config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  quick.Write("\x03");
  EXPECT_EQ(quick.Wait(30s), 0) << quick.Out();
  EXPECT_TRUE(AdapterGone("tun0"));
  EXPECT_EQ(ReadFile(ResolverFile()), resolver_text_) << "the resolver file is given back";
  EXPECT_FALSE(Exists(LockFile()));
}

// Route sync: the control double runs on the client namespace's loopback and grants
// routes bound to the peer's side of the tunnel's TLS session.
TEST_F(CorvelTunnelTest, RouteSyncFollowsGrantsAndDisconnectLeavesNothing) {
  const std::string device = "0123456789abcdef0123456789abcdef";
  StartPeer("device_" + device, {"--binding-file", peer_dir_ / "binding"});
  tunneltest::TestPki pki;
  std::unique_ptr<testsupport::HttpsServiceDouble> control;
  ASSERT_TRUE(veth_->b->RunInside([&] { control = std::make_unique<testsupport::HttpsServiceDouble>(pki); }).ok());
  std::atomic<bool> foreign{false};
  testsupport::ControlRouteGrants grants(*control, {"a1", device, "device_" + device, "s3cret-pass", "10.0.0.2"}, [&] {
    return foreign ? std::string(64, '0') : ReadFile(peer_dir_ / "binding");
  });
  grants.SetValidFor(3);
  grants.SetRoutes({{"lan:1", "lan", "a1", "10.9.0.0/24"}}, std::string(64, '1'));
  // One file trusts both the peer's own certificate and the control double's CA.
  { std::ofstream(work_ / "trust.pem") << ReadFile(peer_dir_ / "server.pem") << ReadFile(pki.ca_file()); }
  const std::string journal = work_ / "routes/device.json";
  WriteWork("rs.yaml", ManagedDeviceConfig(device, work_ / "trust.pem") + "route_sync:\n  enabled: true\n" +
                           "  control_url: \"" + control->base_url() + "\"\n  state_file: \"" + journal + "\"\n");
  auto route = [&](const std::string& prefix) {
    std::string out;
    (void)veth_->b->Exec({"ip", "-4", "route", "show", "exact", prefix}, &out);
    return out;
  };
  auto wait = [&](const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(100ms);  // polling the namespace's route table
    }
    return false;
  };
  auto owned = [&](const std::string& prefix) {
    const std::string r = route(prefix);
    return r.find("dev cvtun0 proto 242 ") != std::string::npos;
  };

  Process corvel(Options({"connect", "-c", "rs.yaml"}, InClient()));
  ASSERT_TRUE(wait([&] { return owned("10.9.0.0/24"); }, 30s)) << corvel.Out() << corvel.Err() << route("10.9.0.0/24");
  EXPECT_TRUE(Exists(journal));
  EXPECT_NE(control->requests().back().body.find(ReadFile(peer_dir_ / "binding")), std::string::npos);

  grants.SetRoutes({{"lan:2", "lan", "a1", "10.10.0.0/16"}}, std::string(64, '2'));
  ASSERT_TRUE(wait([&] { return owned("10.10.0.0/16") && route("10.9.0.0/24").empty(); }, 10s)) << corvel.Out();

  grants.SetMode(testsupport::ControlRouteGrants::Mode::kRedirect);
  ASSERT_TRUE(wait([&] { return route("10.10.0.0/16").empty(); }, 10s)) << corvel.Out();
  grants.SetMode(testsupport::ControlRouteGrants::Mode::kGrant);
  ASSERT_TRUE(wait([&] { return owned("10.10.0.0/16"); }, 15s)) << corvel.Out();

  foreign = true;  // a grant bound to another TLS session
  ASSERT_TRUE(wait([&] { return route("10.10.0.0/16").empty(); }, 10s)) << corvel.Out();
  foreign = false;
  ASSERT_TRUE(wait([&] { return owned("10.10.0.0/16"); }, 15s)) << corvel.Out();

  control->Stop();
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait([&] { return route("10.10.0.0/16").empty(); }, 10s)) << corvel.Out();
  EXPECT_LE(std::chrono::steady_clock::now() - stopped, 4s);  // valid for 3 s

  corvel.Signal(SIGINT);
  EXPECT_EQ(corvel.Wait(30s), 0) << corvel.Out() << corvel.Err();
  std::string table;
  ASSERT_TRUE(veth_->b->Exec({"ip", "-4", "route", "show", "table", "all", "proto", "242"}, &table).ok());
  EXPECT_EQ(table, "");
  EXPECT_FALSE(Exists(journal));
  EXPECT_FALSE(Exists(LockFile()));
  EXPECT_TRUE(AdapterGone("cvtun0"));
}

// The LAN gateway: the client's namespace is the gateway and a third namespace its LAN
// host. The peer's side of the tunnel reaches services on the LAN host through NAT, the
// heartbeat reaches the control double bound to the tunnel's TLS session with rising
// sequences, and a disconnect leaves no rule, route or journal.
class CorvelGatewayTunnelTest : public CorvelTunnelTest {
 protected:
  void SetUp() override {
    CorvelTunnelTest::SetUp();
    if (access("/usr/sbin/iptables", X_OK) != 0) GTEST_SKIP() << "needs iptables";
  }

  // Connects with a gateway section of `mode` (plus `section`, YAML lines of the
  // section); the LAN host's TCP and UDP services on port 7777 say whom they saw
  // ("none" for a service not reached). Service-restricted modes exist on macOS and
  // Windows only.
  void ServeLAN(const std::string& mode, const std::string& section, const std::string& tcp_seen,
                const std::string& udp_seen) {
    const std::string device = "0123456789abcdef0123456789abcdef";
    StartPeer("device_" + device, {"--gateway-binding-file", peer_dir_ / "gateway-binding"});
    auto lan_ns = testsupport::NetNs::Create("cvlan");
    ASSERT_TRUE(lan_ns.ok()) << lan_ns.error().message();
    const testsupport::NetNs& lan = **lan_ns;
    ASSERT_TRUE(testsupport::RunCommand({"ip", "link", "add", "h0", "netns", lan.name(), "type", "veth", "peer", "name",
                                         "cvlan0", "netns", veth_->b->name()})
                    .ok());
    ASSERT_TRUE(lan.Exec({"ip", "addr", "add", "192.168.77.10/24", "dev", "h0"}).ok());
    ASSERT_TRUE(lan.Exec({"ip", "link", "set", "h0", "up"}).ok());
    // Routed answers go back through the gateway (NAT answers its own LAN address).
    ASSERT_TRUE(lan.Exec({"ip", "route", "add", "10.0.0.0/24", "via", "192.168.77.1"}).ok());
    ASSERT_TRUE(veth_->b->Exec({"ip", "addr", "add", "192.168.77.1/24", "dev", "cvlan0"}).ok());
    ASSERT_TRUE(veth_->b->Exec({"ip", "link", "set", "cvlan0", "up"}).ok());

    tunneltest::TestPki pki;
    std::unique_ptr<testsupport::HttpsServiceDouble> control;
    ASSERT_TRUE(veth_->b->RunInside([&] { control = std::make_unique<testsupport::HttpsServiceDouble>(pki); }).ok());
    testsupport::ControlGatewayEndpoints endpoints(*control, "a1", device);
    endpoints.SetHeartbeatTimes(2, 6);
    { std::ofstream(work_ / "trust.pem") << ReadFile(peer_dir_ / "server.pem") << ReadFile(pki.ca_file()); }
    const std::string journal = work_ / "gateway/office.json";
    WriteWork("gw.yaml", ManagedDeviceConfig(device, work_ / "trust.pem") + "gateway:\n  enabled: true\n  mode: " +
                             mode + "\n  lan_interface: \"cvlan0\"\n" +
                             "  published_cidrs: [\"192.168.77.0/24\"]\n  allowed_sources: [\"10.0.0.1/32\"]\n" +
                             "  state_file: \"" + journal + "\"\n  control_url: \"" + control->base_url() + "\"\n" +
                             section);
    RunResult report =
        RunToEnd(Options({"gateway", "report", "-c", "gw.yaml", "--control-url", control->base_url()}, InClient()));
    ASSERT_EQ(report.status, 0) << report.all();
    endpoints.ApproveAll();

    Process corvel(Options({"connect", "-c", "gw.yaml"}, InClient()));
    ASSERT_TRUE(WaitForAdapter("cvtun0", "10.0.0.2", 30s)) << corvel.Out() << corvel.Err();
    auto wait = [&](const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(100ms);  // polling what the gateway changed
      }
      return false;
    };
    ASSERT_TRUE(wait([&] { return Exists(journal); }, 10s)) << corvel.Out();
    ASSERT_TRUE(peer_->WaitForText("session forwarding", 10s)) << peer_->Out();
    ASSERT_TRUE(veth_->a->Exec({"ip", "route", "add", "192.168.77.0/24", "dev", "cvpeer0"}).ok());

    // The LAN host's services reached from the tunnel side; a service that is not
    // reached is waited for only briefly.
    EXPECT_EQ(testsupport::ReachTcpAndUdpServices(lan, *veth_->a, "192.168.77.10", 7777, udp_seen == "none" ? 2 : 10),
              tcp_seen + " " + udp_seen);

    // A tick's gateway check gets a third of what is left of the tick: about 2.6 s in the
    // first tick (8 s), about 0.65 s in the 2-s ticks after it. On a heavily loaded machine
    // its dozen short commands, run side by side, can still take longer, and the check
    // then reports the gateway not ready, as it must when it could not confirm it; so
    // some tick, not every one, must find the gateway ready.
    auto nat_ready = [](const std::string& sent) {
      const nlohmann::json body = nlohmann::json::parse(sent);
      return body["routes"].size() == 1 && body["routes"][0]["nat_ready"] == true;
    };
    ASSERT_TRUE(wait(
        [&] {
          const std::vector<std::string> sent = endpoints.heartbeats();
          return sent.size() >= 2 && std::any_of(sent.begin(), sent.end(), nat_ready);
        },
        20s))
        << corvel.Out();
    const std::string binding = ReadFile(peer_dir_ / "gateway-binding");
    ASSERT_EQ(binding.size(), 64u);
    const std::vector<std::string> sent = endpoints.heartbeats();
    for (size_t i = 0; i < sent.size(); ++i) {
      nlohmann::json body = nlohmann::json::parse(sent[i]);
      EXPECT_EQ(body["session_binding"], binding);
      EXPECT_EQ(body["sequence"], i + 1);
      ASSERT_EQ(body["routes"].size(), 1u) << sent[i];
    }

    corvel.Signal(SIGINT);
    EXPECT_EQ(corvel.Wait(30s), 0) << corvel.Out() << corvel.Err();
    EXPECT_EQ(corvel.Out().find("网关健康心跳未确认"), std::string::npos) << corvel.Out();
    std::string rules, routes;
    ASSERT_TRUE(veth_->b->Exec({"iptables", "-w", "5", "-S"}, &rules).ok());
    ASSERT_TRUE(veth_->b->Exec({"iptables", "-w", "5", "-t", "nat", "-S"}, &routes).ok());
    EXPECT_EQ((rules + routes).find("SSTPG_"), std::string::npos) << rules << routes;
    ASSERT_TRUE(veth_->b->Exec({"ip", "-4", "route", "show", "table", "all", "10.0.0.1"}, &routes).ok());
    EXPECT_EQ(routes, "");
    EXPECT_FALSE(Exists(journal));
    // The state lock file stays beside the journal, released.
    const int lock = open((journal + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_TRUE(lock < 0 || flock(lock, LOCK_EX | LOCK_NB) == 0);
    if (lock >= 0) close(lock);
    EXPECT_FALSE(Exists(LockFile()));
    EXPECT_TRUE(AdapterGone("cvtun0"));
  }
};

// NAT: every service of the published LAN, seen from the gateway's own LAN address.
TEST_F(CorvelGatewayTunnelTest, NatServesTheLANHeartbeatsAndDisconnectLeavesNothing) {
  ServeLAN("nat", "  manage_forwarding: true\n", "192.168.77.1", "192.168.77.1");
}

// Routed: the LAN host sees the peer's own address and answers through the gateway.
// Forwarding is the host's own in this mode.
TEST_F(CorvelGatewayTunnelTest, RoutedKeepsThePeersSource) {
  ASSERT_TRUE(veth_->b->Exec({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}).ok());
  ServeLAN("routed", "", "10.0.0.1", "10.0.0.1");
}

// The managed full tunnel against the test peer and the control double: nothing goes
// through the adapter before the first grant; the grant brings the split defaults and
// the tunnel's DNS; a split default deleted by hand ends the connection (the reconnect
// is granted again); kill -9 in the active tunnel, then the next start, leaves no route,
// DNS change or journal behind.
TEST_F(CorvelTunnelTest, FullTunnelWaitsForTheGrantFailsClosedAndSurvivesKill) {
  const std::string device = "fedcba9876543210fedcba9876543210";
  StartPeer("device_" + device, {"--binding-file", peer_dir_ / "binding"});
  tunneltest::TestPki pki;
  std::unique_ptr<testsupport::HttpsServiceDouble> control;
  ASSERT_TRUE(veth_->b->RunInside([&] { control = std::make_unique<testsupport::HttpsServiceDouble>(pki); }).ok());
  testsupport::ControlRouteGrants grants(*control, {"a1", device, "device_" + device, "s3cret-pass", "10.0.0.2"},
                                         [&] { return ReadFile(peer_dir_ / "binding"); });
  // A grant's validity counts from its request: the first answer waits 3 s, and applying
  // it (routes, then the tunnel's activation) took over 2 s in the sanitizer build on a
  // busy machine, which a 5 s validity refused.
  grants.SetValidFor(10);
  grants.SetRoutes({{"lan:1", "lan", "a1", "10.9.0.0/24"}}, std::string(64, '1'));
  // The first grant takes 3 s: the tunnel stands prepared, without a grant, meanwhile.
  grants.SetAnswerDelay(3s);
  { std::ofstream(work_ / "trust.pem") << ReadFile(peer_dir_ / "server.pem") << ReadFile(pki.ca_file()); }
  const std::string journal = work_ / "routes/device.json";
  WriteWork("ft.yaml", FullTunnelDeviceConfig(device, work_ / "trust.pem", control->base_url(), journal) +
                           "manage_ipv6: false\ndns: [\"10.0.0.1\"]\noverride_server_dns: true\n");
  auto table = [&] {
    std::string out;
    (void)veth_->b->Exec({"ip", "-4", "route", "show", "table", "all"}, &out);
    return out;
  };
  const std::string tableBefore = table();
  auto wait = [&](const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(50ms);  // polling the namespace's route table
    }
    return false;
  };
  auto has = [&](const std::string& text) { return table().find(text) != std::string::npos; };
  auto active = [&] { return has("0.0.0.0/1 dev cvtun0") && has("128.0.0.0/1 dev cvtun0"); };

  Process corvel(Options({"connect", "-c", "ft.yaml"}, InClient()));
  // Prepared, before the grant: the physical bypass to the server stands, but no default
  // leaves through the adapter and the resolver file is still the uplink's.
  const std::string bypass = veth_->a_addr + " via " + veth_->a_addr;
  ASSERT_TRUE(wait([&] { return has(bypass); }, 30s)) << table() << corvel.Out() << corvel.Err();
  const auto prepared = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < prepared + 1500ms) {
    const std::string now = table();
    ASSERT_EQ(now.find("/1 dev cvtun0"), std::string::npos) << now << corvel.Out();
    ASSERT_EQ(ReadFile(ResolverFile()), resolver_text_);
    std::this_thread::sleep_for(20ms);  // polling the namespace's route table
  }
  grants.SetAnswerDelay(0ms);
  ASSERT_TRUE(wait(active, 40s)) << table() << corvel.Out() << corvel.Err();
  EXPECT_TRUE(wait([&] { return has("10.9.0.0/24 dev cvtun0 proto 242"); }, 10s)) << table();
  EXPECT_TRUE(wait([&] { return ReadFile(ResolverFile()).find("nameserver 10.0.0.1") != std::string::npos; }, 10s))
      << ReadFile(ResolverFile());

  // A split default deleted by hand: the next grant's check ends the connection; the new
  // connection is granted again.
  ASSERT_TRUE(veth_->b->Exec({"ip", "route", "del", "128.0.0.0/1", "dev", "cvtun0"}).ok());
  const auto closings = [&] {
    const std::string out = corvel.Out();
    size_t n = 0;
    for (size_t at = out.find("Disconnecting SSTP connection"); at != std::string::npos;
         at = out.find("Disconnecting SSTP connection", at + 1)) {
      ++n;
    }
    return n;
  };
  const size_t closedBefore = closings();
  ASSERT_TRUE(wait([&] { return closings() > closedBefore; }, 15s)) << corvel.Out();
  // The log names the loss, not only a grant that could not be applied: whichever sees it
  // first, the route monitor or the next grant's check ("Managed full tunnel refused the
  // grant: …").
  EXPECT_NE(corvel.Out().find("advanced full-tunnel route loss requires a new authorized session"), std::string::npos)
      << corvel.Out();
  // Activation puts the routes in first, then the DNS.
  auto tunnelDns = [&] { return ReadFile(ResolverFile()).find("nameserver 10.0.0.1") != std::string::npos; };
  ASSERT_TRUE(wait([&] { return active() && tunnelDns(); }, 40s)) << table() << corvel.Out();

  // The next start repairs before it connects; with the peer gone it never gets further.
  KillThenNextStartGivesEverythingBack(corvel, "ft.yaml", table, tableBefore, journal);
  control->Stop();  // before the grants it answers through go
}


// The managed full tunnel in the lab with its parts set up by each test: the test peer,
// the control double granting `routes` after `first_delay`, and the configuration with
// `extra` YAML appended.
class CorvelFullTunnelTest : public CorvelTunnelTest {
 protected:
  static constexpr const char* kDevice = "0f1e2d3c4b5a69780f1e2d3c4b5a6978";

  void StartGrants(std::vector<testsupport::GrantedRoute> routes, std::chrono::milliseconds first_delay,
                   const std::vector<std::string>& peer_extra = {}) {
    std::vector<std::string> extra = {"--binding-file", peer_dir_ / "binding"};
    extra.insert(extra.end(), peer_extra.begin(), peer_extra.end());
    StartPeer(std::string("device_") + kDevice, extra);
    ASSERT_TRUE(veth_->b->RunInside([&] { control_ = std::make_unique<testsupport::HttpsServiceDouble>(pki_); }).ok());
    grants_ = std::make_unique<testsupport::ControlRouteGrants>(
        *control_, testsupport::ControlRouteGrants::Device{"a1", kDevice, std::string("device_") + kDevice, "s3cret-pass", "10.0.0.2"},
        [this] { return ReadFile(peer_dir_ / "binding"); });
    grants_->SetValidFor(10);  // room for a slow first answer and apply, as above
    grants_->SetRoutes(std::move(routes), std::string(64, '1'));
    grants_->SetAnswerDelay(first_delay);
    { std::ofstream(work_ / "trust.pem") << ReadFile(peer_dir_ / "server.pem") << ReadFile(pki_.ca_file()); }
  }

  void TearDown() override {
    grants_.reset();
    if (control_) control_->Stop();  // before the grants it answers through go
  }

  std::string Journal() const { return work_ / "routes/device.json"; }

  void WriteFullTunnelConfig(const std::string& extra) {
    WriteWork("ft.yaml", FullTunnelDeviceConfig(kDevice, work_ / "trust.pem", control_->base_url(), Journal()) + extra);
  }

  std::string Table(const std::string& family = "-4") {
    std::string out;
    (void)veth_->b->Exec({"ip", family, "route", "show", "table", "all"}, &out);
    return out;
  }

  static bool Wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(50ms);  // polling the namespace's tables and files
    }
    return false;
  }

  // The client's own lookup through the system resolver: the addresses it got.
  std::string Lookup(const std::string& name) {
    std::string out;
    (void)veth_->b->Exec({"getent", "ahostsv4", name}, &out);
    return out;
  }

  tunneltest::TestPki pki_;
  std::unique_ptr<testsupport::HttpsServiceDouble> control_;
  std::unique_ptr<testsupport::ControlRouteGrants> grants_;
};

// The strict DNS path with the local proxy on port 53. The physical name server sits
// behind the router, off the uplink's subnet, so only a route the DNS path planned keeps
// it on the uplink once the split defaults stand; the tunnel's name server sits on the
// peer's end of the tunnel. Before the grant the client's lookups reach the physical
// server only; after it the resolver file names the proxy, the name the rules keep
// local goes out the uplink from the uplink's address and every other name goes
// through the tunnel. kill -9 in the active tunnel, then the next start, leaves no
// route, DNS change or journal.
TEST_F(CorvelFullTunnelTest, StrictDnsGoesPhysicalBeforeTheGrantAndSplitsAfterIt) {
  const std::string physicalServer = "10.79.0.53";
  ASSERT_TRUE(veth_->a->Exec({"ip", "addr", "add", physicalServer + "/32", "dev", "lo"}).ok());
  auto physical = testsupport::TestDnsResponder::Start(
      *veth_->a, physicalServer, {{"physical.test", "10.79.1.1"}, {"tunnel.test", "10.79.1.2"}, {"early.physical.test", "10.79.1.3"}});
  ASSERT_TRUE(physical.ok()) << physical.error().message();
  resolver_text_ = "nameserver " + physicalServer + "\noptions timeout:2 attempts:2\n";
  ASSERT_TRUE(veth_->b->GiveResolverFile(resolver_text_).ok());
  StartGrants({{"lan:1", "lan", "a1", "10.9.0.0/24"}}, 3s);
  WriteFullTunnelConfig("dns: [\"10.0.0.1\"]\noverride_server_dns: true\ndns_proxy:\n  enabled: true\n"
                        "  default_group: \"global\"\n"
                        "  local_upstreams: [{addr: \"" + physicalServer + ":53\", proto: \"udp\", weight: 5}]\n"
                        "  remote_upstreams: [{addr: \"10.0.0.1:53\", proto: \"udp\", weight: 5}]\n"
                        "  policies: [{suffix: \"physical.test\", group: \"cn\"}]\n");
  const std::string tableBefore = Table();
  auto has = [&](const std::string& text) { return Table().find(text) != std::string::npos; };

  Process corvel(Options({"connect", "-c", "ft.yaml"}, InClient()));
  const std::string bypass = veth_->a_addr + " via " + veth_->a_addr;
  ASSERT_TRUE(Wait([&] { return has(bypass); }, 30s)) << Table() << corvel.Out() << corvel.Err();
  ASSERT_TRUE(peer_->WaitForText("session forwarding", 10s)) << peer_->Out();
  auto tunnel = testsupport::TestDnsResponder::Start(*veth_->a, "10.0.0.1",
                                                     {{"tunnel.test", "10.9.9.9"}, {"physical.test", "10.9.9.8"}});
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().message();

  // Prepared, before the grant: no default through the adapter, the resolver file is
  // the uplink's, and the client's lookups reach the physical server from the uplink.
  EXPECT_EQ(Table().find("/1 dev cvtun0"), std::string::npos) << Table();
  EXPECT_EQ(ReadFile(ResolverFile()), resolver_text_);
  EXPECT_NE(Lookup("tunnel.test").find("10.79.1.2"), std::string::npos);
  EXPECT_NE(Lookup("physical.test").find("10.79.1.1"), std::string::npos);
  // The proxy serves on port 53 before any grant, its local group over the uplink. It
  // starts late in the set-up (the bypass route comes first), so ask until it answers.
  std::string answer;
  ASSERT_TRUE(Wait(
      [&] {
        answer.clear();
        return veth_->b->Exec({"dig", "+short", "+time=2", "+tries=1", "@127.0.0.1", "early.physical.test", "A"}, &answer)
                   .ok() &&
               !answer.empty();
      },
      30s))
      << corvel.Out();
  EXPECT_EQ(answer, "10.79.1.3\n") << corvel.Out();
  EXPECT_EQ(Table().find("/1 dev cvtun0"), std::string::npos) << Table() << corvel.Out();
  EXPECT_EQ((*tunnel)->queries(), std::vector<std::string>{}) << corvel.Out();
  for (const std::string& q : (*physical)->queries()) EXPECT_NE(q.find(" from " + veth_->b_addr), std::string::npos) << q;
  const size_t physicalBefore = (*physical)->queries().size();
  EXPECT_GE(physicalBefore, 3u);

  grants_->SetAnswerDelay(0ms);
  ASSERT_TRUE(Wait([&] { return has("0.0.0.0/1 dev cvtun0") && has("128.0.0.0/1 dev cvtun0"); }, 40s))
      << Table() << corvel.Out() << corvel.Err();
  ASSERT_TRUE(Wait([&] { return ReadFile(ResolverFile()).find("nameserver 127.0.0.1") != std::string::npos; }, 10s))
      << ReadFile(ResolverFile()) << corvel.Out();
  // The physical server keeps its own route on the uplink under the split defaults.
  std::string via;
  ASSERT_TRUE(veth_->b->Exec({"ip", "route", "get", physicalServer}, &via).ok());
  EXPECT_NE(via.find("via " + veth_->a_addr + " dev " + veth_->b_dev), std::string::npos) << via << Table();

  EXPECT_NE(Lookup("tunnel.test").find("10.9.9.9"), std::string::npos) << corvel.Out();
  EXPECT_NE(Lookup("physical.test").find("10.79.1.1"), std::string::npos) << corvel.Out();
  const std::vector<std::string> throughTunnel = (*tunnel)->queries();
  EXPECT_NE(std::find(throughTunnel.begin(), throughTunnel.end(), "tunnel.test from 10.0.0.2"), throughTunnel.end())
      << ::testing::PrintToString(throughTunnel);
  for (const std::string& q : throughTunnel) EXPECT_EQ(q.find("physical.test"), std::string::npos) << q;
  const std::vector<std::string> outside = (*physical)->queries();
  ASSERT_GT(outside.size(), physicalBefore);
  for (size_t i = physicalBefore; i < outside.size(); ++i) {
    EXPECT_EQ(outside[i], "physical.test from " + veth_->b_addr) << ::testing::PrintToString(outside);
  }

  KillThenNextStartGivesEverythingBack(corvel, "ft.yaml", [this] { return Table(); }, tableBefore, Journal());
}


// Tunnel IPv6 in the full tunnel: the peer opens IPv6CP and advertises its prefix. Before
// the grant no IPv6 route leaves through the adapter; the first grant brings the tunnel's
// IPv6 capture routes with the split defaults, and an IPv6 grant inside them is taken as
// the tunnel's own (no conflict) and installed. A disconnect gives both tables back.
TEST_F(CorvelFullTunnelTest, IPv6RoutesAtActivationCarryAnIPv6Grant) {
  StartGrants({{"lan:1", "lan", "a1", "10.9.0.0/24"}, {"lan:2", "lan", "a1", "fd00:9::/64"}}, 2s, {"--ipv6"});
  WriteFullTunnelConfig("enable_ipv6: true\nmanage_ipv6: true\ndns: [\"10.0.0.1\"]\noverride_server_dns: true\n");
  const std::string tableBefore = Table();
  // The uplink's link-local address appears when its address detection ends, whenever
  // that is: the comparison leaves it out.
  auto table6 = [&] {
    std::istringstream lines(Table("-6"));
    std::string out;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("local fe80::", 0) != 0) out += line + "\n";
    }
    return out;
  };
  const std::string table6Before = table6();
  auto has6 = [&](const std::string& text) { return Table("-6").find(text) != std::string::npos; };

  Process corvel(Options({"connect", "-c", "ft.yaml"}, InClient()));
  const std::string bypass = veth_->a_addr + " via " + veth_->a_addr;
  ASSERT_TRUE(Wait([&] { return Table().find(bypass) != std::string::npos; }, 30s)) << Table() << corvel.Out();
  ASSERT_TRUE(peer_->WaitForText("session forwarding IPv6", 15s)) << peer_->Out();
  EXPECT_EQ(Table().find("/1 dev cvtun0"), std::string::npos) << Table();
  EXPECT_FALSE(has6("/1 dev cvtun0")) << Table("-6");
  EXPECT_FALSE(has6("proto 233")) << Table("-6");

  grants_->SetAnswerDelay(0ms);
  // The grant's route goes in first; the full tunnel's capture routes follow when the
  // session takes the grant as valid.
  auto captured6 = [&] {
    const std::string table = "\n" + Table("-6");
    return table.find("\n::/1 dev cvtun0 proto 233") != std::string::npos &&
           table.find("\n8000::/1 dev cvtun0 proto 233") != std::string::npos;
  };
  ASSERT_TRUE(Wait([&] { return has6("fd00:9::/64 dev cvtun0 proto 242") && captured6(); }, 40s))
      << Table("-6") << corvel.Out() << corvel.Err();
  EXPECT_NE(Table().find("0.0.0.0/1 dev cvtun0"), std::string::npos) << Table();
  EXPECT_NE(Table().find("10.9.0.0/24 dev cvtun0 proto 242"), std::string::npos) << Table();
  // The next grants keep it: the IPv6 route is still the full tunnel's and the session
  // stays up.
  const size_t granted = grants_->granted();
  ASSERT_TRUE(Wait([&] { return grants_->granted() >= granted + 2; }, 15s)) << corvel.Out();
  EXPECT_TRUE(has6("fd00:9::/64 dev cvtun0 proto 242")) << Table("-6");
  EXPECT_EQ(corvel.Out().find("refused the grant"), std::string::npos) << corvel.Out();
  EXPECT_EQ(corvel.Out().find("Disconnecting SSTP connection"), std::string::npos) << corvel.Out();

  corvel.Signal(SIGINT);
  EXPECT_EQ(corvel.Wait(30s), 0) << corvel.Out() << corvel.Err();
  EXPECT_EQ(Table(), tableBefore);
  EXPECT_EQ(table6(), table6Before);
  EXPECT_EQ(ReadFile(ResolverFile()), resolver_text_);
  EXPECT_FALSE(Exists(Journal()));
  EXPECT_EQ(StateFiles(), std::vector<std::string>{}) << corvel.Out();
}

}  // namespace
}  // namespace velora::cli::testing
