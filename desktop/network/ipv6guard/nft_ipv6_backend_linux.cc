// The persistent IPv6 guard on nftables: the table "inet <rule name>" lives in the kernel
// until recovery deletes it, so a crash leaves IPv6 blocked (fail-closed).
#include <map>

#include "desktop/network/ipv6guard/ipv6_guard_platform.h"
#include "desktop/network/ipv6guard/nft_context.h"
#include "desktop/network/ipv6guard/nft_ipv6_rule.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

class nftablesIPv6Backend : public windowsIPv6GuardBackend {
 public:
  // Lists the tables as a read-only probe: it shows that a context opens and that the kernel
  // answers, and changes nothing.
  Error Capability() override {
    auto ctx = Context();
    if (!ctx.ok()) return ctx.error();
    if (auto out = (*ctx)->Run("list tables"); !out.ok()) {
      return Errorf("nftables is not usable in this network namespace: %w", out.error());
    }
    return Error();
  }

  Result<std::optional<windowsIPv6Rule>> Lookup(const std::string& name) override {
    // The name is spliced into the command text in Read, so it is checked before any command is
    // built.
    if (!validWindowsIPv6RuleName(name)) return Error::New("invalid Windows IPv6 guard name");
    auto table = Read(name);
    if (!table.ok()) return table.error();
    // An absent table is a successful result without a rule, so callers can tell it from a listing
    // that failed.
    if (!*table) return std::optional<windowsIPv6Rule>();
    return std::optional<windowsIPv6Rule>(nftIPv6GuardRule(**table));
  }

  Error Add(const windowsIPv6Rule& rule) override {
    if (!acceptableWindowsIPv6Rule(rule)) return Error::New("invalid Windows IPv6 rule");
    auto ctx = Context();
    if (!ctx.ok()) return ctx.error();
    // If the table already exists, its create command fails and the whole transaction with it, so
    // an existing guard is not altered.
    return (*ctx)->Run(nftIPv6GuardCommands(rule)).error();
  }

  // Deletes by the table's handle after checking the fingerprint once more, so a table
  // replaced or changed since the caller's read-back is never removed.
  Error Delete(const windowsIPv6Rule& rule) override {
    if (!acceptableWindowsIPv6Rule(rule)) return Error::New("invalid Windows IPv6 rule ownership");
    auto table = Read(rule.Name);
    if (!table.ok()) return table.error();
    if (!*table) return Error::New("Windows IPv6 guard changed before deletion");
    // Compares with the rule derived from the name, not with the other fields the caller passed
    // in.
    if (!sameWindowsIPv6Rule(nftIPv6GuardRule(**table), desiredWindowsIPv6Rule(rule.Name))) {
      return Error::New("Windows IPv6 guard fingerprint changed");
    }
    auto ctx = Context();
    if (!ctx.ok()) return ctx.error();
    return (*ctx)->Run(Sprintf("delete table %s handle %d", kNftGuardFamily, (*table)->handle)).error();
  }

 private:
  // Opens the context on first use and keeps it. A failed open leaves ctx_ null, so the next call
  // tries again; the returned pointer is borrowed from ctx_.
  Result<NftContext*> Context() {
    if (!ctx_) {
      auto opened = NftContext::Open();
      if (!opened.ok()) return opened.error();
      ctx_ = std::move(*opened);
    }
    return ctx_.get();
  }

  Result<std::optional<NftTable>> Read(const std::string& name) {
    auto ctx = Context();
    if (!ctx.ok()) return ctx.error();
    auto out = (*ctx)->RunOnTable(kNftGuardFamily, name, Sprintf("list table %s %s", kNftGuardFamily, name));
    if (!out.ok()) return out.error();
    if (!*out) return std::optional<NftTable>();
    return parseNftTableListing(**out, kNftGuardFamily, name);
  }

  // Freeing it leaves the guard table in place, as nftIPv6GuardCommands creates that table without
  // the owner flag.
  std::unique_ptr<NftContext> ctx_;
};

}  // namespace

std::unique_ptr<windowsIPv6GuardBackend> newPlatformIPv6GuardBackend(const NetworkCommandHooks&) {
  return std::make_unique<nftablesIPv6Backend>();
}

}  // namespace velora
