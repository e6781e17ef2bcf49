// The physical path provider of the exit engine: captures the physical path and hands
// out bound paths on it. It keeps no state of its own besides the system reader.
#pragma once

#include <memory>

#include "ternwick/physical/bound_path.h"
#include "ternwick/physical/capture.h"

namespace velora::ternwick::physical {

class Provider {
 public:
  explicit Provider(std::shared_ptr<SystemNetwork> system = NewSystemNetwork(), PathTimings timings = {})
      : system_(std::move(system)), timings_(timings) {}

  Result<physical::Profile> Capture(const Ctx& ctx) const { return capturePhysicalPath(ctx, *system_); }
  // Capture, then a bound path on the captured profile.
  Result<std::shared_ptr<BoundPath>> Acquire(const Ctx& ctx) const {
    auto profile = Capture(ctx);
    if (!profile.ok()) return profile.error();
    return BoundPath::New(system_, *profile, timings_);
  }
  const std::shared_ptr<SystemNetwork>& system() const { return system_; }

 private:
  std::shared_ptr<SystemNetwork> system_;
  PathTimings timings_;
};

}  // namespace velora::ternwick::physical
