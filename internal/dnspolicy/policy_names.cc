/*
 * Brings group words and domain names to one spelling so that they can be compared. Most functions
 * here only rewrite their input; normalizeDNSDefaultGroup and normalizeDNSPolicyDomain can also
 * reject it.
 */
#include "internal/dnspolicy/policy_names.h"

#include "internal/netaddr/ip_address.h"
#include "internal/dnspolicy/text_util.h"

namespace velora::dnspolicy {
namespace {

constexpr size_t kMaxDomainLength = 253;
constexpr size_t kMaxLabelLength = 63;

bool IsDomainChar(char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string normalizePolicyGroup(std::string_view group) {
  std::string g = AsciiLower(TrimSpace(group));
  if (g.empty() || g == "cn" || g == "local" || g == "cn-local") return "cn";
  if (g == "global" || g == "remote") return "global";
  return g;
}

Result<std::string> normalizeDNSDefaultGroup(std::string_view group) {
  std::string g = AsciiLower(TrimSpace(group));
  if (g == "cn" || g == "local" || g == "cn-local") return std::string("cn");
  if (g == "global" || g == "remote") return std::string("global");
  // Unlike a rule's group, where empty means "cn", an empty default stays empty and means auto.
  if (g.empty() || g == "auto") return std::string();
  return kErrInvalidDefaultGroup;
}

std::string normalizeDNSPolicyName(std::string_view name) {
  std::string n = AsciiLower(TrimSpace(name));
  while (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

std::string normalizeDNSPolicySuffix(std::string_view suffix) {
  std::string n = normalizeDNSPolicyName(suffix);
  size_t dots = n.find_first_not_of('.');
  return dots == std::string::npos ? std::string() : n.substr(dots);
}

Result<std::string> normalizeDNSPolicyDomain(std::string_view value, bool suffix) {
  // Only one dot is removed at each end, so "..example.com" as a suffix keeps an empty first label
  // and fails below.
  if (suffix && !value.empty() && value.front() == '.') value.remove_prefix(1);
  if (!value.empty() && value.back() == '.') value.remove_suffix(1);
  std::string domain = AsciiLower(value);
  if (domain.empty() || domain.size() > kMaxDomainLength || netaddr::ParseIPAddr(domain)) {
    return Error::New("invalid DNS domain");
  }
  size_t start = 0;
  // Each turn checks one label; the last one has no dot after it and ends the loop.
  for (;;) {
    size_t dot = domain.find('.', start);
    std::string_view label = std::string_view(domain).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > kMaxLabelLength || label.front() == '-' || label.back() == '-') {
      return Error::New("invalid DNS domain label");
    }
    for (char c : label) {
      if (!IsDomainChar(c)) return Error::New("invalid character in DNS domain");
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return domain;
}

}  // namespace velora::dnspolicy
