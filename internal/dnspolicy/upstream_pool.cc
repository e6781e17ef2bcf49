#include "internal/dnspolicy/upstream_pool.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <thread>

#include "internal/dnspolicy/endpoint.h"
#include "internal/netaddr/host_port.h"
#include "internal/netaddr/ip_address.h"
#include "internal/dnspolicy/validate_response.h"
#include "internal/runtime/big_endian.h"
#include "internal/runtime/os_random.h"
#include "internal/runtime/format.h"

namespace velora::dnspolicy {
namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(3);

// A transaction ID an off-path sender cannot predict, 0 to 65534 (the probe's range; the
// one value left out is drawn again). The bytes come from the system's generator in
// batches kept per thread (one system call per 128 IDs), never from OpenSSL's: a race
// task that lost may still be asking while the process exits, after OpenSSL's exit
// handler has freed its generator. Should the system refuse, the kernel's generator
// behind std::random_device answers.
uint16_t UnpredictableID() {
  struct Batch {
    uint8_t bytes[256];
    size_t used = sizeof bytes;
  };
  thread_local Batch batch;  // trivially destructible: nothing to tear down at exit
  for (;;) {
    if (batch.used == sizeof batch.bytes) {
      if (OsRandomBytes(batch.bytes, sizeof batch.bytes)) {
        std::random_device kernel;
        for (uint8_t& b : batch.bytes) b = static_cast<uint8_t>(kernel());
      }
      batch.used = 0;
    }
    const uint16_t id = ReadBE16(batch.bytes + batch.used);
    batch.used += 2;
    if (id != 0xFFFF) return id;
  }
}

// A response counts only when it answers the query; a truncated one is checked only up
// to its question, since its records may be cut.
Error CheckAnswer(DnsBytes query, const DnsResponse& response) {
  const Error err = IsTruncated(response) ? ValidateResponseHeader(query, response) : ValidateResponse(query, response);
  if (err) return Errorf("upstream response does not match the query: %w", err);
  return {};
}

}  // namespace

UpstreamPool::UpstreamPool(LogSink logger, UpstreamTlsSettings tls, UpstreamExchange exchange)
    : exchange_(std::move(exchange)),
      tls_(std::make_shared<const UpstreamTls>(tls)),
      doh_(std::make_unique<DohClient>(tls_)),
      logger_(std::move(logger)) {}

std::shared_ptr<UpstreamPool> NewUpstreamPool(LogSink logger, UpstreamTlsSettings tls) {
  return std::make_shared<UpstreamPool>(std::move(logger), std::move(tls));
}

std::shared_ptr<UpstreamServer> UpstreamPool::AddServer(UpstreamServerSettings server) {
  if (server.Weight < 1) server.Weight = 1;
  auto added = std::make_shared<UpstreamServer>(std::move(server));
  std::unique_lock lock(mu_);
  servers_.push_back(added);
  return added;
}

std::vector<std::shared_ptr<UpstreamServer>> UpstreamPool::GetServers(std::string_view group) const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<UpstreamServer>> out;
  for (const auto& s : servers_) {
    if (s->Group() == group) out.push_back(s);
  }
  return out;
}

std::vector<std::shared_ptr<UpstreamServer>> UpstreamPool::GetHealthyServers(std::string_view group) const {
  std::vector<std::shared_ptr<UpstreamServer>> all = GetServers(group);
  std::vector<std::shared_ptr<UpstreamServer>> healthy;
  for (const auto& s : all) {
    if (s->Healthy()) healthy.push_back(s);
  }
  return healthy.empty() ? all : healthy;
}

size_t UpstreamPool::ServerCount() const {
  std::shared_lock lock(mu_);
  return servers_.size();
}

std::vector<std::string> UpstreamPool::GetServerIPs(std::string_view group) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& s : servers_) {
    const UpstreamServerSettings settings = s->Settings();
    if ((!group.empty() && settings.Group != group) || settings.Proto == UpstreamProto::DoH) continue;
    auto split = netaddr::SplitHostPort(settings.Addr);
    const std::string host = split ? split->host : settings.Addr;
    if (!netaddr::ParseIPAddr(host)) continue;
    if (std::find(out.begin(), out.end(), host) == out.end()) out.push_back(host);
  }
  return out;
}

std::vector<UpstreamStat> UpstreamPool::AllStats() const {
  std::shared_lock lock(mu_);
  std::vector<UpstreamStat> out;
  for (const auto& s : servers_) out.push_back(s->Stats());
  return out;
}

void UpstreamPool::UpdateGroupBindAddr(std::string_view group, const std::string& source,
                                       const std::string& sourceIPv6) {
  std::unique_lock lock(mu_);
  for (const auto& s : servers_) {
    const UpstreamServerSettings settings = s->Settings();
    if (settings.Group != group || settings.BindAddr.empty()) continue;
    if (sourceIPv6.empty()) {
      s->setBinding(source, settings.AlternateBindIPv6);
      continue;
    }
    UpstreamConfig record;
    record.BootstrapAddress = settings.BootstrapAddress;
    record.Addr = settings.Addr;
    record.Proto = std::string(ProtoName(settings.Proto));
    s->setBinding(BindSource(source, sourceIPv6, record), sourceIPv6);
  }
}

std::string BindSource(const std::string& sourceIPv4, const std::string& sourceIPv6, const UpstreamConfig& upstream) {
  auto endpoint = Endpoint(upstream);
  if (!endpoint.ok()) return sourceIPv4;
  const std::string& judged = upstream.BootstrapAddress.empty() ? endpoint->host : upstream.BootstrapAddress;
  auto addr = netaddr::ParseIPAddr(judged);
  if (!addr || addr->is4 || addr->Is4In6()) return sourceIPv4;
  return sourceIPv6.empty() ? sourceIPv4 : sourceIPv6;
}

Result<DnsResponse> UpstreamPool::queryUpstream(const Ctx& ctx, const UpstreamServerSettings& server,
                                                DnsBytes query) {
  if (exchange_) return exchange_(ctx, server, query);
  switch (server.Proto) {
    case UpstreamProto::TCP: return queryTCP(ctx, server, query);
    case UpstreamProto::DoT: return queryDoT(ctx, server, query, *tls_);
    case UpstreamProto::DoH: return doh_->Exchange(ctx, server, query);
    default: return queryUDP(ctx, server, query);
  }
}

UpstreamQueryResult UpstreamPool::Query(const Ctx& ctx, UpstreamServer& server, DnsBytes query) {
  const Clock::time_point start = Clock::now();
  UpstreamServerSettings settings = server.Settings();
  // The client's ID may be fixed or known; the upstream sees a fresh one per exchange, so
  // only its real answer matches, and the client gets its own ID back.
  std::vector<uint8_t> wire(query.begin(), query.end());
  UpstreamQueryResult out;
  auto exchange = [&]() -> Result<DnsResponse> {
    if (wire.size() >= 2) {
      // Never the ID the client chose nor the one of the exchange before (the TCP repeat),
      // so a forgery carrying either cannot match.
      const uint16_t previous = ReadBE16(wire.data());
      const uint16_t client = ReadBE16(query.data());
      uint16_t id = UnpredictableID();
      while (id == previous || id == client) id = UnpredictableID();
      setTransactionID(wire, id);
    }
    auto answer = queryUpstream(ctx, settings, wire);
    if (!answer.ok()) return answer;
    out.err = CheckAnswer(wire, *answer);
    if (answer->size() >= 2 && query.size() >= 2) {
      (*answer)[0] = query[0];
      (*answer)[1] = query[1];
    }
    return answer;
  };
  auto response = exchange();
  if (response.ok() && !out.err && settings.Proto == UpstreamProto::UDP && IsTruncated(*response)) {
    settings.Proto = UpstreamProto::TCP;
    response = exchange();
  }
  if (!response.ok()) {
    out.err = response.error();
  } else if (!out.err && IsTruncated(*response)) {
    out.err = Errorf("upstream returned a truncated DNS response over %s", ProtoName(settings.Proto));
  }
  out.rtt = Clock::now() - start;
  if (out.err) {
    server.recordFailure();
  } else {
    out.response = std::move(*response);
    server.recordSuccess(out.rtt);
  }
  return out;
}

std::vector<uint8_t> buildHealthCheckQuery(uint16_t id) {
  return {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
          0,                             0, 2, 0, 1};
}

void UpstreamPool::HealthCheck(const Ctx& ctx) {
  std::vector<std::shared_ptr<UpstreamServer>> servers;
  {
    std::shared_lock lock(mu_);
    servers = servers_;
  }
  const std::vector<uint8_t> probe = buildHealthCheckQuery(UnpredictableID());
  std::vector<std::thread> probes;
  probes.reserve(servers.size());
  for (const auto& server : servers) {
    probes.emplace_back([this, &ctx, &probe, server] {
      Ctx probeCtx = Context::WithTimeout(ctx, kProbeTimeout);
      UpstreamQueryResult r = Query(probeCtx, *server, probe);
      const UpstreamServerSettings s = server->Settings();
      if (r.err) {
        Logf(logger_, "HealthCheck: %s (%s) FAIL: %v", s.Addr, ProtoName(s.Proto), r.err);
      } else {
        Logf(logger_, "HealthCheck: %s (%s) OK, rtt=%v", s.Addr, ProtoName(s.Proto), DurationText(r.rtt));
      }
    });
  }
  for (auto& t : probes) t.join();
}

}  // namespace velora::dnspolicy
