// The child of the Windows process runner's tests: what it does is named by its first
// argument.
//   args          each further argument on a line of its own (UTF-8), as the system's
//                 own parser (CommandLineToArgvW) splits the command line
//   echo          "out" on standard output, "err" on standard error, then its input
//   exit <n>      exits with code n
//   bytes <n>     n bytes of 'x' on standard output
//   sleep         "started", then waits for ever
//   spawn         starts itself with "sleep" (the grandchild holds the output open),
//                 then waits for ever
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

void Write(HANDLE to, const std::string& text) {
  DWORD written = 0;
  WriteFile(to, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string Utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 100;
  const std::wstring mode = argv[1];
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) Write(out, Utf8(argv[i]) + "\n");
    return 0;
  }
  if (mode == L"echo") {
    Write(out, "out\n");
    Write(GetStdHandle(STD_ERROR_HANDLE), "err\n");
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
      Write(out, std::string(buffer, got));
    }
    return 0;
  }
  if (mode == L"exit" && argc == 3) return _wtoi(argv[2]);
  if (mode == L"bytes" && argc == 3) {
    const std::string chunk(65536, 'x');
    for (long left = _wtol(argv[2]); left > 0; left -= static_cast<long>(chunk.size())) {
      Write(out, chunk.substr(0, left < static_cast<long>(chunk.size()) ? left : chunk.size()));
    }
    return 0;
  }
  if (mode == L"spawn") {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"child sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) return 101;
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    Sleep(INFINITE);
  }
  if (mode == L"sleep") {
    Write(out, "started\n");
    Sleep(INFINITE);
  }
  return 102;
}
