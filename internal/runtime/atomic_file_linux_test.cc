// POSIX modes, symbolic links and owners of the atomic writers.
#include "internal/runtime/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

class AtomicFileLinuxTest : public ::testing::Test {
 protected:
  std::string Read(const fs::path& p) { return testsupport::ReadTestFile(p); }
  testsupport::TempDir temp_{"velora-atomic"};
  const fs::path dir_ = temp_.path();
};

TEST_F(AtomicFileLinuxTest, UserFileThroughLinksReplacesTheFinalTargetAndKeepsTheLinks) {
  fs::create_directories(dir_ / "real");
  fs::path target = dir_ / "real" / "client.json";
  {
    std::ofstream(target) << "old";
  }
  // A relative link to a link to the file in another folder.
  fs::create_symlink("real/client.json", dir_ / "middle.json");
  fs::create_symlink("middle.json", dir_ / "client.json");
  ASSERT_TRUE(WriteUserFileAtomic((dir_ / "client.json").string(), "new", 0600).ok());
  EXPECT_TRUE(fs::is_symlink(dir_ / "client.json"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "middle.json"));
  EXPECT_EQ(fs::read_symlink(dir_ / "client.json"), "middle.json");
  EXPECT_EQ(Read(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "real"), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);

  // A link to a file that does not exist yet creates that file.
  fs::create_symlink(dir_ / "real" / "new.json", dir_ / "dangling.json");
  ASSERT_TRUE(WriteUserFileAtomic((dir_ / "dangling.json").string(), "made", 0600).ok());
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.json"));
  EXPECT_EQ(Read(dir_ / "real" / "new.json"), "made");

  // A loop of links fails and writes nothing.
  fs::create_symlink("loop-b", dir_ / "loop-a");
  fs::create_symlink("loop-a", dir_ / "loop-b");
  EXPECT_FALSE(WriteUserFileAtomic((dir_ / "loop-a").string(), "x", 0600).ok());
  EXPECT_TRUE(fs::is_symlink(dir_ / "loop-a"));

  // State files are never redirected: the plain writer replaces the link itself.
  ASSERT_TRUE(WriteFileAtomic((dir_ / "client.json").string(), "state", 0600).ok());
  EXPECT_FALSE(fs::is_symlink(dir_ / "client.json"));
  EXPECT_EQ(Read(target), "new");
}

TEST_F(AtomicFileLinuxTest, UserFileKeepsTheOwnerOfTheFileItReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  fs::path file = dir_ / "client.json";
  {
    std::ofstream(file) << "old";
  }
  ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
  ASSERT_TRUE(WriteUserFileAtomic(file.string(), "new", 0600).ok());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Read(file), "new");
  // A new file belongs to the writer.
  ASSERT_TRUE(WriteUserFileAtomic((dir_ / "fresh.json").string(), "x", 0600).ok());
  ASSERT_EQ(::stat((dir_ / "fresh.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// A process that has ended, by its id.
pid_t EndedProcess() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// What a writer killed in the middle left is removed; a running writer's file, every
// other name and every folder stay.
TEST_F(AtomicFileLinuxTest, LeftoversOfKilledWritersAreRemovedNothingElse) {
  const std::string dead = std::to_string(EndedProcess());
  const std::string alive = std::to_string(::getpid());
  const fs::path journal = dir_ / "routes.json";
  std::ofstream(journal) << "{}";
  const std::vector<std::string> removed = {"routes.json.tmp-" + dead + "-12345", "routes.json.tmp-" + dead + "-9"};
  const std::vector<std::string> kept = {
      "routes.json",        "routes.json.tmp-" + alive + "-1", "routes.json.tmp-1-2",  // pid 1 runs
      "routes.json.tmp-" + dead, "routes.json.tmp-" + dead + "-x", "routes.json.tmp-x-1",
      "routes.json.bak",    "other.json.tmp-" + dead + "-1",    "xroutes.json.tmp-" + dead + "-1",
      ".pairing-key-12",    ".pairing-key-12x"};
  for (const std::string& name : removed) std::ofstream(dir_ / name) << "partial";
  for (const std::string& name : kept) std::ofstream(dir_ / name) << "x";
  fs::create_directory(dir_ / ("routes.json.tmp-" + dead + "-7"));
  fs::create_symlink(dir_ / "routes.json", dir_ / ("routes.json.tmp-" + dead + "-8"));

  ASSERT_TRUE(RemoveAtomicWriteLeftovers(journal.string()).ok());
  for (const std::string& name : removed) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir_ / ("routes.json.tmp-" + dead + "-7")));
  EXPECT_FALSE(fs::is_symlink(dir_ / ("routes.json.tmp-" + dead + "-8"))) << "the link goes, not its target";
  EXPECT_TRUE(fs::exists(journal));

  ASSERT_TRUE(RemovePrefixedWriteLeftovers((dir_ / "identity.key").string(), ".pairing-key-").ok());
  EXPECT_FALSE(fs::exists(dir_ / ".pairing-key-12"));
  EXPECT_TRUE(fs::exists(dir_ / ".pairing-key-12x"));
  EXPECT_TRUE(RemoveAtomicWriteLeftovers((dir_ / "absent" / "routes.json").string()).ok());
}

}  // namespace
}  // namespace velora
