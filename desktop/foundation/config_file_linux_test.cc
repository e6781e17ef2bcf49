// Links, owners, POSIX modes and failing writes of configuration files.
#include "desktop/foundation/config_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include "desktop/foundation/config_file_test_util.h"
#include "desktop/foundation/config_json.h"
#include "desktop/foundation/exclude_route_feed.h"
#include "internal/configdocument/configdocument.h"

namespace velora::config_file_test {
namespace {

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

// Only a regular file is read, and no more of it than the document limit allows: a
// device, folder or pipe is refused by name before it is opened (a pipe would block, a
// device never end), an oversized file fails with the size limit whatever its form.
TEST_F(ConfigFileDiskTest, ConfigurationIsReadFromARegularFileWithinTheLimit) {
  const fs::path fifo = dir_ / "pipe.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder.yaml");
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> refused = {
      {"/dev/zero", "Failed to read config file /dev/zero: not a regular file"},
      {(dir_ / "folder.yaml").string(), "Failed to read config file " + (dir_ / "folder.yaml").string() + ": not a regular file"},
      {fifo.string(), "Failed to read config file " + fifo.string() + ": not a regular file"},
      {(dir_ / "absent.yaml").string(),
       "Failed to read config file " + (dir_ / "absent.yaml").string() + ": No such file or directory"},
  };
  for (const Case& c : refused) {
    Result<std::string> read = readConfigFileBytes(c.path);
    ASSERT_FALSE(read.ok()) << c.path;
    EXPECT_EQ(read.error().message(), c.want);
  }

  // Sparse files far over the limit: only the limit and one byte are read.
  for (const char* name : {"big.yaml", "big.json", "big"}) {
    const fs::path big = dir_ / name;
    Write(big, "server_host: h\n");
    fs::resize_file(big, 256u << 20);
    Result<std::string> read = readConfigFileBytes(big.string());
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->size(), configdocument::kMaxDocumentBytes + 1) << name;
    Result<Config> parsed = parseConfigFile(big.string(), *read, Offline());
    ASSERT_FALSE(parsed.ok()) << name;
    EXPECT_EQ(parsed.error().message(), "Failed to parse config file: configuration_size_limit") << name;
  }

  const fs::path small = dir_ / "small.yaml";
  Write(small, "server_host: h\nusername: u\n");
  Result<std::string> read = readConfigFileBytes(small.string());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "server_host: h\nusername: u\n");
}

}  // namespace
}  // namespace velora::config_file_test
