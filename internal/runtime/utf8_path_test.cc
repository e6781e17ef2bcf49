/*
 * Takes a non-ASCII folder name through path conversion, directory creation, file access and an
 * environment variable, and expects the same UTF-8 bytes back each time.
 */
#include "internal/runtime/utf8_path.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// Outside every single ANSI code page: a code-page conversion turns part of it into '?'.
const std::string kFolder = "Zo\xC3\xAB \xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF";  // "Zoë データ"

// Lists the entries directly inside `dir`. The iteration order is unspecified, which does not
// matter while callers expect a single entry.
std::vector<std::string> NamesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.push_back(PathToUtf8(entry.path().filename()));
  }
  return names;
}

TEST(Utf8Path, NonAsciiNamesRoundTripThroughPathsAndFiles) {
  testsupport::TempDir temp{"velora-utf8"};
  EXPECT_EQ(PathToUtf8(PathFromUtf8(kFolder)), kFolder);

  const std::string folder = JoinUtf8(temp.str(), kFolder);
  // The path join inserts the platform's preferred separator, so the expected text uses it instead
  // of a fixed slash.
  EXPECT_EQ(folder, temp.str() + static_cast<char>(fs::path::preferred_separator) + kFolder);
  ASSERT_TRUE(fs::create_directory(PathFromUtf8(folder)));
  // Listing the parent shows the name actually stored on disk; a name garbled the same way on
  // creation and lookup would otherwise go unnoticed.
  EXPECT_EQ(NamesIn(temp.path()), std::vector<std::string>{kFolder});

  const std::string file = JoinUtf8(folder, kFolder + ".log");
  // Append mode creates the file, and binary mode keeps Windows from turning "\n" into "\r\n".
  std::FILE* out = OpenFileUtf8(file, "ab");
  ASSERT_NE(out, nullptr);
  ASSERT_GE(std::fputs("line\n", out), 0);
  ASSERT_EQ(std::fclose(out), 0);
  EXPECT_EQ(NamesIn(PathFromUtf8(folder)), std::vector<std::string>{kFolder + ".log"});
  EXPECT_EQ(testsupport::ReadTestFile(PathFromUtf8(file)), "line\n");

  // Mode "r" does not create a file, so a missing name has to give null.
  EXPECT_EQ(OpenFileUtf8(JoinUtf8(folder, "missing.log"), "r"), nullptr);
}

TEST(Utf8Path, EnvironmentValuesComeBackAsUtf8) {
  {
    testsupport::ScopedEnv set("VELORA_UTF8_PATH_TEST", kFolder);
    EXPECT_EQ(GetEnvUtf8("VELORA_UTF8_PATH_TEST"), kFolder);
  }
  testsupport::ScopedEnv unset("VELORA_UTF8_PATH_TEST", std::nullopt);
  EXPECT_EQ(GetEnvUtf8("VELORA_UTF8_PATH_TEST"), "");
}

}  // namespace
}  // namespace velora
