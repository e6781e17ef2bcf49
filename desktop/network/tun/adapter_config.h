// Gives a created adapter the PPP-negotiated IPv4 address as a /32 host address with the
// configured MTU, metric 1, no duplicate-address probes and no automatic metric; verifies
// the result by reading it back and undoes exactly its own changes when a step fails.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "desktop/network/tun/adapter_backend.h"
#include "internal/runtime/context.h"

namespace velora {

using TunCommandRunner =
    std::function<Result<std::string>(const std::string& program, const std::vector<std::string>& args)>;

// The static-address compatibility step: when DHCP is on, one netsh command switches the
// adapter to the static address. Returns whether the change was attempted.
struct StaticPrepareResult {
  bool attempted = false;
  Error err;
};
StaticPrepareResult prepareWindowsTunStaticIPv4(windowsTunNativeBackend& backend, const windowsTunIdentity& id,
                                                const TunCommandRunner& run, std::array<uint8_t, 4> address);

// The native configuration (within ctx) with rollback of its own changes on failure.
Error configureWindowsTunNative(const Ctx& ctx, windowsTunNativeBackend& backend, std::array<uint8_t, 4> address,
                                int mtu, const windowsTunIdentity& id);

// The compatibility step, then the native configuration limited to `limit`. When the
// compatibility change was attempted and anything then fails, `close_adapter` runs and
// its error is joined after the configuration error.
Error configureWindowsTunWithStaticCompatibility(const Ctx& ctx, std::chrono::milliseconds limit,
                                                 windowsTunNativeBackend& backend, std::array<uint8_t, 4> address,
                                                 int mtu, const windowsTunIdentity& id, const TunCommandRunner& run,
                                                 const std::function<Error()>& close_adapter,
                                                 const std::function<void()>& stage_logger);

}  // namespace velora
