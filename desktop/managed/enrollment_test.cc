#include "desktop/managed/enrollment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velora {
namespace {

TEST(EnrollmentToken, RulesOnTheReader) {
  struct Case {
    std::string input;
    std::string want;  // token, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"\n  abc-DEF_123~  \r\n", "abc-DEF_123~", true},
      {std::string(4096, 'x'), std::string(4096, 'x'), true},
      {std::string(4097, 'x'), "cannot read enrollment token or token exceeds size limit", false},
      {"   \n", "enrollment token is empty", false},
      {"two words", "enrollment token must be one printable ASCII value without whitespace", false},
      {"caf\xC3\xA9", "enrollment token must be one printable ASCII value without whitespace", false},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    Result<std::string> token = readEnrollmentToken("-", &in);
    ASSERT_EQ(token.ok(), c.ok) << c.input;
    EXPECT_EQ(c.ok ? *token : token.error().message(), c.want);
  }
  EXPECT_EQ(readEnrollmentToken("-", nullptr).error().message(), "enrollment token input is unavailable");
}

TEST(EnrollmentToken, FileMustBeARegularFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("token-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "token";
  std::ofstream(file) << "secret-token\n";
  EXPECT_EQ(*readEnrollmentToken(file.string(), nullptr), "secret-token");

  std::filesystem::create_symlink(file, dir / "link");
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& path : {dir, dir / "link", fifo}) {
    Result<std::string> token = readEnrollmentToken(path.string(), nullptr);
    ASSERT_FALSE(token.ok()) << path;
    EXPECT_EQ(token.error().message(), "enrollment token file must be a regular file") << path;
  }
  EXPECT_EQ(readEnrollmentToken((dir / "missing").string(), nullptr).error().message(),
            "cannot open enrollment token file");
  std::filesystem::remove_all(dir);
}

TEST(EnrollDevice, AnswersNotAvailableUntilBuilt) {
  Result<EnrollmentOutcome> outcome = enrollDevice(Context::Background(), nullptr, enrollmentOptions{});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(), "device enrollment is not available yet");
}

}  // namespace
}  // namespace velora
