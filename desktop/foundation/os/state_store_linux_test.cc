// Links, special files and owners in the recovery state folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/foundation/os/state_store.h"
#include "desktop/foundation/os/state_store_test_util.h"

namespace velora::state_store_test {
namespace {

namespace fs = std::filesystem;

TEST_F(StateStoreTest, LinkedOrIrregularFilesAreRefusedByReaderAndWriter) {
  ASSERT_TRUE(markStartupRecoveryRequired(dir_).ok());
  std::string path = Path("windows-ipv6-guard-v1.json");
  Marker m;

  fs::create_symlink(Path("startup-recovery-required.json"), path);
  EXPECT_EQ(readNetworkState(path, MarkerDecoder(&m)).message(), "invalid recovery state file: " + path);
  EXPECT_EQ(writeNetworkState(path, nlohmann::json{{"required", false}}).message(),
            "invalid recovery state file: " + path);
  EXPECT_TRUE(fs::is_symlink(path));
  fs::remove(path);

  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(readNetworkState(path, MarkerDecoder(&m)).message(), "invalid recovery state file: " + path);
}

TEST_F(StateStoreTest, WriterRefusesALinkedFolder) {
  ASSERT_TRUE(markStartupRecoveryRequired(dir_).ok());
  std::string linked = root_ + "/linked";
  fs::create_directory_symlink(dir_, linked);
  Error err = writeNetworkState(linked + "/owned-routes-v1.json", nlohmann::json::object());
  EXPECT_EQ(err.message(), "invalid recovery state directory: " + linked);
}

TEST_F(StateStoreTest, FilesOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  ASSERT_TRUE(markStartupRecoveryRequired(dir_).ok());
  std::string path = Path("startup-recovery-required.json");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  Marker m;
  std::string message = "recovery state is not owned by this user, SYSTEM or Administrators: " + path;
  EXPECT_EQ(readNetworkState(path, MarkerDecoder(&m)).message(), message);
  EXPECT_EQ(markStartupRecoveryRequired(dir_).message(), message);
}

TEST_F(StateStoreTest, ADanglingLinkCountsAsPresent) {
  ASSERT_TRUE(fs::create_directories(dir_));
  // A dangling link still counts as present: recovery errs on the side of running.
  fs::create_symlink(root_ + "/nowhere", Path("windows-owned-routes-v1.json"));
  EXPECT_TRUE(stateFilePresent(Path("windows-owned-routes-v1.json")));
  EXPECT_TRUE(persistentRecoveryEvidence(dir_));
}

}  // namespace
}  // namespace velora::state_store_test
