// One adapter's DNS servers as the owned-DNS code reads and writes them, and the
// ownership journal record every write carries.
//
// Backends: the Linux resolver file and a fake for tests. A backend is called only
// under the owned-DNS lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

struct windowsAdapterDNS {
  bool Exists = false;
  std::string InterfaceGUID;  // lower case, no braces
  std::vector<std::string> Servers;
  friend bool operator==(const windowsAdapterDNS&, const windowsAdapterDNS&) = default;
};

// The journal record: version 1 owns the IPv4 family only, version 2 both families.
struct windowsDNSState {
  int64_t version = 0;
  int64_t interface_index = 0;
  std::string interface_guid;
  std::vector<std::string> previous;
  std::vector<std::string> expected;
  std::string original;  // AdapterDns::Original at install; may be empty
  friend bool operator==(const windowsDNSState&, const windowsDNSState&) = default;
};

class AdapterDns {
 public:
  virtual ~AdapterDns() = default;
  // True when the backend's servers are one list that the system walks in order, whatever
  // the family (the resolver file): an install then owns both families, so no server of
  // the other family stays behind the configured ones while connected.
  virtual bool OwnsAllFamilies() const { return false; }
  // The adapter's existence, identity and servers (both families or IPv4 only).
  virtual Result<windowsAdapterDNS> Read(int64_t index, bool both_families) = 0;
  // The backend's whole record (the resolver file's bytes), journaled at install so that
  // a restore can give it back byte for byte; empty where the backend keeps none.
  virtual Result<std::string> Original() { return std::string(); }
  // Writes `servers` to the journal's adapter, only while it still shows
  // `expected_current` when that is given. An empty list means automatic servers.
  virtual Error Write(const std::vector<std::string>& servers,
                      const std::optional<std::vector<std::string>>& expected_current,
                      const windowsDNSState& journal) = 0;
};

}  // namespace velora
