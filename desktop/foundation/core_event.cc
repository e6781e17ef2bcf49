/*
 * Keeps one client's status and delivers redacted events about it to a single sink. A status
 * change is stored under the lock, then announced through the same emit step that log lines use; a
 * snapshot combines the stored status with counters read on demand. Sink, counter reader, status
 * and password share one mutex, and the callbacks are copied out and run after its release.
 */
#include "desktop/foundation/core_event.h"

#include <mutex>
#include <tuple>

namespace velora {

std::string RedactPassword(std::string_view text, std::string_view password) {
  // An empty pattern matches at every position without moving forward, so the loop below would
  // never end.
  if (password.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(password, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append("[redacted]");
    pos = hit + password.size();
  }
  out.append(text.substr(pos));
  return out;
}

void CoreEventPublisher::SetPassword(std::string password) {
  std::unique_lock lock(coreEventMu_);
  password_ = std::move(password);
}

void CoreEventPublisher::SetEventSink(Sink sink) {
  std::unique_lock lock(coreEventMu_);
  coreEventSink_ = std::move(sink);
}

void CoreEventPublisher::SetCounterReader(CounterReader reader) {
  std::unique_lock lock(coreEventMu_);
  counters_ = std::move(reader);
}

std::string CoreEventPublisher::redactCoreMessage(std::string_view text) const {
  std::shared_lock lock(coreEventMu_);
  return RedactPassword(text, password_);
}

void CoreEventPublisher::setCoreState(std::string_view status, std::string_view message,
                                      std::string_view assigned_ip) {
  {
    std::unique_lock lock(coreEventMu_);
    coreStatus_.Status = std::string(status);
    coreStatus_.Message = std::string(message);
    if (status == kStatusConnected) {
      coreStatus_.ConnectedAt = std::chrono::system_clock::now();
      coreStatus_.AssignedIP = std::string(assigned_ip);
    } else {
      coreStatus_.ConnectedAt = SystemTime{};
      coreStatus_.AssignedIP.clear();
    }
    coreStatus_.Error = status == kStatusError ? RedactPassword(message, password_) : std::string();
  }
  // The lock has to be released first, because emitCoreEvent takes the same mutex.
  emitCoreEvent("state", "", message, status);
}

void CoreEventPublisher::emitCoreEvent(std::string_view kind, std::string_view level, std::string_view message,
                                       std::string_view status, SystemTime time) {
  if (time == SystemTime{}) time = std::chrono::system_clock::now();
  Sink sink;
  CoreEvent event;
  {
    std::shared_lock lock(coreEventMu_);
    event.Message = RedactPassword(message, password_);
    sink = coreEventSink_;
  }
  if (!sink) return;
  event.Kind = std::string(kind);
  event.Level = std::string(level);
  event.Status = std::string(status);
  event.Timestamp = time;
  sink(event);
}

CoreSnapshot CoreEventPublisher::Snapshot() const {
  CoreSnapshot snapshot;
  CounterReader counters;
  std::string password;
  {
    std::shared_lock lock(coreEventMu_);
    snapshot = coreStatus_;
    counters = counters_;
    password = password_;
  }
  if (snapshot.Status.empty()) snapshot.Status = std::string(kStatusDisconnected);
  // Called without the lock, so a slow reader does not hold up state changes; its byte counts may
  // be slightly newer than the copied status.
  if (counters) std::tie(snapshot.BytesIn, snapshot.BytesOut) = counters();
  // Message is stored as given, so it is redacted here, with the password copied together with the
  // status.
  snapshot.Message = RedactPassword(snapshot.Message, password);
  snapshot.Error = RedactPassword(snapshot.Error, password);
  return snapshot;
}

}  // namespace velora
