// The native operations with which the adapter's IPv4 side is configured, the records
// they exchange, and the identity check that guards every step so that a change never
// lands on another interface that took the same index or name.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

// Index, LUID, GUID (lower case, no braces) and name of one adapter. Usable only with a
// non-zero LUID and a non-empty GUID.
struct windowsTunIdentity {
  int Index = 0;
  uint64_t LUID = 0;
  std::string GUID;
  std::string Name;
  friend bool operator==(const windowsTunIdentity&, const windowsTunIdentity&) = default;
};

// The adapter's IPv4 interface settings.
struct windowsTunSettings {
  uint32_t MTU = 0;
  uint32_t Metric = 0;
  uint32_t DadTransmits = 0;
  bool AutomaticMetric = false;
  friend bool operator==(const windowsTunSettings&, const windowsTunSettings&) = default;
};

// One IPv4 unicast address of the adapter. DadState: 1 tentative, 4 preferred.
// Origins: 1 manual. Lifetimes in seconds, kInfiniteLifetime infinite.
inline constexpr uint32_t kInfiniteLifetime = 0xFFFFFFFFu;
struct windowsTunAddress {
  std::array<uint8_t, 4> IP{};
  uint8_t PrefixLength = 0;
  bool SkipAsSource = false;
  uint32_t DadState = 0;
  uint32_t PrefixOrigin = 0;
  uint32_t SuffixOrigin = 0;
  uint32_t ValidLifetime = 0;
  uint32_t PreferredLifetime = 0;
  friend bool operator==(const windowsTunAddress&, const windowsTunAddress&) = default;
};

// Every operation but Identity takes the expected identity and re-checks it first; a
// failed check touches nothing. No state; any thread.
class windowsTunNativeBackend {
 public:
  virtual ~windowsTunNativeBackend() = default;
  virtual Result<windowsTunIdentity> Identity(int index) = 0;
  virtual Result<bool> DHCPEnabled(const windowsTunIdentity& id) = 0;
  virtual Result<bool> AdminUp(const windowsTunIdentity& id) = 0;
  virtual Error SetAdminUp(const windowsTunIdentity& id, bool up) = 0;
  virtual Result<windowsTunSettings> Settings(const windowsTunIdentity& id) = 0;
  virtual Error SetSettings(const windowsTunIdentity& id, const windowsTunSettings& settings) = 0;
  virtual Result<std::vector<windowsTunAddress>> Addresses(const windowsTunIdentity& id) = 0;
  virtual Error CreateAddress(const windowsTunIdentity& id, const windowsTunAddress& address) = 0;
  virtual Error DeleteAddress(const windowsTunIdentity& id, const windowsTunAddress& address) = 0;
};

// "Wintun adapter identity changed" unless the adapter at the expected index still has
// the expected identity (and a usable one).
Error checkWindowsTunIdentity(windowsTunNativeBackend& backend, const windowsTunIdentity& expected);

// The platform's backend. `peer` is the point-to-point partner that the Linux backend
// gives every address it creates (as Linux does for PPP links); Windows ignores it.
std::unique_ptr<windowsTunNativeBackend> PlatformTunBackend(std::array<uint8_t, 4> peer);

}  // namespace velora
