/*
 * Answers loopback senders at once and looks up other senders that came in over loopback in a
 * sorted address list, which a miss may refresh before the final answer.
 */
#include "desktop/dns/source_filter.h"

#include <algorithm>

namespace velora {
namespace {

constexpr auto kRereadInterval = std::chrono::seconds(1);

}  // namespace

SourceFilter::SourceFilter(AddressReader reader, NowFn now)
    : reader_(reader ? std::move(reader) : AddressReader(MachineAddresses)),
      now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {}

bool SourceFilter::known(const AddressKey& key) const {
  return std::binary_search(addresses_.begin(), addresses_.end(), key);
}

bool SourceFilter::Allowed(const AddressKey& key, bool fromLoopback) {
  if (IsLoopbackKey(key)) return true;
  if (!fromLoopback) return false;
  if (known(key)) return true;
  const Clock::time_point now = now_();
  // With a list read 400 ms ago a stranger is refused at once; after 1000 ms, or when the clock
  // went back, it is read again.
  if (read_ && now >= lastRead_ && now - lastRead_ < kRereadInterval) return false;
  addresses_ = reader_();
  std::sort(addresses_.begin(), addresses_.end());
  lastRead_ = now;
  read_ = true;
  return known(key);
}

}  // namespace velora
