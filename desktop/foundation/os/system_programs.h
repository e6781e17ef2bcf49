// Full paths of the Windows system programs that the network code starts. Programs are
// never started by bare name, so a program planted in the current folder or on the
// search path is never run; the system folder comes from the system itself
// (GetSystemDirectoryW), not from the environment. Portable, so command texts are
// built and tested on any host. Stateless; any thread.
#pragma once

#include <string>
#include <vector>

namespace velora {

// The Windows system folder. Windows: GetSystemDirectoryW. Elsewhere, where commands
// are only built (printed plans, tests): the standard "C:\Windows\System32".
std::string windowsSystemDirectory();

// `program` ("netsh.exe", "net.exe", "route.exe") inside `system_dir`.
std::string windowsSystemProgram(const std::string& system_dir, const std::string& program);
// Windows PowerShell inside `system_dir`: <dir>\WindowsPowerShell\v1.0\powershell.exe.
std::string windowsPowerShellPath(const std::string& system_dir);

// The same with windowsSystemDirectory().
std::string windowsNetshPath();
std::string windowsNetPath();
std::string windowsRoutePath();
std::string windowsPowerShellPath();

// The Windows command line for CreateProcessW: the program and each argument quoted
// by the rules that the C runtime uses to split it again.
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace velora
