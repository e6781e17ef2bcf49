/*
 * Forks a child that only sleeps in pause, then kills it in one step and collects it in another.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testsupport/child_process.h"

namespace velora::testsupport {

int64_t CurrentProcessId() { return ::getpid(); }

WaitingChild::WaitingChild() {
  pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  // A failed fork stores -1, so ok() is false and no later kill is sent to process id -1, which
  // would mean every process.
  pid_ = child;
}

WaitingChild::~WaitingChild() { Reap(); }

void WaitingChild::KillAndKeep() {
  if (!ok() || exited_) return;
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  // WNOWAIT waits for the exit without reaping, so waitpid in Reap still has a zombie to collect.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  exited_ = true;
}

void WaitingChild::Reap() {
  if (!ok()) return;
  KillAndKeep();
  ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
  pid_ = -1;
}

}  // namespace velora::testsupport
