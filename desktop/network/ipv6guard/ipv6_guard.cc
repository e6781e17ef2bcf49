/*
 * Puts the IPv6 block in place, tests it and takes it down, choosing the way by whether the caller
 * passed an IPv6 transport. Without one, the ownership file gives a name, the backend looks that
 * name up, and the answer is compared with the rule rebuilt from the name. With one, the manager's
 * slot keeps the scoped guard between calls, and install ends with the same removal of the
 * persistent rule that recovery uses. An error ends the run at its step; the ownership file goes
 * last, so a later run can still find the rule.
 */
#include "desktop/network/ipv6guard/ipv6_guard.h"

#include "desktop/foundation/os/state_files.h"

namespace velora {
namespace {

// An empty lookup is no match. Active is not part of the comparison, so callers that need a
// working block test it as well.
bool Matches(const std::optional<windowsIPv6Rule>& found, const std::string& name) {
  return found && sameWindowsIPv6Rule(*found, desiredWindowsIPv6Rule(name));
}

// Adds the desired rule for `name` and reads it back.
Error AddAndVerify(windowsIPv6GuardBackend& backend, const std::string& name) {
  if (Error err = backend.Add(desiredWindowsIPv6Rule(name))) return err;
  auto found = backend.Lookup(name);
  if (!found.ok()) return found.error();
  if (Matches(*found, name) && (*found)->Active) return Error();
  // Rule and file stay: recovery removes them while their fingerprint matches.
  return Error::New("Windows IPv6 guard could not be verified in effective firewall policy");
}

}  // namespace

std::mutex& ipv6GuardLock() {
  static std::mutex lock;
  return lock;
}

Error installIPv6GuardLocked(const IPv6GuardParts& parts) {
  if (parts.transport) {
    std::shared_ptr<legacyTransportGuard>& scoped = *parts.scoped;
    if (scoped) {
      if (Error err = scoped->Verify(*parts.transport)) return err;
    } else {
      TransportGuardCreation made = parts.newTransportGuard(*parts.transport);
      scoped = made.guard;  // kept even beside an error, so that recovery can close it
      if (made.err) return made.err;
    }
    // The old persistent rule goes only once the scoped guard is verified or built; the other
    // order would leave a moment with neither.
    return recoverPersistentIPv6GuardLocked(parts);
  }
  windowsIPv6GuardBackend& backend = *parts.backend;
  if (Error err = backend.Capability()) return err;
  auto loaded = readWindowsIPv6GuardState(parts.statePath);
  if (!loaded.ok()) return loaded.error();
  if (*loaded) {
    const std::string& name = (*loaded)->RuleName;
    auto found = backend.Lookup(name);
    if (!found.ok()) return found.error();
    if (*found) {
      if (!Matches(*found, name)) return Error::New("owned Windows IPv6 rule changed; preserving it");
      if (!(*found)->Active) return Error::New("Windows IPv6 rule is excluded by effective firewall policy");
      return Error();
    }
    return AddAndVerify(backend, name);  // recorded, never created (or removed by hand)
  }
  auto name = newWindowsIPv6RuleName();
  if (!name.ok()) return name.error();
  auto found = backend.Lookup(*name);
  if (!found.ok()) return found.error();
  if (*found) return Error::New("Windows IPv6 rule name collision");
  // Written before Add: a crash in between leaves a recorded name without a rule, which the next
  // install completes in the branch above. The reverse order could leave a blocking rule that no
  // file names.
  if (Error err = writeWindowsIPv6GuardState(parts.statePath, {1, *name})) return err;
  return AddAndVerify(backend, *name);
}

Error checkIPv6GuardLocked(const IPv6GuardParts& parts) {
  if (parts.transport) {
    if (!*parts.scoped) return Error::New("IPv6 transport firewall session is missing");
    return (*parts.scoped)->Verify(*parts.transport);
  }
  windowsIPv6GuardBackend& backend = *parts.backend;
  if (Error err = backend.Capability()) return err;
  auto loaded = readWindowsIPv6GuardState(parts.statePath);
  if (!loaded.ok()) return loaded.error();
  if (!*loaded) return Error::New("Windows IPv6 protection ownership is absent");
  auto found = backend.Lookup((*loaded)->RuleName);
  if (!found.ok()) return found.error();
  if (Matches(*found, (*loaded)->RuleName) && (*found)->Active) return Error();
  return Error::New("Windows IPv6 guard is absent or changed");
}

Error recoverIPv6GuardLocked(const IPv6GuardParts& parts) {
  if (std::shared_ptr<legacyTransportGuard>& scoped = *parts.scoped) {
    // On failure the slot keeps the guard and the persistent rule is not touched, so the whole
    // recovery can be run again.
    if (Error err = scoped->Close()) return err;
    scoped.reset();
  }
  return recoverPersistentIPv6GuardLocked(parts);
}

Error recoverPersistentIPv6GuardLocked(const IPv6GuardParts& parts) {
  auto loaded = readWindowsIPv6GuardState(parts.statePath);
  if (!loaded.ok()) return loaded.error();
  if (!*loaded) return Error();
  const std::string& name = (*loaded)->RuleName;
  windowsIPv6GuardBackend& backend = *parts.backend;
  auto found = backend.Lookup(name);
  if (!found.ok()) return found.error();
  if (*found) {
    if (!Matches(*found, name)) return Error::New("owned Windows IPv6 rule changed; preserving it");
    if (Error err = backend.Delete(**found)) return err;
    // Success from Delete is not taken as proof. While the rule can still be found the file must
    // stay, since it records the name.
    auto again = backend.Lookup(name);
    if (!again.ok()) return again.error();
    if (*again) return Error::New("owned Windows IPv6 rule remains after deletion");
  }
  return removeNetworkState(parts.statePath);
}

}  // namespace velora
