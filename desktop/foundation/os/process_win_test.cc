// The Windows process runner with a child program of its own
// (process_test_child_win.cc, built beside this test program).
#include <windows.h>

#include <gtest/gtest.h>

#include "desktop/foundation/os/gateway_runner.h"
#include "desktop/foundation/os/process.h"
#include "internal/runtime/utf16.h"

namespace velora {
namespace {

// The child's path beside this test program: C:\t\tests.exe gives C:\t\process_test_child.exe. The
// + 1 keeps the backslash.
std::string ChildPath() {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string path = WideToUtf8(std::wstring_view(self, n));
  return path.substr(0, path.find_last_of('\\') + 1) + "process_test_child.exe";
}

// The first element of `args` picks the child's mode.
CommandOutput RunChild(const Ctx& ctx, std::vector<std::string> args, std::string input = "") {
  return runProcess(ctx, {ChildPath(), std::move(args), std::move(input)});
}

// The child writes "out", then "err", and only then reads its input. Both streams share one pipe,
// so the combined text has a fixed order.
TEST(WindowsRunProcess, CollectsOutputAndErrorTogetherAndFeedsInput) {
  CommandOutput out = RunChild(Context::Background(), {"echo"}, "hello\r\n");
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.output, "out\nerr\nhello\r\n");
}

// Separates a program that ran and failed, which carries an exit code, from one that never
// started, which carries none.
TEST(WindowsRunProcess, ReportsExitCodesAndStartFailures) {
  CommandOutput failed = RunChild(Context::Background(), {"exit", "3"});
  EXPECT_EQ(failed.error.message(), "exit status 3");
  EXPECT_EQ(processExitCode(failed.error), 3);
  EXPECT_EQ(processExitCode(gatewayExecRunner().Run(Context::Background(), {ChildPath(), {"exit", "1"}, ""}).error), 1)
      << "the runner's wrapped failure keeps the code";
  EXPECT_TRUE(RunChild(Context::Background(), {"exit", "0"}).error.ok());

  CommandOutput missing = runProcess(Context::Background(), {"C:\\nonexistent\\program.exe", {}, ""});
  // ERROR_PATH_NOT_FOUND: the folder is missing too.
  EXPECT_EQ(missing.error.message(), "start C:\\nonexistent\\program.exe: Windows error 3");
  EXPECT_EQ(processExitCode(missing.error), std::nullopt);
}

// A round trip through the command line: the runner joins the arguments into one string and the
// child splits it again with the system's parser. Spaces, quotes and backslashes before a quote
// are the hard cases.
TEST(WindowsRunProcess, EachArgumentArrivesAsItWasGiven) {
  const std::vector<std::string> args = {
      "plain", "", "two words", "tab\there", "quote\"inside", "\"quoted\"", "back\\slash", "trailing\\",
      "trailing two\\\\", "\\\"mixed\\\\\"", "a&b|c<d>e^f", "%PATH%", "$(id) 'q'", "以太网 2", "-EncodedCommand",
  };
  std::vector<std::string> command = {"args"};
  command.insert(command.end(), args.begin(), args.end());
  CommandOutput out = RunChild(Context::Background(), command);
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  std::string want;
  // The empty argument must come back as an empty line, so losing it would change the text.
  for (const std::string& a : args) want += a + "\n";
  EXPECT_EQ(out.output, want);
}

// Moves 4 MiB each way, far more than a pipe buffers. First the child writes 64 chunks of 65536
// bytes.
TEST(WindowsRunProcess, LargeInputAndOutputDoNotDeadlock) {
  CommandOutput out = RunChild(Context::Background(), {"bytes", "4194304"});
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.output, std::string(4 << 20, 'x'));
  const std::string input(4 << 20, 'y');
  // In "echo" the child writes back while it still has input to read. A runner that sent the whole
  // input before reading would block on a full pipe, with the child blocked on the other.
  out = RunChild(Context::Background(), {"echo"}, input);
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.output, "out\nerr\n" + input);
}

TEST(WindowsRunProcess, TheContextEndKillsTheProcessTree) {
  Ctx done = Context::WithCancel(Context::Background());
  done->Cancel();
  // runProcess checks the context before it creates anything, so here no child is started.
  EXPECT_TRUE(RunChild(done, {"sleep"}).error.Is(kErrCanceled));

  // The deadline may come before the child has written anything (a process starts
  // slowly under Wine), so only the end is checked.
  Ctx ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(500));
  // The child never exits by itself, so this call can only return through the deadline.
  CommandOutput out = RunChild(ctx, {"sleep"});
  EXPECT_TRUE(out.error.Is(kErrDeadlineExceeded)) << out.error.message();

  // A grandchild holding the output open goes with its parent, so the call returns.
  Ctx tree = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(500));
  out = RunChild(tree, {"spawn"});
  EXPECT_TRUE(out.error.Is(kErrDeadlineExceeded)) << out.error.message();
}

}  // namespace
}  // namespace velora
