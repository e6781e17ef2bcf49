#include "desktop/managed/enrollment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testsupport/temp_dir.h"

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
  testsupport::TempDir dir("token-test");
  const std::string file = dir / "token";
  std::ofstream(testsupport::Utf8Path(file)) << "secret-token\n";
  EXPECT_EQ(*readEnrollmentToken(file, nullptr), "secret-token");
  Result<std::string> folder = readEnrollmentToken(dir.str(), nullptr);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "enrollment token file must be a regular file");
  EXPECT_EQ(readEnrollmentToken(dir / "missing", nullptr).error().message(), "cannot open enrollment token file");
}

TEST(EnrollDevice, AnswersNotAvailableUntilBuilt) {
  Result<EnrollmentOutcome> outcome = enrollDevice(Context::Background(), nullptr, enrollmentOptions{});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(), "device enrollment is not available yet");
}

}  // namespace
}  // namespace velora
