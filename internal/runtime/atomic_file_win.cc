/*
 * Replaces files on Windows by filling a temporary file in the target's own folder and renaming it
 * over the target, which stays untouched until the new content is complete. The public writers
 * differ in how the temporary file is named and in whether links are followed first. They all end
 * in ReplaceFileAt, which creates, writes, flushes, closes and renames in that order and deletes
 * the temporary file when a step after its creation fails.
 */
#include <windows.h>
#include <sddl.h>

#include <optional>
#include <random>
#include <vector>

#include "internal/runtime/atomic_file.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf16.h"
#include "internal/runtime/windows_security_win.h"

namespace velora {
namespace {

Error WinError(const char* what, const std::string& path, DWORD err) {
  return Errorf("%s %s: Windows error %d", what, path, static_cast<unsigned>(err));
}

// Private means no bit for group or others: 0600 & 077 is 0, while 0644 & 077 is 044.
// ReplaceFileAt uses the mode for nothing else.
bool PrivateMode(uint32_t mode) { return (mode & 077) == 0; }

// The temporary name beside `path`: "<path>.tmp-<pid>-<n>", or "<folder>\\<prefix><n>"
// with a state prefix.
std::string TemporaryName(const std::string& path, std::string_view state_prefix) {
  std::random_device rd;
  const std::string suffix = std::to_string(rd()) + std::to_string(rd());
  if (state_prefix.empty()) return path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + suffix;
  // A bare file name has no separator, so the folder stays empty and the temporary name is
  // relative as well.
  const size_t slash = path.find_last_of("\\/");
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return folder + std::string(state_prefix) + suffix;
}

Error ReplaceFileAt(const std::string& path, std::string_view data, uint32_t mode, std::string_view state_prefix = {}) {
  std::string tmp = TemporaryName(path, state_prefix);
  std::wstring wtmp = Utf8ToWide(tmp);
  std::wstring wpath = Utf8ToWide(path);
  // A private file gets its access list as it is created, so no moment exists in which
  // it carries the folder's inherited rules. A rename within the volume keeps it.
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  // Declared outside the block because attributes keeps only a pointer into it, which must stay
  // valid until CreateFileW has run.
  std::optional<SddlDescriptor> descriptor;
  if (PrivateMode(mode)) {
    Result<std::string> user = ProcessUserSid();
    if (!user.ok()) return Errorf("create temporary file for %s: %w", path, user.error());
    descriptor.emplace(PrivateFileSecurity(*user));
    if (descriptor->error()) return Errorf("create temporary file for %s: %w", path, descriptor->error());
    attributes.lpSecurityDescriptor = descriptor->get();
  }
  // CREATE_NEW fails when the name is taken, so an existing file is never written into. Share mode
  // 0 keeps others from opening the file while it is being filled.
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WinError("create temporary file for", path, GetLastError());
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // WriteFile takes a 32-bit count, so data goes out in pieces of at most 1 GiB. Empty data
    // skips the loop and gives an empty file.
    DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(h, p, chunk, &written, nullptr)) {
      // The code is saved first because the clean-up calls may overwrite it.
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
  // The handle shares nothing, so the rename would fail while it is open.
  CloseHandle(h);
  if (!MoveFileExW(wtmp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    DeleteFileW(wtmp.c_str());
    return WinError("replace", path, err);
  }
  return Error();
}

// The final path of an existing file reached through links (`path` itself when nothing
// exists there yet).
Result<std::string> FinalTarget(const std::string& path) {
  HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return path;
    return WinError("open", path, err);
  }
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return WinError("resolve", path, err);
    }
    // On success n leaves out the terminating null; when the buffer is too small, n is the size
    // needed with it. So n = 300 against 260 elements grows the buffer to 301 and asks again.
    if (n < buffer.size()) {
      CloseHandle(h);
      return WideToUtf8(std::wstring(buffer.data(), n));
    }
    buffer.resize(n + 1);
  }
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode) {
  return ReplaceFileAt(path, data, mode);
}

Error WriteStateFileAtomic(const std::string& path, std::string_view data, uint32_t mode) {
  return ReplaceFileAt(path, data, mode, kStateTemporaryPrefix);
}

Error WritePrefixedFileAtomic(const std::string& path, std::string_view data, std::string_view temporary_prefix,
                              uint32_t mode) {
  return ReplaceFileAt(path, data, mode, temporary_prefix);
}

Error WriteUserFileAtomic(const std::string& path, std::string_view data, uint32_t mode) {
  Result<std::string> target = FinalTarget(path);
  if (!target.ok()) return target.error();
  return ReplaceFileAt(*target, data, mode);
}

}  // namespace velora
