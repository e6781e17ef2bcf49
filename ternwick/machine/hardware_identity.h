// The machine's stable hardware identity: "windows-hw-sha256-" and the SHA-256 digest,
// in lower-case hexadecimal, of the first identity source the machine yields (a
// firmware UUID, a board, system or disk serial, the installation's machine id). The
// prefix is the identity's fixed form on every platform; the account service and the
// state store check it.
#pragma once

#include <string>
#include <vector>

#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora::ternwick::machine {

inline constexpr const char* kHardwareIdentityPrefix = "windows-hw-sha256-";
inline constexpr size_t kHardwareIdentityLength = 82;

// What the machine offers as identity sources, each already read as text.
struct IdentitySources {
  std::vector<std::string> productUUIDs;
  std::vector<std::string> boardSerials, systemSerials, diskSerials;
  std::vector<std::string> machineIDs;  // Linux machine-id, Windows MachineGuid
};

// Trimmed, upper case, inner white space runs made single blanks.
std::string normaliseIdentityValue(const std::string& value);
// A serial worth trusting: at least 4 letters or digits, not only "0"/"F", none of the
// firmware placeholders.
bool plausibleSerial(const std::string& normalised);
// The chosen source text ("smbios-uuid:...", "baseboard:...", "bios:...", "disk:...",
// "machine-guid:..."), or "" when none qualifies.
std::string chooseIdentitySource(const IdentitySources& sources);
// The identity of a source text.
std::string hardwareIdentityOf(const std::string& source);
// Whether `text` has the identity's form (upper-case hex digits accepted).
bool validHardwareIdentity(const std::string& text);

// Reads this machine's sources (per platform) and gives the identity, or
// identity_required.
Result<std::string> Create(const Ctx& ctx);
// The platform's reading of the sources; `root` prefixes every path read (tests).
IdentitySources readIdentitySources(const std::string& root = "");

}  // namespace velora::ternwick::machine
