// Boot identity: a text that names the current boot of the machine, so that journals of
// routes (which vanish at a restart) can tell whether they were written in this boot.
//
// Form: "boot-guid:v1:" followed by a lower-case GUID, 49 characters. Windows reads the
// boot identifier from the kernel's boot environment information (boot_id_win.cc);
// Linux uses the kernel's random boot id, which has the same text form (boot_id_linux.cc).
// Stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

inline constexpr const char* kBootIDPrefix = "boot-guid:v1:";

// The kernel's boot environment record (32 bytes, little-endian).
struct windowsBootEnvironmentInformation {
  std::array<uint8_t, 16> BootIdentifier{};  // GUID in its memory layout
  uint32_t FirmwareType = 0;
  uint32_t Reserved = 0;
  uint64_t BootFlags = 0;
};
static_assert(sizeof(windowsBootEnvironmentInformation) == 32);

// Fills a record and reports the number of bytes written, or fails.
using BootEnvironmentQuery =
    std::function<Error(windowsBootEnvironmentInformation* record, uint32_t* returned_length)>;

// The identity from a boot environment query (context checked before and after it).
Result<std::string> windowsBootIDFromQuery(const Ctx& ctx, const BootEnvironmentQuery& query);

// The GUID text of a 16-byte identifier in its memory layout (first three groups little-endian).
std::string FormatBootGuid(const std::array<uint8_t, 16>& id);

// The identity from the text of Linux's /proc/sys/kernel/random/boot_id.
Result<std::string> linuxBootIDFromText(const std::string& text);

// The identity of the running boot on this platform.
Result<std::string> currentBootID(const Ctx& ctx);

#ifdef _WIN32
// The identity from NtQuerySystemInformation (boot environment information, class 90).
Result<std::string> nativeWindowsBootID(const Ctx& ctx);
#endif

}  // namespace velora
