// Feeds arbitrary PPP frames through the demultiplexer and the manager's handlers (LCP,
// CHAP, IPCP, IPv6CP, router advertisements) on one thread.
//
// Input: a sequence of frames, each a one-byte length followed by that many bytes.
// Before the first frame the client has sent its LCP request (identifier 1, options
// 01 04 05 DC 05 06 A0 A1 A2 A3) and runs IPv6, so seeds can open LCP and go on.
#include <cstddef>
#include <cstdint>

#include "desktop/tunnel/ppp/fake_ppp_host.h"
#include "desktop/tunnel/ppp/ppp_demux.h"
#include "desktop/tunnel/ppp/ppp_manager.h"

namespace velora {

struct PPPManagerFuzzAccess {
  static void Begin(PPPManager& m) {
    {
      std::lock_guard l(m.state_mu_);
      m.started_ = true;
      m.lcp_state_ = PPPState::kReqSent;
      m.ResetStageDeadlineLocked();
    }
    m.SendInitialLCPRequest();
    m.StartIPv6CP();
  }
  // Works the queue as the processing loop would; false once a handler failed.
  static bool Drain(PPPManager& m) {
    while (true) {
      PPPPacket p;
      {
        std::lock_guard l(m.queue_mu_);
        if (m.queue_.empty()) return true;
        p = std::move(m.queue_.front());
        m.queue_.pop_front();
      }
      if (m.HandlePPPPacket(p)) return false;
    }
  }
  static void SendBinding(PPPManager& m) { m.SendCryptoBinding(); }
};

}  // namespace velora

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velora;
  testing_ppp::FakeHost host;
  PPPManager manager(&host, PPPSettings{"DOM\\user", "pw", std::chrono::seconds(1)},
                     [](std::span<uint8_t> out) {
                       for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0xA0 + i);
                       return Error();
                     });
  manager.SetIPv6Enabled(true);
  PPPManagerFuzzAccess::Begin(manager);
  size_t off = 0;
  while (off < size) {
    const size_t len = data[off++];
    if (len > size - off) break;
    std::span<const uint8_t> frame(data + off, len);
    off += len;
    if (HandlePPPFrame(frame, &manager, host)) break;
    if (!PPPManagerFuzzAccess::Drain(manager)) break;
    if (manager.GetAuthState() == PPPState::kOpened) PPPManagerFuzzAccess::SendBinding(manager);
  }
  manager.GetDNSServers();
  return 0;
}
