// A second live process for tests that need one: it only waits until it is killed.
// Linux forks; Windows starts the system's cmd.exe reading commands from a pipe that
// this object holds open.
#pragma once

#include <cstdint>

namespace velora::testsupport {

// The id of this process.
int64_t CurrentProcessId();

class WaitingChild {
 public:
  WaitingChild();
  // Kills and reaps the child if it still runs.
  ~WaitingChild();
  WaitingChild(const WaitingChild&) = delete;
  WaitingChild& operator=(const WaitingChild&) = delete;

  bool ok() const { return pid_ > 0; }
  int64_t pid() const { return pid_; }
  // Kills the child and waits until it has exited, but keeps it unreaped (Linux: a
  // zombie; Windows: its process handle stays open), the state in which a process id
  // still names a process that no longer runs.
  void KillAndKeep();
  // Releases what KillAndKeep kept; the id then names nothing.
  void Reap();

 private:
  int64_t pid_ = -1;
  bool exited_ = false;
#ifdef _WIN32
  void* process_ = nullptr;
  void* input_ = nullptr;  // write end of the child's standard input
#endif
};

}  // namespace velora::testsupport
