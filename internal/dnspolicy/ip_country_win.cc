// The Windows IP-to-country lookup: Windows has no libloc, so the system's form is the
// portable range table, read from a file beside the program.
#include <windows.h>

#include <fstream>

#include "internal/dnspolicy/ip_country.h"
#include "internal/dnspolicy/ip_country_table.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf8_path.h"

namespace velora::dnspolicy {

std::string DefaultIpCountryDatabase() {
  wchar_t path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::string dir = WideToUtf8(std::wstring_view(path, n));
  const size_t slash = dir.find_last_of("\\/");
  dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
  return dir + "ip-country.txt";
}

Result<std::shared_ptr<const IpCountryLookup>> OpenIpCountryDatabase(const std::string& path) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) return Errorf("open IP country database %q: cannot open", path);
  auto table = IpCountryTable::Parse(in);
  if (!table.ok()) return Errorf("read IP country database %q: %w", path, table.error());
  return std::shared_ptr<const IpCountryLookup>(*table);
}

}  // namespace velora::dnspolicy
