// Test support: running the real corvel program (and its neighbours) as a child process
// with its own working folder, environment and standard streams, or on a terminal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velora::cli::testing {

// A folder removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct ProcessOptions {
  std::vector<std::string> argv;
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;  // set on top of this process's environment
  bool terminal = false;  // standard streams on a new pseudo-terminal (a session of its own)
  // Starts the child with posix_spawn (not with a terminal): this process's memory is not
  // copied, so its threads take no copy-on-write faults afterwards (benchmarks that count
  // their own CPU time).
  bool spawn = false;
};

class Process {
 public:
  explicit Process(const ProcessOptions& options);
  ~Process();  // kills a child that still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string Out();  // standard output so far (everything on a terminal)
  std::string Err();  // standard error so far
  // Waits until `text` appears on standard output or error; false after `timeout`.
  bool WaitForText(const std::string& text, std::chrono::milliseconds timeout);
  void Signal(int signal);
  void Write(const std::string& bytes);  // to standard input or the terminal
  void CloseInput();                     // end of standard input (not on a terminal)
  // Waits for the output readers (after the child ended; closes a terminal).
  void JoinReaders();
  // The exit status (128 + signal when killed), or nothing after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Whether the terminal echoes input (terminal processes; also after the child ended).
  bool TerminalEchoes() const;

 private:
  void Drain(int fd, std::string* into);

  pid_t pid_ = -1;
  std::optional<int> status_;
  int input_ = -1;
  int terminal_ = -1;  // the terminal's other side, kept open to inspect its mode
  std::mutex mu_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

// The built corvel and testpeer programs.
std::string CorvelPath();
std::string TestPeerPath();

// Runs to the end (at most `timeout`); returns (status, stdout, stderr).
struct RunResult {
  int status = -1;
  std::string out, err;
  std::string all() const { return out + err; }
};
RunResult RunToEnd(const ProcessOptions& options, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The file's bytes ("" when unreadable); whether it exists.
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

}  // namespace velora::cli::testing
