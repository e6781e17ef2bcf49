/*
 * Builds the route and netstat command lines and turns the text those tools print into
 * routeSyncOSRoute rows. Both readers pass destinations through routeSyncDarwinPrefix, so
 * netstat's shortened forms and the full addresses of a lookup end as the same masked prefix and
 * can be compared as text. The clone test builds on this: it starts from a table row, looks up the
 * parent through a callback, then runs its own lookup and reads it with parseRouteSyncDarwinExact.
 * Nothing is kept between calls.
 */
#include "desktop/network/routesync/route_sync_darwin_tables.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <sstream>

#include "desktop/network/physical/ip_text.h"
#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"

namespace velora {

namespace {

// Runs of blanks count as one separator, so a blank line gives an empty list and columns can be
// addressed by position.
std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Every piece of `text` between `sep` characters (one piece for a text without one).
std::vector<std::string> splitAt(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(sep, start);
    // Empty pieces are kept, unlike in fields: "a,,b" gives three pieces and an empty text gives
    // one empty piece.
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

bool contains(const std::vector<std::string>& list, const char* item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::pair<std::string, std::string> routeSyncDarwinTarget(const std::string& prefix_text) {
  std::optional<netaddr::IPPrefix> p = netaddr::ParseIPPrefix(prefix_text);
  if (p && p->addr.zone.empty() && routeSyncIsHost(*p)) return {"-host", FormatIP(p->addr)};
  return {"-net", prefix_text};
}

std::vector<std::string> routeSyncDarwinArgs(const std::string& action, const std::string& prefix_text) {
  std::vector<std::string> args = {"-n", action};
  // Only IPv6 text contains a colon, and route assumes IPv4 unless told otherwise.
  if (prefix_text.find(':') != std::string::npos) args.push_back("-inet6");
  auto [kind, target] = routeSyncDarwinTarget(prefix_text);
  args.push_back(kind);
  args.push_back(target);
  return args;
}

gatewayCommand routeSyncDarwinRouteCommand(const std::string& prefix_text, bool remove, const std::string& tun,
                                           uint32_t metric) {
  std::vector<std::string> args = routeSyncDarwinArgs(remove ? "delete" : "add", prefix_text);
  for (const char* a : {"-interface"}) args.push_back(a);
  args.push_back(tun);
  // The two protocol flags and the hop count mark the route: lookups return them, and the clone
  // test requires them. -lock applies to the metric that follows it, so it must stand directly
  // before -hopcount.
  for (const char* a : {"-proto1", "-proto2", "-lock", "-hopcount"}) args.push_back(a);
  args.push_back(std::to_string(metric));
  return {kRouteSyncDarwinRouteProgram, args, ""};
}

gatewayCommand routeSyncDarwinTableCommand(bool ipv6) {
  return {kRouteSyncDarwinNetstatProgram, {"-rn", "-f", ipv6 ? "inet6" : "inet"}, ""};
}

std::vector<std::string> routeSyncDarwinFlagList(const std::string& flags) {
  std::string_view s = flags;
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return splitAt(s, ',');
}

Result<netaddr::IPPrefix> routeSyncDarwinPrefix(const std::string& destination) {
  if (destination == "default") return *netaddr::ParseIPPrefix("0.0.0.0/0");
  const size_t slash = destination.find('/');
  std::string address = destination.substr(0, slash);
  const bool has_length = slash != std::string::npos;
  const std::string length = has_length ? destination.substr(slash + 1) : "";
  // The zone is cut after the length was split off, so fe80::%lo0/64 keeps its 64.
  address = address.substr(0, address.find('%'));
  if (address.find(':') == std::string::npos) {
    std::vector<std::string> parts = splitAt(address, '.');
    // netstat drops trailing zero octets, so a missing length follows from the octets written:
    // 172.16 has two and gives 16. This must be counted before the padding below, which would make
    // every result 32.
    const std::string bits = has_length ? length : std::to_string(8 * parts.size());
    while (parts.size() < 4) parts.push_back("0");
    std::string text = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) text += "." + parts[i];
    std::optional<netaddr::IPPrefix> p = netaddr::ParseIPPrefix(text + "/" + bits);
    if (!p || !p->addr.is4) return Errorf("invalid Darwin IPv4 route %q", destination);
    return routeSyncMasked(*p);
  }
  // IPv6 text without a length is a single host.
  std::optional<netaddr::IPPrefix> p = netaddr::ParseIPPrefix(address + "/" + (has_length ? length : "128"));
  if (!p || p->addr.is4) return Errorf("invalid Darwin IPv6 route %q", destination);
  return routeSyncMasked(*p);
}

Result<std::vector<routeSyncOSRoute>> parseRouteSyncDarwinRoutes(const std::string& output) {
  std::vector<routeSyncOSRoute> rows;
  bool header = false;
  for (const std::string& line : lines(output)) {
    const std::vector<std::string> f = fields(line);
    if (f.empty()) continue;
    // Titles above the header are skipped. The header's order is checked because the rows below
    // are read by position; columns after Netif are ignored.
    if (f[0] == "Destination") {
      if (f.size() < 4 || f[1] != "Gateway" || f[2] != "Flags" || f[3] != "Netif") {
        return Error::New("unknown Darwin route table header");
      }
      header = true;
      continue;
    }
    if (!header) continue;
    // One bad row fails the whole table, so a caller does not mistake a partial list for a
    // complete one.
    if (f.size() < 4) return Error::New("truncated Darwin route row");
    Result<netaddr::IPPrefix> prefix = routeSyncDarwinPrefix(f[0]);
    if (!prefix.ok()) return prefix.error();
    routeSyncOSRoute row;
    row.Exists = true;
    row.Prefix = *prefix;
    row.Gateway = f[1];
    row.Flags = f[2];
    row.Device = f[3];
    rows.push_back(std::move(row));
  }
  // A header without rows is a valid empty table; output without a header is an error, not an
  // empty table.
  if (!header) return Error::New("Darwin IPv4 route table header is missing");
  return rows;
}

Result<routeSyncOSRoute> parseRouteSyncDarwinExact(const std::string& output, const std::string& target) {
  const std::vector<std::string> all = lines(output);
  std::map<std::string, std::string> values;
  for (const std::string& line : all) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Splitting at the first colon keeps IPv6 values whole. If a name repeats, the last value
    // stays.
    values[TrimmedString(line.substr(0, colon))] = TrimmedString(line.substr(colon + 1));
  }
  // A missing destination reads as empty text, which fails to parse and so returns an error.
  Result<netaddr::IPPrefix> prefix = routeSyncDarwinPrefix(values["destination"]);
  if (!prefix.ok()) return prefix.error();
  netaddr::IPPrefix p = *prefix;
  // Without a mask line the length derived from the destination stands, so four octets mean a /32.
  if (auto mask = values.find("mask"); mask != values.end()) {
    std::optional<IPAddr> m = ParseIP(mask->second);
    if (!m || m->is4 != p.addr.is4) return Error::New("invalid Darwin route mask");
    const auto bytes = m->Bytes();
    int ones = 0;
    bool gap = false;
    for (uint8_t b : bytes) {
      for (int bit = 7; bit >= 0; --bit) {
        if (b & (1 << bit)) {
          if (gap) return Error::New("noncontiguous Darwin route mask");
          ++ones;
        } else {
          gap = true;
        }
      }
    }
    p.bits = ones;
    p = routeSyncMasked(p);
  }
  auto iface = values.find("interface");
  // A lookup answers with the best matching route, which may be a wider one than asked for, so the
  // prefix must equal the target. The comparison is textual and needs the target in canonical
  // form.
  if (routeSyncPrefixText(p) != target || iface == values.end() || iface->second.empty()) {
    return Error::New("Darwin route lookup did not return the exact target");
  }
  routeSyncOSRoute row;
  bool metric_found = false;
  // Metric names stand on one line and their values on the next, matched by column. If hopcount is
  // the sixth name, the sixth value is taken.
  for (size_t i = 0; i + 1 < all.size() && !metric_found; ++i) {
    const std::vector<std::string> names = fields(all[i]);
    auto column = std::find(names.begin(), names.end(), "hopcount");
    if (column == names.end()) continue;
    const size_t at = static_cast<size_t>(column - names.begin());
    const std::vector<std::string> values_line = fields(all[i + 1]);
    if (values_line.size() <= at) return Error::New("missing Darwin route metric");
    std::string v = values_line[at];
    // The L suffix marks a locked metric, as -lock sets it: 1234L is read as 1234.
    if (!v.empty() && v.back() == 'L') v.pop_back();
    uint32_t metric = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), metric);
    // The whole text must be a number that fits 32 bits; trailing characters, a sign or an
    // overflow are errors.
    if (ec != std::errc() || ptr != v.data() + v.size() || v.empty()) {
      return Errorf("strconv.ParseUint: parsing %q: invalid syntax", v);
    }
    row.Metric = metric;
    metric_found = true;
  }
  if (!metric_found) return Error::New("Darwin route ownership metric is missing");
  row.Exists = true;
  row.Prefix = p;
  row.Device = iface->second;
  row.Gateway = values["gateway"];
  row.Flags = values["flags"];
  return row;
}

Result<bool> routeSyncDarwinKernelClone(const routeSyncPrefix& p, const routeSyncOSRoute& r,
                                        const std::vector<routeSyncOSRoute>& table, const std::string& status,
                                        const std::string& tun, uint32_t metric,
                                        const std::function<Result<routeSyncOSRoute>(const std::string&)>& exact,
                                        const std::function<CommandOutput(const gatewayCommand&)>& run,
                                        const std::function<bool(const routeSyncOSRoute&)>& owned) {
  const auto has = [&](char c) { return r.Flags.find(c) != std::string::npos; };
  // Tests that need no command come first. The row must be an IPv4 host inside p on the tunnel
  // adapter, flagged as cloned (W) and host (H) but not static (S). A /32 parent is ruled out
  // because it has no narrower hosts to clone.
  if (p.prefix.bits == 32 || !r.Prefix.addr.is4 || r.Prefix.bits != 32 || !routeSyncContains(p.prefix, r.Prefix.addr) ||
      r.Device != tun || !has('W') || !has('H') || has('S')) {
    return false;
  }
  if (status != "created") return false;
  const bool scoped = has('I');
  // The same address can be listed once scoped to an interface (I) and once unscoped, so only rows
  // of the same scope count. The count includes r itself, hence exactly one.
  const auto same = std::count_if(table.begin(), table.end(), [&](const routeSyncOSRoute& row) {
    return routeSyncPrefixText(row.Prefix) == routeSyncPrefixText(r.Prefix) && row.Device == r.Device &&
           (row.Flags.find('I') != std::string::npos) == scoped;
  });
  if (same != 1) return Error::New("ambiguous Darwin kernel clone");
  Result<routeSyncOSRoute> parent = exact(p.text);
  if (!parent.ok()) return parent.error();
  // The substring search accepts PRCLONING as well as CLONING. Without an owned callback the
  // ownership test is skipped.
  if (!parent->Exists || (owned && !owned(*parent)) || parent->Flags.find("CLONING") == std::string::npos) return false;
  const std::string address = FormatIP(r.Prefix.addr);
  gatewayCommand get{kRouteSyncDarwinRouteProgram, {"-n", "get", "-host", address}, ""};
  // A scoped row needs a scoped lookup, or route could answer with the unscoped entry.
  if (scoped) {
    get.Args.push_back("-ifscope");
    get.Args.push_back(tun);
  }
  CommandOutput out = run(get);
  if (out.error) return out.error;
  Result<routeSyncOSRoute> looked = parseRouteSyncDarwinExact(out.output, routeSyncPrefixText(r.Prefix));
  if (!looked.ok()) return looked.error();
  const std::vector<std::string> flags = routeSyncDarwinFlagList(looked->Flags);
  // Any flag outside this list refuses the row, so a STATIC route is not taken for a clone. Empty
  // flags fail as well, because they split into one empty piece.
  static const char* kAllowed[] = {"UP", "HOST", "IFREF", "PROTO1", "PROTO2", "IFSCOPE", "WASCLONED", "DONE"};
  for (const std::string& f : flags) {
    if (std::none_of(std::begin(kAllowed), std::end(kAllowed), [&](const char* a) { return f == a; })) return false;
  }
  for (const char* need : {"UP", "HOST", "WASCLONED", "PROTO1", "PROTO2"}) {
    if (!contains(flags, need)) return false;
  }
  // Adapter, metric and scope must agree with the table row and the owned route, since the flags
  // alone do not tie the clone to this tunnel.
  return looked->Device == tun && looked->Metric == metric && contains(flags, "IFSCOPE") == scoped;
}

}  // namespace velora
