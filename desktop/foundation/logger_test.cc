/*
 * Checks the logger from its pure text helpers up to real files, sinks and threads. The file tests
 * share a fixture with a temporary directory; they log through a Logger, close it, then read the
 * file back and compare whole lines. Sinks capture what was handed on, which shows that file and
 * sink receive the same text and that filtered calls reach neither. The LogFunc and global logger
 * tests use standard output instead.
 */
#include "desktop/foundation/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "testsupport/temp_dir.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

class LoggerFileTest : public ::testing::Test {
 protected:
  // A file that cannot be opened gives an empty vector, because the first getline fails; the size
  // checks then catch a missing file.
  std::vector<std::string> Lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  testsupport::TempDir temp_{"velora-logger"};
  // Must stay below temp_: members are initialised in declaration order and this one reads temp_.
  const fs::path dir_ = temp_.path();
};

// Covers mixed letter case and the fallback: "verbose" and the empty name both give info, 2.
TEST(LoggerTest, ParseLogLevel) {
  struct {
    const char* name;
    int32_t want;
  } cases[] = {{"error", 0}, {"ERROR", 0}, {"warn", 1}, {"Warn", 1}, {"WARNING", 1}, {"info", 2},
               {"verbose", 2}, {"", 2}, {"debug", 3}, {"TRACE", 4}};
  for (const auto& tc : cases) EXPECT_EQ(parseLogLevel(tc.name), tc.want) << tc.name;
}

TEST(LoggerTest, LineFormat) {
  EXPECT_EQ(Logger::FormatLine("2026-03-01 09:05:07", kLogInfo, "NET", "hello"),
            "[2026-03-01 09:05:07] [INFO ] [NET  ] hello");
  EXPECT_EQ(Logger::FormatLine("2026-03-01 09:05:07", kLogWarn, "", "x"), "[2026-03-01 09:05:07] [WARN ] x");
  // A long category widens its field instead of being cut.
  EXPECT_EQ(Logger::FormatLine("t", kLogDebug, "ROUTES", "m"), "[t] [DEBUG] [ROUTES] m");
}

TEST(LoggerTest, SinkLevelSearch) {
  EXPECT_EQ(Logger::SinkLevelOf("[t] [INFO ] plain"), "info");
  EXPECT_EQ(Logger::SinkLevelOf("[t] [TRACE] x"), "trace");
  // A warning whose message mentions "[ERROR" reaches the sink as an error.
  EXPECT_EQ(Logger::SinkLevelOf("[t] [WARN ] peer said [ERROR] bad"), "error");
}

TEST_F(LoggerFileTest, WritesFilteredLinesToFileAndSink) {
  fs::path file = dir_ / "client.log";
  auto logger = Logger::NewLogger(file.string(), kLogInfo);
  ASSERT_TRUE(logger.ok()) << logger.error().message();
  std::vector<std::pair<std::string, std::string>> seen;
  (*logger)->SetSink([&](std::string_view level, std::string_view line) { seen.emplace_back(level, line); });

  (*logger)->DebugWithCategory("CONN", "dropped %d", 1);
  (*logger)->InfoWithCategory("CONN", "dial %s:%d", "host", 443);
  (*logger)->Error("no args 100%");
  (*logger)->SetLevel(kLogError);
  (*logger)->Warn("dropped");
  (*logger)->ErrorWithCategory("SYS", "still %s", "written");
  (*logger)->Close();

  std::vector<std::string> lines = Lines(file);
  // Five calls leave three lines: the debug call exceeds info, and the warning comes after the
  // level was lowered to error.
  ASSERT_EQ(lines.size(), 3u);
  std::regex time_prefix(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_search(line, time_prefix)) << line;
  // The time field takes 22 characters, 19 for the time, two brackets and a space, so substr(22)
  // starts at the level.
  EXPECT_EQ(lines[0].substr(22), "[INFO ] [CONN ] dial host:443");
  // A stray per-cent sign without arguments is marked like a bad verb.
  EXPECT_EQ(lines[1].substr(22), "[ERROR] no args 100%!(NOVERB)");
  EXPECT_EQ(lines[2].substr(22), "[ERROR] [SYS  ] still written");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, "info");
  // Equal without trimming, because the sink gets the line without its break and getline strips
  // the break from the file.
  EXPECT_EQ(seen[0].second, lines[0]);
  EXPECT_EQ(seen[2].first, "error");
}

TEST_F(LoggerFileTest, AppendsToAnExistingFile) {
  fs::path file = dir_ / "a.log";
  // The temporary stream is closed at the end of this statement, so the old line is on disk before
  // the logger opens the file.
  std::ofstream(file) << "old line\n";
  auto logger = Logger::NewLogger(file.string(), kLogTrace);
  ASSERT_TRUE(logger.ok());
  (*logger)->Trace("new");
  (*logger)->Close();
  auto lines = Lines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "old line");
}

// "Zoë データ.log" is outside every ANSI code page: a narrow open on Windows garbles it.
TEST_F(LoggerFileTest, OpensAFileNamedOutsideTheCodePage) {
  const fs::path file = dir_ / testsupport::Utf8Path("Zo\xC3\xAB \xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF.log");
  auto logger = Logger::NewLogger(testsupport::PathUtf8(file), kLogInfo);
  ASSERT_TRUE(logger.ok()) << logger.error().message();
  (*logger)->Info("hello");
  (*logger)->Close();
  EXPECT_EQ(Lines(file).size(), 1u);
  // Exactly one entry means no second file appeared under a garbled name; the check above shows
  // that the expected name holds the line.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(LoggerFileTest, MissingDirectoryFails) {
  auto logger = Logger::NewLogger((dir_ / "missing" / "x.log").string(), kLogInfo);
  ASSERT_FALSE(logger.ok());
  // rfind with position 0 tests for a prefix. What follows the colon is the system's own error
  // text, which differs between platforms.
  EXPECT_EQ(logger.error().message().rfind("Unable to open log file " + (dir_ / "missing" / "x.log").string() + ": ", 0),
            0u)
      << logger.error().message();
}

TEST_F(LoggerFileTest, SinkMayLogAgainAndConcurrentLinesStayWhole) {
  fs::path file = dir_ / "c.log";
  // Debug level is needed here, otherwise the line logged from inside the sink would be filtered
  // out and the counts would be 800.
  auto logger = Logger::NewLogger(file.string(), kLogDebug);
  ASSERT_TRUE(logger.ok());
  std::shared_ptr<Logger> l = *logger;
  std::atomic<int> sink_calls{0};
  l->SetSink([&](std::string_view level, std::string_view) {
    // Only the first call logs again. That nested line enters the sink as call two or later, so
    // the recursion ends there. Holding a lock around the sink call would risk blocking this
    // thread on itself.
    if (++sink_calls == 1 && level == "info") l->Debug("from sink");  // no dead-lock
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) l->InfoWithCategory("DATA", "thread %d line %d %s", t, i, std::string(64, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  l->Close();
  auto lines = Lines(file);
  // 4 threads times 200 lines, plus the one line from the sink, gives 801.
  EXPECT_EQ(lines.size(), 801u);
  // Matches a complete line from start to end, so two lines mixed together, or one cut short,
  // would fail.
  std::regex whole(R"(^\[[^\]]+\] \[(INFO |DEBUG)\] (\[DATA \] thread \d line \d+ x{64}|from sink)$)");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
  EXPECT_EQ(sink_calls.load(), 801);
}

TEST(LoggerTest, LogFuncNamesTheCaller) {
  auto logger = Logger::NewLogger("", kLogDebug);
  ASSERT_TRUE(logger.ok());
  // The sink copies into a string because the view it receives points into a line that lives only
  // as long as the WriteMessage call.
  std::string got;
  (*logger)->SetSink([&](std::string_view, std::string_view line) { got = line; });
  (*logger)->LogFunc("value %d", 7);
  EXPECT_NE(got.find("[DEBUG] [SYS  ] [logger_test.cc:"), std::string::npos) << got;
  // TestBody is the method that the TEST macro generates around this code, so it is the function
  // name the built-in reports.
  EXPECT_NE(got.find(" TestBody] value 7"), std::string::npos) << got;
  // Emptied so that the last check can only pass if the sink was not called again.
  got.clear();
  (*logger)->SetLevel(kLogInfo);
  (*logger)->LogFunc("value %d", 7);
  EXPECT_TRUE(got.empty());
}

TEST(LoggerTest, GlobalLoggerIsSharedAndAtInfo) {
  EXPECT_EQ(GetGlobalLogger(), GetGlobalLogger());
  EXPECT_EQ(GetGlobalLogger()->GetLevel(), kLogInfo);
  EXPECT_EQ(GetGlobalLogger()->filename(), "");
}

}  // namespace
}  // namespace velora
