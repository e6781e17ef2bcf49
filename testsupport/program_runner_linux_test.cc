#include "testsupport/program_runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace velora::cli::testing {
namespace {

using namespace std::chrono_literals;

// A child started either way sees the same folder, environment (the locale overrides
// dropped, the given variables on top) and standard streams.
TEST(TestProgramRunner, SpawnedAndForkedChildrenSeeTheSameWorld) {
  ::setenv("LC_ALL", "C", 1);
  ::setenv("TESTRUNNER_KEPT", "kept", 1);
  ::setenv("TESTRUNNER_OVERRIDDEN", "old", 1);
  TempDir dir;
  std::string outputs[2];
  for (bool spawn : {false, true}) {
    ProcessOptions o;
    o.argv = {"sh", "-c",
              "pwd; echo \"[$LC_ALL][$TESTRUNNER_KEPT][$TESTRUNNER_OVERRIDDEN][$TESTRUNNER_NEW]\"; read x; "
              "echo \"in:$x\"; echo err >&2; exit 3"};
    o.cwd = dir.path();
    o.env = {{"TESTRUNNER_OVERRIDDEN", "new"}, {"TESTRUNNER_NEW", "added"}};
    o.spawn = spawn;
    Process p(o);
    ASSERT_GT(p.pid(), 0);
    p.Write("hello\n");
    p.CloseInput();
    EXPECT_EQ(p.Wait(10s), 3);
    p.JoinReaders();
    EXPECT_EQ(p.Err(), "err\n");
    outputs[spawn] = p.Out();
  }
  ::unsetenv("LC_ALL");
  ::unsetenv("TESTRUNNER_KEPT");
  ::unsetenv("TESTRUNNER_OVERRIDDEN");
  EXPECT_EQ(outputs[0], dir.path() + "\n[][kept][new][added]\nin:hello\n");
  EXPECT_EQ(outputs[1], outputs[0]);
}

TEST(TestProgramRunner, ASpawnOfAMissingProgramGivesNoChild) {
  ProcessOptions o;
  o.argv = {"/nonexistent/program"};
  o.spawn = true;
  Process p(o);
  EXPECT_LE(p.pid(), 0);  // posix_spawn reports the failed start itself
  EXPECT_EQ(p.Wait(1s), std::nullopt);
}

}  // namespace
}  // namespace velora::cli::testing
