/*
 * Sets up, checks and takes down the firewall rules and return routes of a VPN gateway by running
 * system commands: iptables and ip on Linux, pfctl and route on macOS, while Windows goes to
 * separate methods. Chain and anchor names, rule comments and route metrics derive from the owner
 * in the state, which is how removal tells its own entries from foreign ones. On Linux,
 * installation fills the chains, adds the routes and hooks the chains in last; removal unhooks
 * first and drops the routes last. Progress on routes is saved through save_ around each change.
 */
#include "desktop/network/gateway/gateway_backend.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "desktop/foundation/gateway_rules.h"
#include "desktop/network/gateway/gateway_command_batch.h"
#include "desktop/network/gateway/gateway_unix_rules.h"
#include "desktop/network/gateway/gateway_windows_state.h"
#include "desktop/network/routesync/route_sync_windows_backend.h"
#include "internal/jsontext/json_int.h"
#include "internal/jsontext/json_text.h"
#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"

namespace velora {
namespace {

std::string LowerText(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Makes one text of a rule so that a listed rule and an expected one can be compared whole,
// however their fields were split.
std::string Joined(const std::vector<std::string>& fields) {
  std::string out;
  for (const std::string& f : fields) out += (out.empty() ? "" : " ") + f;
  return out;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The option "-w 5" waits up to five seconds for the iptables lock, so another program changing
// rules at that moment does not cause an immediate failure.
std::vector<std::string> IptablesArgs(const std::string& table, const std::vector<std::string>& args) {
  return Concat({"-w", "5", "-t", table}, args);
}

// The rules of a chain listing ("-S"): lines "-A <chain> ..." without the first two
// fields, double quotes stripped from both ends of every field.
std::vector<std::vector<std::string>> IptablesRuleLines(const std::string& listing) {
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    // A quoted value with spaces is split into several fields here. Joined evens this out:
    // --comment "a b" becomes three fields and joins to the same text as the two fields --comment
    // and a b.
    for (std::string w; words >> w;) {
      while (!w.empty() && w.front() == '"') w.erase(w.begin());
      while (!w.empty() && w.back() == '"') w.pop_back();
      fields.push_back(w);
    }
    // The line -A FORWARD -j X yields the fields -j and X. Lines starting with -P or -N are
    // skipped, and so is a rule with nothing after the chain name.
    if (fields.size() > 2 && fields[0] == "-A") out.emplace_back(fields.begin() + 2, fields.end());
  }
  return out;
}

// The routed-mode and health check keys per family.
std::string ForwardingKey(const std::string& platform, bool v6) {
  if (platform == "darwin") return v6 ? "net.inet6.ip6.forwarding" : "net.inet.ip.forwarding";
  return v6 ? "net.ipv6.conf.all.forwarding" : "net.ipv4.ip_forward";
}

// Reads the IPv4 key alone, the same one that setForwarding writes. The IPv6 key is read in
// checkRoutedForwarding and is not written through sysctl here.
gatewayCommand ForwardingRead(const std::string& platform) {
  return {gatewayProgram("sysctl"), {"-n", ForwardingKey(platform, false)}, ""};
}

// Asks for the exact prefix, so a wider route that happens to cover it is not reported. The output
// is JSON for parseLinuxGatewayRoute.
gatewayCommand LinuxRouteRead(const std::string& prefix) {
  return {gatewayProgram("ip"), {"-j", prefix.find(':') == std::string::npos ? "-4" : "-6", "route", "show", "exact", prefix},
          ""};
}

std::vector<std::string> DarwinRouteArgs(const std::string& verb, const std::string& prefix) {
  if (prefix.find(':') == std::string::npos) return {"-n", verb, "-net", prefix};
  // A single IPv6 address is passed as a host without its length: x/128 becomes -host x, cutting
  // the four characters of "/128". Other IPv6 prefixes keep their length and use -net.
  const bool host = prefix.ends_with("/128");
  return {"-n", verb, "-inet6", host ? "-host" : "-net", host ? prefix.substr(0, prefix.size() - 4) : prefix};
}

}  // namespace

// Separates "the thing is not there" from a real failure. Both signs are required: exit code 1 and
// a known message. The same message with exit code 2 still counts as a failure, and a successful
// command is not missing.
bool gatewayMissing(const std::string& output, const Error& error) {
  if (error.ok() || processExitCode(error) != 1) return false;
  const std::string lower = LowerText(output);
  // These texts must be in lower case, since they are searched for in the lowered output.
  for (const char* text : {"no chain/target/match", "does a matching rule exist", "bad rule", "does not exist",
                           "not in table", "no route to host", "not found"}) {
    if (lower.find(text) != std::string::npos) return true;
  }
  return false;
}

// Takes the first match in a fixed list of directories, so the PATH of the process has no
// influence. If none matches, the /usr/sbin path is returned anyway and the failure shows up when
// the command runs.
std::string gatewayProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    // With the error_code overload, a directory that cannot be examined counts as having no match
    // instead of throwing.
    std::error_code ec;
    if (std::filesystem::exists(std::string(dir) + name, ec)) return dir + name;
  }
  return "/usr/sbin/" + name;
}

// Derives a metric from 50000 to 79999 from the first six hex digits of the owner, so it can be
// recomputed at any time without being stored. Digits 00ffff are 65535, the remainder by 30000 is
// 5535, and the metric is 55535. Owners can share a metric, so parseLinuxGatewayRoute tests the
// device and protocol too.
int linuxGatewayRouteMetric(const std::string& owner) {
  const long high = std::strtol(owner.substr(0, 6).c_str(), nullptr, 16);
  return 50000 + static_cast<int>(high % 30000);
}

// Adding and deleting use the same device, protocol and metric on Linux, so a delete matches the
// route that the add created and not another route to the same prefix.
gatewayCommand gatewayRouteCommand(const gatewayState& state, const std::string& prefix, bool remove) {
  if (state.spec.platform == "windows") return routeSyncWindowsMutation(windowsGatewayRouteState(state), prefix, remove);
  if (state.spec.platform == "linux") {
    return {gatewayProgram("ip"),
            {prefix.find(':') == std::string::npos ? "-4" : "-6", "route", remove ? "delete" : "add", prefix, "dev",
             state.spec.tun, "proto", "static", "metric", std::to_string(linuxGatewayRouteMetric(state.owner))},
            ""};
  }
  return {gatewayProgram("route"), Concat(DarwinRouteArgs(remove ? "delete" : "add", prefix),
                                          {"-interface", state.spec.tun, "-proto1"}), ""};
}

// Lists the commands of an installation without running any. It must be kept in step with
// install(), which builds its commands separately. The plan has an add for each source, while
// installRoutes skips the add where a route through the tunnel already exists.
Result<std::vector<gatewayCommand>> gatewayInstallPlan(const gatewayState& state) {
  std::vector<gatewayCommand> plan;
  const std::string iptables = gatewayProgram("iptables");
  if (state.spec.platform == "linux") {
    const linuxGatewayRuleSet rules = linuxGatewayRules(state);
    for (const auto& [table, list] : {std::pair{"filter", &rules.forward}, std::pair{"nat", &rules.nat}}) {
      // table is a C string here, so it is wrapped in std::string to compare the text and not the
      // pointers.
      const std::string chain = linuxGatewayChain(state.owner, std::string(table) == "nat");
      plan.push_back({iptables, IptablesArgs(table, {"-N", chain}), ""});
      for (const auto& rule : *list) plan.push_back({iptables, IptablesArgs(table, Concat({"-A", chain}, rule)), ""});
    }
    for (const std::string& source : state.spec.config.AllowedSources) plan.push_back(gatewayRouteCommand(state, source, false));
    for (const linuxGatewayJump& jump : linuxGatewayJumps(state)) {
      plan.push_back({iptables, IptablesArgs(jump.table, Concat({"-I", jump.chain, "1"}, jump.rule)), ""});
    }
    return plan;
  }
  if (state.spec.platform == "darwin") {
    auto text = darwinGatewayRules(state);
    if (!text.ok()) return text.error();
    for (const std::string& source : state.spec.config.AllowedSources) plan.push_back(gatewayRouteCommand(state, source, false));
    // The rule text is handed over on standard input, which "-f -" makes pfctl read.
    plan.push_back({gatewayProgram("pfctl"), {"-a", darwinGatewayAnchor(state.owner), "-f", "-"}, *text});
    return plan;
  }
  return Error::New("the Windows gateway is planned by its capability check, not by a rule list");
}

// Turns the JSON answer for one exact prefix into a view. An empty array means no route and is not
// an error. More than one route is an error, because it would be unclear which one the device and
// ownership describe.
Result<gatewayRouteView> parseLinuxGatewayRoute(const std::string& json, const gatewayState& state,
                                                const std::string& prefix) {
  nlohmann::json doc = jsontext::Parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return Errorf("decode route: %s", "not a JSON array of routes");
  if (doc.empty()) return gatewayRouteView{};
  if (doc.size() > 1) return Errorf("ambiguous routes for %s", prefix);
  const nlohmann::json& route = doc[0];
  if (!route.is_object()) return Errorf("decode route: %s", "route is not an object");
  // Starts as existing but not owned. A route without a dev field keeps an empty device and so
  // does not match the tunnel.
  gatewayRouteView view{true, "", false};
  auto dev = route.find("dev");
  if (dev != route.end()) {
    if (!dev->is_string()) return Errorf("decode route: %s", "dev is not a text");
    view.device = dev->get<std::string>();
  }
  // An absent metric counts as 0, which lies outside the range of linuxGatewayRouteMetric, so such
  // a route is not taken as owned.
  int64_t metric = 0;
  if (auto m = route.find("metric"); m != route.end()) {
    auto value = jsontext::Int64(*m);
    if (!value) return Errorf("decode route: %s", "metric is not an integer");
    metric = *value;
  }
  std::string protocol;
  if (auto p = route.find("protocol"); p != route.end()) {
    // The protocol can arrive as a name or as a number, so a number is turned into text and both
    // forms are compared below.
    if (p->is_string()) {
      protocol = p->get<std::string>();
    } else if (auto n = jsontext::Int64(*p)) {
      protocol = std::to_string(*n);
    } else {
      return Errorf("decode route: %s", "protocol is neither text nor number");
    }
  }
  // All three marks must agree before removeRoutes may delete the route. "4" is the number Linux
  // gives to the static protocol. A static route on the tunnel with another metric stays unowned.
  view.owned = view.device == state.spec.tun && metric == linuxGatewayRouteMetric(state.owner) &&
               (protocol == "static" || protocol == "4");
  return view;
}

CommandOutput gatewayBackend::Run(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& input) {
  return runner_->Run(ctx_, {program, args, input});
}

CommandOutput gatewayBackend::Iptables(const std::string& table, std::vector<std::string> args) {
  return Run(gatewayProgram("iptables"), IptablesArgs(table, args));
}

// From the table listing, not from "-S <chain>": some iptables builds report a missing
// chain as "incompatible", which no missing-text rule could tell from a real failure.
Result<bool> gatewayBackend::ChainExists(const std::string& table, const std::string& chain) {
  CommandOutput listing = Iptables(table, {"-S"});
  if (listing.error) return listing.error;
  std::istringstream lines(listing.output);
  for (std::string line; std::getline(lines, line);) {
    // Compares the whole line, so chain abc is not found in "-N abcd". Built-in chains are listed
    // with -P and therefore do not count as existing here.
    if (TrimSpace(line) == "-N " + chain) return true;
  }
  return false;
}

// Before installation must_be_empty is true and any rule in the anchor is an obstacle. Before
// removal it is false, and rules that carry the owner's tag are accepted.
Error gatewayBackend::CheckDarwinAnchor(bool must_be_empty) {
  const std::string anchor = darwinGatewayAnchor(state_->owner);
  const std::string tag = gatewayOwnerTag(state_->owner);
  for (const char* kind : {"nat", "rules"}) {
    CommandOutput listing = Run(gatewayProgram("pfctl"), {"-a", anchor, "-s", kind});
    if (listing.error) return listing.error;
    std::istringstream lines(listing.output);
    for (std::string line; std::getline(lines, line);) {
      const std::string_view rule = TrimSpace(line);
      bool is_rule = false;
      // Lines that do not begin with one of these rule words are ignored, so other pfctl output is
      // not mistaken for a foreign rule. The trailing space makes each a whole word.
      for (const char* start : {"nat ", "no nat ", "rdr ", "binat ", "pass ", "block ", "anchor ", "nat-anchor ",
                                "rdr-anchor ", "scrub "}) {
        is_rule = is_rule || rule.starts_with(start);
      }
      if (is_rule && (must_be_empty || rule.find(tag) == std::string_view::npos)) {
        return Error::New("foreign rules found in gateway PF anchor; leaving it for inspection");
      }
    }
  }
  return {};
}

// Looks for obstacles before install() and on Linux and macOS changes nothing. A chain that
// already exists is refused, not reused, because its rules could belong to someone else.
Error gatewayBackend::preflight() {
  if (Windows()) return WindowsPreflight();
  if (Linux()) {
    for (const char* table : {"filter", "nat"}) {
      const std::string chain = linuxGatewayChain(state_->owner, std::string(table) == "nat");
      auto exists = ChainExists(table, chain);
      if (!exists.ok()) return exists.error();
      if (*exists) return Error::New("gateway chain already exists; refusing to overwrite it");
    }
    return {};
  }
  const std::string pfctl = gatewayProgram("pfctl");
  CommandOutput info = Run(pfctl, {"-s", "info"});
  if (info.error) return info.error;
  if (info.output.find("Status: Enabled") == std::string::npos) {
    return Error::New("PF is disabled; enable the existing system PF configuration before starting this gateway");
  }
  // PF evaluates an anchor only when the main ruleset refers to it. The main ruleset is left alone
  // here, so the references for both nat and filter rules must already be present.
  for (const auto& [kind, fragment] : {std::pair{"nat", "nat-anchor \"com.apple/*\""},
                                       std::pair{"rules", "anchor \"com.apple/*\""}}) {
    CommandOutput listing = Run(pfctl, {"-s", kind});
    if (listing.error) return listing.error;
    if (listing.output.find(fragment) == std::string::npos) {
      return Errorf("PF main ruleset is missing %s; gateway will not replace the main ruleset", fragment);
    }
  }
  if (Error err = CheckDarwinAnchor(true)) return err;
  auto text = darwinGatewayRules(*state_);
  if (!text.ok()) return text.error();
  // With -n pfctl parses the rules without loading them, so a syntax error is found before
  // anything is changed.
  return Run(pfctl, {"-a", darwinGatewayAnchor(state_->owner), "-n", "-f", "-"}, *text).error;
}

// Stops at the first error and leaves what was already done in place. On Linux, remove() can clean
// up such a partial installation, since it skips jumps, chains and routes that do not exist.
Error gatewayBackend::install() {
  if (Windows()) return WindowsInstall();
  if (Linux()) {
    const linuxGatewayRuleSet rules = linuxGatewayRules(*state_);
    for (const auto& [table, list] : {std::pair{"filter", &rules.forward}, std::pair{"nat", &rules.nat}}) {
      const std::string chain = linuxGatewayChain(state_->owner, std::string(table) == "nat");
      // -N fails if the chain exists, so rules are not appended to a chain that appeared after
      // preflight.
      if (Error err = Iptables(table, {"-N", chain}).error) return err;
      for (const auto& rule : *list) {
        if (Error err = Iptables(table, Concat({"-A", chain}, rule)).error) return err;
      }
    }
    if (Error err = installRoutes()) return err;
    // The jumps come last because they are what sends traffic into the chains. Earlier jumps would
    // let packets meet a half-filled chain or a missing return route. Inserting at position 1 puts
    // the hook ahead of rules already in the chain.
    for (const linuxGatewayJump& jump : linuxGatewayJumps(*state_)) {
      if (Error err = Iptables(jump.table, Concat({"-I", jump.chain, "1"}, jump.rule)).error) return err;
    }
    return {};
  }
  // Built before the routes are touched, so a state that gives no valid rule text fails without
  // changing the system.
  auto text = darwinGatewayRules(*state_);
  if (!text.ok()) return text.error();
  if (Error err = installRoutes()) return err;
  return Run(gatewayProgram("pfctl"), {"-a", darwinGatewayAnchor(state_->owner), "-f", "-"}, *text).error;
}

// Works in stages on Linux: jumps, chains, routes. Within a stage errors are collected and the
// remaining entries are still tried, but a stage with errors ends the removal before the next one.
// Running it again continues from what is left.
Error gatewayBackend::remove() {
  if (Windows()) return WindowsRemove();
  if (!Linux()) {
    // Must come before the anchor is emptied: a single rule without the owner's tag stops the
    // removal with rules and routes still in place.
    if (Error err = CheckDarwinAnchor(false)) return err;
    // Empty input leaves the anchor without rules.
    if (Error err = Run(gatewayProgram("pfctl"), {"-a", darwinGatewayAnchor(state_->owner), "-f", "-"}, "").error) {
      return err;
    }
    return removeRoutes();
  }
  std::vector<Error> failures;
  for (const linuxGatewayJump& jump : linuxGatewayJumps(*state_)) {
    // A jump into a chain that is gone cannot exist (iptables reports that check with
    // a usage error, not as a missing rule).
    auto target = ChainExists(jump.table, jump.rule.back());
    if (!target.ok()) {
      failures.push_back(target.error());
      continue;
    }
    if (!*target) continue;
    // The check comes before the delete so that a jump already gone is skipped quietly. Only a
    // failure that is not a "missing" answer is recorded.
    CommandOutput check = Iptables(jump.table, Concat({"-C", jump.chain}, jump.rule));
    if (gatewayMissing(check.output, check.error)) continue;
    if (check.error) {
      failures.push_back(check.error);
      continue;
    }
    if (Error err = Iptables(jump.table, Concat({"-D", jump.chain}, jump.rule)).error) failures.push_back(err);
  }
  // The chains must not be touched while a jump may remain. Packets would pass through an emptied
  // chain without meeting its drop rule, and iptables refuses to delete a chain that is still
  // referenced.
  if (!failures.empty()) return Error::Join(failures);
  const std::string comment = gatewayOwnerComment(state_->owner);
  for (const char* table : {"filter", "nat"}) {
    const std::string chain = linuxGatewayChain(state_->owner, std::string(table) == "nat");
    auto exists = ChainExists(table, chain);
    if (!exists.ok()) {
      failures.push_back(exists.error());
      continue;
    }
    if (!*exists) continue;
    CommandOutput listing = Iptables(table, {"-S", chain});
    if (listing.error) {
      failures.push_back(listing.error);
      continue;
    }
    bool foreign = false;
    std::istringstream lines(listing.output);
    for (std::string line; std::getline(lines, line);) {
      // Only "-A" lines are rules; the "-N" line of the chain itself carries no comment and must
      // not count. One rule without the owner's comment keeps the whole chain.
      if (line.starts_with("-A ") && line.find(comment) == std::string::npos) foreign = true;
    }
    if (foreign) {
      failures.push_back(Errorf("foreign rules found in gateway chain %s; leaving it for inspection", chain));
      continue;
    }
    // The chain is emptied first because -X refuses a chain that still has rules.
    if (Error err = Iptables(table, {"-F", chain}).error) {
      failures.push_back(err);
      continue;
    }
    if (Error err = Iptables(table, {"-X", chain}).error) failures.push_back(err);
  }
  if (!failures.empty()) return Error::Join(failures);
  return removeRoutes();
}

Result<gatewayRouteView> gatewayBackend::inspectRoute(const std::string& prefix) {
  if (Windows()) return WindowsInspectRoute(prefix);
  if (Linux()) {
    CommandOutput out = runner_->Run(ctx_, LinuxRouteRead(prefix));
    if (out.error) return out.error;
    return parseLinuxGatewayRoute(out.output, *state_, prefix);
  }
  CommandOutput out = Run(gatewayProgram("route"), DarwinRouteArgs("get", prefix));
  // No route is a normal answer here and gives an empty view, while other command failures are
  // passed on.
  if (gatewayMissing(out.output, out.error)) return gatewayRouteView{};
  if (out.error) return out.error;
  // The macOS answer parser lives with the macOS backend, which this build does not run.
  return Error::New("macOS route inspection is not available in this build");
}

// Brings every allowed source to a route through the tunnel and records how it got there. A prefix
// without a route goes from pending to created. One already routed through the tunnel is marked
// borrowed and gets no add. A route through another interface stops the installation.
Error gatewayBackend::installRoutes() {
  for (const std::string& prefix : state_->spec.config.AllowedSources) {
    auto view = inspectRoute(prefix);
    if (!view.ok()) return view.error();
    if (view->exists && view->device != state_->spec.tun) {
      return Errorf("return route %s belongs to %s, not the VPN interface", prefix, view->device);
    }
    state_->routes[prefix] = view->exists ? kGatewayRouteBorrowed : kGatewayRoutePending;
    // Saved before the route is added. If the process ends between the add and the next save, the
    // pending entry still leads removeRoutes to inspect the prefix and delete the route.
    if (Error err = save_()) return err;
    if (view->exists) continue;
    const gatewayCommand add = gatewayRouteCommand(*state_, prefix, false);
    if (Error err = runner_->Run(ctx_, add).error) return err;
    state_->routes[prefix] = kGatewayRouteCreated;
    if (Error err = save_()) return err;
  }
  return {};
}

// Pending and created entries are treated alike, since a pending route may or may not have been
// added. What the system reports now decides, not the record. The record itself is not changed
// here.
Error gatewayBackend::removeRoutes() {
  std::vector<Error> failures;
  for (const auto& [prefix, state] : state_->routes) {  // ascending byte order
    // A borrowed route was there before the gateway, so it has to outlive it.
    if (state == kGatewayRouteBorrowed) continue;
    auto view = inspectRoute(prefix);
    if (!view.ok()) {
      failures.push_back(view.error());
      continue;
    }
    // A route that has vanished or no longer bears the owner's marks is left alone and is not a
    // failure.
    if (!view->exists || !view->owned) continue;
    if (Error err = runner_->Run(ctx_, gatewayRouteCommand(*state_, prefix, true)).error) failures.push_back(err);
  }
  return failures.empty() ? Error() : Error::Join(failures);
}

CommandOutput gatewayBackend::readForwarding() {
  if (Windows()) return WindowsReadForwarding();
  return runner_->Run(ctx_, ForwardingRead(state_->spec.platform));
}

// On Linux and macOS this changes the running system; sysctl -w does not store the value for the
// next start.
Error gatewayBackend::setForwarding(const std::string& value) {
  if (Windows()) return WindowsSetForwarding(value);
  return Run(gatewayProgram("sysctl"), {"-w", ForwardingKey(state_->spec.platform, false) + "=" + value}).error;
}

// Checks forwarding without switching it on, and only for address families that occur among the
// allowed sources. With IPv4 sources alone, the state of IPv6 forwarding does not matter.
Error gatewayBackend::checkRoutedForwarding() {
  auto sources = gatewayPrefixes(state_->spec.config.AllowedSources);
  if (!sources.ok()) return sources.error();
  for (bool v6 : {false, true}) {
    // The test reads as "the prefix is of family v6": with v6 false it matches IPv4 prefixes, with
    // v6 true the others.
    const bool used = std::any_of(sources->begin(), sources->end(),
                                  [&](const netaddr::IPPrefix& p) { return p.addr.is4 != v6; });
    if (!used) continue;
    if (Windows()) {
      if (Error err = WindowsRoutedForwarding(v6)) return err;
      continue;
    }
    const std::string key = ForwardingKey(state_->spec.platform, v6);
    CommandOutput out = Run(gatewayProgram("sysctl"), {"-n", key});
    // A key that cannot be read is treated like one that is off.
    if (out.error || TrimSpace(out.output) != "1") return Errorf("routed gateway requires %s=1", key);
  }
  return {};
}

// Writes the earlier value back only while forwarding is still on. If it has been switched off
// since, that is respected. forwarding_before must hold the value read before the gateway changed
// it.
Error gatewayBackend::restoreForwarding() {
  if (Windows()) return WindowsRestoreForwarding();
  CommandOutput current = readForwarding();
  if (current.error) return current.error;
  if (TrimSpace(current.output) == "1") return setForwarding(state_->forwarding_before);
  return {};
}

// Compares the live system with the rules computed from the state and returns the first difference
// as an error. It repairs nothing.
Error gatewayBackend::checkLinuxHealth() {
  const linuxGatewayRuleSet rules = linuxGatewayRules(*state_);
  const std::vector<linuxGatewayJump> jumps = linuxGatewayJumps(*state_);
  using TableRules = std::pair<std::string, const std::vector<gatewayArgs>*>;
  const std::vector<TableRules> tables = {{"filter", &rules.forward}, {"nat", &rules.nat}};
  auto chain_of = [&](const std::string& table) { return linuxGatewayChain(state_->owner, table == "nat"); };
  auto iptables = [](const std::string& table, const std::vector<std::string>& args) {
    return gatewayCommand{gatewayProgram("iptables"), IptablesArgs(table, args), ""};
  };
  const gatewayCommand forwarding = ForwardingRead(state_->spec.platform);

  // Every command of the check only reads: they all run together first, and are judged
  // afterwards in the order below.
  gatewayReadBatch reads;
  // Answers are fetched below by passing the same command again. A command judged later must
  // therefore be asked for here with identical arguments, and a change to one place needs the same
  // change in the other.
  reads.Ask(forwarding);
  for (const std::string& prefix : state_->spec.config.AllowedSources) reads.Ask(LinuxRouteRead(prefix));
  for (const auto& [table, expected] : tables) {
    reads.Ask(iptables(table, {"-S", chain_of(table)}));
    for (const auto& rule : *expected) reads.Ask(iptables(table, Concat({"-C", chain_of(table)}, rule)));
  }
  for (const linuxGatewayJump& jump : jumps) {
    reads.Ask(iptables(jump.table, Concat({"-C", jump.chain}, jump.rule)));
    reads.Ask(iptables(jump.table, {"-S", jump.chain}));
  }
  reads.Run(*runner_, ctx_);

  const CommandOutput& forwarding_value = reads.Answer(forwarding);
  if (forwarding_value.error || TrimSpace(forwarding_value.output) != "1") {
    return Error::New("IPv4 forwarding is not ready");
  }
  for (const std::string& prefix : state_->spec.config.AllowedSources) {
    const CommandOutput& out = reads.Answer(LinuxRouteRead(prefix));
    auto view = out.error ? Result<gatewayRouteView>(out.error) : parseLinuxGatewayRoute(out.output, *state_, prefix);
    // Ownership is not required, because a borrowed route through the tunnel serves just as well.
    if (!view.ok() || !view->exists || view->device != state_->spec.tun) {
      return Error::New("gateway return route is unavailable");
    }
  }
  const Error incomplete = Error::New("gateway firewall rule set is incomplete or contains unexpected rules");
  for (const auto& [table, expected] : tables) {
    const std::string chain = chain_of(table);
    const CommandOutput& listing = reads.Answer(iptables(table, {"-S", chain}));
    if (listing.error) return incomplete;
    const auto listed = IptablesRuleLines(listing.output);
    // The count finds extra rules and the -C checks below find missing ones. With 5 rules expected
    // and 6 listed, every -C could succeed and the chain would still be wrong.
    if (listed.size() != expected->size()) return incomplete;
    for (const auto& rule : *expected) {
      if (reads.Answer(iptables(table, Concat({"-C", chain}, rule))).error) {
        return Error::New("gateway firewall rule is missing");
      }
    }
    // iptables goes through a chain in order, so a rule moved behind the drop rule would have no
    // effect. The test for an empty list protects back(); as the sizes are equal at this point, it
    // covers the expected list too.
    if (table == "filter" && (listed.empty() || Joined(listed.back()) != Joined(expected->back()))) {
      return Error::New("gateway filter does not end with its drop rule");
    }
  }
  for (const linuxGatewayJump& jump : jumps) {
    // This shows that the hook exists somewhere in the chain; its position is checked separately
    // below.
    if (reads.Answer(iptables(jump.table, Concat({"-C", jump.chain}, jump.rule))).error) {
      return Error::New("gateway firewall hook is missing");
    }
    const CommandOutput& listing = reads.Answer(iptables(jump.table, {"-S", jump.chain}));
    if (listing.error) return Error::New("cannot read gateway firewall hook ordering");
    const auto listed = IptablesRuleLines(listing.output);
    // Hooks are inserted at position 1, so a later insert into the same chain pushes an earlier
    // one down to position 2. The filter table allows for that with two places, while in the other
    // table the hook must come first.
    const size_t window = jump.table == "filter" ? 2 : 1;
    const std::string want = Joined(jump.rule);
    bool found = false;
    // The smaller of the two sizes keeps the loop inside a listing shorter than the window. An
    // empty listing leaves found false and is reported as lost priority.
    for (size_t i = 0; i < std::min(window, listed.size()); ++i) found = found || Joined(listed[i]) == want;
    if (!found) return Error::New("gateway firewall hook no longer has the installed priority");
  }
  return {};
}

}  // namespace velora
