// A long-lived child program spoken to over its standard streams: input written in
// pieces, output read as it comes, standard error handed to a sink on a thread of its
// own (so the child never blocks on it), and a kill that is safe from any thread at any
// time, also while another thread is blocked reading.
//
// Linux (worker_process_linux.cc): posix_spawn of the program path as given, in its own
// process group; input is a socket (a child that stopped reading gives an error, never
// SIGPIPE). Windows (worker_process_win.cc): CreateProcessW of the full program path
// with a hidden window and CREATE_NO_WINDOW inside a job object; only the three pipe
// ends are inherited.
//
// Thread-safety: Write/CloseInput and Read/CloseOutput each belong to one caller at a
// time; Kill, Exited, WaitFor and Wait may be called from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "desktop/foundation/os/process.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora {

class WorkerProcess {
 public:
  using StderrSink = std::function<void(std::string_view)>;

  // Starts `command` (its Input is ignored: input goes through Write).
  static Result<std::unique_ptr<WorkerProcess>> Start(const gatewayCommand& command, StderrSink on_stderr);
  // Platform destructors call Finish: a child that still runs is killed and waited for.
  virtual ~WorkerProcess() = default;

  // Writes all of `bytes` to the child's standard input.
  virtual Error Write(std::string_view bytes) = 0;
  virtual void CloseInput() = 0;
  // Up to `size` bytes of standard output; 0 at the end of the stream.
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
  virtual void CloseOutput() = 0;

  // Kills the child (and what it started); a no-op once it has exited.
  void Kill();
  // True once the child has exited; waits at most `timeout` for it.
  bool WaitFor(Clock::duration timeout);
  // Waits for the exit and for the standard error reader to finish; the exit error
  // ("exit status N" with ProcessExitCode, "signal: ...") or success.
  Error Wait();

 protected:
  // Starts the two threads of a started child: one runs `drain_stderr` to its end, the
  // other waits in `await_exit` and then, under the lock that Kill takes, collects the
  // exit with `reap` (so Kill never acts on a child that is gone).
  void Watch(std::function<void()> drain_stderr, std::function<void()> await_exit, std::function<Error()> reap);
  // Kills, waits and joins; the platform's destructor calls it before releasing handles.
  void Finish();
  // Kills the running child; called with the lock held, only before its exit was reaped.
  virtual void KillRunning() = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  Error exit_;
  std::thread stderr_reader_, waiter_;
  std::once_flag stderr_joined_;
};

}  // namespace velora
