// PppBridge: the PPP client of one SSTP connection, plugged into SstpClient.
//
// Implements the client's PppLink with a PPPManager it owns, and serves that manager as
// its PPPHost over the client's SstpChannel: PPP frames leave as SSTP data packets under
// the client's send lock, the Call-Connected carries the crypto binding computed from
// the inputs the client kept, received IP packets go to the session's adapter slot.
//
// Ownership: the client holds the bridge (made by the factory below, one per
// connection); the bridge owns its manager. Threads: Prepare and StartNegotiation run on
// the client's set-up worker, HandleFrame on its message loop (DeliverIPFrames on its
// frame reader), Stop from the teardown;
// every method is thread-safe. The manager calls back into the bridge while holding its
// own locks, so the bridge never calls the manager while holding its lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "desktop/tunnel/ppp/ppp_host.h"
#include "desktop/tunnel/ppp/ppp_manager.h"
#include "desktop/tunnel/ppp_link.h"
#include "desktop/tunnel/session/session_adapter.h"
#include "desktop/tunnel/session_hooks.h"
#include "desktop/foundation/keyed_log.h"

namespace velora {

struct PppBridgeOptions {
  PPPSettings settings;
  std::shared_ptr<const TunnelLog> log;        // lines of categories "PPP" and "DATA"
  std::shared_ptr<SessionAdapter> adapter;     // where received IP packets go
  // Whether the client counts as connected (adapter failures are fatal then); the
  // factory asks the SstpClient that owns the bridge when this is unset.
  std::function<bool()> is_connected;
  // The LAN gateway's packet paths, none without a gateway: every received packet passes
  // its filter first (its service path in the service modes).
  std::shared_ptr<GatewayHooks> gateway;
  // Whether a connection session is still the client's current one; the factory asks the
  // SstpClient that owns the bridge when this is unset.
  std::function<bool(const SstpConnSession&)> is_current;
};

class PppBridge : public PppLink, public PPPHost {
 public:
  PppBridge(SstpChannel* channel, PppBridgeOptions options);
  ~PppBridge() override;

  // PppLink.
  void Prepare(const PppStartParams& params) override;
  Error StartNegotiation(const Ctx& ctx) override;
  Error HandleFrame(const SstpConnSession& session, std::span<const uint8_t> frame) override;
  size_t DeliverIPFrames(const SstpConnSession& session, std::span<const std::span<const uint8_t>> frames,
                         Error* err) override;
  void Stop() override;
  bool Stopped() const override;
  PppAddresses Addresses() const override;

 // PPPHost (the manager's view of the connection).
  Ctx SessionContext() override;
  Error WritePPPFrame(const Ctx& ctx, std::span<const uint8_t> frame) override;
  void CloseSession() override;
  std::optional<CryptoBindingRequest> BindingRequest() override;
  std::array<uint8_t, 32> ServerCertificateSHA256() override;
  Error SendCallConnected(const Ctx& ctx, std::span<const uint8_t> message) override;
  void Log(PPPLogLevel level, std::string_view category, const std::string& message) override;
  bool LogEnabled(PPPLogLevel level) override;
  std::string Translate(std::string_view key) override;
  AdapterWriteResult WriteToAdapter(std::span<const uint8_t> packet) override;
  AdapterWriteResult WriteToAdapterBatch(std::span<const std::span<const uint8_t>> packets, size_t* written) override;
  bool IsConnected() override;

 private:
  SstpConnSession session() const;
  AdapterWriteResult writeThroughGateway(std::span<const uint8_t> packet);
  AdapterWriteResult writeAdmittedBatch(std::span<const std::span<const uint8_t>> packets, size_t* written);

  SstpChannel* const channel_;
  const PppBridgeOptions options_;
  mutable std::mutex mu_;
  SstpConnSession session_;
  Ctx session_done_;
  bool stopped_ = false;
  std::unique_ptr<PPPManager> manager_;  // made by Prepare, kept until destruction
};

// The factory SstpClient uses to make the PPP engine of every connection.
PppLinkFactory NewPppBridgeFactory(PppBridgeOptions options);

// The client's form of an error of the PPP layer: its "connection is closing" becomes
// the client's kErrConnClosing, so the message loop recognises it.
Error ToClientError(Error err);

}  // namespace velora
