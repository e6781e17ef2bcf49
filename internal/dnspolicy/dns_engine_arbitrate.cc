// The arbitration of an auto query: poison first, then the rules by which group results
// are usable, the local country and the name.
#include "internal/dnspolicy/dns_engine.h"
#include "internal/runtime/format.h"

namespace velora::dnspolicy {
namespace {

// An exact match, so a lower-case "cn" would take the rules for other countries.
bool IsCN(std::string_view country) { return country == "CN"; }  // stored upper-case

}  // namespace

// Drops a group's result when even one of its addresses is on the poison list. Clearing the
// response makes usable() false, so arbitrate then handles the group as one that failed. Without a
// filter, or for a result already unusable, nothing is counted or logged.
bool DnsEngine::poisoned(groupResult& r, const std::string& name) {
  if (!poison_ || !r.usable()) return false;
  const IPList bad = poison_->GetPoisonedIPs(r.ips);
  if (bad.empty()) return false;
  poisonCount_.fetch_add(1, std::memory_order_relaxed);
  Logf(logger_, "DNS POISON detected for %s: %s group contains known poison IPs %v, discarding %s result", name,
       r.group, IPListText(bad), r.group);
  r.response.clear();  // unusable from here on, without an error of its own
  return true;
}

// Both poison checks must come before the first usable() test, because they can turn a usable
// result into an unusable one. If cn returns a poison address and global failed, the query ends in
// the error below.
Result<DnsEngine::Answer> DnsEngine::arbitrate(const std::string& name, groupResult& cn, groupResult& global) {
  poisoned(cn, name);
  poisoned(global, name);
  if (!cn.usable() && !global.usable()) {
    std::string text = "both groups failed";
    if (cn.err) text += ": cn=" + cn.err.message();
    if (global.err) text += " global=" + global.err.message();
    return Error::New(text);
  }
  if (!cn.usable()) return Answer{std::move(global.response), "global"};
  if (!global.usable()) return cnOnly(name, cn);
  return bothUsable(name, cn, global);
}

// Judges a cn answer that has no global answer to compare with. A local-looking name passes both
// checks whatever its addresses are.
Result<DnsEngine::Answer> DnsEngine::cnOnly(const std::string& name, const groupResult& cn) {
  const GeoClassification g = classifyIPsByCountry(cn.ips, localCountry_, geo_.get());
  const bool local = isLikelyLocalDomain(name, localCountry_);
  if (strictRemoteFailures_ && g != GeoClassification::CN && !local) {
    return Errorf("remote DNS failed; refusing an unclassified local-only answer for %s", name);
  }
  // An answer classified Unknown passes here, unlike in strict mode above; an address known to be
  // foreign does not.
  if (IsCN(localCountry_) && !cn.ips.empty() && g == GeoClassification::Global && !local) {
    Logf(logger_, "DNS arbitrate reject suspicious cn-only answer for %s: cn_ips=%v cn_geo=%s (global failed)", name,
         IPListText(cn.ips), GeoClassificationName(g));
    return Errorf("suspicious cn-only answer for non-cn domain: %s", name);
  }
  return Answer{cn.response, "cn"};
}

Result<DnsEngine::Answer> DnsEngine::bothUsable(const std::string& name, const groupResult& cn,
                                                const groupResult& global) {
  const Answer useCn{cn.response, "cn"};
  const Answer useGlobal{global.response, "global"};
  const int cnRCode = getRCode(cn.response);
  const int globalRCode = getRCode(global.response);
  // RCODE 3 is NXDOMAIN and 0 is success. Real addresses from one group beat a denial from the
  // other, before geography is looked at.
  if (cnRCode == 3 && globalRCode == 0 && !global.ips.empty()) return useGlobal;
  if (globalRCode == 3 && cnRCode == 0 && !cn.ips.empty()) return useCn;
  const GeoClassification gc = classifyIPsByCountry(cn.ips, localCountry_, geo_.get());
  const GeoClassification gg = classifyIPsByCountry(global.ips, localCountry_, geo_.get());
  Logf(logger_, "DNS arbitrate %s: cn_ips=%v cn_geo=%s, global_ips=%v global_geo=%s", name, IPListText(cn.ips),
       GeoClassificationName(gc), IPListText(global.ips), GeoClassificationName(gg));
  if (IsCN(localCountry_)) {
    if (gc == GeoClassification::CN) return useCn;
    if (gg == GeoClassification::Global) return useGlobal;
    // gg is not Global here, so this takes foreign addresses from cn against a global answer
    // classified CN.
    if (gc == GeoClassification::Global && gg != GeoClassification::Unknown) {
      Logf(logger_, "DNS pollution suspected for %s: cn returned global IPs, using global group", name);
      return useGlobal;
    }
    // Neither side was decisive. Two NXDOMAIN answers end here in strict mode and give global;
    // otherwise they fall through to cn.
    if (strictRemoteFailures_) return useGlobal;
    if (!cn.ips.empty()) return useCn;
    if (!global.ips.empty()) return useGlobal;
    return useCn;
  }
  // Outside CN a local address decides, and cn is asked first, so it wins when both groups have
  // one.
  if (hasLocalCountryIP(cn.ips, localCountry_, geo_.get())) return useCn;
  if (hasLocalCountryIP(global.ips, localCountry_, geo_.get())) return useGlobal;
  if (isLikelyLocalDomain(name, localCountry_) && !cn.ips.empty()) return useCn;
  if (!global.ips.empty()) return useGlobal;
  if (!cn.ips.empty()) return useCn;
  return useGlobal;
}

}  // namespace velora::dnspolicy
