#include <windows.h>

#include <algorithm>
#include <string>

#include "desktop/cli/sample_file.h"
#include "internal/runtime/utf16.h"

namespace velora::cli {

// Windows creates the file itself exclusively (CREATE_NEW fails when the path exists), so
// no temporary name and link are needed; a partly written file is deleted again. The
// file gets the folder's inherited access list, which in the user's folders is private.
Error WriteNewFile(const std::string& path, std::string_view data, const std::string& /*temp_prefix*/) {
  const std::wstring wide = Utf8ToWide(path);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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
