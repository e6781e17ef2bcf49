// Starting external programs: one program, its arguments passed one by one (never
// through a shell), optional standard input, standard output and error collected
// together, stopped when the caller's context ends.
//
// Linux (process_linux.cc): posix_spawn of the program path as given (no search path),
// in its own process group, which is killed when the context ends. Windows
// (process_win.cc): CreateProcessW of the full program path with a hidden window and
// CREATE_NO_WINDOW, inside a job object that is terminated when the context ends.
//
// Stateless: each call starts its own process; any thread may call, concurrently.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace velora {

// An external command (its JSON keys are "program", "args", "stdin").
struct gatewayCommand {
  std::string Program;            // full path of the executable
  std::vector<std::string> Args;  // arguments, passed one by one
  std::string Input;              // written to standard input (empty: no input)
};

// Combined output and, on failure, the cause.
struct CommandOutput {
  std::string output;
  Error error;  // start failure, "exit status N", "signal: ...", or the context's error
};

// Carried (Error::As) by the "exit status N" error of a program that ran and exited
// with a non-zero code, so callers decide on the code rather than on localised output.
struct ProcessExitCode {
  int code = 0;
};
// The exit code carried by `err` or any error it wraps; nullopt when it carries none.
std::optional<int> processExitCode(const Error& err);

// Runs the command until it exits or `ctx` ends (then the process is killed and the
// error is ctx->Err(), so a time-out Is kErrDeadlineExceeded).
CommandOutput runProcess(const Ctx& ctx, const gatewayCommand& command);

}  // namespace velora
