/*
 * Exercises the recovery state files on a real POSIX file system, in a new temporary folder for
 * each fixture test. The tests write state through the store or plant files by hand, then check
 * contents, permission bits and exact error messages. Much of the weight is on refusals: damaged,
 * shared, linked or foreign files must be reported and left as they were. The last test covers
 * only how the state folder's path is chosen.
 */
#include "desktop/network/state/state_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velora {
namespace {

namespace fs = std::filesystem;

struct Marker {
  bool required = false;
};

// The decoder keeps the pointer, so the marker must outlive it. Keys are checked before the value
// is read, which turns an extra key into an error instead of silently ignoring it.
StateDecoder MarkerDecoder(Marker* out) {
  return [out](const nlohmann::json& v) -> Error {
    if (Error err = CheckStateKeys(v, {"required"})) return err;
    out->required = v.at("required").get<bool>();
    return Error();
  };
}

class StateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/velora-state-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Only the name is set; the folder does not exist yet. Tests that plant files must first
    // create it, either directly or by writing the marker.
    dir_ = root_ + "/Corvel";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The stream is a temporary in its own block, so the data is flushed and the file closed before
  // the mode changes. Setting the mode explicitly makes it independent of the umask.
  static void Put(const std::string& path, const std::string& data, mode_t mode) {
    { std::ofstream(path, std::ios::binary) << data; }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // Drops the file type bits: a private regular file has mode 0100600 and yields 0600. With
    // lstat a link would report its own mode, not its target's.
    return st.st_mode & 07777;
  }

  std::string root_;
  std::string dir_;
};

TEST_F(StateStoreTest, MarkerIsWrittenPrivatelyAndReadBack) {
  ASSERT_FALSE(persistentRecoveryEvidence(dir_));
  ASSERT_TRUE(markStartupRecoveryRequired(dir_).ok());
  std::string marker = Path("startup-recovery-required.json");
  EXPECT_EQ(Contents(marker), R"({"required":true})");
  EXPECT_EQ(Mode(marker), 0600u);
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_TRUE(persistentRecoveryEvidence(dir_));
  Marker m;
  ASSERT_TRUE(readNetworkState(marker, MarkerDecoder(&m)).ok());
  // Set by the decoder; the field starts as false, so a true value must have come from the file.
  EXPECT_TRUE(m.required);
  // Nothing but the state file is left behind by the atomic write.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(StateStoreTest, MissingFileIsAbsenceNotDamage) {
  Marker m;
  // Even the folder is missing here, and that must still read as an absent file. Callers tell
  // absence from damage by this error, and removing an absent file counts as success.
  Error err = readNetworkState(Path("corvel-network-snapshot.json"), MarkerDecoder(&m));
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.Is(kErrStateFileNotExist)) << err.message();
  EXPECT_TRUE(removeNetworkState(Path("corvel-network-snapshot.json")).ok());
}

TEST_F(StateStoreTest, DamagedDocumentsAreRefusedAndKept) {
  ASSERT_TRUE(markStartupRecoveryRequired(dir_).ok());
  std::string path = Path("windows-owned-routes-v1.json");
  struct Case {
    std::string data;
    std::string message;
  };
  // An unknown key, a second document and a document cut short. The last expected message stops
  // where the parser's own words begin, hence the prefix comparison below.
  const Case cases[] = {
      {R"({"required":true,"extra":1})", "read recovery state " + path + ": json: unknown field \"extra\""},
      {R"({"required":true} {"required":true})", "trailing data in recovery state: " + path},
      {R"({"required":)", "read recovery state " + path + ": "},
  };
  for (const Case& c : cases) {
    // Mode 0600 gets the file past the permission check, so that the failure comes from its
    // contents.
    Put(path, c.data, 0600);
    Marker m;
    Error err = readNetworkState(path, MarkerDecoder(&m));
    ASSERT_FALSE(err.ok()) << c.data;
    EXPECT_EQ(err.message().rfind(c.message, 0), 0u) << err.message();
    // A failed read must leave the damaged bytes in place.
    EXPECT_EQ(Contents(path), c.data);
  }
}

TEST_F(StateStoreTest, ValueLargerThanTheReadLimitFails) {
  ASSERT_TRUE(fs::create_directories(dir_));
  ::chmod(dir_.c_str(), 0700);
  std::string path = Path("owned-routes-v1.json");
  // The padding alone is as long as the read limit, so the closing quote and brace lie beyond it.
  // The text is valid JSON and the decoder accepts anything, which leaves the limit as the cause
  // of failure.
  std::string big = R"({"required":true,"pad":")" + std::string(kNetworkStateReadLimit, 'a') + "\"}";
  Put(path, big, 0600);
  StateDecoder any = [](const nlohmann::json&) { return Error(); };
  Error err = readNetworkState(path, any);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("read recovery state " + path + ": ", 0), 0u) << err.message().substr(0, 200);
}

TEST_F(StateStoreTest, NonPrivateOrIrregularFilesAreRefusedByReaderAndWriter) {
  ASSERT_TRUE(markStartupRecoveryRequired(dir_).ok());
  std::string path = Path("windows-ipv6-guard-v1.json");
  Marker m;

  Put(path, R"({"required":true})", 0644);
  std::string leak = "recovery state grants access to another user or group: " + path;
  EXPECT_EQ(readNetworkState(path, MarkerDecoder(&m)).message(), leak);
  // The writer inspects the existing file before replacing it. Otherwise the write would hide that
  // others had access to the old state.
  EXPECT_EQ(writeNetworkState(path, nlohmann::json{{"required", false}}).message(), leak);
  EXPECT_EQ(Contents(path), R"({"required":true})");
  fs::remove(path);

  // The target is a valid private marker, so the refusal can only be due to the link itself.
  fs::create_symlink(Path("startup-recovery-required.json"), path);
  EXPECT_EQ(readNetworkState(path, MarkerDecoder(&m)).message(), "invalid recovery state file: " + path);
  EXPECT_EQ(writeNetworkState(path, nlohmann::json{{"required", false}}).message(),
            "invalid recovery state file: " + path);
  // The refused write must not have replaced the link with a regular file.
  EXPECT_TRUE(fs::is_symlink(path));
  fs::remove(path);

  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did so
  // would hang here instead of returning the error.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(readNetworkState(path, MarkerDecoder(&m)).message(), "invalid recovery state file: " + path);
}

TEST_F(StateStoreTest, WriterRefusesAFolderHoldingANonPrivateJournal) {
  ASSERT_TRUE(markStartupRecoveryRequired(dir_).ok());
  Put(Path("windows-owned-dns-v1.json"), "{}", 0644);
  std::string snapshot = Path("corvel-network-snapshot.json");
  // The snapshot does not exist and is not at fault: the writer also looks at other state files in
  // the folder, and the message names the offending one.
  Error err = writeNetworkState(snapshot, nlohmann::json{{"profile", nlohmann::json::object()}});
  EXPECT_EQ(err.message(), "recovery state grants access to another user or group: " + Path("windows-owned-dns-v1.json"));
  EXPECT_FALSE(fs::exists(snapshot));

  fs::remove(Path("windows-owned-dns-v1.json"));
  // A folder under a journal's name gets a different message from a file with loose permissions.
  fs::create_directory(Path("windows-owned-dns-v1.json"));
  err = writeNetworkState(snapshot, nlohmann::json::object());
  EXPECT_EQ(err.message(), "invalid existing recovery state: " + Path("windows-owned-dns-v1.json"));
}

TEST_F(StateStoreTest, WriterTightensTheFolderAndRefusesALinkedFolder) {
  ASSERT_TRUE(fs::create_directories(dir_));
  // Looser than the writer allows. A folder that is too open is narrowed to 0700, whereas a file
  // that is too open is refused.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(markStartupRecoveryRequired(dir_).ok());
  EXPECT_EQ(Mode(dir_), 0700u);

  std::string linked = root_ + "/linked";
  // The link leads to a folder that is itself acceptable, and the error names the link's path, not
  // the target's.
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
  // Writing the marker again must fail in the same way as reading it, even though root could
  // overwrite the file.
  EXPECT_EQ(markStartupRecoveryRequired(dir_).message(), message);
}

TEST_F(StateStoreTest, EvidenceAndPresence) {
  ASSERT_TRUE(fs::create_directories(dir_));
  // Names for Linux, macOS and Windows all count on whichever system the test runs. They are tried
  // one at a time, and the check after removal proves that the file just planted was the evidence.
  for (const char* name : {"linux-resolver-v1.json", "darwin-ipv6-guard-v1.json", "windows-owned-dns-v1.json",
                           "corvel-network-snapshot.json"}) {
    Put(Path(name), "{}", 0600);
    EXPECT_TRUE(persistentRecoveryEvidence(dir_)) << name;
    fs::remove(Path(name));
    EXPECT_FALSE(persistentRecoveryEvidence(dir_)) << name;
  }
  // A dangling link still counts as present: recovery errs on the side of running.
  fs::create_symlink(root_ + "/nowhere", Path("windows-owned-routes-v1.json"));
  // A check that followed the link would find nothing at its target and report the file as absent.
  EXPECT_TRUE(stateFilePresent(Path("windows-owned-routes-v1.json")));
  EXPECT_TRUE(persistentRecoveryEvidence(dir_));
}

TEST(StateDirectory, FollowsProgramDataOrTheSystemStateDirectory) {
  EXPECT_EQ(networkStateDirFor("/srv/programdata"), "/srv/programdata/Corvel");
  EXPECT_EQ(networkStateDirFor(""), "/var/lib/Corvel");
  // Compared with the live folder instead of a fixed path, so the result does not depend on the
  // environment of the test run.
  EXPECT_EQ(networkStatePath("x.json"), (fs::path(networkStateDir()) / "x.json").string());
}

}  // namespace
}  // namespace velora
