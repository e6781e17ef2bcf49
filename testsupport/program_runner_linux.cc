/*
 * Starts a child by fork or posix_spawn, with pipes or a pseudo-terminal as its standard streams,
 * and collects what it writes. Reader threads append to out_ and err_ under mu_ while callers poll
 * those strings. Wait reaps the child and keeps its status, which Signal and the destructor check
 * so that a reaped pid is not signalled. The order for complete output is to end the input, wait,
 * join the readers and then read the strings, as RunToEnd does.
 */
#include "testsupport/program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velora::cli::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, hence the mutable string. If it fails, path_ stays empty
  // and the destructor removes nothing.
  std::string pattern = (std::filesystem::temp_directory_path() / "corvel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

namespace {

// The child's environment: this process's, less the locale overrides, plus `extra`.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view text(*e);
    const std::string_view name = text.substr(0, text.find('='));
    if (name == "LC_ALL" || name == "LC_MESSAGES" || name == "LANGUAGE") continue;
    bool replaced = false;
    // The "=" is part of the comparison, so an extra "PATHS=x" does not replace an inherited
    // "PATH".
    for (const std::string& x : extra) replaced = replaced || x.compare(0, name.size() + 1, std::string(name) + "=") == 0;
    if (!replaced) out.emplace_back(text);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// posix_spawn with the three pipe ends as standard streams; -1 when it fails.
pid_t Spawn(const ProcessOptions& options, const std::vector<std::string>& env_texts, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 stay open across the exec, while the original pipe ends close there
  // because of O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  std::vector<char*> argv;
  for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment(env_texts);
  // These pointers refer into env, which must stay unchanged until the spawn call returns.
  std::vector<char*> envp;
  for (std::string& text : env) envp.push_back(text.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

Process::Process(const ProcessOptions& options) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  int master = -1;
  if (options.terminal) {
    if (::openpty(&master, &terminal_, nullptr, nullptr, nullptr) != 0) return;
  } else if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
             ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    return;
  }
  std::vector<std::string> env_texts;
  // putenv in the forked child stores pointers to these strings instead of copying them, so they
  // must live until the exec.
  for (const auto& [name, value] : options.env) env_texts.push_back(name + "=" + value);
  if (options.spawn && !options.terminal) {
    pid_ = Spawn(options, env_texts, in_pipe[0], out_pipe[1], err_pipe[1]);
  } else {
    pid_ = ::fork();
  }
  if (pid_ == 0) {
    // setsid comes first because only a session leader can take a controlling terminal.
    if (options.terminal) {
      ::setsid();
      ::ioctl(terminal_, TIOCSCTTY, 0);
      ::dup2(terminal_, 0);
      ::dup2(terminal_, 1);
      ::dup2(terminal_, 2);
    } else {
      ::dup2(in_pipe[0], 0);
      ::dup2(out_pipe[1], 1);
      ::dup2(err_pipe[1], 2);
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"}) ::unsetenv(name);
    for (std::string& text : env_texts) ::putenv(text.data());
    // Wait reports 126 when the folder cannot be entered and 127 when the program cannot be
    // started.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // Both output streams share the terminal, so one reader fills out_ and err_ stays empty.
  if (options.terminal) {
    input_ = master;
    readers_.emplace_back([this, master] { Drain(master, &out_); });
    return;
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  // The child's ends are closed in this process by now; a write end left open here would keep the
  // readers from ever seeing end of file.
  input_ = in_pipe[1];
  readers_.emplace_back([this, fd = out_pipe[0]] {
    Drain(fd, &out_);
    ::close(fd);
  });
  readers_.emplace_back([this, fd = err_pipe[0]] {
    Drain(fd, &err_);
    ::close(fd);
  });
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  JoinReaders();
  // On a terminal this is also the descriptor the reader uses, so it is closed after the join.
  if (input_ >= 0) ::close(input_);
}

void Process::CloseInput() {
  if (input_ >= 0 && terminal_ < 0) {
    ::close(input_);
    input_ = -1;
  }
}

void Process::JoinReaders() {
  // The reader's read fails once no process holds this side open, so the child must have let go of
  // it too.
  if (terminal_ >= 0) ::close(terminal_);  // ends the terminal reader
  terminal_ = -1;
  for (std::thread& t : readers_) {
    if (t.joinable()) t.join();
  }
}

void Process::Drain(int fd, std::string* into) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file on a pipe; a terminal whose other side has closed gives an error
    // instead.
    if (n <= 0) return;
    // Locked after the read, so a reader blocked on a quiet child does not hold up Out or Err.
    std::lock_guard lock(mu_);
    into->append(buffer, static_cast<size_t>(n));
  }
}

std::string Process::Out() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Err() {
  std::lock_guard lock(mu_);
  return err_;
}

bool Process::WaitForText(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu_);
      // Searches everything collected so far, so text split over two reads is found and text from
      // before the call matches at once.
      if (out_.find(text) != std::string::npos || err_.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the child's output
  }
  return false;
}

void Process::Signal(int signal) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

void Process::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take just part of the bytes, so the loop goes on from where it stopped.
    ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped once, so later calls answer from the stored status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int raw = 0;
    pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // A child killed by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    // Checked after waitpid, so even a zero timeout looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the child's end
  }
  return std::nullopt;
}

bool Process::TerminalEchoes() const {
  struct termios mode {};
  return terminal_ >= 0 && ::tcgetattr(terminal_, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
}

std::string CorvelPath() { return std::string(VELORA_BINARY_DIR) + "/desktop/cli/corvel"; }
std::string TestPeerPath() { return std::string(VELORA_BINARY_DIR) + "/testpeer/testpeer"; }

RunResult RunToEnd(const ProcessOptions& options, std::chrono::milliseconds timeout) {
  Process process(options);
  process.CloseInput();
  std::optional<int> status = process.Wait(timeout);
  if (!status) {
    process.Signal(SIGKILL);
    process.Wait(std::chrono::seconds(10));
  }
  process.JoinReaders();
  // The result of the wait after the kill is dropped, so a run that timed out reports -1, not 137,
  // along with the output it had produced.
  return RunResult{status.value_or(-1), process.Out(), process.Err()};
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace velora::cli::testing
