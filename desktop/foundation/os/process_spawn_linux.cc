/*
 * Starts a program through posix_spawn and turns a wait status into an error. spawnProcess gathers
 * descriptor moves, spawn attributes, arguments and environment, then hands them over in one call.
 * Nothing here waits for the process: the status given to processExitError comes from the caller's
 * own wait.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "desktop/foundation/os/process_spawn.h"
#include "internal/runtime/format.h"

extern char** environ;

namespace velora {
namespace {

// This process's environment without its language settings, and LC_ALL=C.
std::vector<char*> CLocaleEnvironment() {
  // Static, because the returned vector points into it after this function has returned.
  static char c_locale[] = "LC_ALL=C";
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // An entry without '=' counts as all name. LC_TIME=de_DE is dropped, HOME=/root is kept.
    const std::string_view name = std::string_view(*entry).substr(0, std::string_view(*entry).find('='));
    if (name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_")) continue;
    env.push_back(*entry);
  }
  env.push_back(c_locale);
  env.push_back(nullptr);
  return env;
}

}  // namespace

Result<int> spawnProcess(const gatewayCommand& command, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  // File actions run in the order they were added, so the three copies are made before their
  // sources are closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  // Group 0 means a new group whose id is the child's process id.
  posix_spawnattr_setpgroup(&attr, 0);
  // An attribute without its flag here is ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.Program.c_str()));
  for (const std::string& a : command.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env = CLocaleEnvironment();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, command.Program.c_str(), &actions, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return Errorf("fork/exec %s: %s", command.Program, std::strerror(rc));
  return static_cast<int>(pid);
}

Error processExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    // Status 768 (3 << 8) gives "exit status 3" with code 3; a death by signal carries no code.
    return Error::WithPayload(Sprintf("exit status %d", WEXITSTATUS(status)), ProcessExitCode{WEXITSTATUS(status)});
  }
  if (WIFSIGNALED(status)) return Errorf("signal: %s", strsignal(WTERMSIG(status)));
  return Errorf("wait status %d", status);
}

}  // namespace velora
