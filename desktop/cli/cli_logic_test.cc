// Logic of the console program below its commands: help phrases, language choice,
// password words, quick-start answers, the never-overwriting file writer and the tray
// icon files.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/cli/console.h"
#include "desktop/cli/help_text.h"
#include "desktop/cli/launcher.h"
#include "desktop/cli/password_prompt.h"
#include "desktop/cli/sample_file.h"
#include "testsupport/file_mode.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_pipe.h"

namespace velora::cli {
namespace {

using testsupport::TempDir;

// The scan meets "Global Flags:" at its G before it could reach the "Flags:" inside it, so the
// longer heading is replaced whole. The third pair turns "Usage:" into "Flags:", which must stay
// English although a pair for "Flags:" exists.
TEST(HelpTextTest, PhrasesAreReplacedInOnePassLeftToRight) {
  const std::vector<std::pair<std::string, std::string>> phrases = {
      {"Global Flags:", "全局选项："}, {"Flags:", "选项："}, {"Usage:", "Flags:"}};
  EXPECT_EQ(ReplacePhrases("Usage:\nFlags:\nGlobal Flags:\n", phrases), "Flags:\n选项：\n全局选项：\n")
      << "replaced text is never replaced again";
  EXPECT_EQ(ReplacePhrases("no headings", phrases), "no headings");
  EXPECT_EQ(ReplacePhrases("Flags:", {}), "Flags:");
}

TEST(HelpTextTest, ChineseHintNamesTheCommandPath) {
  // HelpPhrases takes its language from the shared console object. It is set back to "en" before
  // the first assertion, because a failed ASSERT leaves the test at once and later tests would
  // then run in Chinese.
  console().language = "zh";
  std::vector<std::pair<std::string, std::string>> phrases = HelpPhrases("corvel config");
  console().language = "en";
  // The size must hold before back() is called, which is undefined on an empty vector.
  ASSERT_EQ(phrases.size(), 9u);
  EXPECT_EQ(phrases.back().first, "Use \"corvel config [command] --help\" for more information about a command.");
  EXPECT_EQ(phrases.back().second, "使用 \"corvel config [command] --help\" 查看命令帮助。");
}

// Gives each test an empty working directory and no locale variables. Both matter because
// selectCLILanguage opens "config.yaml" by a relative path and falls back to the environment, so a
// developer's own file or locale could otherwise decide the result.
class LanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) testsupport::SetEnv(name, std::nullopt);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // Runs before dir_ is destroyed, so the process has left the temporary directory by the time it
  // is removed; Windows refuses to delete a current directory.
  void TearDown() override { std::filesystem::current_path(previous_); }

  TempDir dir_;
  std::filesystem::path previous_;
};

TEST_F(LanguageTest, SourcesInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<const char*, const char*>> env;
    std::string file;  // config.yaml content ("" none)
    std::string want;
  };
  // Each row proves one step of the order. "xx" normalizes to nothing, so LANG decides. "-c
  // other.yaml" names a file that does not exist, and config.yaml with "pt" is then not tried,
  // which leaves "ar". An empty LC_ALL is skipped, but LC_MESSAGES=fr_FR ends the environment step
  // although French is not offered, so LANG=ja_JP is never looked at and the answer is "en".
  const std::vector<Case> cases = {
      {{"--lang", "ja", "version"}, {{"LANG", "ru_RU.UTF-8"}}, "language: pt\n", "ja"},
      {{"--lang=zh-Hant"}, {}, "", "zh-Hant"},
      {{"--lang", "xx"}, {{"LANG", "ru_RU.UTF-8"}}, "", "ru"},
      {{}, {{"LANG", "ru_RU.UTF-8"}}, "language: pt\n", "pt"},
      {{"-c", "other.yaml"}, {{"LANG", "ar_EG.UTF-8"}}, "language: pt\n", "ar"},
#ifndef _WIN32  // Windows takes the system languages from the user's settings, not LANGUAGE
      {{}, {{"LC_ALL", ""}, {"LANG", "fr_FR.UTF-8"}, {"LANGUAGE", "fr:zh_CN:ja"}}, "", "zh"},
#endif
      {{}, {{"LC_MESSAGES", "fr_FR.UTF-8"}, {"LANG", "ja_JP.UTF-8"}}, "", "en"},
      {{}, {{"LANG", "C.UTF-8"}}, "", "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.file);
    // Environment and working directory are shared by the rows, so both are reset before each one;
    // a variable left over from the row before could answer for the next.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) testsupport::SetEnv(name, std::nullopt);
    for (const auto& [name, value] : c.env) testsupport::SetEnv(name, value);
    std::filesystem::remove("config.yaml");
    // The temporary stream is destroyed at the end of this statement, which closes the file and
    // puts its content on disk before the language is chosen.
    if (!c.file.empty()) std::ofstream("config.yaml") << c.file;
    EXPECT_EQ(selectCLILanguage(c.args), c.want);
  }
}

TEST_F(LanguageTest, ConfigurationFileOfAtMostTwoMebibytes) {
  // The padding goes into a YAML comment, so the document stays valid at any size and only the
  // size limit can change the answer.
  const std::string head = "language: ja\n#";
  for (size_t size : {size_t{2097152}, size_t{2097153}}) {
    // The head is 14 bytes and the line end 1, so 2097137 fill characters give exactly 2097152
    // bytes, the largest file that is read. One more byte makes the file ignored, and with no
    // locale set the answer is "en".
    std::ofstream("config.yaml", std::ios::binary) << head << std::string(size - head.size() - 1, 'x') << "\n";
    ASSERT_EQ(std::filesystem::file_size("config.yaml"), size);
    EXPECT_EQ(selectCLILanguage({}), size <= 2097152 ? "ja" : "en") << size;
  }
  std::filesystem::remove("config.yaml");
  std::filesystem::create_directory("config.yaml");
  EXPECT_EQ(selectCLILanguage({}), "en") << "a folder is no configuration file";
}

// Every command that reads a configuration (check, connect, maintenance, quick start)
// refuses what is not a regular file by name, and reads no more than the limit allows.
TEST(ConfigReadTest, OnlyARegularFileWithinTheLimit) {
  TempDir dir("velora-cli-config");
  const std::filesystem::path folder = dir.path() / "folder.yaml";
  std::filesystem::create_directory(folder);
  std::vector<std::string> not_files = {testsupport::PathUtf8(folder)};
#ifndef _WIN32
  not_files.push_back("/dev/zero");  // would never end
#endif
  for (const std::string& path : not_files) {
    // The folder and the device are refused with the same message, which shows that the file type
    // is checked before any content is read.
    Result<Config> loaded = LoadConfigWithOptions(path, LoadConfigOptions{});
    ASSERT_FALSE(loaded.ok()) << path;
    EXPECT_EQ(loaded.error().message(), "Failed to read config file " + path + ": not a regular file");
  }
  const std::filesystem::path big = dir.path() / "big.json";
  std::ofstream(big, std::ios::binary) << "{}";
  // Grows the two-byte file to 67108864 bytes by appending zeros. The expected error names the
  // size limit and not a syntax error, so the length is judged before the content is parsed.
  std::filesystem::resize_file(big, 64u << 20);
  Result<Config> loaded = LoadConfigWithOptions(testsupport::PathUtf8(big), LoadConfigOptions{});
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "Failed to parse config file: configuration_size_limit");
}

TEST(PasswordWordTest, OneWordPerLine) {
  struct Case {
    std::string line;
    bool complete;
    bool ok;
    std::string word;
  };
  // Outer blanks and the carriage return of a Windows line end are trimmed, while a blank or tab
  // inside the word is refused. The second column changes no outcome here: "s3cret" passes and an
  // empty line fails with either value.
  const std::vector<Case> cases = {
      {"s3cret", true, true, "s3cret"},      {"  s3cret \r", true, true, "s3cret"},
      {"s3cret", false, true, "s3cret"},     {"", true, false, ""},
      {"   ", true, false, ""},              {"", false, false, ""},
      {"two words", true, false, ""},        {"tab\tinside", true, false, ""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = PasswordWord(c.line, c.complete);
    EXPECT_EQ(got.ok(), c.ok) << "[" << c.line << "]";
    if (got.ok()) {
      EXPECT_EQ(*got, c.word);
    }
  }
}

TEST(PasswordPromptTest, ReadsFromAStreamAndEndsWithTheToken) {
  std::FILE* input = std::tmpfile();
  std::fputs("  hunter2  \nrest\n", input);
  // C requires a repositioning call between writing and reading the same stream; this one also
  // returns to the first byte.
  std::rewind(input);
  // Only the first line counts, trimmed of its outer blanks; "rest" must not become part of the
  // password.
  Result<std::string> got = readCLIPassword(Context::Background(), input);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "hunter2");
  std::fclose(input);

  testsupport::TestPipe pipe;
  ASSERT_TRUE(pipe.ok());
  // Nothing is written to the pipe and its write end stays open, so a read blocks and only the
  // cancellation can end the call.
  std::FILE* silent = pipe.TakeReadStream();
  Ctx ctx = Context::WithCancel(Context::Background());
  std::thread cancel([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx->Cancel();
  });
  Result<std::string> cancelled = readCLIPassword(ctx, silent);
  // Joined before the assertions, since destroying a std::thread that is still joinable terminates
  // the program.
  cancel.join();
  EXPECT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(ctx->Err()));
  pipe.CloseWriteEnd();  // the reader thread sees the end and finishes
}

TEST(LauncherTest, Answers) {
  for (const char* yes : {"y", "Y", " yes ", "YES", "", "  "}) EXPECT_TRUE(Launcher::IsYes(yes)) << yes;
  for (const char* no : {"n", "no", "x", "yess"}) EXPECT_FALSE(Launcher::IsYes(no)) << no;
  // An answer that is not a number as a whole gives the default port, so "12x" does not become 12.
  // The range is not checked at this step.
  EXPECT_EQ(Launcher::PortAnswer(""), 11443);
  EXPECT_EQ(Launcher::PortAnswer("abc"), 11443);
  EXPECT_EQ(Launcher::PortAnswer("12x"), 11443);
  EXPECT_EQ(Launcher::PortAnswer(" 4443 "), 4443);
  EXPECT_EQ(Launcher::PortAnswer("70000"), 70000) << "taken as typed";
}

TEST(LauncherTest, InteractiveConfigurationStartsEmpty) {
  // The four answers are taken over, interface, MTU, DNS and certificate check get fixed values,
  // and the language stays empty. The route monitor being off tells this configuration from a copy
  // of DefaultConfig.
  Config c = Launcher::InteractiveConfig("vpn.test", 4443, "me", "pw");
  EXPECT_EQ(c.ServerHost, "vpn.test");
  EXPECT_EQ(c.ServerPort, 4443);
  EXPECT_EQ(c.TunInterface, "tun0");
  EXPECT_EQ(c.MTU, 1450);
  EXPECT_EQ(c.DNS, (std::vector<std::string>{"8.8.8.8", "8.8.4.4"}));
  EXPECT_TRUE(c.VerifyCert);
  EXPECT_TRUE(c.Language.empty());
  EXPECT_FALSE(c.EnableIPv6);
  EXPECT_FALSE(c.EnableRouteMonitor) << "not the defaults";
}

TEST(SampleFileTest, NeverOverwritesAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string target = dir / "sample.json";
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the file
  // was written.
  ASSERT_FALSE(WriteNewFile(target, "first\n", ".velorix-sample-"));
  EXPECT_EQ(testsupport::TestFileMode(target), 0600u);
  Error again = WriteNewFile(target, "second\n", ".velorix-sample-");
  EXPECT_TRUE(again);
  std::ifstream file(target);
  std::string line;
  std::getline(file, line);
  EXPECT_EQ(line, "first");
  // A missing parent folder is an error too; the writer does not create it.
  EXPECT_TRUE(WriteNewFile(dir / "missing/sample.json", "x", ".velorix-sample-"));
  // One success and two failures have happened by now, and none of them may leave a file with the
  // temporary prefix behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".velorix-sample-", 0), std::string::npos);
  }
}

// The two tray icon files: nine 32-bit images each, bitmaps up to 64 px and PNG at 128
// and 256 px.
TEST(TrayIconsTest, NineImagesOfTheExpectedSizes) {
  for (const char* name : {"tray_connected.ico", "tray_disconnected.ico"}) {
    SCOPED_TRACE(name);
    std::ifstream file(std::string(VELORA_SOURCE_DIR) + "/desktop/cli/icons/" + name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Icon files are little-endian. The cast to uint8_t comes first because char may be signed,
    // and a byte such as 0x80 would otherwise spread its sign into the upper bits.
    auto u16 = [&](size_t at) { return static_cast<unsigned>(static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8)); };
    auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
    ASSERT_GE(bytes.size(), 6u);
    EXPECT_EQ(u16(0), 0u);
    EXPECT_EQ(u16(2), 1u) << "an icon file";
    ASSERT_EQ(u16(4), 9u);
    const std::vector<unsigned> sizes = {16, 20, 24, 32, 40, 48, 64, 128, 256};
    for (size_t i = 0; i < 9; ++i) {
      // The directory follows the 6-byte header with 16 bytes per image, so the last entry, i = 8,
      // starts at byte 134.
      const size_t entry = 6 + 16 * i;
      // The size is held in one byte, which cannot express 256; the format stores 0 for it.
      const unsigned width = static_cast<uint8_t>(bytes[entry]) == 0 ? 256 : static_cast<uint8_t>(bytes[entry]);
      const unsigned height = static_cast<uint8_t>(bytes[entry + 1]) == 0 ? 256 : static_cast<uint8_t>(bytes[entry + 1]);
      EXPECT_EQ(width, sizes[i]);
      EXPECT_EQ(height, sizes[i]);
      EXPECT_EQ(u16(entry + 6), 32u) << "32-bit colour";
      const size_t length = u32(entry + 8);
      const size_t offset = u32(entry + 12);
      // Stops the test before the reads below could index past the end of the file.
      ASSERT_LE(offset + length, bytes.size());
      const std::string image = bytes.substr(offset, length);
      if (sizes[i] >= 128) {
        ASSERT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        // PNG numbers are big-endian, unlike those of the icon directory. The width is at byte 16,
        // after the 8-byte signature and the length and type of the first chunk.
        const unsigned png_width = (static_cast<uint8_t>(image[16]) << 24) | (static_cast<uint8_t>(image[17]) << 16) |
                                   (static_cast<uint8_t>(image[18]) << 8) | static_cast<uint8_t>(image[19]);
        EXPECT_EQ(png_width, sizes[i]);
      } else {
        EXPECT_EQ(u32(offset), 40u) << "a bitmap header";
        EXPECT_EQ(u32(offset + 4), sizes[i]);
        // An icon bitmap states the height of its colour rows and mask rows together, so the 16 px
        // image says 32.
        EXPECT_EQ(u32(offset + 8), 2 * sizes[i]) << "colour and mask";
        EXPECT_EQ(u16(offset + 14), 32u);
      }
    }
  }
}

}  // namespace
}  // namespace velora::cli
