/*
 * Reads a token through one Win32 handle, checking the file's type and access on that handle
 * before any byte is read.
 */
#include "desktop/managed/token_file.h"

#include <windows.h>

#include "desktop/foundation/os/private_files.h"
#include "internal/runtime/utf16.h"

namespace velora {

Result<std::string> readTokenFile(const std::string& path, size_t limit) {
  const std::wstring wide = Utf8ToWide(path);
  // A folder cannot be opened as a file at all, so it is told apart before the open;
  // the handle's own attributes are checked again below.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit too, so it is excluded first; a
  // missing path then fails at CreateFileW as one that cannot be opened.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Error::New("enrollment token file must be a regular file");
  }
  // Sharing reads alone keeps others from opening the file to write or delete it while this handle
  // is open. The reparse flag opens a link itself, so the attribute check below can see and refuse
  // it.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error::New("cannot open enrollment token file");
  PrivateFile file(reinterpret_cast<intptr_t>(h), path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return Error::New("enrollment token file must be a regular file");
  }
  if (advancedCheckFileAccess(file, 0)) return Error::New(kTokenFileNotPrivate);
  std::string data;
  char buf[1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      return Error::New("cannot read enrollment token or token exceeds size limit");
    }
    // A successful read of zero bytes is the end of the file.
    if (n == 0) return data;
    data.append(buf, n);
    if (data.size() > limit) return Error::New("cannot read enrollment token or token exceeds size limit");
  }
}

}  // namespace velora
