#include "desktop/tunnel/session/ppp_bridge.h"

#include <algorithm>
#include <array>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include "internal/netio/io_errors.h"
#include "desktop/tunnel/ppp/ppp_catalog.h"
#include "desktop/tunnel/ppp/ppp_demux.h"
#include "desktop/tunnel/sstp_client.h"

namespace velora {
namespace {

TunnelLogLevel ToTunnelLevel(PPPLogLevel level) { return static_cast<TunnelLogLevel>(static_cast<int>(level)); }

std::string IPv4Text(const IPv4Bytes& ip) { return Sprintf("%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]); }

std::string IPv6Text(const std::array<uint8_t, 16>& ip) {
  char text[INET6_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET6, ip.data(), text, sizeof(text)) ? std::string(text) : std::string();
}

}  // namespace

Error ToClientError(Error err) {
  // The PPP layer makes its own "connection is closing" value; the client compares by
  // identity, so the text is the only link between the two.
  if (err && !err.Is(kErrConnClosing) && err.message() == kErrConnClosing.message()) return kErrConnClosing;
  if (err.Is(kErrCHAPAuthenticationFailed) && !err.Is(kErrChapAuthFailed)) {
    // Both identities, one text: the client's value names the same failure.
    return Error::WithCauses(err.message(), {err, kErrChapAuthFailed});
  }
  return err;
}

PppBridge::PppBridge(SstpChannel* channel, PppBridgeOptions options)
    : channel_(channel), options_(std::move(options)) {}

PppBridge::~PppBridge() {
  Stop();
  std::unique_ptr<PPPManager> manager;
  {
    std::lock_guard<std::mutex> lock(mu_);
    manager = std::move(manager_);
  }
  manager.reset();  // joins the manager's tasks
}

void PppBridge::Prepare(const PppStartParams& params) {
  PPPManager* stopped_early = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (manager_) return;  // one connection per bridge: a new connection gets a new bridge
    session_ = params.session;
    session_done_ = params.session_done;
    manager_ = std::make_unique<PPPManager>(this, options_.settings);
    manager_->SetIPv6Enabled(params.ipv6_enabled);
    if (stopped_) stopped_early = manager_.get();
  }
  if (stopped_early) stopped_early->Stop();
}

Error PppBridge::StartNegotiation(const Ctx& ctx) {
  PPPManager* manager = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return kErrConnClosing;
    manager = manager_.get();
  }
  if (!manager) return Error::New("PPP negotiation started before the connection was prepared");
  // The manager stays alive until the bridge is destroyed, which needs this call to have
  // returned (the set-up worker holds the bridge).
  std::optional<ScopedOnDone> stop_on_cancel;
  if (ctx) stop_on_cancel.emplace(ctx, [manager] { manager->Stop(); });
  return ToClientError(manager->StartPPPNegotiation());
}

Error PppBridge::HandleFrame(const SstpConnSession& session, std::span<const uint8_t> frame) {
  PPPManager* manager = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (session.conn != session_.conn || session.generation != session_.generation) return kErrConnClosing;
    manager = manager_.get();
  }
  return ToClientError(HandlePPPFrame(frame, manager, *this));
}

size_t PppBridge::DeliverIPFrames(const SstpConnSession& session, std::span<const std::span<const uint8_t>> frames,
                                  Error* err) {
  PPPManager* manager = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (session.conn != session_.conn || session.generation != session_.generation) return 0;
    manager = manager_.get();
  }
  const size_t taken = DeliverDataPhaseFrames(frames, manager, *this, err);
  if (*err) *err = ToClientError(*err);
  return taken;
}

void PppBridge::Stop() {
  PPPManager* manager = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    manager = manager_.get();
  }
  // Outside the lock: the manager's Stop waits for its processing loop, which may be
  // calling back into this bridge (a failed send closes the session). The manager lives
  // until the destructor, which stops it first.
  if (manager) manager->Stop();
}

bool PppBridge::Stopped() const {
  PPPManager* manager = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return true;
    manager = manager_.get();
  }
  return manager && manager->IsStopped();
}

PppAddresses PppBridge::Addresses() const {
  PPPManager* manager = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    manager = manager_.get();
  }
  // The getters run outside the lock: the manager holds its own locks while it sends,
  // and a send asks this bridge for the session.
  PppAddresses addresses;
  if (!manager) return addresses;
  if (auto ip = manager->GetLocalIP()) addresses.local_ipv4 = IPv4Text(*ip);
  if (auto ip = manager->GetRemoteIP()) addresses.peer_ipv4 = IPv4Text(*ip);
  addresses.dns = manager->GetDNSServers();
  if (manager->IPv6Ready()) {
    if (auto v6 = manager->GetIPv6Addresses()) addresses.local_ipv6 = IPv6Text(v6->local);
  }
  return addresses;
}

SstpConnSession PppBridge::session() const {
  std::lock_guard<std::mutex> lock(mu_);
  return session_;
}

Ctx PppBridge::SessionContext() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!session_done_) session_done_ = Context::WithCancel(Context::Background());
  return session_done_;
}

Error PppBridge::WritePPPFrame(const Ctx& ctx, std::span<const uint8_t> frame) {
  if (ctx && ctx->Done()) return ctx->Err();
  return channel_->SendPppFrame(session(), frame, ctx);
}

void PppBridge::CloseSession() { channel_->CloseSessionIO(session()); }

std::optional<CryptoBindingRequest> PppBridge::BindingRequest() {
  SstpCryptoBindingInputs inputs = channel_->CryptoBindingInputs(session());
  if (!inputs.requested) return std::nullopt;
  CryptoBindingRequest request;
  request.hash_protocol_bitmask = inputs.hash_protocol_bitmask;
  request.nonce = inputs.nonce;
  return request;
}

std::array<uint8_t, 32> PppBridge::ServerCertificateSHA256() {
  return channel_->CryptoBindingInputs(session()).server_certificate_sha256;
}

Error PppBridge::SendCallConnected(const Ctx& ctx, std::span<const uint8_t> message) {
  if (ctx && ctx->Done()) return ctx->Err();
  return channel_->SendCallConnected(session(), message, ctx);
}

void PppBridge::Log(PPPLogLevel level, std::string_view category, const std::string& message) {
  if (options_.log && options_.log->Enabled(ToTunnelLevel(level))) options_.log->Raw(ToTunnelLevel(level), category, "%s", message);
}

bool PppBridge::LogEnabled(PPPLogLevel level) { return options_.log && options_.log->Enabled(ToTunnelLevel(level)); }

std::string PppBridge::Translate(std::string_view key) {
  if (options_.log) {
    std::string text = options_.log->Text(key);
    if (text != key) return text;
  }
  // No translator entry: the PPP client's own English text.
  for (const PPPCatalogEntry& entry : PPPCatalog()) {
    if (entry.key == key) return std::string(entry.english);
  }
  return std::string(key);
}

AdapterWriteResult PppBridge::WriteToAdapter(std::span<const uint8_t> packet) {
  if (!options_.adapter) {
    AdapterWriteResult result;
    result.status = AdapterWriteResult::Status::kNoAdapter;
    return result;
  }
  if (options_.gateway) return writeThroughGateway(packet);
  return options_.adapter->Write(packet);
}

AdapterWriteResult PppBridge::writeThroughGateway(std::span<const uint8_t> packet) {
  GatewayHooks& gateway = *options_.gateway;
  if (!gateway.ServiceMode()) {
    if (gateway.AllowsPacket(packet)) return options_.adapter->Write(packet);
    return AdapterWriteResult{};  // refused: dropped without a word
  }
  AdapterWriteResult result;
  const SstpConnSession current = session();
  Error err = gateway.WriteServicePacket(
      packet,
      [&]() -> Error {
        result = options_.adapter->Write(packet);
        return result.error;
      },
      [&] { return !options_.is_current || options_.is_current(current); });
  if (err && !result.error) result.error = err;
  return result;
}

// The modes nat and routed: the packets the filter admits go to the adapter together.
AdapterWriteResult PppBridge::writeAdmittedBatch(std::span<const std::span<const uint8_t>> packets,
                                                 size_t* written) {
  constexpr size_t kChunk = 64;
  std::array<std::span<const uint8_t>, kChunk> admitted;
  std::array<size_t, kChunk> origin{};
  for (size_t begin = 0; begin < packets.size(); begin += kChunk) {
    const size_t end = std::min(packets.size(), begin + kChunk);
    size_t count = 0;
    for (size_t i = begin; i < end; ++i) {
      if (!options_.gateway->AllowsPacket(packets[i])) continue;
      admitted[count] = packets[i];
      origin[count++] = i;
    }
    if (count == 0) continue;
    size_t went = 0;
    AdapterWriteResult r =
        options_.adapter->WriteBatch(std::span<const std::span<const uint8_t>>(admitted.data(), count), &went);
    if (r.status != AdapterWriteResult::Status::kWritten || r.error) {
      *written = went < count ? origin[went] : end;
      return r;
    }
  }
  *written = packets.size();
  return AdapterWriteResult{};
}

AdapterWriteResult PppBridge::WriteToAdapterBatch(std::span<const std::span<const uint8_t>> packets,
                                                  size_t* written) {
  if (!options_.adapter) {
    *written = 0;
    AdapterWriteResult result;
    result.status = AdapterWriteResult::Status::kNoAdapter;
    return result;
  }
  if (options_.gateway) {
    // The service paths take one packet at a time; the filter of the other modes keeps
    // the batch.
    if (options_.gateway->ServiceMode()) return PPPHost::WriteToAdapterBatch(packets, written);
    return writeAdmittedBatch(packets, written);
  }
  return options_.adapter->WriteBatch(packets, written);
}

bool PppBridge::IsConnected() { return options_.is_connected ? options_.is_connected() : true; }

PppLinkFactory NewPppBridgeFactory(PppBridgeOptions options) {
  return [options = std::move(options)](SstpChannel* channel) -> std::shared_ptr<PppLink> {
    PppBridgeOptions link_options = options;
    if (!link_options.is_connected) {
      // The client owns the bridge, so the pointer outlives it.
      SstpClient* client = dynamic_cast<SstpClient*>(channel);
      link_options.is_connected = [client] { return client == nullptr || client->IsConnected(); };
    }
    if (!link_options.is_current) {
      SstpClient* client = dynamic_cast<SstpClient*>(channel);
      link_options.is_current = [client](const SstpConnSession& s) {
        return client == nullptr || client->isConnSessionCurrent(s);
      };
    }
    return std::make_shared<PppBridge>(channel, std::move(link_options));
  };
}

}  // namespace velora
