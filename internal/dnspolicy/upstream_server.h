// UpstreamServer: one DNS server of the pool with its settings (transport, group, source
// binding, bootstrap address, TLS server name, socket-control hook) and its accounting.
//
// Thread-safe: one reader/writer lock guards settings and counters. An exchange works on
// a copy of the settings (Settings), so re-binding never changes an exchange under way.
#pragma once

#include <cstdint>
#include "internal/runtime/shared_mutex.h"
#include <string>

#include "internal/netio/socket_control.h"
#include "internal/dnspolicy/upstream_proto.h"
#include "internal/runtime/context.h"

namespace velora::dnspolicy {

struct UpstreamServerSettings {
  std::string ServerName;        // TLS server name for DoT and DoH, or empty
  std::string BootstrapAddress;  // literal address used instead of resolving Addr's host
  std::string Addr;              // host:port, or the https URL for DoH
  UpstreamProto Proto = UpstreamProto::UDP;
  std::string Group;  // "cn" or "global"
  int64_t Weight = 0;  // carried only; nothing depends on it
  std::string AlternateBindIPv6;  // source for IPv6 destinations, or empty
  std::string BindAddr;           // source address, or empty for the system's choice
  physicalSocketControl Control;  // applied to each socket before it connects
};

struct UpstreamStat {
  std::string Addr;
  std::string Proto;  // the printed transport name
  std::string Group;
  bool Healthy = true;
  uint64_t TotalQuery = 0;
  uint64_t TotalFail = 0;
  Clock::duration AvgRTT{};
  Clock::duration LastRTT{};
};

class UpstreamServer {
 public:
  explicit UpstreamServer(UpstreamServerSettings settings) : settings_(std::move(settings)) {}
  UpstreamServer(const UpstreamServer&) = delete;
  UpstreamServer& operator=(const UpstreamServer&) = delete;

  UpstreamServerSettings Settings() const;
  std::string Addr() const;
  std::string Group() const;
  bool Healthy() const;
  UpstreamStat Stats() const;

  void recordSuccess(Clock::duration rtt);
  // Unhealthy after 3 failures in a row.
  void recordFailure();
  void setBinding(std::string bindAddr, std::string alternateIPv6);

 private:
  mutable SharedMutex mu_;
  UpstreamServerSettings settings_;
  uint64_t totalQuery_ = 0;
  uint64_t totalFail_ = 0;
  Clock::duration totalRTT_{};
  Clock::duration lastRTT_{};
  Clock::time_point lastFail_{};
  bool healthy_ = true;
  int consecutiveFail_ = 0;
};

}  // namespace velora::dnspolicy
