// TunInterface: the virtual network adapter of one VPN connection.
//
// Create() makes the adapter through the platform's packet device with a bounded wait
// and a process-wide one-at-a-time gate; Read/Write move one IP packet at a time,
// ReadBatch/WriteBatch a burst of them;
// Configure() gives it the PPP address and MTU (adapter_config.h); Close() ends it.
// Calling order: Create once, Configure once, then Read (relay thread) and Write
// (receive path) concurrently, Close last (any number of times). The device lock guards
// only the device reference: Read and Write run outside it, so Close can end a pending
// Read.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include "internal/runtime/shared_mutex.h"
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/network/tun/packet_device.h"
#include "internal/runtime/format.h"

namespace velora {

// Writes one log line of the adapter or the relay.
using TunLogFunc = std::function<void(const std::string& line)>;
// Renders a catalogue key with its arguments (the client's translator); returns the key
// itself when it has no entry, and the adapter then uses its English text.
using TunTranslateFunc = std::function<std::string(std::string_view key, std::span<const FmtArg> args)>;

// A system network interface found by name.
struct SystemInterface {
  int index = 0;
  std::string name;
};

// Process-wide hooks, set once at program start (tests replace them).
struct TunProcessHooks {
  TunPacketDeviceCreator creator;  // defaults to PlatformPacketDeviceCreator()
  // Looks an interface up by name in the system's interface list.
  std::function<Result<SystemInterface>(const std::string& name)> lookup_interface;
  // Runs an external program hidden, within a time limit (Windows: netsh). Unset until
  // the program installs one.
  std::function<Result<std::string>(const std::string& program, const std::vector<std::string>& args)> run_command;
};
TunProcessHooks& tunProcessHooks();
// The platform's interface lookup (if_nametoindex on Linux, the adapter list on Windows).
Result<SystemInterface> PlatformLookupInterface(const std::string& name);

// Bounded creation: the gate wait and the creation share one limit (20 s when <= 0).
// A creator that hangs keeps the gate until it returns; the late device is closed.
struct TunCreateResult {
  std::unique_ptr<TunPacketDevice> device;
  std::string actual_name;
  Error err;
};
TunCreateResult createPacketDeviceWithin(const std::string& name, int mtu, std::chrono::milliseconds limit);

// The adapter name the platform uses for a configured name. Windows: blank, "tun0" and
// "utun" (any case) become "SSTP VPN". Linux: the trimmed name (blank becomes "tun0"),
// which must be a valid interface name (at most 15 bytes, no blanks or slashes).
std::string normalizeWindowsTunName(std::string_view name);
Result<std::string> normalizeLinuxTunName(std::string_view name);
Result<std::string> normalizePlatformTunName(std::string_view name);

// Looks the interface up every 200 ms until `limit` has passed (at least once).
Result<SystemInterface> waitForTunInterface(const std::string& name, std::chrono::milliseconds limit);

class TunInterface {
 public:
  TunInterface(std::string name, int mtu, TunLogFunc log, TunTranslateFunc translate);
  ~TunInterface();
  TunInterface(const TunInterface&) = delete;
  TunInterface& operator=(const TunInterface&) = delete;

  Error Create();
  // Gives the adapter the local IPv4 address (as a /32 with the peer as its
  // point-to-point partner on Linux) and the MTU; verified by read-back, rolled back on
  // failure. Addresses are 4-byte IPv4 or IPv4-mapped 16-byte values.
  Error Configure(std::span<const uint8_t> local, std::span<const uint8_t> peer, int mtu);
  Error configureNativeTun(std::span<const uint8_t> local, std::span<const uint8_t> peer, int mtu) {
    return Configure(local, peer, mtu);
  }
  Result<int> Read(std::span<uint8_t> buffer);
  Result<int> Write(std::span<const uint8_t> packet);
  // Waits for one packet and takes the others already waiting, one per buffer, each
  // read at `offset` (room the caller keeps in front); `sizes` gets each packet's size.
  // Returns how many were read.
  Result<int> ReadBatch(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset);
  // As ReadBatch, but only the packets already waiting (0 when none, or when the device
  // cannot tell without waiting).
  Result<int> TryReadBatch(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset);
  // Writes the packets in order. `written` is how many went in: all of them, or those
  // before the one whose failure is returned.
  Error WriteBatch(std::span<const std::span<const uint8_t>> packets, size_t* written);
  Error Close();

  std::string GetName() const;
  int GetFileDescriptor() const;
  int mtu() const { return mtu_; }
  std::array<uint8_t, 4> localIP() const { return local_ip_; }
  std::array<uint8_t, 4> remoteIP() const { return remote_ip_; }
  // Gives the adapter the negotiated IPv6 address as a /128 (no duplicate address
  // detection, no router discovery) and its MTU for IPv6, then records the address.
  // "invalid IPv6 tunnel address or MTU" before anything runs for a bad address or an
  // MTU below 1280.
  Error configureIPv6(const std::string& address);
  // The adapter's IPv6 address once the IPv6 set-up filled it; empty means none.
  std::string localIPv6() const;
  void setLocalIPv6(std::string address);
  void log(const std::string& line) const;
  std::string translate(std::string_view key, std::span<const FmtArg> args) const;

 private:
  std::shared_ptr<TunPacketDevice> getPacketDevice() const;
  Result<int> readBatch(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset, bool wait);
  void setPacketDevice(std::shared_ptr<TunPacketDevice> device);
  std::shared_ptr<TunPacketDevice> takePacketDevice();
  void restorePacketDevice(std::shared_ptr<TunPacketDevice> device);

  std::string name_;
  int fd_ = -1;
  std::array<uint8_t, 4> local_ip_{};
  std::array<uint8_t, 4> remote_ip_{};
  std::string local_ipv6_;
  int mtu_ = 0;
  TunLogFunc log_;
  TunTranslateFunc translate_;
  mutable SharedMutex device_mu_;
  std::shared_ptr<TunPacketDevice> packet_device_;
};

}  // namespace velora
