/*
 * Checks what an enrollment takes in: the token read from a stream or a file, the options that
 * must be present, and the endpoint built from the control URL. Most error texts are compared as
 * literals, so a changed message must be changed here too. The token and URL cases are tables in
 * which one column holds either the value or the error text. No test contacts a server.
 */
#include "desktop/managed/enrollment.h"

#include "desktop/managed/enrollment_endpoint.h"
#include "desktop/managed/token_file.h"
#include "testsupport/file_mode.h"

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
  // The limit itself is allowed: 4096 characters pass and 4097 fail. Whitespace around the token
  // is cut off, whitespace inside it is an error, and input of whitespace alone counts as empty.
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
    // This has to be an ASSERT, because the next line dereferences the token on the strength of
    // c.ok alone.
    ASSERT_EQ(token.ok(), c.ok) << c.input;
    EXPECT_EQ(c.ok ? *token : token.error().message(), c.want);
  }
  EXPECT_EQ(readEnrollmentToken("-", nullptr).error().message(), "enrollment token input is unavailable");
}

TEST(EnrollmentToken, FileMustBeARegularFile) {
  testsupport::TempDir dir("token-test");
  const std::string file = dir / "token";
  std::ofstream(testsupport::Utf8Path(file)) << "secret-token\n";
  // Only the mode differs between the two reads of this file: 0600 is accepted, 0644 is refused.
  ASSERT_TRUE(testsupport::SetTestFileMode(file, 0600));
  EXPECT_EQ(*readEnrollmentToken(file, nullptr), "secret-token");
  ASSERT_TRUE(testsupport::SetTestFileMode(file, 0644));
  EXPECT_EQ(readEnrollmentToken(file, nullptr).error().message(), kTokenFileNotPrivate);
  Result<std::string> folder = readEnrollmentToken(dir.str(), nullptr);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "enrollment token file must be a regular file");
  EXPECT_EQ(readEnrollmentToken(dir / "missing", nullptr).error().message(), "cannot open enrollment token file");
}

TEST(EnrollDevice, EmptyOptionsAreRefusedFirst) {
  // The second argument is null, so the options must be refused before it is needed.
  Result<EnrollmentOutcome> outcome = enrollDevice(Context::Background(), nullptr, enrollmentOptions{});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(), "control-url, account, name, token-file, output and host are required");
}

TEST(EnrollmentEndpoint, SchemesHostsAndPaths) {
  const std::string base = "control-url must be an HTTP(S) base URL without user information, query or fragment";
  const std::string plain = "unencrypted HTTP enrollment is allowed only for localhost or a literal loopback address";
  const std::string scheme = "control-url requires HTTPS (HTTP is allowed only on loopback)";
  struct Case {
    std::string url, want;
  };
  // The path is cleaned before the API path is appended: /a/../b//c becomes /b/c. The scheme is
  // lowered, while the host keeps its case and a given port stays, even 443. Over HTTP,
  // localhost.example.com is refused because a host that merely starts with localhost is not
  // loopback. A bare ? counts as a query, and port 99999 is over 65535.
  const std::vector<Case> cases = {
      {"https://control.example.com", "https://control.example.com/api/v1/devices/enroll"},
      {"https://control.example.com/base/", "https://control.example.com/base/api/v1/devices/enroll"},
      {"https://control.example.com:8443/a/../b//c", "https://control.example.com:8443/b/c/api/v1/devices/enroll"},
      {"HTTPS://[2001:db8::1]:443", "https://[2001:db8::1]:443/api/v1/devices/enroll"},
      {"http://localhost:8080", "http://localhost:8080/api/v1/devices/enroll"},
      {"http://LocalHost", "http://LocalHost/api/v1/devices/enroll"},
      {"http://127.0.0.1", "http://127.0.0.1/api/v1/devices/enroll"},
      {"http://[::1]:80/x", "http://[::1]:80/x/api/v1/devices/enroll"},
      {"http://10.0.0.1", plain},
      {"http://localhost.example.com", plain},
      {"ftp://control.example.com", scheme},
      {"https://control.example.com?", base},
      {"https://control.example.com/#top", base},
      {"https://user:pw@control.example.com", base},
      {"https:control.example.com", base},
      {"https://", base},
      {"https://control.example.com:99999", base},
      {"https://control example.com", base},
      {"control.example.com", base},
  };
  for (const Case& c : cases) {
    Result<std::string> got = enrollmentEndpoint(c.url);
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.url;
  }
}

}  // namespace
}  // namespace velora
