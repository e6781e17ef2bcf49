#include "desktop/foundation/config_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "desktop/foundation/config_json.h"
#include "desktop/foundation/exclude_route_feed.h"
#include "internal/configdocument/configdocument.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Fixture(const std::string& relative) {
  return ReadFile(fs::path(VELORA_SOURCE_DIR) / relative);
}

LoadConfigOptions Offline() {
  LoadConfigOptions o;
  o.SkipRemoteRoutes = true;
  return o;
}

class ConfigFileDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velora-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override {
    SetExcludeRouteFeed(nullptr);
    fs::remove_all(dir_);
  }
  void Write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(p, mode, fs::perm_options::replace);
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

struct LoadCase {
  const char* name;
  const char* path;
  std::string bytes;
  std::function<void(const Config&)> check;  // nullptr when the load must fail
  const char* error = "";                    // expected error text on failure
};

TEST(ConfigFileTest, LoadTable) {
  const std::string sectioned = Fixture("desktop/foundation/testdata/sectioned_legacy.yaml");
  const LoadCase cases[] = {
      {"minimal yaml gets port 443", "c.yaml", Fixture("desktop/foundation/testdata/minimal.yaml"),
       [](const Config& c) {
         EXPECT_EQ(c.ServerPort, 443);
         EXPECT_EQ(c.MTU, 1450);
         EXPECT_EQ(c.Username, "alice");
       }},
      {"minimal json loads the same", "c.JSON", Fixture("desktop/foundation/testdata/minimal.json"),
       [](const Config& c) { EXPECT_EQ(c.ServerPort, 443); }},
      {"flat mtu 0 is kept", "c.yml", "server_host: h\nusername: u\nmtu: 0\n",
       [](const Config& c) { EXPECT_EQ(c.MTU, 0); }},
      {"sectioned file", "legacy.yaml", sectioned,
       [](const Config& c) {
         EXPECT_EQ(c.ServerHost, "vpn.example.test");
         EXPECT_EQ(c.ServerPort, 443);  // port 0 is dropped
         EXPECT_EQ(c.MTU, 1450);        // mtu 0 keeps the default
         EXPECT_EQ(c.RouteMetric, 0);   // metric 0 is kept
         EXPECT_EQ(c.RouteMonitorInterval, 15);
         EXPECT_FALSE(c.SetDefaultRoute);  // gateway enabled
         EXPECT_TRUE(c.Gateway.Enabled);
         EXPECT_EQ(c.Language, "en");
         ASSERT_EQ(c.DnsProxyConfig.LocalUpstreams.size(), 1u);
         EXPECT_EQ(c.DnsProxyConfig.LocalUpstreams, c.DnsProxyConfig.CnUpstreams);
         EXPECT_EQ(c.DnsProxyConfig.LocalUpstreams[0].Weight, 3);
       }},
      {"sectioned mtu -1 reaches validation", "legacy.yaml", "server: {host: h}\nauth: {username: u}\nnetwork: {mtu: -1}\n",
       nullptr, "Config validation failed: MTU must be between 576 and 65535"},
      {"explicit empty local upstreams stay empty", "legacy.yaml",
       "server: {host: h}\nauth: {username: u}\ndns_proxy:\n  local_upstreams: []\n  cn_upstreams: [{addr: '1.2.3.4:53'}]\n",
       [](const Config& c) {
         EXPECT_TRUE(c.DnsProxyConfig.LocalUpstreams.empty());
         ASSERT_EQ(c.DnsProxyConfig.CnUpstreams.size(), 1u);
       }},
      {"sectioned json is not flattened", "c.json", Fixture("desktop/foundation/testdata/sectioned.json"), nullptr,
       "Config validation failed: Server host cannot be empty"},
      {"surrogate escapes through the rewrite", "c.conf",
       Fixture("internal/configdocument/testdata/escaped_json.conf"),
       [](const Config& c) { EXPECT_EQ(c.Username, "\u00e9l\u00e8ve \U0001F600"); }},
      {"yaml refuses duplicates, the json fallback takes the last", "c.conf",
       R"({"server_host": "a", "username": "u", "server_host": "b"})",
       [](const Config& c) { EXPECT_EQ(c.ServerHost, "b"); }},
      {"yaml extension has no json fallback", "c.yaml", R"({"server_host": "a", "username": "u", "server_host": "b"})",
       nullptr, "Failed to parse config file: invalid_configuration_document"},
      {"fallback reports the json error", "noext", "a: [", nullptr, ""},
      {"size limit", "c.yml", "", nullptr, "Failed to parse config file: configuration_size_limit"},
      {"wrong kind", "c.yml", "server_host: h\nusername: u\nserver_port: [1]\n", nullptr, ""},
      {"integral float reads as integer", "c.yml", "server_host: h\nusername: u\nmtu: 1400.0\n",
       [](const Config& c) { EXPECT_EQ(c.MTU, 1400); }},
      {"case-insensitive keys", "c.yml", "Server_Host: h\nUSERNAME: u\n",
       [](const Config& c) { EXPECT_EQ(c.ServerHost, "h"); }},
      {"yaml 1.1 booleans", "c.yml", "server_host: h\nusername: u\nverify_cert: off\nenable_ipv6: yes\nmtu: 1300\n",
       [](const Config& c) {
         EXPECT_FALSE(c.VerifyCert);
         EXPECT_TRUE(c.EnableIPv6);
       }},
  };
  for (const LoadCase& tc : cases) {
    auto loaded = parseConfigFile(tc.path, tc.bytes, Offline());
    if (tc.check) {
      ASSERT_TRUE(loaded.ok()) << tc.name << ": " << loaded.error().message();
      tc.check(*loaded);
    } else {
      ASSERT_FALSE(loaded.ok()) << tc.name;
      if (*tc.error) {
        EXPECT_EQ(loaded.error().message(), tc.error) << tc.name;
      }
      EXPECT_EQ(loaded.error().message().rfind("Failed to parse config file: ", 0) == 0 ||
                    loaded.error().message().rfind("Config validation failed: ", 0) == 0,
                true)
          << tc.name << ": " << loaded.error().message();
    }
  }
}

TEST(ConfigFileTest, ParseErrorsKeepTheirCause) {
  auto loaded = parseConfigFile("c.yaml", std::string(configdocument::kMaxDocumentBytes + 1, 'a'), Offline());
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(loaded.error().Is(configdocument::kErrSizeLimit));
}

TEST(ConfigFileTest, OverridesAndSkippedValidation) {
  LoadConfigOptions o = Offline();
  o.IPv6Override = true;
  o.MTUOverride = 1000;
  auto loaded = parseConfigFile("c.yml", "server_host: h\nusername: u\n", o);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "Config validation failed: IPv6 requires a tunnel MTU of at least 1280 bytes");
  o.SkipValidation = true;
  loaded = parseConfigFile("c.yml", "server_port: 99999\n", o);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->EnableIPv6);
  EXPECT_EQ(loaded->MTU, 1000);
}

TEST_F(ConfigFileDiskTest, ExcludeRouteFeedHook) {
  const std::string text = "server_host: h\nusername: u\nexclude_routes: [10.0.0.0/8]\nexclude_routes_url: https://feed.test/list\n";
  LoadConfigOptions online;
  auto loaded = parseConfigFile("c.yml", text, online);
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(loaded.error().Is(kErrExcludeRouteFeedUnavailable));

  int calls = 0;
  SetExcludeRouteFeed([&](Config& c, const Ctx&) {
    ++calls;
    c.ExcludeRoutes.push_back("192.168.0.0/16");
    return Error();
  });
  loaded = parseConfigFile("c.yml", text, online);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->ExcludeRoutes, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));
  EXPECT_TRUE(parseConfigFile("c.yml", text, Offline()).ok());
  EXPECT_EQ(calls, 1);

  Config c = *loaded;
  Ctx cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  EXPECT_TRUE(c.loadRemoteExcludeRoutesContext(cancelled).Is(kErrCanceled));
  c.ExcludeRoutesURL.clear();
  EXPECT_TRUE(c.loadRemoteExcludeRoutes().ok());
  EXPECT_EQ(calls, 1);
}

TEST_F(ConfigFileDiskTest, ProtectedLANConfigurationMustComeFromAProtectedFile) {
  const std::string text = "server_host: h\nusername: u\ngateway:\n  mode: nat_services\n";
  fs::path file = dir_ / "lan.yaml";
  Write(file, text);
  auto loaded = parseConfigFile(file.string(), text, Offline());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();

  // The file changed between reading and loading.
  Write(file, text + "# edited\n");
  loaded = parseConfigFile(file.string(), text, Offline());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "LAN service policy configuration changed while being verified");

  // Readable by others.
  Write(file, text, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  loaded = parseConfigFile(file.string(), text, Offline());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(),
            "LAN service policy requires an owner-protected configuration file: advanced state ACL grants access to "
            "other users");

  // A link instead of the file.
  Write(dir_ / "real.yaml", text);
  fs::remove(file);
  fs::create_symlink(dir_ / "real.yaml", file);
  loaded = parseConfigFile(file.string(), text, Offline());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message().rfind("LAN service policy requires an owner-protected configuration file: ", 0), 0u);

  // A folder that others may write, or only read and list: the same rule as for every
  // private state folder.
  fs::remove(file);
  Write(file, text);
  for (fs::perms mode : {fs::perms::all, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec}) {
    fs::permissions(dir_, mode, fs::perm_options::replace);
    loaded = parseConfigFile(file.string(), text, Offline());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(),
              "LAN service policy requires an owner-protected configuration directory: advanced state ACL grants "
              "access to other users");
  }

  // A visitor section makes a configuration protected even when disabled.
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
  const std::string visitor = "{\"server_host\": \"h\", \"username\": \"u\", \"lan_pair_visitor\": {}}";
  loaded = parseConfigFile((dir_ / "missing.json").string(), visitor, Offline());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message().rfind("LAN service policy requires an owner-protected configuration file: ", 0), 0u);
}

// Makes every write past `bytes` fail (EFBIG) for the life of the object.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(ConfigFileDiskTest, SaveWritesPrivateJsonAndReloads) {
  fs::path file = dir_ / "client.json";
  Write(file, "old", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  Config c = DefaultConfig();
  c.ServerHost = "vpn.example.test";
  c.Username = "alice";
  c.Password = "secret<&>";
  ASSERT_TRUE(c.SaveConfig(file.string()).ok());
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string text = ReadFile(file);
  EXPECT_EQ(text, MarshalConfigFile(c));
  EXPECT_NE(text.find("\"local_networks\": []"), std::string::npos);
  auto back = parseConfigFile(file.string(), text, Offline());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(EncodeConfigJSON(*back), EncodeConfigJSON(c));
  EXPECT_EQ(Names(), std::vector<std::string>{"client.json"});
}

TEST_F(ConfigFileDiskTest, FailedSaveKeepsTheOldFile) {
  fs::path file = dir_ / "client.json";
  Write(file, "old content");
  Config c = DefaultConfig();
  c.ServerHost = "vpn.example.test";
  Error err;
  {
    FileSizeLimit limit(16);
    err = c.SaveConfig(file.string());
  }
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("Failed to save config file: ", 0), 0u) << err.message();
  EXPECT_EQ(ReadFile(file), "old content");
  EXPECT_EQ(Names(), std::vector<std::string>{"client.json"});

  c.MTU = 100;  // refused before anything is written
  EXPECT_EQ(c.SaveConfig(file.string()).message(), "MTU must be between 576 and 65535");
  EXPECT_EQ(ReadFile(file), "old content");
}

TEST_F(ConfigFileDiskTest, SaveThroughALinkKeepsTheLinkAndTheOwner) {
  fs::create_directories(dir_ / "profiles");
  fs::path real = dir_ / "profiles" / "client.json";
  Write(real, "old");
  fs::create_symlink("profiles/client.json", dir_ / "client.json");
  bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chown(real.c_str(), 4321, 4322), 0);
  }
  Config c = DefaultConfig();
  c.ServerHost = "vpn.example.test";
  ASSERT_TRUE(c.SaveConfig((dir_ / "client.json").string()).ok());
  EXPECT_TRUE(fs::is_symlink(dir_ / "client.json"));
  EXPECT_EQ(ReadFile(real), MarshalConfigFile(c));
  EXPECT_EQ(Names(), (std::vector<std::string>{"client.json", "profiles"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "profiles"), fs::directory_iterator()), 1);
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (as_root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
}

TEST_F(ConfigFileDiskTest, ProtectedSaveLeavesNothingBehind) {
  fs::path file = dir_ / "gateway.json";
  Config c = DefaultConfig();
  c.Gateway.Mode = "paired_services";
  ASSERT_TRUE(c.SaveConfig(file.string()).ok());
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string saved = ReadFile(file);
  EXPECT_EQ(saved, MarshalConfigFile(c));
  EXPECT_EQ(Names(), std::vector<std::string>{"gateway.json"});

  c.Gateway.ID = "changed";
  {
    FileSizeLimit limit(16);
    EXPECT_FALSE(c.SaveConfig(file.string()).ok());
  }
  EXPECT_EQ(ReadFile(file), saved);
  EXPECT_EQ(Names(), std::vector<std::string>{"gateway.json"});

  // The saved protected file loads again.
  auto back = parseConfigFile(file.string(), saved, Offline());
  ASSERT_FALSE(back.ok());  // no server host: validation fails after the protection proof
  EXPECT_EQ(back.error().message(), "Config validation failed: Server host cannot be empty");
}

}  // namespace
}  // namespace velora
