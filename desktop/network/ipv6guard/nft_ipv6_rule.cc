/*
 * Translates the IPv6 guard between a windowsIPv6Rule and nftables: one direction writes the
 * commands that create the table, the other reduces a parsed table to a rule that can be compared
 * with the desired one. Reading back sorts each rule's expression JSON into a few shapes, then
 * folds the shapes, their order and the chain's settings into the result. Unrecognised expressions
 * do not fail the conversion; they keep Unrestricted false.
 */
#include "desktop/network/ipv6guard/nft_ipv6_rule.h"

#include <nlohmann/json.hpp>

#include "internal/jsontext/json_text.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

using json = nlohmann::json;

// What one rule of the chain does.
struct RuleShape {
  // kAccept and kDrop cover other expressions that end in that verdict; kOther is the rest,
  // unparsable text included.
  enum Kind { kOther, kLoopbackAccept, kDaddrDrop, kAccept, kDrop } kind = kOther;
  std::string prefix;  // kDaddrDrop: the destination prefix
};

bool IsVerdict(const json& e, const char* verdict) { return e.is_object() && e.size() == 1 && e.contains(verdict); }

// {"match":{"op":"==","left":{...},"right":R}} with the given left side; R or null.
const json* MatchRight(const json& e, const json& left) {
  // Exact key counts reject extra members, so a match that carries more than op, left and right is
  // not recognised.
  if (!e.is_object() || e.size() != 1 || !e.contains("match")) return nullptr;
  const json& m = e.at("match");
  if (!m.is_object() || m.size() != 3 || m.value("op", "") != "==" || !m.contains("left") || m.at("left") != left ||
      !m.contains("right")) {
    return nullptr;
  }
  return &m.at("right");
}

RuleShape Shape(const std::string& expr_text) {
  static const json kOifname = {{"meta", {{"key", "oifname"}}}};
  static const json kDaddr = {{"payload", {{"protocol", "ip6"}, {"field", "daddr"}}}};
  json expr = jsontext::Parse(expr_text, nullptr, false);
  RuleShape shape;
  if (expr.is_discarded() || !expr.is_array() || expr.empty()) return shape;
  const json& last = expr.back();
  if (expr.size() == 2) {
    if (const json* lo = MatchRight(expr[0], kOifname); lo && *lo == "lo" && IsVerdict(last, "accept")) {
      shape.kind = RuleShape::kLoopbackAccept;
      return shape;
    }
    if (const json* r = MatchRight(expr[0], kDaddr); r && IsVerdict(last, "drop")) {
      if (r->is_string()) {
        shape.kind = RuleShape::kDaddrDrop;
        // A bare address means a single host: "2001:db8::1" becomes "2001:db8::1/128".
        shape.prefix = r->get<std::string>() + "/128";
      } else if (r->is_object() && r->size() == 1 && r->contains("prefix")) {
        const json& p = r->at("prefix");
        if (p.is_object() && p.size() == 2 && p.contains("addr") && p.at("addr").is_string() && p.contains("len") &&
            p.at("len").is_number_unsigned()) {
          shape.kind = RuleShape::kDaddrDrop;
          shape.prefix = p.at("addr").get<std::string>() + "/" + std::to_string(p.at("len").get<uint64_t>());
        }
      }
      if (shape.kind == RuleShape::kDaddrDrop) return shape;
    }
  }
  // Reached by longer expressions and by two-part ones that fit neither known form: an accept on
  // tcp dport 22 ends up as kAccept.
  if (IsVerdict(last, "accept")) shape.kind = RuleShape::kAccept;
  if (IsVerdict(last, "drop")) shape.kind = RuleShape::kDrop;
  return shape;
}

}  // namespace

std::string nftIPv6GuardCommands(const windowsIPv6Rule& rule) {
  const std::string table = Sprintf("%s %s", kNftGuardFamily, rule.Name);
  const std::string comment = Sprintf("comment \"%s\"", rule.Description);
  // create, unlike add, fails when the table exists, so these rules are not appended to an
  // existing table.
  std::string out = Sprintf("create table %s\n", table);
  out += Sprintf("add chain %s %s { type filter hook output priority 0; policy accept; %s; }\n", table, kNftGuardChain,
                 comment);
  // Goes before the drops because ::1 lies inside ::/1 and an accept ends the chain for the
  // packet.
  out += Sprintf("add rule %s %s oifname \"lo\" accept %s\n", table, kNftGuardChain, comment);
  for (const std::string& prefix : rule.RemoteAddress) {
    out += Sprintf("add rule %s %s ip6 daddr %s drop %s\n", table, kNftGuardChain, prefix, comment);
  }
  return out;
}

windowsIPv6Rule nftIPv6GuardRule(const NftTable& table) {
  windowsIPv6Rule rule;
  rule.Name = table.name;
  rule.Group = "Corvel";
  rule.Profile = "Any";
  rule.Protocol = "Any";
  rule.Active = true;
  // Tracks whether the table still has the expected layout; from here on it can only turn false.
  bool exact = table.flags.empty() && table.other_objects == 0 && table.chains.size() == 1;
  if (!table.chains.empty()) {
    const NftChain& chain = table.chains.front();
    rule.Enabled = chain.hook.empty() ? "False" : "True";
    rule.Direction = chain.hook == "output" ? "Outbound" : chain.hook == "input" ? "Inbound" : chain.hook;
    exact = exact && chain.name == kNftGuardChain && chain.type == "filter" && chain.policy == "accept";
  }
  bool blocks = false, allows = false;
  bool comments_agree = true;
  for (size_t i = 0; i < table.rules.size(); ++i) {
    const NftRule& r = table.rules[i];
    if (i == 0) {
      rule.Description = r.comment;
    } else if (r.comment != rule.Description) {
      comments_agree = false;
    }
    const RuleShape shape = Shape(r.expr);
    switch (shape.kind) {
      case RuleShape::kLoopbackAccept:
        exact = exact && i == 0;
        break;
      case RuleShape::kDaddrDrop:
        blocks = true;
        exact = exact && i > 0;
        rule.RemoteAddress.push_back(shape.prefix);
        break;
      case RuleShape::kDrop:
        blocks = true;
        exact = false;
        break;
      case RuleShape::kAccept:
        allows = true;
        exact = false;
        break;
      case RuleShape::kOther:
        exact = false;
        break;
    }
  }
  // One differing comment clears the description, so it cannot equal a non-empty expected one.
  if (!comments_agree) rule.Description.clear();
  // One general accept outweighs the drops: loopback, a port 22 accept and two drops give "Allow".
  rule.Action = allows ? "Allow" : blocks ? "Block" : "";
  // Does not judge how much the prefixes cover: with ::/1 alone this is still true, and
  // RemoteAddress shows the difference.
  rule.Unrestricted = exact && blocks && !rule.RemoteAddress.empty();
  return rule;
}

}  // namespace velora
