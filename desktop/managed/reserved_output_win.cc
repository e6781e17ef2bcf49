/*
 * Implements the reserved file's operations on Win32 handles. Identity can only be read from a
 * handle here, so a path is opened before it is compared. The lookup by path and the removal share
 * one opener and differ in the access they ask for; both close the handle they opened, while the
 * one inside a PrivateFile is left open.
 */
#include <windows.h>

#include "desktop/managed/reserved_output.h"
#include "internal/runtime/utf16.h"

namespace velora {
namespace {

Result<FileIdentity> IdentityOfHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return Error::New("cannot read the file's identity");
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. High
  // 1 and low 2 give 0x100000002.
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The backup flag is what lets a directory be opened. Full sharing keeps this open from
// conflicting with access that other handles already hold.
HANDLE OpenPathItself(const std::string& path, DWORD access) {
  return CreateFileW(Utf8ToWide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

Result<FileIdentity> openFileIdentity(const PrivateFile& file) {
  return IdentityOfHandle(reinterpret_cast<HANDLE>(file.native()));
}

Result<FileIdentity> pathFileIdentity(const std::string& path) {
  HANDLE h = OpenPathItself(path, FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return Error::New("cannot open the path");
  Result<FileIdentity> identity = IdentityOfHandle(h);
  CloseHandle(h);
  return identity;
}

Error writeReservedFile(const PrivateFile& file, std::string_view bytes) {
  HANDLE h = reinterpret_cast<HANDLE>(file.native());
  while (!bytes.empty()) {
    DWORD n = 0;
    // WriteFile counts in 32 bits, so 2.5 GiB goes out as 1, 1 and 0.5 GiB when no write falls
    // short.
    const DWORD chunk = bytes.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(bytes.size());
    if (!WriteFile(h, bytes.data(), chunk, &n, nullptr) || n == 0) return Error::New("cannot write the file");
    bytes.remove_prefix(n);
  }
  return Error();
}

Error syncReservedFile(const PrivateFile& file) {
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(file.native()))) return Error::New("cannot flush the file");
  return Error();
}

void removeReservedFileIfSame(const std::string& path, const FileIdentity& identity) {
  // The check and the deletion go through one handle, so nothing can swap the file
  // in between.
  HANDLE h = OpenPathItself(path, DELETE | FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return;
  Result<FileIdentity> now = IdentityOfHandle(h);
  if (now.ok() && *now == identity) {
    // This only marks the file for deletion, which takes effect as handles close, so the
    // CloseHandle below is part of it.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
  }
  CloseHandle(h);
}

}  // namespace velora
