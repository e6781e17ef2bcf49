// Links, special files and owners in the recovery state folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/foundation/os/state_store.h"
#include "desktop/foundation/os/state_store_test_util.h"

namespace velora::state_store_test {
namespace {

namespace fs = std::filesystem;

TEST_F(StateStoreTest, WritesGoThroughARecoveryTemporary) {
  // The names created in the folder during one write: only ".recovery-*" beside the
  // target, so a write cut short by a kill leaves a name the next start sweeps.
  ASSERT_TRUE(markStartupRecoveryRequired(dir_).ok());
  // Non-blocking, so the read loop below ends once the queued events are drained instead of
  // waiting for more.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // The watch needs an existing folder, which the marker write above provides. IN_MOVED_FROM
  // reports the old name of a rename; the new name is not reported, so the target should not
  // appear in the list.
  ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_CREATE | IN_MOVED_FROM), 0);
  ASSERT_TRUE(writeNetworkState(Path("windows-ipv6-guard-v1.json"), nlohmann::json{{"version", 1}}).ok());
  std::vector<std::string> created;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(watch, buffer, sizeof(buffer));
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0) created.push_back(event->name);
      // Records vary in length: the header is followed by len bytes of name, padding included.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  // A direct write to the target would show up here as a create under the target's own name.
  ASSERT_EQ(created.size(), 2u) << "one create, one rename away";
  EXPECT_EQ(created[0].rfind(".recovery-", 0), 0u) << created[0];
  EXPECT_EQ(created[1], created[0]);
  // The marker and the new file remain; the temporary is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(StateStoreTest, LinkedOrIrregularFilesAreRefusedByReaderAndWriter) {
  ASSERT_TRUE(markStartupRecoveryRequired(dir_).ok());
  std::string path = Path("windows-ipv6-guard-v1.json");
  Marker m;

  // The link leads to a valid marker in the same folder, so only its being a link can cause the
  // refusal.
  fs::create_symlink(Path("startup-recovery-required.json"), path);
  EXPECT_EQ(readNetworkState(path, MarkerDecoder(&m)).message(), "invalid recovery state file: " + path);
  EXPECT_EQ(writeNetworkState(path, nlohmann::json{{"required", false}}).message(),
            "invalid recovery state file: " + path);
  // The refused write must leave the link as it was, not replace it with a regular file.
  EXPECT_TRUE(fs::is_symlink(path));
  fs::remove(path);

  // A plain blocking open of a FIFO for reading waits for a writer, so this also shows that the
  // reader returns instead of hanging.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(readNetworkState(path, MarkerDecoder(&m)).message(), "invalid recovery state file: " + path);
}

TEST_F(StateStoreTest, WriterRefusesALinkedFolder) {
  ASSERT_TRUE(markStartupRecoveryRequired(dir_).ok());
  std::string linked = root_ + "/linked";
  // The link leads to the real state folder, which was just written to successfully, so the path
  // through the link is the only difference.
  fs::create_directory_symlink(dir_, linked);
  Error err = writeNetworkState(linked + "/owned-routes-v1.json", nlohmann::json::object());
  EXPECT_EQ(err.message(), "invalid recovery state directory: " + linked);
}

TEST_F(StateStoreTest, FilesOfAnotherUserAreRefused) {
  // Changing a file's owner takes privileges that ordinary test runs lack.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  ASSERT_TRUE(markStartupRecoveryRequired(dir_).ok());
  std::string path = Path("startup-recovery-required.json");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  Marker m;
  std::string message = "recovery state is not owned by this user, SYSTEM or Administrators: " + path;
  EXPECT_EQ(readNetworkState(path, MarkerDecoder(&m)).message(), message);
  // The writer applies the owner rule to the file it would replace, and gives the same message as
  // the reader.
  EXPECT_EQ(markStartupRecoveryRequired(dir_).message(), message);
}

TEST_F(StateStoreTest, ADanglingLinkCountsAsPresent) {
  // The folder is created directly, because a marker written here would itself count as evidence
  // and hide the result for the link.
  ASSERT_TRUE(fs::create_directories(dir_));
  // A dangling link still counts as present: recovery errs on the side of running.
  fs::create_symlink(root_ + "/nowhere", Path("windows-owned-routes-v1.json"));
  // A check that followed the link would find nothing and report the file as absent.
  EXPECT_TRUE(stateFilePresent(Path("windows-owned-routes-v1.json")));
  EXPECT_TRUE(persistentRecoveryEvidence(dir_));
}

}  // namespace
}  // namespace velora::state_store_test
