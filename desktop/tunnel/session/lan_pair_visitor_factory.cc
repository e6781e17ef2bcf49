/*
 * Keeps one process-wide factory behind a mutex; a later registration replaces the earlier one,
 * and readers get their own copy to call outside the lock.
 */
#include "desktop/tunnel/session/lan_pair_visitor_factory.h"

#include <mutex>

namespace velora {
namespace {

std::mutex g_mu;
AdvancedLANPairVisitorFactory& Slot() {
  static AdvancedLANPairVisitorFactory factory;
  return factory;
}

}  // namespace

void registerAdvancedLANPairVisitor(AdvancedLANPairVisitorFactory factory) {
  std::lock_guard lock(g_mu);
  Slot() = std::move(factory);
}

AdvancedLANPairVisitorFactory registeredAdvancedLANPairVisitor() {
  std::lock_guard lock(g_mu);
  return Slot();
}

}  // namespace velora
