/*
 * Builds the argument lists for the `ip` program and interprets its JSON output, without running
 * anything itself. Route output becomes rows through decodeRoute, which marks a row Complex when
 * it carries more than the plain attributes. Rule output is only accepted or refused. Both readers
 * are strict: one entry they cannot read fails the whole output, so a caller never works from a
 * partial table. The boot identity is the one value read from the system here.
 */
#include "desktop/network/routesync/route_sync_linux_tables.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "desktop/network/routesync/route_sync_prefixes.h"
#include "internal/jsontext/json_dump.h"
#include "internal/jsontext/json_int.h"
#include "internal/jsontext/json_text.h"
#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"

namespace velora {

namespace {

// A JSON value printed as text: numbers in shortest decimal form, strings unquoted.
std::string printed(const nlohmann::json& v) {
  // Makes both JSON forms compare alike: the number 242 and the string "242" give the same text.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return jsontext::Dump(v);
}

bool optionalText(const nlohmann::json& route, const char* key, std::string* out) {
  auto it = route.find(key);
  if (it == route.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// Keys a route may carry and still count as simple; adding one here means rows with it are no
// longer marked Complex.
const std::set<std::string>& plainKeys() {
  static const std::set<std::string> k = {"dst",   "dev",  "gateway", "protocol", "metric",
                                          "table", "type", "scope",   "prefsrc",  "flags"};
  return k;
}

bool nonEmptyRaw(const nlohmann::json& route, const char* key) {
  auto it = route.find(key);
  if (it == route.end() || it->is_null()) return false;
  // The comparison with "" is needed because empty() is false for a JSON string, even one without
  // characters.
  if (it->is_array() || it->is_object() || it->is_string()) return !it->empty() && *it != "";
  return true;
}

// Decodes one route object into a row; false when a field has the wrong type.
bool decodeRoute(const nlohmann::json& route, const std::string& family, routeSyncOSRoute* row, std::string* dst) {
  if (!route.is_object()) return false;
  std::string type;
  if (!optionalText(route, "dst", dst) || !optionalText(route, "dev", &row->Device) ||
      !optionalText(route, "gateway", &row->Gateway) || !optionalText(route, "type", &type) ||
      !optionalText(route, "prefsrc", &row->PreferredSource)) {
    return false;
  }
  if (auto it = route.find("metric"); it != route.end() && !it->is_null()) {
    std::optional<int64_t> m = jsontext::Int64(*it);
    // The metric must fit 32 bits: 4294967295 is kept, while 4294967296 fails the row instead of
    // being cut to 0.
    if (!m || *m < 0 || *m > 0xFFFFFFFFll) return false;
    row->Metric = static_cast<uint32_t>(*m);
  }
  int64_t nhid = 0;
  if (auto it = route.find("nhid"); it != route.end() && !it->is_null()) {
    std::optional<int64_t> n = jsontext::Int64(*it);
    if (!n) return false;
    nhid = *n;
  }
  bool flags = false;
  // An empty flags array is harmless, but a single flag marks the row Complex.
  if (auto it = route.find("flags"); it != route.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& f : *it) {
      if (!f.is_string()) return false;
    }
    flags = !it->empty();
  }
  if (auto it = route.find("protocol"); it != route.end()) row->Protocol = printed(*it);
  if (auto it = route.find("table"); it != route.end()) row->Table = printed(*it);
  if (auto it = route.find("scope"); it != route.end()) row->Scope = printed(*it);

  bool complex = nhid != 0 || flags || nonEmptyRaw(route, "nexthops") || nonEmptyRaw(route, "encap");
  if (auto it = route.find("type"); it != route.end() && it->is_null()) complex = true;
  // A key outside the plain list marks the row whatever its value, so an attribute unknown to this
  // reader cannot pass as a simple route. The one exception is "pref" with the value "medium" on
  // IPv6.
  for (auto it = route.begin(); it != route.end(); ++it) {
    if (plainKeys().count(it.key())) continue;
    if (it.key() == "pref" && family == "-6" && it.value() == "medium") continue;
    complex = true;
  }
  row->Complex = complex;
  // Numeric output gives the type as a digit string, so "1" and "2" are mapped to names; other
  // types, and the empty text of an absent one, stay as they are.
  row->Type = type == "1" ? "unicast" : type == "2" ? "local" : type;
  return true;
}

}  // namespace

std::string routeSyncLinuxFamily(const std::string& prefix_text) {
  return prefix_text.find(':') != std::string::npos ? "-6" : "-4";
}

// Add and delete take the same arguments, so a delete names device, protocol and metric too and
// does not match another program's route to the same prefix.
gatewayCommand routeSyncLinuxRouteCommand(const std::string& ip_program, const std::string& prefix_text, bool remove,
                                          const std::string& tun, uint32_t metric) {
  return {ip_program,
          {routeSyncLinuxFamily(prefix_text), "route", remove ? "delete" : "add", prefix_text, "dev", tun, "proto",
           kRouteSyncLinuxProtocol, "metric", std::to_string(metric)},
          ""};
}

gatewayCommand routeSyncLinuxTableCommand(const std::string& ip_program, const std::string& family,
                                          const std::string& exact_prefix) {
  // Asks for all tables, since a route outside the main table would otherwise go unseen.
  gatewayCommand c{ip_program, {"-N", "-j", family, "route", "show", "table", "all"}, ""};
  if (!exact_prefix.empty()) {
    c.Args.push_back("exact");
    c.Args.push_back(exact_prefix);
  }
  return c;
}

gatewayCommand routeSyncLinuxRulesCommand(const std::string& ip_program, const std::string& family) {
  return {ip_program, {"-N", "-j", family, "rule", "show"}, ""};
}

Result<std::vector<routeSyncOSRoute>> parseRouteSyncLinuxFamily(const std::string& output, const std::string& family) {
  const Error invalid = Error::New("invalid IPv4 OS route table");
  const nlohmann::json doc = jsontext::Parse(output, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return invalid;
  const bool v6 = family == "-6";
  std::vector<routeSyncOSRoute> rows;
  rows.reserve(doc.size());
  for (const auto& route : doc) {
    routeSyncOSRoute row;
    std::string dst;
    if (!decodeRoute(route, family, &row, &dst)) return invalid;
    std::string text = dst;
    if (text == "default") text = v6 ? "::/0" : "0.0.0.0/0";
    else if (text.find('/') == std::string::npos) text += v6 ? "/128" : "/32";
    std::optional<netaddr::IPPrefix> p = netaddr::ParseIPPrefix(text);
    // The last test refuses the wrong family: is4 equals v6 exactly when an IPv4 address turns up
    // in IPv6 output or the reverse.
    if (!p || !p->addr.zone.empty() || p->addr.Is4In6() || p->addr.is4 == v6) {
      return Errorf("cannot parse OS route %q", dst);
    }
    row.Exists = true;
    row.Prefix = routeSyncMasked(*p);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Checks shape, then count, then each rule. An empty or null list is well formed but still refused
// by the count.
Error validateRouteSyncLinuxFamilyRules(const std::string& output, bool ipv6) {
  const Error custom = Error::New("custom policy routing is not supported by route synchronization");
  const nlohmann::json doc = jsontext::Parse(output, nullptr, false);
  bool shape = !doc.is_discarded() && (doc.is_array() || doc.is_null());
  if (shape && doc.is_array()) {
    for (const auto& rule : doc) shape = shape && (rule.is_object() || rule.is_null());
  }
  if (!shape) return Error::New("custom or unknown policy routing is not supported by route synchronization");
  const size_t count = doc.is_array() ? doc.size() : 0;
  if (!(count == 3 || (ipv6 && count == 2))) return custom;
  std::set<int64_t> seen;
  for (const auto& rule : doc) {
    if (rule.is_null()) return custom;
    std::optional<int64_t> priority;
    if (auto it = rule.find("priority"); it != rule.end()) priority = jsontext::Int64(*it);
    auto src = rule.find("src");
    if (!priority || (src != rule.end() && !src->is_string() && !src->is_null())) {
      return Error::New("invalid policy routing rule");
    }
    const std::string src_text = src == rule.end() || src->is_null() ? "" : src->get<std::string>();
    std::string table = rule.contains("table") ? printed(rule.at("table")) : "";
    // Table numbers are turned into names first, so both spellings meet the same comparison below.
    if (table == "255") table = "local";
    else if (table == "254") table = "main";
    else if (table == "253") table = "default";
    // Ties each priority to its one permitted table, so priority 32766 with "local" is refused. An
    // absent src reads as "" and is refused too.
    const char* want = *priority == 0 ? "local" : *priority == 32766 ? "main" : *priority == 32767 ? "default" : nullptr;
    const bool src_ok = src_text == "all" || src_text == "0.0.0.0/0" || (ipv6 && src_text == "::/0");
    if (want == nullptr || table != want || seen.count(*priority) || !src_ok) return custom;
    seen.insert(*priority);
    for (auto it = rule.begin(); it != rule.end(); ++it) {
      const std::string& key = it.key();
      // An extra attribute, such as a mark or an interface, would narrow the rule, so it no longer
      // counts as a default one even if priority and table match.
      if (key != "src" && key != "table" && key != "priority" && key != "protocol") {
        return Errorf("unsupported policy routing attribute %s", key);
      }
      if (key == "protocol") {
        const std::string proto = printed(it.value());
        if (proto != "2" && proto != "kernel") return Error::New("non-kernel policy routing is not supported");
      }
    }
  }
  // Three accepted rules have distinct priorities and so include both of these. The check decides
  // the IPv6 case with two rules, where 0 and 32767 would otherwise pass without the main table.
  if (!seen.count(0) || !seen.count(32766)) return Error::New("missing kernel routing rules");
  return {};
}

Result<std::string> routeSyncLinuxBootID() {
  // A failed open leaves the stream neither good nor at its end, which the first check turns into
  // an error.
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::stringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return Error::New("read /proc/sys/kernel/random/boot_id failed");
  if (in.fail() && text.str().empty()) return Error::New("read /proc/sys/kernel/random/boot_id failed");
  return std::string(TrimSpace(text.str()));
}

}  // namespace velora
