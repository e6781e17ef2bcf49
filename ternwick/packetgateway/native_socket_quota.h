// The native sockets that every gateway of this process holds, bounded host-wide: one
// client, or all of them together, cannot take the descriptors the exit needs for its
// own tunnels, listeners and files. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>

namespace velora::packetgateway {

class nativeSocketQuota {
 public:
  // The process's quota. The first use raises the soft descriptor limit to the hard one
  // and keeps a quarter of it for everything that is not a relayed flow.
  static nativeSocketQuota& host();

  explicit nativeSocketQuota(int64_t limit) : limit_(limit) {}
  // False when every socket of the quota is held.
  bool acquire();
  void release();
  int64_t held() const;
  int64_t limit() const;
  // For the exit's own configuration (and tests): a new bound for later acquisitions.
  void setLimit(int64_t limit);

 private:
  mutable std::mutex mu_;
  int64_t limit_;
  int64_t held_ = 0;
};

// Raises the process's soft limit of open descriptors to its hard limit where the
// platform has one; returns the soft limit in force afterwards.
int64_t raiseDescriptorLimit();

}  // namespace velora::packetgateway
