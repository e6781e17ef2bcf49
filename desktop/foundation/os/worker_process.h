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

#include <functional>
#include <memory>
#include <string_view>

#include "desktop/foundation/os/process.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora {

class WorkerProcess {
 public:
  using StderrSink = std::function<void(std::string_view)>;

  // Starts `command` (its Input is ignored: input goes through Write).
  static Result<std::unique_ptr<WorkerProcess>> Start(const gatewayCommand& command, StderrSink on_stderr);
  // Kills a child that still runs and waits for it and the standard error reader.
  virtual ~WorkerProcess() = default;

  // Writes all of `bytes` to the child's standard input.
  virtual Error Write(std::string_view bytes) = 0;
  virtual void CloseInput() = 0;
  // Up to `size` bytes of standard output; 0 at the end of the stream.
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
  virtual void CloseOutput() = 0;

  // Kills the child (and what it started); a no-op once it has been reaped.
  virtual void Kill() = 0;
  // True once the child has exited; waits at most `timeout` for it.
  virtual bool WaitFor(Clock::duration timeout) = 0;
  // Waits for the exit and for the standard error reader to finish; the exit error
  // ("exit status N" with ProcessExitCode, "signal: ...") or success.
  virtual Error Wait() = 0;
};

}  // namespace velora
