// The runtime coordinator: the one Runtime of a host. It owns at most one run at a
// time: it checks the start options, prepares the run (identity, device token, machine
// lock, physical path), hands it to the Engine, turns the engine's updates and the
// run's end into the published Snapshot, and fans every change out to subscribers
// through one-slot mailboxes. It never talks to the network itself.
//
// Thread-safe. Lock order: `commands` (Start, Stop, Close) before `mu`; `mu` is never
// held while waiting for a run or calling a provider, the engine or a sink.
#pragma once

#include <memory>

#include "internal/runtime/result.h"
#include "ternwick/exit/runtime.h"

namespace velora::ternwick::exit {

inline constexpr size_t kMaxSubscribers = 64;
inline constexpr size_t kMaxIdentityKeyBytes = 256;

// "invalid_options" when Identity, Secrets, Network, Lock or Engine is missing.
Result<std::shared_ptr<Runtime>> NewRuntime(Dependencies deps);

// 32 lower-case hexadecimal characters from 16 secure random bytes.
Result<std::string> NewRandomID();

}  // namespace velora::ternwick::exit
