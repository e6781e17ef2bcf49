// The identity key file on a real file system: creation, reading, and the files refused.
#include "desktop/managed/lanpair/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/foundation/os/private_files.h"
#include "testsupport/temp_dir.h"

namespace velora {
namespace {

std::string KeyPath(const testsupport::TempDir& dir) {
  return testsupport::PathUtf8(dir.path() / "lan-pairing" / "identity.key");
}

// Sets both modes with chmod, since modes given at creation are subject to the umask. The folder
// gets 0700 so that a refusal is due to the key file and not to its folder.
void WriteFile(const std::string& path, const std::string& bytes, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ::chmod(std::filesystem::path(path).parent_path().c_str(), 0700);
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // its mode is set.
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

TEST(LANPairIdentity, SameIdentityGivesTheSameKeyTwice) {
  testsupport::TempDir dir;
  const std::string data = testsupport::PathUtf8(dir.path());
  Result<std::string> first = lanPairPublicKeyText(data);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The first call created the key; this one has to find it.
  Result<std::string> second = lanPairPublicKeyText(data);
  ASSERT_TRUE(second.ok());
  // 32 key bytes in base64 make 11 groups, the last one padded, of 4 characters each: 44.
  EXPECT_EQ(first->size(), 44u);
  EXPECT_EQ(*first, *second);
  struct stat st {};
  ASSERT_EQ(::stat(KeyPath(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside the key.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "lan-pairing")) {
    // rfind from position 0 gives 0 only for a name that starts with the prefix, so the key itself
    // and a lock file may be there.
    EXPECT_NE(entry.path().filename().string().rfind(".pairing-key-", 0), 0u) << entry.path();
  }
}

TEST(LANPairIdentity, ExistingSeedIsUsed) {
  testsupport::TempDir dir;
  WriteFile(KeyPath(dir), std::string(32, '\x01'), 0600);
  Result<lanpair::PrivateKey> key = loadOrCreateLANPairIdentity(testsupport::PathUtf8(dir.path()));
  ASSERT_TRUE(key.ok()) << key.error().message();
  // The private key begins with its seed, whose bytes are all 1 here.
  EXPECT_EQ((*key)[0], 1);
  EXPECT_EQ(*key, *lanpair::PrivateKeyFromSeed(std::vector<uint8_t>(32, 1)));
}

// The sizes lie one byte either side of 32 and are refused, like the directory and the link,
// before the file is opened. The group-readable file has the right type and size, so it gets past
// that check and fails on opening, hence its different message.
TEST(LANPairIdentity, RefusedKeyFiles) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* error;  // a prefix of the message
  };
  const char* kNotRegular = "LAN pairing identity must be a private regular key file";
  const std::vector<Case> cases = {
      {"33 bytes", [](const std::string& p) { WriteFile(p, std::string(33, 'a'), 0600); }, kNotRegular},
      {"31 bytes", [](const std::string& p) { WriteFile(p, std::string(31, 'a'), 0600); }, kNotRegular},
      {"group readable", [](const std::string& p) { WriteFile(p, std::string(32, 'a'), 0640); },
       "open LAN pairing identity: "},
      {"a directory",
       [](const std::string& p) {
         std::filesystem::create_directories(p);
         ::chmod(std::filesystem::path(p).parent_path().c_str(), 0700);
       },
       kNotRegular},
      {"a link",
       [](const std::string& p) {
         // The target is a well-formed private key file, so only the link can be the reason for
         // the refusal.
         WriteFile(p + ".real", std::string(32, 'a'), 0600);
         ::symlink((p + ".real").c_str(), p.c_str());
       },
       kNotRegular},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    const std::string path = KeyPath(dir);
    c.make(path);
    Result<lanpair::PrivateKey> key = loadOrCreateLANPairIdentity(testsupport::PathUtf8(dir.path()));
    ASSERT_FALSE(key.ok()) << c.name;
    EXPECT_EQ(key.error().message().rfind(c.error, 0), 0u) << c.name << ": " << key.error().message();
    // Refused, never replaced.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path))) << c.name;
  }
}

TEST(LANPairIdentity, PathRules) {
  // Without a check of its own, an empty folder name would give the relative path
  // lan-pairing/identity.key.
  EXPECT_EQ(loadOrCreateLANPairIdentity("").error().message(), "LAN pairing identity requires a local configuration directory");
  EXPECT_EQ(loadOrCreateLANPairIdentityFile("relative/identity.key").error().message(),
            "LAN pairing identity requires a canonical absolute path");
  // This path is absolute but normalises to /tmp/identity.key, and a path that changes is refused.
  EXPECT_EQ(loadOrCreateLANPairIdentityFile("/tmp/a/../identity.key").error().message(),
            "LAN pairing identity requires a canonical absolute path");
}

TEST(LANPairIdentity, LockHeldElsewhereFailsAtOnce) {
  testsupport::TempDir dir;
  const std::string path = KeyPath(dir);
  // The test takes the lock before the tested function runs, so it has to make the private folder
  // itself.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ::chmod(std::filesystem::path(path).parent_path().c_str(), 0700);
  Result<PrivateFile> held = lockGatewayFile(path + ".lock", false);
  ASSERT_TRUE(held.ok()) << held.error().message();
  Result<lanpair::PrivateKey> key = loadOrCreateLANPairIdentityFile(path);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message().rfind("lock LAN pairing identity: ", 0), 0u) << key.error().message();
  // The failure comes before any seed is written.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace velora
