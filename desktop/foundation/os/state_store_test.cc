/*
 * Runs the recovery state store against real files: writing and reading the startup marker,
 * refusing damaged, oversized or non-private documents, finding evidence of unfinished recovery
 * and sweeping leftovers. The fixture's state folder does not exist when a test begins; a test
 * that places files of its own first creates it, by hand or through markStartupRecoveryRequired.
 * Error texts are compared literally, with the path in them, so a change of wording in the store
 * shows up here. The last two tests do without the fixture and check how the folder's path is
 * derived.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "desktop/foundation/os/state_store.h"
#include "desktop/foundation/os/state_store_test_util.h"

namespace velora::state_store_test {
namespace {

namespace fs = std::filesystem;

TEST_F(StateStoreTest, MarkerIsWrittenPrivatelyAndReadBack) {
  // The state folder itself is still missing here, which has to count as no evidence.
  ASSERT_FALSE(persistentRecoveryEvidence(dir_));
  ASSERT_TRUE(markStartupRecoveryRequired(dir_).ok());
  std::string marker = Path("startup-recovery-required.json");
  EXPECT_EQ(Contents(marker), R"({"required":true})");
  EXPECT_EQ(Mode(marker), 0600u);
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_TRUE(persistentRecoveryEvidence(dir_));
  Marker m;
  ASSERT_TRUE(readNetworkState(marker, MarkerDecoder(&m)).ok());
  EXPECT_TRUE(m.required);
  // Nothing but the state file is left behind by the atomic write.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(StateStoreTest, MissingFileIsAbsenceNotDamage) {
  Marker m;
  // Neither the folder nor the file exists. The error must match kErrStateFileNotExist, so that a
  // caller can tell a clean start from an unreadable document.
  Error err = readNetworkState(Path("corvel-network-snapshot.json"), MarkerDecoder(&m));
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.Is(kErrStateFileNotExist)) << err.message();
  // Removing is idempotent: a file that was not there counts as removed.
  EXPECT_TRUE(removeNetworkState(Path("corvel-network-snapshot.json")).ok());
}

TEST_F(StateStoreTest, DamagedDocumentsAreRefusedAndKept) {
  // Creates the folder with its private mode, so the refusals below can come only from the
  // documents' contents.
  ASSERT_TRUE(markStartupRecoveryRequired(dir_).ok());
  std::string path = Path("windows-owned-routes-v1.json");
  struct Case {
    std::string data;
    std::string message;
  };
  // An unknown key, a second value after the first, and a document cut off in the middle. The last
  // expected text stops after the path because the rest is the parser's own wording.
  const Case cases[] = {
      {R"({"required":true,"extra":1})", "read recovery state " + path + ": json: unknown field \"extra\""},
      {R"({"required":true} {"required":true})", "trailing data in recovery state: " + path},
      {R"({"required":)", "read recovery state " + path + ": "},
  };
  for (const Case& c : cases) {
    Put(path, c.data, 0600);
    Marker m;
    Error err = readNetworkState(path, MarkerDecoder(&m));
    ASSERT_FALSE(err.ok()) << c.data;
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(err.message().rfind(c.message, 0), 0u) << err.message();
    // A refused read must leave the bytes as they were: no repair, truncation or removal.
    EXPECT_EQ(Contents(path), c.data);
  }
}

TEST_F(StateStoreTest, ValueLargerThanTheReadLimitFails) {
  ASSERT_TRUE(fs::create_directories(dir_));
  ASSERT_TRUE(testsupport::SetTestFileMode(dir_, 0700));
  std::string path = Path("owned-routes-v1.json");
  // The padding alone is as long as the limit, so the JSON around it takes the document over,
  // whatever the limit's value.
  std::string big = R"({"required":true,"pad":")" + std::string(kNetworkStateReadLimit, 'a') + "\"}";
  Put(path, big, 0600);
  // Accepts whatever it is given, so the failure has to come from the reader and not from a
  // decoder that dislikes "pad".
  StateDecoder any = [](const nlohmann::json&) { return Error(); };
  Error err = readNetworkState(path, any);
  ASSERT_FALSE(err.ok());
  // Prints only the first 200 characters, in case the message carries part of the huge document.
  EXPECT_EQ(err.message().rfind("read recovery state " + path + ": ", 0), 0u) << err.message().substr(0, 200);
}

TEST_F(StateStoreTest, NonPrivateFilesAreRefusedByReaderAndWriter) {
  ASSERT_TRUE(markStartupRecoveryRequired(dir_).ok());
  std::string path = Path("windows-ipv6-guard-v1.json");
  Marker m;

  // The content is valid and only the mode is wrong: 0644 lets group and others read.
  Put(path, R"({"required":true})", 0644);
  std::string leak = "recovery state grants access to another user or group: " + path;
  EXPECT_EQ(readNetworkState(path, MarkerDecoder(&m)).message(), leak);
  // The writer inspects the file it is about to replace. The old `true` must survive, which shows
  // that the refusal comes before the replacement.
  EXPECT_EQ(writeNetworkState(path, nlohmann::json{{"required", false}}).message(), leak);
  EXPECT_EQ(Contents(path), R"({"required":true})");
  fs::remove(path);
}

TEST_F(StateStoreTest, WriterRefusesAFolderHoldingANonPrivateJournal) {
  ASSERT_TRUE(markStartupRecoveryRequired(dir_).ok());
  // The loose file is not the one being written: a write to the snapshot must also be stopped by
  // another journal in the same folder.
  Put(Path("windows-owned-dns-v1.json"), "{}", 0644);
  std::string snapshot = Path("corvel-network-snapshot.json");
  Error err = writeNetworkState(snapshot, nlohmann::json{{"profile", nlohmann::json::object()}});
  EXPECT_EQ(err.message(), "recovery state grants access to another user or group: " + Path("windows-owned-dns-v1.json"));
  EXPECT_FALSE(fs::exists(snapshot));

  fs::remove(Path("windows-owned-dns-v1.json"));
  // A folder under a journal's name gets a different error from a loose mode, since it is no state
  // file at all.
  fs::create_directory(Path("windows-owned-dns-v1.json"));
  err = writeNetworkState(snapshot, nlohmann::json::object());
  EXPECT_EQ(err.message(), "invalid existing recovery state: " + Path("windows-owned-dns-v1.json"));
}

TEST_F(StateStoreTest, WriterTightensTheFolder) {
  ASSERT_TRUE(fs::create_directories(dir_));
  // An existing folder with a loose mode is narrowed and the write goes on, whereas a state file
  // with a loose mode is refused.
  ASSERT_TRUE(testsupport::SetTestFileMode(dir_, 0755));
  ASSERT_TRUE(markStartupRecoveryRequired(dir_).ok());
  EXPECT_EQ(Mode(dir_), 0700u);
}

TEST_F(StateStoreTest, EvidenceAndPresence) {
  ASSERT_TRUE(fs::create_directories(dir_));
  for (const char* name : {"linux-resolver-v1.json", "darwin-ipv6-guard-v1.json", "windows-owned-dns-v1.json",
                           "corvel-network-snapshot.json"}) {
    // One file at a time, removed again before the next round, so that no name can pass on the
    // strength of another.
    Put(Path(name), "{}", 0600);
    EXPECT_TRUE(persistentRecoveryEvidence(dir_)) << name;
    fs::remove(Path(name));
    EXPECT_FALSE(persistentRecoveryEvidence(dir_)) << name;
  }
}

TEST_F(StateStoreTest, StaleTemporariesAreSweptAndNothingElse) {
  EXPECT_TRUE(removeStaleStateTemporaries(dir_).ok()) << "a missing folder is nothing to sweep";
  ASSERT_TRUE(markStartupRecoveryRequired(dir_).ok());
  // Two patterns are swept: the ".recovery-" prefix, and a state file's name followed by ".tmp-".
  const char* stale[] = {".recovery-123456", "windows-owned-routes-v1.json.tmp-77-99",
                         "corvel-network-snapshot.json.tmp-1-2"};
  // Near misses: "notes.tmp-1" has the suffix but no state file's name before it, "recovery-1"
  // lacks the leading dot, and the journal is a finished file.
  const char* kept[] = {"corvel.lock", "notes.tmp-1", "windows-owned-routes-v1.json", "recovery-1"};
  for (const char* name : stale) Put(Path(name), "{\"entries\":[]}", 0600);
  for (const char* name : kept) Put(Path(name), "{}", 0600);
  // Its name fits the ".recovery-" prefix, so only its being a folder can save it.
  ASSERT_TRUE(fs::create_directory(Path(".recovery-folder")));
  ASSERT_TRUE(removeStaleStateTemporaries(dir_).ok());
  for (const char* name : stale) EXPECT_FALSE(fs::exists(Path(name))) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(Path(name))) << name;
  EXPECT_TRUE(fs::exists(Path("startup-recovery-required.json")));
  EXPECT_TRUE(fs::is_directory(Path(".recovery-folder"))) << "a folder is never removed";
}

TEST(StateDirectory, FollowsProgramDataOrTheSystemStateDirectory) {
  // The separator is a wchar_t on Windows, hence the cast before it joins a narrow string.
  const char separator = static_cast<char>(fs::path::preferred_separator);
  EXPECT_EQ(networkStateDirFor("/srv/programdata"), std::string("/srv/programdata") + separator + "Corvel");
#ifdef _WIN32
  EXPECT_EQ(networkStateDirFor(""), testsupport::PathUtf8(fs::temp_directory_path() / "Corvel"));
#else
  EXPECT_EQ(networkStateDirFor(""), "/var/lib/Corvel");
#endif
  EXPECT_EQ(networkStatePath("x.json"), testsupport::PathUtf8(testsupport::Utf8Path(networkStateDir()) / "x.json"));
}

// A ProgramData folder under a user folder named outside the ANSI code page ("Zoë データ"):
// the state folder is made under that very name and its files are found again.
TEST(StateDirectory, NonAsciiProgramDataHoldsTheStateFolder) {
  testsupport::TempDir temp{"velora-state"};
  // The name is spelled as UTF-8 bytes, so the test does not depend on the encoding the compiler
  // assumes for the source.
  const fs::path program_data = temp.path() / testsupport::Utf8Path("Zo\xC3\xAB \xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF");
  const std::string dir = networkStateDirFor(testsupport::PathUtf8(program_data));
  EXPECT_EQ(dir, testsupport::PathUtf8(program_data / "Corvel"));

  // Nothing has created program_data yet, so this write has to make both it and the state folder
  // inside.
  ASSERT_TRUE(markStartupRecoveryRequired(dir).ok());
  // Looks through the native path rather than `dir`, so a folder made under a garbled name would
  // not be found.
  EXPECT_TRUE(fs::is_regular_file(program_data / "Corvel" / "startup-recovery-required.json"));
  EXPECT_TRUE(persistentRecoveryEvidence(dir));
  Marker m;
  ASSERT_TRUE(readNetworkState(testsupport::PathUtf8(program_data / "Corvel" / "startup-recovery-required.json"),
                               MarkerDecoder(&m))
                  .ok());
  EXPECT_TRUE(m.required);
  // A single entry in the parent shows that no second, wrongly encoded folder was made beside the
  // right one.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace velora::state_store_test
