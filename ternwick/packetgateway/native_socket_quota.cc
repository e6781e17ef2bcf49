/*
 * Counts held sockets against a bound, with one mutex guarding both, so check and increment are a
 * single step.
 */
#include "ternwick/packetgateway/native_socket_quota.h"

#include <algorithm>

namespace velora::packetgateway {

nativeSocketQuota& nativeSocketQuota::host() {
  // A limit of 1,024 gives 768 places; small limits still give 64.
  static nativeSocketQuota quota(std::max<int64_t>(64, raiseDescriptorLimit() / 4 * 3));
  return quota;
}

bool nativeSocketQuota::acquire() {
  std::lock_guard lock(mu_);
  if (held_ >= limit_) return false;
  held_++;
  return true;
}

void nativeSocketQuota::release() {
  std::lock_guard lock(mu_);
  if (held_ > 0) held_--;
}

int64_t nativeSocketQuota::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

int64_t nativeSocketQuota::limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

void nativeSocketQuota::setLimit(int64_t limit) {
  // May fall below the held count; acquisitions then fail until enough are released.
  std::lock_guard lock(mu_);
  limit_ = limit;
}

}  // namespace velora::packetgateway
