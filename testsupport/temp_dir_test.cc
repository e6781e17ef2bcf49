// The portable test helpers, run on both platforms.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "testsupport/file_mode.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_pipe.h"

namespace velora::testsupport {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, FreshFoldersGoWithTheirContents) {
  // Outlives the inner scope, so the path can be checked after both destructors ran.
  fs::path kept;
  {
    TempDir a("velora-\xE6\xB5\x8B\xE8\xAF\x95");  // a prefix outside ASCII
    TempDir b("velora-\xE6\xB5\x8B\xE8\xAF\x95");
    ASSERT_TRUE(fs::is_directory(a.path()));
    // Both objects are alive with the same prefix, so only the random suffix can keep them apart.
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_empty(a.path()));
    EXPECT_NE(a.str().find("velora-\xE6\xB5\x8B\xE8\xAF\x95-"), std::string::npos) << a.str();
    EXPECT_EQ(Utf8Path(a.str()), a.path()) << "UTF-8 text and path convert both ways";
    fs::create_directories(Utf8Path(a / "sub/deeper"));
    // The temporary stream is destroyed at the semicolon, which flushes and closes the file before
    // the next check.
    std::ofstream(Utf8Path(a / "sub/deeper/file")) << "x";
    EXPECT_TRUE(fs::exists(a.path() / "sub" / "deeper" / "file"));
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(FileModeTest, PrivateAndSharedModesReadBack) {
  TempDir dir;
  const std::string file = dir / "f";
  std::ofstream(Utf8Path(file)) << "x";
  ASSERT_TRUE(SetTestFileMode(file, 0600));
  EXPECT_EQ(TestFileMode(file), 0600u);
  ASSERT_TRUE(SetTestFileMode(file, 0644));
  // Passes when either the group or the others read bit is set; the exact mode is not compared.
  EXPECT_NE(TestFileMode(file) & 044, 0u) << "others may read";
  ASSERT_TRUE(SetTestFileMode(dir.str(), 0700));
  EXPECT_EQ(TestFileMode(dir.str()), 0700u);
  EXPECT_EQ(TestFileMode(dir / "missing"), 0u);
}

TEST(ScopedEnvTest, RestoresSetAndUnsetVariables) {
  const std::string name = "VELORA_SCOPED_ENV_TEST";
  // Starts from an unset variable, so the last check proves that the outer ScopedEnv removes it
  // again rather than leaving an empty value.
  SetEnv(name, std::nullopt);
  {
    ScopedEnv set(name, "\xC3\xA4-value");
    EXPECT_EQ(GetEnv(name), "\xC3\xA4-value");
    {
      ScopedEnv unset(name, std::nullopt);
      EXPECT_EQ(GetEnv(name), std::nullopt);
    }
    EXPECT_EQ(GetEnv(name), "\xC3\xA4-value");
  }
  EXPECT_EQ(GetEnv(name), std::nullopt);
}

TEST(TestPipeTest, TheReaderSeesTheEndWhenTheWriterCloses) {
  TestPipe pipe;
  ASSERT_TRUE(pipe.ok());
  std::FILE* in = pipe.TakeReadStream();
  ASSERT_NE(in, nullptr);
  // Nothing was written, and a read would block for as long as a write end stayed open.
  pipe.CloseWriteEnd();
  EXPECT_EQ(std::fgetc(in), EOF);
  // The stream took over the descriptor, so the test closes it and not the pipe.
  std::fclose(in);
}

}  // namespace
}  // namespace velora::testsupport
