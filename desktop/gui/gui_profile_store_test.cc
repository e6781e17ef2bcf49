/*
 * Tests the file and memory profile stores through their public methods, and the credential stores
 * beside them. The file tests work on a real file under a temporary home: they save or hand-write
 * its content, then check results, exact error texts, bytes and file modes. The memory test covers
 * the different id handling and a credential round trip. The last test uses the credential store
 * of the platform it is built for.
 */
#include "desktop/gui/gui_profile_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include "desktop/foundation/os/windows_credential_store.h"
#else
#include "desktop/foundation/os/linux_credential_store.h"
#endif
#include "desktop/gui/gui_home_test_util.h"
#include "desktop/gui/memory_credential_store.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// Starts from the default profile so that only the id and name differ between entries.
GUIProfile Named(const std::string& id, const std::string& name) {
  GUIProfile p = DefaultGUIProfile();
  p.ID = id;
  p.Name = name;
  return p;
}

// A failed List gives an empty vector, so a comparison with expected values fails instead of
// reading a missing result.
std::vector<std::string> Field(GUIProfileStore& store, std::string GUIProfile::*field) {
  Result<std::vector<GUIProfile>> list = store.List();
  std::vector<std::string> out;
  if (!list.ok()) return out;
  for (const GUIProfile& p : *list) out.push_back(p.*field);
  return out;
}

class FileStoreTest : public ::testing::Test {
 protected:
  // Declaration order matters: the temporary home must exist before path_ is resolved, and path_
  // before store_ takes it.
  TempConfigHome home_;
  std::string path_ = *DefaultGUIProfilePath();
  FileGUIProfileStore store_{path_};
};

// Saved as b, a, default, and the default's name "Z" sorts last, so neither save order nor plain
// name order would give Z, A, B.
TEST_F(FileStoreTest, ListPutsDefaultFirstThenNames) {
  ASSERT_TRUE(store_.Save(Named("b", "B")).ok());
  ASSERT_TRUE(store_.Save(Named("a", "A")).ok());
  ASSERT_TRUE(store_.Save(Named("default", "Z")).ok());
  EXPECT_EQ(Field(store_, &GUIProfile::Name), (std::vector<std::string>{"Z", "A", "B"}));
}

TEST_F(FileStoreTest, SaveLeavesOnlyThePrivateProfileFile) {
  ASSERT_TRUE(store_.Save(Named("a", "A")).ok());
  ASSERT_TRUE(store_.Save(Named("a", "A2")).ok());
  // Lists the folder after two saves, so a temporary or backup file left by the replacement would
  // show up as an extra entry.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(home_.data())) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, (std::vector<std::string>{"gui-profiles.json"}));
  EXPECT_EQ(TestFileMode(path_), 0600u);
  EXPECT_EQ(TestFileMode(home_.data()), 0700u);
  const std::string text = ReadTestFile(path_);
  // Pins the two-space indent and "version" ahead of "profiles" at the very start of the file.
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"profiles\": [", 0), 0u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("credentialAvailable"), std::string::npos);
  EXPECT_EQ(store_.Get("a")->Name, "A2");
}

TEST_F(FileStoreTest, UnsupportedVersionFailsEveryOperationAndIsKept) {
  fs::create_directories(testsupport::Utf8Path(home_.data()));
  // Folder and file get private modes so that the load reaches the version check and doesn't stop
  // at access rights.
  ASSERT_TRUE(testsupport::SetTestFileMode(home_.data(), 0700));
  const std::string content = "{\"version\": 2, \"profiles\": []}\n";
  std::ofstream(testsupport::Utf8Path(path_), std::ios::binary) << content;
  ASSERT_TRUE(testsupport::SetTestFileMode(path_, 0600));
  const std::string want =
      "the profile file " + path_ + " cannot be read; nothing was changed: unsupported GUI profiles version 2";
  EXPECT_EQ(store_.List().error().message(), want);
  EXPECT_EQ(store_.Get("a").error().message(), want);
  // Save and Delete load before they write, so they report the same error as the reads and leave
  // the content alone.
  EXPECT_EQ(store_.Save(Named("a", "A")).message(), want);
  EXPECT_EQ(store_.Delete("a").message(), want);
  EXPECT_EQ(ReadTestFile(path_), content);
}

TEST_F(FileStoreTest, MissingEmptyAndDuplicateEntries) {
  EXPECT_TRUE(store_.List()->empty());
  // Reading a store that has no file doesn't create the folder either.
  EXPECT_FALSE(fs::exists(home_.data()));
  Result<GUIProfile> missing = store_.Get("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(errGUIProfileNotFound));
  EXPECT_EQ(missing.error().message(), "GUI profile not found: nope");

  fs::create_directories(home_.data());
  // A file of zero bytes isn't the same as no file: it is a parse error, not an empty list.
  std::ofstream(path_).close();
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(store_.List().error().message().rfind(
                "the profile file " + path_ + " cannot be read; nothing was changed: parse GUI profiles: ", 0),
            0u);

  // Two entries share the id "d". Get returns the first, Save replaces only the first, and Delete
  // removes both, also when asked for " d ".
  std::ofstream(path_) << R"({"version":1,"profiles":[{"id":"d","name":"first"},{"id":"d","name":"second"}]})";
  EXPECT_EQ(store_.Get("d")->Name, "first");
  ASSERT_TRUE(store_.Save(Named("d", "replaced")).ok());
  EXPECT_EQ(Field(store_, &GUIProfile::Name), (std::vector<std::string>{"replaced", "second"}));
  ASSERT_TRUE(store_.Delete(" d ").ok());
  EXPECT_TRUE(store_.List()->empty());
}

TEST_F(FileStoreTest, UnknownDeleteWritesNothingAndIdsAreTrimmed) {
  ASSERT_TRUE(store_.Save(Named("  spaced  ", "S")).ok());
  // The time stamp catches a rewrite with identical bytes, which comparing the content alone would
  // miss.
  const auto before = fs::last_write_time(path_);
  const std::string bytes = ReadTestFile(path_);
  Error err = store_.Delete("unknown");
  EXPECT_TRUE(err.Is(errGUIProfileNotFound));
  EXPECT_EQ(fs::last_write_time(path_), before);
  EXPECT_EQ(ReadTestFile(path_), bytes);
  EXPECT_TRUE(store_.Get("spaced").ok());
  EXPECT_TRUE(store_.Get("  spaced ").ok());
  // A blank id turns into "default", and no such profile was saved here, so the message names
  // "default".
  EXPECT_EQ(store_.Get(" ").error().message(), "GUI profile not found: default");
}

TEST_F(FileStoreTest, LANServiceProfilesNeedAPrivateFolder) {
  GUIProfile lan = Named("lan", "LAN");
  GUIBaseConfig base(DefaultConfig());
  // This gateway mode makes the profile count as a LAN service, which brings the stricter access
  // checks into play.
  base.Gateway.Mode = "nat_services";
  lan.BaseConfig = base;
  ASSERT_TRUE(store_.Save(lan).ok());
  EXPECT_TRUE(store_.Get("lan").ok());
  // Mode 0604 lets others read the file. The general open still accepts it, as the expected prefix
  // shows: the failure comes from the LAN service check after parsing.
  ASSERT_TRUE(testsupport::SetTestFileMode(path_, 0604));
  Result<GUIProfile> open = store_.Get("lan");
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().message().rfind(
                "the profile file " + path_ + " cannot be read; nothing was changed: verify private GUI profiles file: ", 0),
            0u);
}

TEST(MemoryStores, ProfilesAndCredentials) {
  MemoryGUIProfileStore store;
  // Normalisation on Save stores this as "b", which is why the untrimmed " b " misses below.
  ASSERT_TRUE(store.Save(Named(" b ", "B")).ok());
  ASSERT_TRUE(store.Save(Named("a", "A")).ok());
  EXPECT_TRUE(store.Get("b").ok());
  EXPECT_TRUE(store.Get(" b ").error().Is(errGUIProfileNotFound));  // only blank ids are rewritten
  // "b" was saved first, so this order comes from the map's keys.
  EXPECT_EQ(Field(store, &GUIProfile::ID), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(store.Delete("zz").Is(errGUIProfileNotFound));

  MemoryCredentialStore creds;
  // Has answers false for an unknown key, where Get and Delete fail with errCredentialNotFound.
  EXPECT_FALSE(*creds.Has("k"));
  EXPECT_TRUE(creds.Get("k").error().Is(errCredentialNotFound));
  EXPECT_TRUE(creds.Delete("k").Is(errCredentialNotFound));
  ASSERT_TRUE(creds.Set("k", "s").ok());
  EXPECT_TRUE(*creds.Has("k"));
  EXPECT_EQ(*creds.Get("k"), "s");
}

// The platform's own store (the Credential Manager on Windows).
TEST(PlatformCredentials, LongProfileIdWithCJK) {
  TempConfigHome home;
#ifdef _WIN32
  WindowsCredentialStore store;
#else
  LinuxCredentialStore store(home.root() + "/credentials");
#endif
  std::string id(100, 'x');  // 128 characters: 100 ASCII and 28 CJK
  // Each character takes three bytes in UTF-8, so the id is 100 + 84 = 184 bytes long for 128
  // characters; a limit counted in bytes is met sooner than one counted in characters.
  for (int i = 0; i < 28; ++i) id += "\xE5\xAF\x86";  // 密
  GUIProfile p = Named(id, "long");
  p.Server = "vpn.example.com";
  p.Username = "alice";
  const std::string key = guiCredentialKey(p);
  // The "ä" checks that a non-ASCII password comes back byte for byte.
  Error set = store.Set(key, "pässwort");
  ASSERT_TRUE(set.ok()) << set.message();
  Result<std::string> got = store.Get(key);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "pässwort");
  // Also removes the entry from the platform's store, so a passing run leaves nothing behind.
  ASSERT_TRUE(store.Delete(key).ok());
  EXPECT_TRUE(store.Get(key).error().Is(errCredentialNotFound));
}

}  // namespace
}  // namespace velora
