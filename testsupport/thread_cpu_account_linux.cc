/*
 * Adds up the CPU time of member threads, using per-thread POSIX clocks that other threads can
 * read. A live member counts as its clock now minus its start; on leaving, that difference moves
 * into a running total under the same lock, so no reading misses it or counts it twice.
 */
#include <pthread.h>
#include <time.h>

#include "testsupport/thread_cpu_account.h"

namespace velora::testsupport {
namespace {

double ClockSeconds(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

ThreadCpuAccount::Member::Member(ThreadCpuAccount& account) : account_(account) {
  clockid_t clock{};
  if (pthread_getcpuclockid(pthread_self(), &clock) != 0) clock = CLOCK_THREAD_CPUTIME_ID;
  std::lock_guard lock(account_.mu_);
  // Keys only count up, so an ended membership's key is not given to a later one.
  key_ = ++account_.next_;
  account_.live_[key_] = live{static_cast<long long>(clock), ClockSeconds(CLOCK_THREAD_CPUTIME_ID)};
}

ThreadCpuAccount::Member::~Member() {
  // Reads the calling thread's clock, so a Member must be destroyed on the thread that created it.
  // Joining at 0.2 s and leaving at 0.7 s adds 0.5 s.
  const double now = ClockSeconds(CLOCK_THREAD_CPUTIME_ID);
  std::lock_guard lock(account_.mu_);
  auto it = account_.live_.find(key_);
  if (it == account_.live_.end()) return;
  account_.ended_ += now - it->second.start;
  account_.live_.erase(it);
}

double ThreadCpuAccount::Seconds() const {
  std::lock_guard lock(mu_);
  double total = ended_;
  // A member's clock stays valid while it is listed: it leaves the list before its
  // thread ends.
  for (const auto& [key, l] : live_) total += ClockSeconds(static_cast<clockid_t>(l.clock)) - l.start;
  return total;
}

ThreadCpuAccount& DoublesCpu() {
  static ThreadCpuAccount account;
  return account;
}

}  // namespace velora::testsupport
