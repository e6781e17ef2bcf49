#include <windows.h>

#include <random>

#include "internal/runtime/atomic_file.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf16.h"

namespace velora {
namespace {

Error WinError(const char* what, const std::string& path, DWORD err) {
  return Errorf("%s %s: Windows error %d", what, path, static_cast<unsigned>(err));
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t /*mode*/) {
  std::random_device rd;
  std::string tmp = path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(rd());
  std::wstring wtmp = Utf8ToWide(tmp);
  std::wstring wpath = Utf8ToWide(path);
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WinError("create temporary file for", path, GetLastError());
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(h, p, chunk, &written, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      DeleteFileW(wtmp.c_str());
      return WinError("write", path, err);
    }
    p += written;
    left -= written;
  }
  if (!FlushFileBuffers(h)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    DeleteFileW(wtmp.c_str());
    return WinError("flush", path, err);
  }
  CloseHandle(h);
  if (!MoveFileExW(wtmp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    DeleteFileW(wtmp.c_str());
    return WinError("replace", path, err);
  }
  return Error();
}

}  // namespace velora
