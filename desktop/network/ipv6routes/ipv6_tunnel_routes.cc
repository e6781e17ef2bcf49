/*
 * Keeps one session's IPv6 prefixes in the system route table by comparing a fresh listing with
 * the wanted set. verify lists the routes through missing, passes any gaps to add when repair is
 * asked for, then lists again. A foreign or duplicate row ends the check with an error before
 * anything is added.
 */
#include "desktop/network/ipv6routes/ipv6_tunnel_routes.h"

#include <algorithm>

#include "internal/runtime/format.h"

namespace velora {

desktopIPv6Routes::desktopIPv6Routes(std::string device, std::string address, int64_t ifIndex,
                                     std::set<std::string> prefixes, int metric,
                                     std::shared_ptr<IPv6RouteSystem> system)
    : device_(std::move(device)),
      address_(std::move(address)),
      ifIndex_(ifIndex),
      prefixes_(std::move(prefixes)),
      metric_(metric),
      system_(std::move(system)) {}

Error desktopIPv6Routes::add(const Ctx& ctx, const std::vector<std::string>& prefixes) {
  for (size_t at = 0; at < prefixes.size(); at += kIPv6RouteBatch) {
    const size_t end = std::min(prefixes.size(), at + kIPv6RouteBatch);
    std::vector<std::string> batch(prefixes.begin() + static_cast<ptrdiff_t>(at),
                                   prefixes.begin() + static_cast<ptrdiff_t>(end));
    // Batches added before a failure stay in the table; nothing is rolled back here.
    if (Error err = system_->Add(ctx, batch, ifIndex_, metric_)) return err;
  }
  return Error();
}

bool desktopIPv6Routes::owns(const ipv6OSRoute& row) const {
  // The prefix is matched as text, so the system must report it in the spelling used in the
  // record.
  return row.IfIndex == ifIndex_ && row.Table == "ActiveStore" && row.Gateway == "::" && row.Protocol == "NetMgmt" &&
         row.Metric == static_cast<uint32_t>(metric_) && !row.Complex && prefixes_.count(row.Prefix) != 0;
}

Result<std::vector<std::string>> desktopIPv6Routes::missing(const Ctx& ctx) {
  auto rows = system_->List(ctx);
  if (!rows.ok()) return rows.error();
  std::set<std::string> covered;
  for (const ipv6OSRoute& row : *rows) {
    if (prefixes_.count(row.Prefix) == 0) continue;
    // owns compares the interface index but not the name, so the device is checked separately.
    const bool ours = row.Device == device_ && !row.Complex && owns(row);
    // The insert fails on a second row for the same prefix, which makes even two matching rows a
    // conflict.
    if (!ours || !covered.insert(row.Prefix).second) {
      return Errorf("conflicting IPv6 tunnel route %s", row.Prefix);
    }
  }
  std::vector<std::string> out;
  for (const std::string& prefix : prefixes_) {
    if (covered.count(prefix) == 0) out.push_back(prefix);
  }
  return out;  // a std::set iterates in sorted order
}

Error desktopIPv6Routes::verify(const Ctx& ctx, bool repair) {
  // The mutex is not recursive; missing and add can be called below because neither takes it.
  std::lock_guard<std::mutex> lock(mu_);
  auto absent = missing(ctx);
  if (!absent.ok()) return absent.error();
  if (repair && !absent->empty()) {
    if (Error err = add(ctx, *absent)) return err;
    // The table is read again, so success rests on what the system now holds and not on what Add
    // returned.
    absent = missing(ctx);
    if (!absent.ok()) return absent.error();
  }
  if (!absent->empty()) return Errorf("IPv6 tunnel route %s is missing", absent->front());
  return Error();
}

}  // namespace velora
