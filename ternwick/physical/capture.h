// Finding the physical path and proving that a profile still describes a live interface.
#pragma once

#include "internal/runtime/context.h"
#include "ternwick/physical/system_network.h"

namespace velora::ternwick::physical {

// The default route on a physical adapter that is up and has a usable source address,
// IPv4 routes first, then by route plus interface metric and interface index; the
// first such candidate whose interface has DNS servers. The result passes Validate and
// verifyIdentity; a missing path is physical_network_unavailable.
Result<Profile> capturePhysicalPath(const Ctx& ctx, SystemNetwork& system);

// The adapter with the profile's index (its IPv6 index for an IPv6 source) has the
// profile's name, is up and still holds the source address; else
// physical_network_changed. An unreadable adapter table is physical_network_unavailable.
Error verifyIdentity(SystemNetwork& system, const Profile& profile);

}  // namespace velora::ternwick::physical
