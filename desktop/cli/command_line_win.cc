#include "desktop/cli/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include "internal/runtime/utf16.h"

namespace velora::cli {

// The wide command line is split the way the C runtime splits argv; when that fails the
// runtime's own argv is kept.
std::vector<std::string> commandLineUtf8(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr || count != argc) {
    if (wide != nullptr) LocalFree(wide);
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(WideToUtf8(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace velora::cli
