/*
 * Builds program paths and command lines as plain strings, without looking at the file system. The
 * path functions without parameters ask for the system folder at each call and join the program's
 * name to it.
 */
#include "desktop/foundation/os/system_programs.h"

namespace velora {

std::string windowsSystemProgram(const std::string& system_dir, const std::string& program) {
  std::string path = system_dir;
  // A folder such as "C:\" already ends in a backslash and gets no second one.
  if (!path.empty() && path.back() != '\\') path += '\\';
  return path + program;
}

std::string windowsPowerShellPath(const std::string& system_dir) {
  return windowsSystemProgram(system_dir, "WindowsPowerShell\\v1.0\\powershell.exe");
}

std::string windowsNetshPath() { return windowsSystemProgram(windowsSystemDirectory(), "netsh.exe"); }
std::string windowsNetPath() { return windowsSystemProgram(windowsSystemDirectory(), "net.exe"); }
std::string windowsRoutePath() { return windowsSystemProgram(windowsSystemDirectory(), "route.exe"); }
std::string windowsPowerShellPath() { return windowsPowerShellPath(windowsSystemDirectory()); }

namespace {

// One argument quoted so that CommandLineToArgvW and the C runtime give it back
// unchanged: backslashes are literal except before a quote, where they are doubled.
void AppendQuoted(std::string& line, const std::string& arg) {
  // An empty argument must be quoted too, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += arg;
    return;
  }
  line += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // The run is doubled, and one more backslash escapes the quote itself: a\"b is written as
      // "a\\\"b".
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

}  // namespace

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line;
  AppendQuoted(line, program);
  for (const std::string& arg : args) {
    line += ' ';
    AppendQuoted(line, arg);
  }
  return line;
}

}  // namespace velora
