/*
 * Checks where the log files lie, what a line looks like, when the file rolls over and what
 * happens without a data folder. The cases that write lines use a temporary configuration home and
 * hand the log its path through a lambda. The last case uses the process-wide log, whose path is
 * empty once the configuration folder is forgotten.
 */
#include "desktop/gui/gui_activity_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "desktop/gui/gui_data_dir.h"
#include "desktop/gui/gui_home_test_util.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

TEST(GUIDataDir, PathsFollowTheUserConfigurationFolder) {
  TempConfigHome home;
  EXPECT_EQ(guiDataDirectory(), home.data());
  EXPECT_EQ(guiCoreLogPath(), home.InData("logs/core.log"));
  EXPECT_EQ(guiActivityLogPath(), home.InData("logs/activity.log"));
  ASSERT_TRUE(prepareGUILogDirectory(guiCoreLogPath()).ok());
  EXPECT_EQ(TestFileMode(home.InData("logs")), 0700u);
  EXPECT_EQ(TestFileMode(home.data()), 0700u);

  ForgetUserConfigDir();
  EXPECT_EQ(guiDataDirectory(), "");
  EXPECT_EQ(guiCoreLogPath(), "");
  EXPECT_EQ(guiActivityLogPath(), "");
  EXPECT_TRUE(prepareGUILogDirectory("").ok());
}

TEST(GUIActivityLog, LinesAreUTCWithFlatMessages) {
  TempConfigHome home;
  const std::string path = home.InData("logs/activity.log");
  GUIActivityLog log([&] { return path; });
  log.Append("info", "before initialisation");
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(log.Initialize().ok());
  log.Append("warn", "two\nline\nfeeds\tand a tab");
  log.Append("WARN", "second");
  const std::string text = ReadTestFile(path);
  // The tab survives, since only line feeds are flattened, and the level keeps the case it was
  // given.
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[warn\] two line feeds	and a tab
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[WARN\] second
)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  EXPECT_EQ(TestFileMode(path), 0600u);

  // The file is opened anew for each line, so one deleted from outside comes back with the next
  // append.
  fs::remove(path);
  log.Append("info", "again");
  EXPECT_TRUE(fs::exists(path));
}

TEST(GUIActivityLog, RollsOverAtTheLimitAndExportsBothParts) {
  TempConfigHome home;
  const std::string path = home.InData("logs/activity.log");
  GUIActivityLog log([&] { return path; }, 100);
  ASSERT_TRUE(log.Initialize().ok());
  EXPECT_FALSE(log.ReadAll().ok());  // nothing logged yet
  for (int i = 0; i < 3; ++i) log.Append("info", std::string(40, static_cast<char>('a' + i)));
  // Lines are 69 bytes: the second append found 69 < 100, the third 138 >= 100.
  EXPECT_EQ(ReadTestFile(path + ".1").size(), 138u);
  EXPECT_EQ(ReadTestFile(path).size(), 69u);
  // The fourth line finds 69 bytes and joins the third; the fifth finds 138, so lines three and
  // four move to ".1" over the first two and the fifth stands alone.
  for (int i = 3; i < 5; ++i) log.Append("info", std::string(40, static_cast<char>('a' + i)));
  EXPECT_EQ(ReadTestFile(path + ".1").find('a'), std::string::npos);  // the older part was replaced
  Result<std::string> all = log.ReadAll();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, ReadTestFile(path + ".1") + ReadTestFile(path));
  EXPECT_LT(all->find(std::string(40, 'c')), all->find(std::string(40, 'e')));
}

TEST(GUIActivityLog, NoDataFolderWritesNothing) {
  ForgetUserConfigDir();
  // Preparing an empty path counts as success, so appends are enabled and it is the empty path
  // that stops the write.
  ASSERT_TRUE(initializeGUIActivityLogging().ok());
  appendGUIActivityLog("info", "nowhere");
  EXPECT_FALSE(readGUIActivityLog().ok());
}

}  // namespace
}  // namespace velora
