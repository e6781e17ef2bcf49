// The machine lock of the network exit: at most one exit runtime runs on the machine at
// a time, across both programs and all user sessions.
//
// Linux: an exclusive flock on "network-exit-v1.lock" in a root-owned folder, opened
// without following links; the kernel drops it when the holder ends, however it ends.
// Windows: the global mutex "Global\Kestrune.NetworkExit.v1", held by a thread of the
// lease's own. Thread-safe; a lease may be closed from any thread, more than once.
#pragma once

#include <memory>
#include <string>

#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora::ternwick::machine {

class Lease {
 public:
  virtual ~Lease() = default;
  // Releases the lock; returns once it is free. Later calls return at once.
  virtual Error Close() = 0;
};

class LockProvider {
 public:
  // `folder` is the Linux lock folder; empty: the platform default ("/run/kestrune").
  explicit LockProvider(std::string folder = "") : folder_(std::move(folder)) {}
  // The lease, or ctx's error, already_running (held elsewhere, in this process too) or
  // internal_failure (the lock folder is not safe or cannot be made).
  Result<std::unique_ptr<Lease>> Acquire(const Ctx& ctx) const;

 private:
  std::string folder_;
};

}  // namespace velora::ternwick::machine
