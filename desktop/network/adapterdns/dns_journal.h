// The owned adapter-DNS journal file (kWindowsDnsJournalFile in the state folder): its
// strict JSON form, read, atomic private write and removal.
//
// No state; the owned-DNS lock serialises the callers.
#pragma once

#include <optional>
#include <string>

#include "desktop/network/adapterdns/adapter_dns.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

// The file's bytes: compact JSON, keys "version", "interface_index", "interface_guid",
// "previous", "expected" in that order, then "original" (the backend's record before the
// install, hexadecimal) when there is one.
std::string EncodeDnsJournal(const windowsDNSState& state);

// nullopt when there is no journal; unknown keys and wrong kinds are errors; a null
// "previous" or "expected" reads as an empty list.
Result<std::optional<windowsDNSState>> ReadDnsJournal(const std::string& path);
Error WriteDnsJournal(const std::string& path, const windowsDNSState& state);
// A journal already gone counts as removed.
Error RemoveDnsJournal(const std::string& path);

}  // namespace velora
