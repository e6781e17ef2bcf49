/*
 * Asks the Windows kernel for its boot environment record and passes the answer to
 * windowsBootIDFromQuery, which does the checks and the formatting. QueryBootEnvironment only
 * reports what the kernel returned, including the length, and never judges it.
 */
#include <windows.h>
#include <winternl.h>

#include "desktop/foundation/os/boot_id.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// SystemBootEnvironmentInformation; not named in the mingw headers.
constexpr int kSystemBootEnvironmentInformation = 90;

using NtQuerySystemInformationFn = LONG(NTAPI*)(int, PVOID, ULONG, PULONG);

Error QueryBootEnvironment(windowsBootEnvironmentInformation* record, uint32_t* returned_length) {
  // Resolved at run time so that the program needs no import library for ntdll.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto query = ntdll ? reinterpret_cast<NtQuerySystemInformationFn>(
                           reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")))
                     : nullptr;
  if (query == nullptr) return Error::New("NtQuerySystemInformation is unavailable");
  unsigned char buffer[sizeof(windowsBootEnvironmentInformation)] = {};
  ULONG length = 0;
  LONG status = query(kSystemBootEnvironmentInformation, buffer, sizeof(buffer), &length);
  // Failing NTSTATUS values have the top bit set and are negative as a LONG; the cast prints them
  // in their usual eight-digit hex form.
  if (status < 0) return Errorf("NTSTATUS 0x%08x", static_cast<uint32_t>(status));
  // Only the 16 identifier bytes are passed on; the record's other fields keep their defaults.
  std::copy(buffer, buffer + 16, record->BootIdentifier.begin());
  *returned_length = length;
  return Error();
}

}  // namespace

Result<std::string> nativeWindowsBootID(const Ctx& ctx) {
  return windowsBootIDFromQuery(ctx, QueryBootEnvironment);
}

Result<std::string> currentBootID(const Ctx& ctx) { return nativeWindowsBootID(ctx); }

}  // namespace velora
