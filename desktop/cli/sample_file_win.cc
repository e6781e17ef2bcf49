#include <windows.h>

#include <algorithm>
#include <string>

#include "desktop/cli/sample_file.h"
#include "internal/runtime/atomic_file.h"
#include "internal/runtime/utf16.h"
#include "internal/runtime/windows_security_win.h"

namespace velora::cli {

// Windows creates the file itself exclusively (CREATE_NEW fails when the path exists), so
// no temporary name and link are needed; a partly written file is deleted again. Like
// mode 0600 on Linux, the file gets the private access list as it is created: a folder
// outside the user's profile may let other users read what it inherits.
Error WriteNewFile(const std::string& path, std::string_view data, const std::string& /*temp_prefix*/) {
  Result<std::string> user = ProcessUserSid();
  if (!user.ok()) return Errorf("open %s: %w", path, user.error());
  SddlDescriptor descriptor(PrivateFileSecurity(*user));
  if (descriptor.error()) return Errorf("open %s: %w", path, descriptor.error());
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  const std::wstring wide = Utf8ToWide(path);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return Errorf("open %s: Windows error %d", path, static_cast<unsigned>(GetLastError()));
  }
  Error err;
  for (size_t done = 0; done < data.size() && !err;) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, size_t{1} << 30));
    DWORD written = 0;
    if (!WriteFile(file, data.data() + done, chunk, &written, nullptr)) {
      err = Errorf("write %s: Windows error %d", path, static_cast<unsigned>(GetLastError()));
    }
    done += written;
  }
  if (!CloseHandle(file) && !err) {
    err = Errorf("close %s: Windows error %d", path, static_cast<unsigned>(GetLastError()));
  }
  if (err) DeleteFileW(wide.c_str());
  return err;
}

}  // namespace velora::cli
