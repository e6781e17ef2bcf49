// The exit engine's public face: the value types that the host and the console see
// (Snapshot, Event, StartOptions), what the runtime hands the control engine for a run,
// what a session is asked and gives back, and the provider interfaces through which the
// engine reaches the host, the machine's physical network and the session machinery.
//
// Records that carry credentials print as fixed texts and never show a field.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "internal/runtime/context.h"
#include "internal/runtime/result.h"
#include "ternwick/controlapi/account.h"
#include "ternwick/exit/codes.h"
#include "ternwick/exit/mailbox.h"
#include "ternwick/internal/control/command.h"
#include "ternwick/packetgateway/gateway.h"
#include "ternwick/packetgateway/native_conn.h"

namespace velora::ternwick::exit {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

// States of the runtime.
inline constexpr std::string_view kStateOff = "off";
inline constexpr std::string_view kStateAuthorizing = "authorizing";
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateInUse = "in_use";
inline constexpr std::string_view kStateReconnecting = "reconnecting";
inline constexpr std::string_view kStateUnavailable = "unavailable";
inline constexpr std::string_view kStateAuthRequired = "auth_required";
inline constexpr std::string_view kStateStopping = "stopping";

inline constexpr std::string_view kScopePlatformPool = "platform_pool";

// Environment changes reported by the host; any other value is ignored.
inline constexpr std::string_view kChangeResumed = "resumed";
inline constexpr std::string_view kChangeSuspending = "suspending";
inline constexpr std::string_view kChangeVpnChanged = "vpn_changed";
inline constexpr std::string_view kChangeNetworkChanged = "network_changed";

// Stages a session passes, in order.
inline constexpr std::string_view kStageDataTCP = "data_tcp";
inline constexpr std::string_view kStageDataTLS = "data_tls";
inline constexpr std::string_view kStageKTRW = "ktrw";
inline constexpr std::string_view kStageHTTPDuplex = "http_duplex";
inline constexpr std::string_view kStageSSTP = "sstp";
inline constexpr std::string_view kStageLCP = "lcp";
inline constexpr std::string_view kStageAuthentication = "authentication";
inline constexpr std::string_view kStageCryptoBinding = "crypto_binding";
inline constexpr std::string_view kStageIPCP = "ipcp";
inline constexpr std::string_view kStageForwarding = "forwarding";

inline constexpr char kSDKVersion[] = "0.1.0-p4.1";

struct Snapshot {
  int64_t SchemaVersion = 1;
  std::string SDKVersion = kSDKVersion;
  std::string RunID;
  uint64_t Sequence = 0;
  std::string State = std::string(kStateOff);
  std::string Code;   // omitted from JSON when empty
  std::string Scope;  // omitted from JSON when empty
  int64_t Sessions = 0;
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;

  // {"schemaVersion":..,"sdkVersion":..,"runID":..,"sequence":..,"state":..,["code":..,]
  //  ["scope":..,]"sessions":..,"bytesIn":..,"bytesOut":..}
  std::string ToJSON() const;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// One published change: its JSON form is exactly the snapshot's.
struct Event {
  exit::Snapshot Snapshot;
  std::string ToJSON() const { return Snapshot.ToJSON(); }
};

struct StartOptions {
  bool EnableIPv6 = false;  // "enableIPv6", omitted when false
  std::string IdentityKey;  // "identityKey": at most 256 bytes, not blank
  std::string Scope;        // "scope": "platform_pool"

  std::string ToJSON() const;
  friend bool operator==(const StartOptions&, const StartOptions&) = default;
};

struct DeviceIdentity {
  std::string Key;
  std::string OwnerID;
  std::string DeviceID;
  std::string ControlURL;
  std::string TokenReference;
  WallTime ExpiresAt{};

  // Same key, owner, device and token reference.
  bool SameIdentity(const DeviceIdentity& other) const {
    return Key == other.Key && OwnerID == other.OwnerID && DeviceID == other.DeviceID &&
           TokenReference == other.TokenReference;
  }
  std::string String() const { return "[exit identity]"; }
};
inline std::ostream& operator<<(std::ostream& os, const DeviceIdentity&) { return os << "[exit identity]"; }

struct DeviceGrant {
  DeviceIdentity Identity;
  std::string Token;  // the device's bearer token; never logged

  std::string String() const { return "[exit device grant]"; }
};
inline std::ostream& operator<<(std::ostream& os, const DeviceGrant&) { return os << "[exit device grant]"; }

// A route to the internet over one physical interface. Thread-safe.
class NetworkPath {
 public:
  virtual ~NetworkPath() = default;
  // A connected stream to `address` ("host:port", "[v6]:port") over `network` ("tcp",
  // "tcp4", "tcp6"). The exit's TLS needs the connection's socket: every path's
  // connections offer packetgateway::RawSocketAccess.
  virtual Result<std::shared_ptr<packetgateway::NativeConn>> DialContext(const Ctx& ctx, const std::string& network,
                                                                         const std::string& address) = 0;
  // An error when the path no longer matches the machine's physical network.
  virtual Error Validate(const Ctx& ctx) = 0;
  virtual Error Close() = 0;
};

// Optional face of a path: a fresh path over the same interface, usable after this one
// was closed.
class ControlPathCloner {
 public:
  virtual ~ControlPathCloner() = default;
  virtual Result<std::shared_ptr<NetworkPath>> ReopenControlPath(const Ctx& ctx) = 0;
};

// Optional faces of a path that the session handler uses when present.
class PathCapabilities {
 public:
  virtual ~PathCapabilities() = default;
  virtual bool SupportsIPv6() = 0;
  virtual uint32_t PhysicalMTU() = 0;
  virtual std::vector<packetgateway::Address> LocalAddresses() = 0;
  virtual std::vector<packetgateway::Prefix> LocalPrefixes() = 0;
};

// Optional face of a path: a dial that lets `admit` refuse each address the host stands
// for (the literal, or each address its name resolves to) before anything is sent there.
class AdmittingDialer {
 public:
  virtual ~AdmittingDialer() = default;
  virtual Result<std::shared_ptr<packetgateway::NativeConn>> DialAdmitted(
      const Ctx& ctx, const std::string& network, const std::string& address,
      const std::function<bool(const packetgateway::Address&)>& admit) = 0;
};

class NetworkProvider {
 public:
  virtual ~NetworkProvider() = default;
  virtual Result<std::shared_ptr<NetworkPath>> Acquire(const Ctx& ctx) = 0;
};

// Closing the lease releases the machine lock.
class Lease {
 public:
  virtual ~Lease() = default;
  virtual void Close() = 0;
};

class LockProvider {
 public:
  virtual ~LockProvider() = default;
  // An error carrying "already_running" when another runtime holds the lock.
  virtual Result<std::shared_ptr<Lease>> Acquire(const Ctx& ctx) = 0;
};

class IdentityProvider {
 public:
  virtual ~IdentityProvider() = default;
  // An error without a public code counts as "identity_required".
  virtual Result<DeviceIdentity> Resolve(const Ctx& ctx, const std::string& key) = 0;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Result<std::string> Read(const Ctx& ctx, const std::string& reference) = 0;
};

class DeviceRefresher {
 public:
  virtual ~DeviceRefresher() = default;
  virtual Result<DeviceGrant> Refresh(const Ctx& ctx, const DeviceIdentity& identity, const std::string& token,
                                      const std::shared_ptr<NetworkPath>& path) = 0;
};

class DiagnosticSink {
 public:
  virtual ~DiagnosticSink() = default;
  virtual void Record(const Event& event) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() = 0;
};

struct RunEnvironment {
  bool EnableIPv6 = false;
  std::string RunID;
  DeviceIdentity Identity;
  std::string DeviceToken;  // never serialised
  std::shared_ptr<NetworkPath> Network;
  std::string Scope;
  std::shared_ptr<Mailbox<std::string>> Changes;

  std::string String() const { return "[exit run environment]"; }
};
inline std::ostream& operator<<(std::ostream& os, const RunEnvironment&) { return os << "[exit run environment]"; }

// What the engine reports to the runtime.
struct Update {
  std::string State;
  std::string Code;
  int64_t Sessions = 0;
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Serves until ctx ends (success) or a failure that retrying cannot cure (its code).
  // `update` is called only on the calling thread and never after Run returned.
  virtual Error Run(const Ctx& ctx, const RunEnvironment& environment,
                    const std::function<void(const Update&)>& update) = 0;
};

struct SessionProgress {
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;
};

class SessionAuthority;

struct SessionRequest {
  bool EnableIPv6 = false;
  std::function<void(const SessionProgress&)> Progress;  // must not block
  controlapi::Account Account;
  control::Command Command;
  std::shared_ptr<NetworkPath> Network;
  WallTime Deadline{};  // the relay connection must be set up by then
  std::shared_ptr<SessionAuthority> Authority;

  std::string String() const { return "[exit session request]"; }
};
inline std::ostream& operator<<(std::ostream& os, const SessionRequest&) { return os << "[exit session request]"; }

struct SessionResult {
  std::string Stage;
  bool Authenticated = false;
  int64_t BytesIn = 0, BytesOut = 0, PacketsIn = 0, PacketsOut = 0;
  std::string Code;  // empty when the session ended normally
  packetgateway::Snapshot Data;
};

class SessionHandler {
 public:
  virtual ~SessionHandler() = default;
  // Blocks for the whole session; returns soon after ctx ends.
  virtual SessionResult RunSession(const Ctx& ctx, const SessionRequest& request) = 0;
};

struct Dependencies {
  std::shared_ptr<IdentityProvider> Identity;
  std::shared_ptr<SecretStore> Secrets;
  std::shared_ptr<NetworkProvider> Network;
  std::shared_ptr<LockProvider> Lock;
  std::shared_ptr<exit::Engine> Engine;
  std::shared_ptr<exit::Clock> Clock;                   // optional: the system clock
  std::shared_ptr<DiagnosticSink> Diagnostics;          // optional
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  // A run ID, or a code error. Idempotent for identical options while a run is active.
  virtual Result<std::string> Start(const Ctx& ctx, const StartOptions& options) = 0;
  // Stops the active run and waits for it to end or for ctx to end (its error).
  virtual Error Stop(const Ctx& ctx, const std::string& reason) = 0;
  virtual exit::Snapshot Snapshot() = 0;
  // A one-slot mailbox primed with the current snapshot; closed when ctx ends, when the
  // runtime closes, or at once when the subscription is refused.
  virtual std::shared_ptr<Mailbox<Event>> Subscribe(const Ctx& ctx) = 0;
  virtual void NotifyEnvironmentChange(const std::string& change) = 0;
  virtual Error Close(const Ctx& ctx) = 0;
};

}  // namespace velora::ternwick::exit
