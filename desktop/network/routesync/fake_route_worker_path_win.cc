/*
 * Takes the running program's full path from Windows and puts the worker's file name in its place.
 */
#include <windows.h>

#include <filesystem>
#include <vector>

#include "desktop/network/routesync/fake_route_worker.h"
#include "internal/runtime/utf16.h"

namespace velora::routesynctest {

std::string FakeRouteWorkerPath() {
  // Room for an extended-length path, beyond MAX_PATH.
  std::vector<wchar_t> buffer(32768);
  const DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  const std::filesystem::path self(std::wstring(buffer.data(), size));
  return WideToUtf8((self.parent_path() / L"fake_route_worker.exe").wstring());
}

}  // namespace velora::routesynctest
