#include "desktop/managed/token_file.h"

#include <windows.h>

#include "internal/runtime/utf16.h"

namespace velora {

Result<std::string> readTokenFile(const std::string& path, size_t limit) {
  HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error::New("cannot open enrollment token file");
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return Error::New("enrollment token file must be a regular file");
  }
  std::string data;
  char buf[1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      return Error::New("cannot read enrollment token or token exceeds size limit");
    }
    if (n == 0) return data;
    data.append(buf, n);
    if (data.size() > limit) return Error::New("cannot read enrollment token or token exceeds size limit");
  }
}

}  // namespace velora
