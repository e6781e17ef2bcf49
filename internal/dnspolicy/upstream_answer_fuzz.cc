// Feeds a query and upstream responses (as a hostile server would send them) through the
// response check, address extraction, the negative answers and the engine's arbitration.
// Input: byte 0 and 1 choose where the query ends and where the cn group's response
// ends; the rest is the global group's response.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "internal/dnspolicy/dns_answers.h"
#include "internal/dnspolicy/dns_engine.h"
#include "internal/dnspolicy/ip_country_table.h"
#include "internal/dnspolicy/validate_response.h"

using namespace velora;
using namespace velora::dnspolicy;

namespace {

struct Exchanges {
  std::mutex mu;
  std::vector<uint8_t> cn, global;
};

Exchanges& Current() {
  static Exchanges x;
  return x;
}

DnsEngine& Engine() {
  static DnsEngine* engine = [] {
    auto pool = std::make_shared<UpstreamPool>(
        nullptr, UpstreamTlsSettings{}, [](const Ctx&, const UpstreamServerSettings& s, DnsBytes) -> Result<DnsResponse> {
          std::lock_guard lock(Current().mu);
          return s.Group == "cn" ? Current().cn : Current().global;
        });
    for (const char* group : {"cn", "global"}) {
      UpstreamServerSettings s;
      s.Addr = std::string(group) + ":53";
      s.Group = group;
      pool->AddServer(s);
    }
    std::istringstream table("0.0.0.0/1 CN\n128.0.0.0/2 US\n192.0.0.0/3 ZZ\n::/1 CN\n8000::/1 DE\n");
    auto geo = IpCountryTable::Parse(table);
    auto* e = new DnsEngine(NewDnsCache(8), pool, nullptr, geo.ok() ? *geo : nullptr);
    e->SetPoisonFilter(NewPoisonFilter());
    return e;
  }();
  return *engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t body = size - 2;
  const size_t queryEnd = (static_cast<size_t>(data[0]) * body) / 255;
  const size_t cnEnd = queryEnd + (static_cast<size_t>(data[1]) * (body - queryEnd)) / 255;
  const uint8_t* p = data + 2;
  const DnsBytes query(p, queryEnd);
  const DnsBytes cn(p + queryEnd, cnEnd - queryEnd);
  const DnsBytes global(p + cnEnd, body - cnEnd);

  for (DnsBytes response : {cn, global}) {
    (void)ValidateResponse(query, response);
    (void)ValidateResponseHeader(query, response);
    auto ips = extractAnswerIPs(response);
    if (ips.ok()) (void)IPListText(ips->ips);
  }
  (void)buildNXDomain(query, 1);
  (void)buildServFail(query, 2);

  {
    std::lock_guard lock(Current().mu);
    Current().cn.assign(cn.begin(), cn.end());
    Current().global.assign(global.begin(), global.end());
  }
  Engine().FlushCache();
  (void)Engine().Resolve(Context::Background(), query);
  return 0;
}
