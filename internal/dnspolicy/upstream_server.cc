/*
 * Keeps one server's settings and counters behind one reader/writer lock: getters copy under the
 * shared lock, and the recorders and setBinding write under the exclusive one, so Stats never
 * mixes two states.
 */
#include "internal/dnspolicy/upstream_server.h"

#include <mutex>

namespace velora::dnspolicy {

UpstreamServerSettings UpstreamServer::Settings() const {
  std::shared_lock lock(mu_);
  return settings_;
}

std::string UpstreamServer::Addr() const {
  std::shared_lock lock(mu_);
  return settings_.Addr;
}

std::string UpstreamServer::Group() const {
  std::shared_lock lock(mu_);
  return settings_.Group;
}

bool UpstreamServer::Healthy() const {
  std::shared_lock lock(mu_);
  return healthy_;
}

UpstreamStat UpstreamServer::Stats() const {
  std::shared_lock lock(mu_);
  UpstreamStat s;
  s.Addr = settings_.Addr;
  s.Proto = std::string(ProtoName(settings_.Proto));
  s.Group = settings_.Group;
  s.Healthy = healthy_;
  s.TotalQuery = totalQuery_;
  s.TotalFail = totalFail_;
  // Cannot go below zero, because recordFailure raises both counters under one lock. totalRTT_
  // grows on successes only, so this is its divisor.
  const uint64_t successes = totalQuery_ - totalFail_;
  s.AvgRTT = successes == 0 ? Clock::duration{} : totalRTT_ / static_cast<int64_t>(successes);
  s.LastRTT = lastRTT_;
  return s;
}

void UpstreamServer::recordSuccess(Clock::duration rtt) {
  std::unique_lock lock(mu_);
  ++totalQuery_;
  totalRTT_ += rtt;
  lastRTT_ = rtt;
  healthy_ = true;
  consecutiveFail_ = 0;
}

void UpstreamServer::recordFailure() {
  std::unique_lock lock(mu_);
  ++totalQuery_;
  ++totalFail_;
  lastFail_ = Clock::now();
  // Two failures, a success and two more failures leave the server healthy, since the success
  // resets the count.
  if (++consecutiveFail_ >= 3) healthy_ = false;
}

void UpstreamServer::setBinding(std::string bindAddr, std::string alternateIPv6) {
  std::unique_lock lock(mu_);
  settings_.BindAddr = std::move(bindAddr);
  settings_.AlternateBindIPv6 = std::move(alternateIPv6);
}

}  // namespace velora::dnspolicy
