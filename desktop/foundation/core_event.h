// Core events and the status snapshot of a tunnel client.
//
// A client reports to its front end through a stream of CoreEvents (state changes and
// log lines) delivered to one sink, and through a CoreSnapshot read at any time. Every
// message that leaves this way has the client's password replaced by "[redacted]".
// CoreEventPublisher holds that state for one client (the client embeds it).
//
// Thread-safe: any thread may set states, emit events and take snapshots. Events are
// delivered synchronously on the emitting thread, outside every lock, so the sink must
// be safe for concurrent calls, return quickly and not call back into the publisher's
// locking operations. A sink replaced while events are in flight gets only the events
// fetched after the replacement.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include "internal/runtime/shared_mutex.h"
#include <string>
#include <string_view>

namespace velora {

using SystemTime = std::chrono::system_clock::time_point;

struct CoreEvent {
  std::string Kind;     // "state" or "log"
  std::string Level;    // for "log": "error", "warn", "info", "debug", "trace"; else ""
  std::string Message;  // redacted
  std::string Status;   // for "state": the new status; else ""
  SystemTime Timestamp; // when the event was made
};

struct CoreSnapshot {
  std::string Status;      // "disconnected" when none was ever set
  std::string AssignedIP;  // the tunnel address while "connected"
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;
  SystemTime ConnectedAt{};  // zero unless "connected"
  std::string Message;       // redacted
  std::string Error;         // redacted message of an "error" status; else ""
};

// Statuses set by the tunnel engine.
inline constexpr std::string_view kStatusConnecting = "connecting";
inline constexpr std::string_view kStatusAuthenticating = "authenticating";
inline constexpr std::string_view kStatusConfiguringNetwork = "configuring_network";
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusReconnecting = "reconnecting";
inline constexpr std::string_view kStatusDisconnected = "disconnected";
inline constexpr std::string_view kStatusError = "error";

// Replaces every occurrence of `password` in `text` by "[redacted]"; an empty password
// leaves the text unchanged.
std::string RedactPassword(std::string_view text, std::string_view password);

class CoreEventPublisher {
 public:
  using Sink = std::function<void(const CoreEvent&)>;
  // Reads the byte counters (bytes in, bytes out) for a snapshot.
  using CounterReader = std::function<std::pair<uint64_t, uint64_t>()>;

  CoreEventPublisher() = default;
  CoreEventPublisher(const CoreEventPublisher&) = delete;
  CoreEventPublisher& operator=(const CoreEventPublisher&) = delete;

  // The password to redact (set before events flow).
  void SetPassword(std::string password);
  void SetEventSink(Sink sink);
  // Installed by the client; without one the snapshot's counters stay 0.
  void SetCounterReader(CounterReader reader);

  // Records the status and emits a "state" event. `assigned_ip` is stored for
  // "connected" (with the connect time) and cleared for every other status.
  void setCoreState(std::string_view status, std::string_view message, std::string_view assigned_ip);

  // The one path to the sink: a zero time becomes now, the message is redacted, no sink
  // drops the event.
  void emitCoreEvent(std::string_view kind, std::string_view level, std::string_view message,
                     std::string_view status, SystemTime time = SystemTime{});

  std::string redactCoreMessage(std::string_view text) const;
  CoreSnapshot Snapshot() const;

 private:
  mutable SharedMutex coreEventMu_;
  Sink coreEventSink_;
  CounterReader counters_;
  CoreSnapshot coreStatus_;
  std::string password_;
};

}  // namespace velora
