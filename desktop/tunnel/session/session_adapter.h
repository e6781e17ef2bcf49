// The adapter slot of one client: where the PPP receive path writes IP packets and what
// the network set-up fills and the teardown empties.
//
// The network set-up publishes the configured adapter (Publish) and the teardown takes
// it back (Take) to close it; the PPP receive path writes through Write meanwhile.
// Thread-safe: Write runs on the SSTP message loop, the rest on the set-up worker and the
// teardown.
#pragma once

#include <memory>
#include <mutex>
#include <span>

#include "desktop/network/tun/tun_interface.h"
#include "desktop/tunnel/ppp/ppp_host.h"

namespace velora {

class SessionAdapter {
 public:
  // An adapter is being built for the session: received packets are dropped meanwhile.
  void BeginSetup();
  // The configured adapter; received packets go to it from now on.
  void Publish(std::shared_ptr<TunInterface> adapter);
  // Hands the adapter back for closing (none when there is none) and ends the set-up mark.
  std::shared_ptr<TunInterface> Take();
  std::shared_ptr<TunInterface> Current() const;
  // One received IP packet to the adapter.
  AdapterWriteResult Write(std::span<const uint8_t> packet) const;
  // Several in order; `written` is how many went in.
  AdapterWriteResult WriteBatch(std::span<const std::span<const uint8_t>> packets, size_t* written) const;

 private:
  // The adapter to write to, or none with the status of the drop in `dropped`.
  std::shared_ptr<TunInterface> Target(AdapterWriteResult* dropped) const;

  mutable std::mutex mu_;
  bool setting_up_ = false;
  std::shared_ptr<TunInterface> adapter_;
};

}  // namespace velora
