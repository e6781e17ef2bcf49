/*
 * Runs small system programs through runProcess, and through the gatewayExecRunner layered on it,
 * and compares output, error text and exit codes. The cases cover input and output, the
 * environment, start failures and the end of the context. The time-out cases pair a 300 ms limit
 * with 30 s sleeps, so a process that was not killed would show up as a long delay.
 */
#include "desktop/foundation/os/process.h"

#include <gtest/gtest.h>

#include "desktop/foundation/os/gateway_runner.h"
#include "testsupport/scoped_env.h"

namespace velora {
namespace {

TEST(RunProcess, CollectsOutputAndErrorTogetherAndFeedsInput) {
  // The order of the two lines is fixed because the shell writes them one after the other into the
  // same pipe.
  CommandOutput out = runProcess(Context::Background(),
                                 {"/bin/sh", {"-c", "read line; echo out:$line; echo err:$line >&2"}, "hello\n"});
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.output, "out:hello\nerr:hello\n");
}

TEST(RunProcess, ArgumentsAreNeverParsedByAShell) {
  // A shell would have run id, split the second argument at the semicolon and removed the quotes;
  // here each argument arrives unchanged.
  CommandOutput out = runProcess(Context::Background(), {"/bin/echo", {"$(id)", "a;b", "'q'"}, ""});
  ASSERT_TRUE(out.error.ok());
  EXPECT_EQ(out.output, "$(id) a;b 'q'\n");
}

// Tools speak to this program, not to the user: their messages come in the C locale
// whatever language the system has, and the rest of the environment is kept.
TEST(RunProcess, ToolsRunInTheCLocale) {
  testsupport::ScopedEnv language("LANGUAGE", "ja");
  testsupport::ScopedEnv all("LC_ALL", "ja_JP.UTF-8");
  testsupport::ScopedEnv messages("LC_MESSAGES", "ja_JP.UTF-8");
  testsupport::ScopedEnv lang("LANG", "ja_JP.UTF-8");
  testsupport::ScopedEnv kept("VELORA_KEPT", "yes");
  // The form ${NAME-unset} prints "unset" only for a variable that is absent, not for an empty
  // one, so this shows that the language variables were removed.
  CommandOutput out = runProcess(
      Context::Background(),
      {"/bin/sh", {"-c", "echo \"[$LC_ALL][${LANGUAGE-unset}][${LC_MESSAGES-unset}][${LANG-unset}][$VELORA_KEPT]\""}, ""});
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.output, "[C][unset][unset][unset][yes]\n");
  // A tool's own message of a missing file, as the program reads it.
  out = runProcess(Context::Background(), {"/bin/ls", {"/nonexistent-velora-path"}, ""});
  EXPECT_NE(out.output.find("No such file or directory"), std::string::npos) << out.output;
}

TEST(RunProcess, LargeInputAndOutputDoNotDeadlock) {
  // 4 << 20 is 4194304 bytes, far more than pipes and sockets usually buffer. cat writes while it
  // reads, so sending all the input before reading any output would block both sides.
  std::string input(4 << 20, 'x');
  CommandOutput out = runProcess(Context::Background(), {"/bin/cat", {}, input});
  ASSERT_TRUE(out.error.ok());
  EXPECT_EQ(out.output.size(), input.size());
}

TEST(RunProcess, ReportsStartFailuresAndExitStatus) {
  CommandOutput missing = runProcess(Context::Background(), {"/nonexistent/program", {}, ""});
  EXPECT_EQ(missing.error.message(), "fork/exec /nonexistent/program: No such file or directory");
  CommandOutput bare = runProcess(Context::Background(), {"echo", {"x"}, ""});
  EXPECT_FALSE(bare.error.ok()) << "a bare name must not be looked up on the search path";
  CommandOutput failed = runProcess(Context::Background(), {"/bin/sh", {"-c", "echo no; exit 3"}, ""});
  EXPECT_EQ(failed.error.message(), "exit status 3");
  EXPECT_EQ(failed.output, "no\n");
  // The code is read from the error value, not parsed from its message.
  EXPECT_EQ(processExitCode(failed.error), 3);
  EXPECT_EQ(processExitCode(gatewayExecRunner().Run(Context::Background(), {"/bin/sh", {"-c", "exit 1"}, ""}).error), 1)
      << "the runner's wrapped failure keeps the code";
  // A program that never started has no exit status, so the result is empty rather than 0 or some
  // error number.
  EXPECT_EQ(processExitCode(missing.error), std::nullopt);
}

TEST(RunProcess, AnEndedContextKillsTheProcessGroup) {
  Ctx done = Context::WithCancel(Context::Background());
  // The context has ended before the call, so runProcess returns at its first check and sleep is
  // never started.
  done->Cancel();
  EXPECT_TRUE(runProcess(done, {"/bin/sleep", {"30"}, ""}).error.Is(kErrCanceled));

  // A grandchild holding the output open is killed with its parent.
  Ctx ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto start = Clock::now();
  // The background sleep inherits the output pipe, so killing the shell alone would leave a
  // process behind that still holds it open.
  CommandOutput out = runProcess(ctx, {"/bin/sh", {"-c", "echo started; sleep 30 & sleep 30"}, ""});
  EXPECT_TRUE(out.error.Is(kErrDeadlineExceeded)) << out.error.message();
  // Output collected before the time-out is returned along with the error.
  EXPECT_EQ(out.output, "started\n");
  // The 20 s bound leaves room for a slow machine yet stays below the 30 s sleep, so passing means
  // the sleep was cut short.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));

  // A process that closed its output is still stopped by the context.
  Ctx closed = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  // The shell closes both of its outputs and then sleeps, which ends the output loop early and
  // exercises the separate wait for the process.
  out = runProcess(closed, {"/bin/sh", {"-c", "echo closing; exec >&- 2>&-; sleep 30"}, ""});
  EXPECT_TRUE(out.error.Is(kErrDeadlineExceeded)) << out.error.message();
  EXPECT_EQ(out.output, "closing\n");
}

TEST(GatewayExecRunner, WrapsFailuresWithCommandAndOutput) {
  gatewayExecRunner runner;
  CommandOutput ok = runner.Run(Context::Background(), {"/bin/echo", {"fine"}, ""});
  EXPECT_TRUE(ok.error.ok());
  EXPECT_EQ(ok.output, "fine\n");
  CommandOutput failed = runner.Run(Context::Background(), {"/bin/sh", {"-c", "echo '  broken  '; exit 1"}, ""});
  // The message joins program, arguments, cause and trimmed output, while the output field keeps
  // its spaces and newline, as the next check shows.
  EXPECT_EQ(failed.error.message(), "/bin/sh [-c echo '  broken  '; exit 1]: exit status 1 (broken)");
  EXPECT_EQ(failed.output, "  broken  \n");
  Ctx done = Context::WithCancel(Context::Background());
  done->Cancel();
  CommandOutput cancelled = runner.Run(done, {"/bin/sleep", {"30"}, ""});
  EXPECT_TRUE(cancelled.error.Is(kErrCanceled));
  // With no output the parentheses stay empty, and the wrapped error still matches kErrCanceled.
  EXPECT_EQ(cancelled.error.message(), "/bin/sleep [30]: context canceled ()");
}

}  // namespace
}  // namespace velora
