// Route backends: the route layer under the owned-route journal.
//
// `windowsOwnedRouteBackend` lists, adds and deletes single rows. A backend may also
// offer batch operations (`windowsOwnedRouteBatchBackend`) and the boot identity
// (`windowsOwnedRouteBootBackend`); the journal asks for them with dynamic_cast and
// uses them when present. The native backends (IP Helper on Windows, rtnetlink on
// Linux) offer all three; the PowerShell backend only the first. A backend whose own
// rows carry a mark no other writer uses also offers `windowsOwnedRouteTaggedBackend`
// (rtnetlink).
//
// Implementations state their own thread rules; the journal calls them from the thread
// that runs an apply or a recovery, and the delete-batch runner from up to 8 workers.
#pragma once

#include <string>
#include <vector>

#include "desktop/network/routes/owned_route.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

class windowsOwnedRouteBackend {
 public:
  virtual ~windowsOwnedRouteBackend() = default;
  virtual Error Add(const windowsOwnedRoute& route) = 0;
  virtual Error Delete(const windowsOwnedRoute& route) = 0;
  // The whole IPv4 route inventory (every protocol), or an error; never a partial list.
  virtual Result<std::vector<windowsOwnedRoute>> List() = 0;
};

// The routes that a batch created or deleted, in request order, with the error that
// stopped or spoiled it (success when none).
struct RouteBatchResult {
  std::vector<windowsOwnedRoute> routes;
  Error err;
};

class windowsOwnedRouteBatchBackend {
 public:
  virtual ~windowsOwnedRouteBatchBackend() = default;
  virtual RouteBatchResult AddBatch(const Ctx& ctx, const std::vector<windowsOwnedRoute>& routes) = 0;
  virtual RouteBatchResult DeleteBatch(const Ctx& ctx, const std::vector<windowsOwnedRoute>& routes) = 0;
};

class windowsOwnedRouteBootBackend {
 public:
  virtual ~windowsOwnedRouteBootBackend() = default;
  virtual Result<std::string> BootID(const Ctx& ctx) = 0;
};

// A backend whose rows that read back with the owned protocol were written by this
// system, each by a create-exclusive add made after a listing saw no row of its key.
// A "pending" journal entry found exactly present on the journal's own boot is then
// proven owned: the add of that entry is the only way the row could have appeared.
class windowsOwnedRouteTaggedBackend {
 public:
  virtual ~windowsOwnedRouteTaggedBackend() = default;
  virtual bool OwnedRowsTagged() const = 0;
};

}  // namespace velora
