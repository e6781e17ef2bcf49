/*
 * Starts a cmd.exe that sits reading a pipe nothing is written to, and ends it by force. The
 * constructor keeps the process handle and the pipe's write end, KillAndKeep terminates the
 * process with both still open, and Reap closes them. Until a process has started pid_ stays -1,
 * which makes the other two return at once.
 */
#include <windows.h>

#include <string>

#include "testsupport/child_process.h"

namespace velora::testsupport {

int64_t CurrentProcessId() { return GetCurrentProcessId(); }

WaitingChild::WaitingChild() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return;
  // CreatePipe made both ends inheritable. A copy of the write end in the child would keep its own
  // input open after this process closed it.
  SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                            nullptr);
  wchar_t system_dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
  std::wstring program = std::wstring(system_dir, n) + L"\\cmd.exe";
  std::wstring command = L"cmd.exe /q /k";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = read_end;
  startup.hStdOutput = null;
  startup.hStdError = null;
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // literal.
  if (CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                     &startup, &info)) {
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = info.dwProcessId;
    input_ = write_end;
  } else {
    CloseHandle(write_end);
  }
  CloseHandle(read_end);
  if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
}

WaitingChild::~WaitingChild() { Reap(); }

void WaitingChild::KillAndKeep() {
  if (!ok() || exited_) return;
  TerminateProcess(static_cast<HANDLE>(process_), 1);
  WaitForSingleObject(static_cast<HANDLE>(process_), INFINITE);
  exited_ = true;
}

void WaitingChild::Reap() {
  if (!ok()) return;
  KillAndKeep();
  CloseHandle(static_cast<HANDLE>(process_));
  CloseHandle(static_cast<HANDLE>(input_));
  process_ = input_ = nullptr;
  pid_ = -1;
}

}  // namespace velora::testsupport
