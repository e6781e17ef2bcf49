// The lifecycle phase of an SstpClient and the rule of which phase may follow which.
//
//   kIdle ──commit──▶ kConnected ──teardown keeping the lifecycle──▶ kIdle
//     │                   │
//     └──local shutdown───┴──▶ kShutDown ──new connect lifecycle──▶ kIdle
//
// A connection being dialled or handshaken is not a phase of the client: connects are
// not single-flight (a new lifecycle may start while an old connect is still failing),
// so each attempt is tracked by the connection slot and its generation instead.
#pragma once

#include <string_view>

namespace velora {

enum class ClientPhase {
  // No committed session; a connect or the reconnect worker's next attempt may commit
  // one. The client starts here and comes back here after a teardown that keeps the
  // connect lifecycle.
  kIdle,
  // A session is committed (IsConnected); PPP and the network set-up may still be
  // running on the set-up worker.
  kConnected,
  // A local shutdown ended the connect lifecycle: no session is committed and no
  // reconnect starts until a new connect lifecycle begins.
  kShutDown,
};

// Whether `to` may follow `from`. A commit of a newer connection while one is committed
// is kConnected to kConnected; staying shut down is allowed. The one refusal: a commit
// straight out of a local shutdown, which only a new connect lifecycle may leave.
constexpr bool ClientPhaseMayFollow(ClientPhase from, ClientPhase to) {
  return !(from == ClientPhase::kShutDown && to == ClientPhase::kConnected);
}

constexpr std::string_view ClientPhaseName(ClientPhase phase) {
  switch (phase) {
    case ClientPhase::kIdle:
      return "idle";
    case ClientPhase::kConnected:
      return "connected";
    case ClientPhase::kShutDown:
      return "shut down";
  }
  return "unknown";
}

}  // namespace velora
