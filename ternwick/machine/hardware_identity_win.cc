/*
 * Collects the identity sources on Windows from the SMBIOS firmware table and the registry. Only
 * the UUID and machine id lists are filled, so without a usable UUID the choice falls straight to
 * the machine id. Each reader gives an empty list on failure.
 */
#include <windows.h>

#include "internal/runtime/utf16.h"
#include "ternwick/machine/hardware_identity.h"

namespace velora::ternwick::machine {
namespace {

constexpr DWORD kRawSMBIOS = 0x52534D42;  // 'RSMB'

// The SMBIOS system UUID (type 1, offset 8) from the raw firmware table, in the byte
// order Windows prints it.
std::vector<std::string> smbiosUUID() {
  // Called without a buffer, this returns the size needed; the second call must fill exactly that
  // many bytes.
  const UINT size = GetSystemFirmwareTable(kRawSMBIOS, 0, nullptr, 0);
  if (size == 0) return {};
  std::vector<unsigned char> buf(size);
  if (GetSystemFirmwareTable(kRawSMBIOS, 0, buf.data(), size) != size || size < 8) return {};
  size_t pos = 8;  // after the RawSMBIOSData header
  while (pos + 4 <= buf.size()) {
    const unsigned char type = buf[pos], length = buf[pos + 1];
    if (length < 4 || pos + length > buf.size()) break;
    // The UUID takes 16 bytes from offset 8, so the structure must be at least 24 long.
    if (type == 1 && length >= 24) {
      const unsigned char* u = &buf[pos + 8];
      char text[40];
      // The first three fields are stored little-endian and printed reversed: bytes 44 45 4C 4C
      // give "4C4C4544". The text is 36 characters and a terminator, within the 40 reserved.
      wsprintfA(text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[3], u[2], u[1], u[0],
                u[5], u[4], u[7], u[6], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
      return {text};
    }
    size_t next = pos + length;  // skip the structure's strings, ended by two zero bytes
    while (next + 1 < buf.size() && (buf[next] != 0 || buf[next + 1] != 0)) ++next;
    pos = next + 2;
  }
  return {};
}

std::vector<std::string> machineGuid() {
  for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_READ | view, &key) !=
        ERROR_SUCCESS) {
      continue;
    }
    wchar_t value[128] = {};
    // One character is held back so that the zeroed buffer stays terminated even if the stored
    // string is not.
    DWORD bytes = sizeof value - sizeof(wchar_t);
    DWORD type = 0;
    const LONG rc = RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS && type == REG_SZ) return {WideToUtf8(value)};
  }
  return {};
}

}  // namespace

IdentitySources readIdentitySources(const std::string&) {
  IdentitySources s;
  s.productUUIDs = smbiosUUID();
  s.machineIDs = machineGuid();
  return s;
}

}  // namespace velora::ternwick::machine
