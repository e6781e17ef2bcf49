// The scoped transport guard on Linux: an nftables table with "flags owner", created
// through a libnftables context that the guard keeps open. The kernel ties the table to
// that context's netlink socket: another context cannot change it, and it disappears
// when the guard closes the context or the process dies, so nothing needs recovery.
#include <openssl/rand.h>

#include "desktop/network/ipv6guard/ipv6_guard_platform.h"
#include "desktop/network/ipv6guard/nft_context.h"
#include "desktop/network/ipv6guard/nft_table_json.h"
#include "desktop/network/ipv6guard/nft_transport_rules.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

const Error kErrSessionChanged = Error::New("IPv6 transport firewall session changed");
const Error kErrFilterChanged = Error::New("IPv6 transport filter identity or scope changed");

Result<std::string> NewTableName() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return Error::New("cryptographic random source failed");
  std::string name = "velorix-ipv6-transport-";
  for (unsigned char b : raw) name += Sprintf("%02x", static_cast<int>(b));
  return name;
}

class nftTransportGuard : public legacyTransportGuard {
 public:
  nftTransportGuard(std::unique_ptr<NftContext> ctx, NftTransportPlan plan)
      : ctx_(std::move(ctx)), plan_(std::move(plan)) {}

  Error Close() override {
    if (!ctx_) return Error();
    auto out = ctx_->RunOnTable("inet", plan_.table, "delete table inet " + plan_.table);
    if (!out.ok()) return out.error();
    ctx_.reset();  // the owner socket goes; the kernel drops anything left with it
    return Error();
  }

  Error Verify(const legacyIPv6Transport& transport) override {
    if (!ctx_ || !prepared_ || transport != plan_.transport) return kErrSessionChanged;
    auto table = Read();
    if (!table.ok()) return table.error();
    if (!*table || **table != recorded_) return kErrFilterChanged;
    return Error();
  }

  // Commits the table and records its read-back: owned, with every rule it was given.
  Error Prepare() {
    const std::string commands = nftTransportGuardCommands(plan_);
    if (auto out = ctx_->Run(commands); !out.ok()) return out.error();
    auto table = Read();
    if (!table.ok()) return table.error();
    size_t rules = 0;
    for (size_t at = commands.find("add rule "); at != std::string::npos; at = commands.find("add rule ", at + 1)) {
      ++rules;
    }
    // Ownership is not read back (see Read); the kernel refuses any other context's
    // change to an owned table.
    if (!*table || (*table)->rules.size() != rules || (*table)->chains.size() != 2) return kErrFilterChanged;
    recorded_ = **table;
    prepared_ = true;
    return Error();
  }

 private:
  // The table's chains and rules, read chain by chain: nft 1.0.6 prints an owned table's
  // flags from stray memory in a table listing, which can break its JSON, while a chain
  // listing carries no table object.
  Result<std::optional<NftTable>> Read() {
    NftTable table;
    for (const char* chain : {"output", "input"}) {
      auto out = ctx_->RunOnTable("inet", plan_.table, Sprintf("list chain inet %s %s", plan_.table, chain));
      if (!out.ok()) return out.error();
      if (!*out) return std::optional<NftTable>();
      auto part = parseNftChainListing(**out, "inet", plan_.table);
      if (!part.ok()) return part.error();
      table.chains.insert(table.chains.end(), part->chains.begin(), part->chains.end());
      table.rules.insert(table.rules.end(), part->rules.begin(), part->rules.end());
      table.other_objects += part->other_objects;
    }
    return std::optional<NftTable>(std::move(table));
  }

  std::unique_ptr<NftContext> ctx_;
  NftTransportPlan plan_;
  NftTable recorded_;
  bool prepared_ = false;
};

}  // namespace

TransportGuardCreation newWindowsIPv6TransportGuard(const legacyIPv6Transport& transport,
                                                    const TransportGuardSystem& system) {
  TransportGuardCreation made;
  auto interfaces = system.interfaces();
  if (!interfaces.ok()) return {nullptr, interfaces.error()};
  auto index = transportInterfaceIndex(*interfaces, transport.Local.Address);
  if (!index.ok()) return {nullptr, index.error()};
  auto routes = system.ipv6Routes();
  if (!routes.ok()) return {nullptr, routes.error()};
  auto name = NewTableName();
  if (!name.ok()) return {nullptr, name.error()};
  auto ctx = NftContext::Open();
  if (!ctx.ok()) return {nullptr, ctx.error()};

  NftTransportPlan plan{*name, transport, *index, transportNeighbors(*routes, static_cast<uint64_t>(*index))};
  auto guard = std::make_shared<nftTransportGuard>(std::move(*ctx), std::move(plan));
  Error err = guard->Prepare();
  if (!err) err = guard->Verify(transport);
  if (!err) return {guard, Error()};
  if (Error close = guard->Close()) return {guard, Error::Join({err, close})};
  return {nullptr, err};
}

}  // namespace velora
