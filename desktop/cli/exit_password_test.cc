#include "desktop/cli/exit_password.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#ifdef __GLIBC__
#include <unistd.h>
#endif

namespace velora::cli {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A file holding `content`, positioned at its start (no terminal).
File fileWith(const std::string& content) {
  File file(std::tmpfile());
  EXPECT_NE(file, nullptr);
  std::fwrite(content.data(), 1, content.size(), file.get());
  std::rewind(file.get());
  return file;
}

TEST(ExitPasswordStdin, TakesExactlyOneLineOfAtMost1024Bytes) {
  const std::string longest(1024, 'p');
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // empty: refused with invalid_options
  } cases[] = {
      {"line with LF", "hunter2\n", "hunter2"},
      {"no line end", "hunter2", "hunter2"},
      {"CRLF", "hunter2\r\n", "hunter2"},
      {"1024 bytes and CRLF", longest + "\r\n", longest},
      {"1024 bytes and LF", longest + "\n", longest},
      {"1025 bytes", longest + "p", ""},
      {"1025 bytes and CRLF", longest + "p\r\n", ""},
      {"far too long", std::string(5000, 'p'), ""},
      {"two lines", "one\ntwo\n", ""},
      {"CR inside", "hun\rter\n", ""},
      {"NUL inside", std::string("hun\0ter\n", 8), ""},
      {"empty", "", ""},
      {"line end only", "\r\n", ""},
      {"LF then CR", "hunter2\n\r", ""},
      {"UTF-8", "p\xc3\xa4ss\n", "p\xc3\xa4ss"},
      {"bytes that are no UTF-8", "pass\xff\xfe\n", ""},
      {"truncated sequence", "pass\xc3", ""},
  };
  for (const Case& c : cases) {
    File file = fileWith(c.input);
    Result<std::string> got = readExitPasswordStdin(file.get());
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), "invalid_options") << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

#ifdef __GLIBC__
// The bytes go from the descriptor into the reader's own wiped buffer: stdio never even
// allocates a buffer of its own for the input (nothing would ever wipe it).
TEST(ExitPasswordStdin, ReadsPastTheStdioBuffer) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "hunter2\n", 8), 8);
  ::close(fds[1]);
  File input(::fdopen(fds[0], "r"));
  ASSERT_NE(input, nullptr);
  Result<std::string> got = readExitPasswordStdin(input.get());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "hunter2");
  EXPECT_EQ(input->_IO_buf_base, nullptr);
}
#endif

TEST(ExitPasswordConsole, InputThatIsNoConsoleIsRefused) {
  File file = fileWith("hunter2\n");
  Result<std::string> got = readNetworkExitPassword(file.get());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "invalid_options");
  // Nothing was consumed: the refusal comes before any read.
  EXPECT_EQ(std::ftell(file.get()), 0);
}

}  // namespace
}  // namespace velora::cli
