#include "desktop/dns/source_filter.h"

#include <algorithm>

namespace velora {
namespace {

constexpr auto kRereadInterval = std::chrono::seconds(1);

bool IsLoopback(const AddressKey& key) {
  static const AddressKey kLoopback6 = [] {
    AddressKey k{};
    k[15] = 1;
    return k;
  }();
  if (key == kLoopback6) return true;
  const bool mapped = std::all_of(key.begin(), key.begin() + 10, [](uint8_t b) { return b == 0; }) && key[10] == 0xff &&
                      key[11] == 0xff;
  return mapped && key[12] == 127;
}

}  // namespace

SourceFilter::SourceFilter(AddressReader reader, NowFn now)
    : reader_(reader ? std::move(reader) : AddressReader(MachineAddresses)),
      now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {}

bool SourceFilter::known(const AddressKey& key) const {
  return std::binary_search(addresses_.begin(), addresses_.end(), key);
}

bool SourceFilter::Allowed(const AddressKey& key, bool fromLoopback) {
  if (IsLoopback(key)) return true;
  if (!fromLoopback) return false;
  if (known(key)) return true;
  const Clock::time_point now = now_();
  if (read_ && now >= lastRead_ && now - lastRead_ < kRereadInterval) return false;
  addresses_ = reader_();
  std::sort(addresses_.begin(), addresses_.end());
  lastRead_ = now;
  read_ = true;
  return known(key);
}

}  // namespace velora
