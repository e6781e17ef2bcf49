/*
 * Provides the Windows primitives for a single-instance lock: creating a file that must not exist
 * yet, writing, reading and removing it, holding a named mutex, and asking whether a process still
 * lives. Handles travel as intptr_t, and whoever receives one must hand it back once, to Close or
 * ReleaseOSGuard. Errors that mean "already there" or "not there" wrap kExists or kAbsent, so
 * callers can tell them apart without knowing Windows codes.
 */
#include <windows.h>

#include <filesystem>

#include "desktop/foundation/os/instance_lock_file.h"
#include "desktop/foundation/os/single_instance.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf16.h"

namespace velora {
namespace instance_lock {

const Error kExists = Error::New("file exists");
const Error kAbsent = Error::New("file does not exist");

namespace {

// A missing parent folder (ERROR_PATH_NOT_FOUND) counts as kAbsent just like a missing file.
Error WinError(const char* op, const std::string& path, DWORD err) {
  if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return Errorf("%s %s: %w", op, path, kExists);
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Errorf("%s %s: %w", op, path, kAbsent);
  return Errorf("%s %s: Windows error %d", op, path, static_cast<unsigned>(err));
}

}  // namespace

Error MakeFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(Utf8ToWide(dir)), ec);
  if (ec) return Errorf("mkdir %s: %s", dir, ec.message());
  return Error();
}

Result<intptr_t> CreateExclusive(const std::string& path) {
  // CREATE_NEW checks and creates in one step, so of several racing processes just one gets a
  // handle and the others get kExists. Delete access is not shared, so the file cannot be deleted
  // until this handle is closed.
  HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WinError("open", path, GetLastError());
  return reinterpret_cast<intptr_t>(h);
}

Error WriteAll(intptr_t file, const std::string& data) {
  DWORD written = 0;
  // A short write is an error too, so success means that all of `data` was written.
  if (!WriteFile(reinterpret_cast<HANDLE>(file), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
      written != data.size()) {
    return Errorf("write: Windows error %d", static_cast<unsigned>(GetLastError()));
  }
  return Error();
}

Error Close(intptr_t file) {
  if (!CloseHandle(reinterpret_cast<HANDLE>(file))) {
    return Errorf("close: Windows error %d", static_cast<unsigned>(GetLastError()));
  }
  return Error();
}

Error Remove(const std::string& path) {
  if (!DeleteFileW(Utf8ToWide(path).c_str())) return WinError("remove", path, GetLastError());
  return Error();
}

Result<std::string> ReadHead(const std::string& path) {
  // Write sharing is needed because the handle from CreateExclusive has write access; without it
  // this open would fail while that handle is open.
  HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WinError("open", path, GetLastError());
  char buffer[256];
  DWORD got = 0;
  BOOL ok = ReadFile(h, buffer, sizeof(buffer), &got, nullptr);
  CloseHandle(h);
  if (!ok) return WinError("read", path, GetLastError());
  // Built with an explicit length, so zero bytes survive; content past 256 bytes is left out.
  return std::string(buffer, got);
}

// The named global mutex, created not owned; its existence is the lock. Windows closes
// the handle when the process dies.
Result<intptr_t> AcquireOSGuard(const std::string&) {
  std::wstring name = Utf8ToWide(kInstanceMutexName);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  // Must be read right after CreateMutexW: the code also matters on success, and a later call
  // could overwrite it.
  DWORD err = GetLastError();
  // A mutex that exists but may not be opened belongs to an instance of another user
  // or an elevated one: it is held all the same.
  if (mutex == nullptr && err == ERROR_ACCESS_DENIED) return Errorf("open instance mutex: %w", kExists);
  if (mutex == nullptr) return Errorf("create instance mutex: Windows error %d", static_cast<unsigned>(err));
  // For an existing mutex CreateMutexW still returns a valid handle. It has to be closed, or this
  // process would keep the mutex alive after its real holder has gone.
  if (err == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return Errorf("create instance mutex: %w", kExists);
  }
  return reinterpret_cast<intptr_t>(mutex);
}

void ReleaseOSGuard(intptr_t guard) { CloseHandle(reinterpret_cast<HANDLE>(guard)); }

int64_t CurrentProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

}  // namespace instance_lock

bool processIDIsRunning(int64_t pid) {
  // Keeps the cast to DWORD exact: 0x100000004 would otherwise be cut to 4 and test a different
  // process.
  if (pid <= 0 || pid > 0xFFFFFFFFll) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // Access denied proves that the process exists.
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  // A process object can outlive its process while someone holds a handle, so opening it is not
  // enough and the exit code decides. A failed query counts as running.
  bool running = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

}  // namespace velora
