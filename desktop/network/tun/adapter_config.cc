/*
 * Gives a Wintun adapter one static /32 IPv4 address, an MTU and a fixed metric, and puts back the
 * native changes when a later step fails. TunInterface::Configure validates the addresses, ties
 * the packet device to a network interface and hands over to the compatibility wrapper. That first
 * turns DHCP off by command if needed, then runs the native steps through the backend under a time
 * limit. The order matters: the native part refuses to start while DHCP is on, and the original
 * state is read before anything changes, since the rollback depends on it.
 */
#include "desktop/network/tun/adapter_config.h"
#include "internal/runtime/shared_mutex.h"

#include <cstring>
#include <thread>

#include "desktop/foundation/os/system_programs.h"
#include "desktop/network/tun/tun_interface.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

std::string Dotted(std::array<uint8_t, 4> a) { return Sprintf("%d.%d.%d.%d", a[0], a[1], a[2], a[3]); }

bool UsableUnicast(std::array<uint8_t, 4> a) {
  bool unspecified = a == std::array<uint8_t, 4>{};
  bool multicast = a[0] >= 224 && a[0] <= 239;
  return !unspecified && !multicast;
}

// The one row the adapter should end up with. Rollback builds it again to delete the created
// address, so its prefix, source flag and origins must match what the backend reads back. DadState
// 0 is only a filler.
windowsTunAddress TargetRow(std::array<uint8_t, 4> ip) {
  windowsTunAddress row;
  row.IP = ip;
  row.PrefixLength = 32;
  row.SkipAsSource = false;
  row.DadState = 0;
  row.PrefixOrigin = 1;
  row.SuffixOrigin = 1;
  row.ValidLifetime = kInfiniteLifetime;
  row.PreferredLifetime = kInfiniteLifetime;
  return row;
}

// Compares everything but the IP, which callers match themselves, and the DAD state, which the
// wait loop handles. Keep it in step with TargetRow, or a freshly created address would be
// rejected.
bool HasTargetProperties(const windowsTunAddress& a) {
  return a.PrefixLength == 32 && !a.SkipAsSource && a.PrefixOrigin == 1 && a.SuffixOrigin == 1 &&
         a.ValidLifetime == kInfiniteLifetime && a.PreferredLifetime == kInfiniteLifetime;
}

// What the native configuration changed, so a failure can undo exactly that.
struct ChangeRecord {
  // Each mark is set only after its call has succeeded, so a step that failed is not itself
  // undone.
  bool admin_changed = false;
  bool settings_changed = false;
  bool address_created = false;
  std::vector<windowsTunAddress> deleted;
  bool empty() const { return !admin_changed && !settings_changed && !address_created && deleted.empty(); }
};

// Undoes the recorded changes in the reverse of the order they were made: deleted rows return
// first, then the new address goes, then settings and administrative state. One failed step does
// not stop the others. The result is always an error that contains cause, joined with any rollback
// failures.
Error Rollback(windowsTunNativeBackend& backend, const windowsTunIdentity& id, const ChangeRecord& changes,
               bool initial_up, const windowsTunSettings& initial_settings, std::array<uint8_t, 4> address,
               const Error& cause) {
  // If another adapter now holds the index, nothing is undone, because restoring would alter the
  // wrong interface.
  if (Error e = checkWindowsTunIdentity(backend, id); !e.ok()) {
    return Error::Join({cause, Errorf("refuse Wintun rollback on changed adapter: %w", e)});
  }
  std::vector<Error> failures;
  for (const auto& row : changes.deleted) failures.push_back(backend.CreateAddress(id, row));
  if (changes.address_created) failures.push_back(backend.DeleteAddress(id, TargetRow(address)));
  if (changes.settings_changed) failures.push_back(backend.SetSettings(id, initial_settings));
  if (changes.admin_changed) failures.push_back(backend.SetAdminUp(id, initial_up));
  Error joined = Error::Join(failures);
  if (joined.ok()) return cause;
  return Error::Join({cause, Errorf("Wintun configuration rollback: %w", joined)});
}

// Steps 5 to 11 of the native configuration; every failure here is rolled back.
Error ApplyNative(const Ctx& ctx, windowsTunNativeBackend& backend, std::array<uint8_t, 4> address,
                  const windowsTunSettings& target, const windowsTunIdentity& id, bool initial_up,
                  const windowsTunSettings& initial_settings, const std::vector<windowsTunAddress>& initial_rows,
                  ChangeRecord& changes) {
  // Cancelled before the first change, so the record is empty and the caller returns this error
  // without a rollback.
  if (ctx->Done()) return ctx->Err();
  if (!initial_up) {
    if (Error e = backend.SetAdminUp(id, true); !e.ok()) return e;
    changes.admin_changed = true;
  }
  // An adapter that already has the target settings is not written to, and a rollback then leaves
  // its settings alone.
  if (!(initial_settings == target)) {
    if (Error e = backend.SetSettings(id, target); !e.ok()) return e;
    changes.settings_changed = true;
  }
  const windowsTunAddress* existing = nullptr;
  for (const auto& row : initial_rows) {
    if (row.IP == address) {
      existing = &row;
      break;
    }
  }
  if (existing) {
    if (!HasTargetProperties(*existing)) return Error::New("existing Wintun IPv4 address has unexpected properties");
  } else {
    if (Error e = backend.CreateAddress(id, TargetRow(address)); !e.ok()) return e;
    changes.address_created = true;
  }
  // Duplicate-address wait.
  for (;;) {
    if (ctx->Done()) return ctx->Err();
    auto rows = backend.Addresses(id);
    if (!rows.ok()) return rows.error();
    const windowsTunAddress* row = nullptr;
    for (const auto& r : *rows) {
      if (r.IP == address) {
        row = &r;
        break;
      }
    }
    if (!row) return Error::New("configured Wintun IPv4 address is missing");
    if (!HasTargetProperties(*row)) return Error::New("Wintun IPv4 address properties changed during configuration");
    if (row->DadState == 4) break;
    if (row->DadState != 1) return Errorf("Wintun IPv4 duplicate-address detection failed (state %d)", row->DadState);
    if (ctx->WaitFor(100ms)) return ctx->Err();
  }
  // Old addresses go only now that the new one is usable, so a failed detection leaves them in
  // place. Each is recorded after its deletion, so if the third of three fails, the rollback
  // recreates the first two.
  for (const auto& row : initial_rows) {
    if (row.IP == address) continue;
    if (Error e = backend.DeleteAddress(id, row); !e.ok()) return e;
    changes.deleted.push_back(row);
  }
  // Read-back.
  if (Error e = checkWindowsTunIdentity(backend, id); !e.ok()) return e;
  auto up = backend.AdminUp(id);
  if (!up.ok()) return up.error();
  auto settings = backend.Settings(id);
  if (!settings.ok()) return settings.error();
  auto rows = backend.Addresses(id);
  if (!rows.ok()) return rows.error();
  // Reads everything back instead of relying on the calls' success. Exactly one address may
  // remain, so one that somebody added meanwhile also fails here and triggers the rollback.
  bool matches = *up && *settings == target && rows->size() == 1 && (*rows)[0].IP == address &&
                 HasTargetProperties((*rows)[0]) && (*rows)[0].DadState == 4;
  if (!matches) return Error::New("Wintun native configuration readback did not match");
  auto dhcp = backend.DHCPEnabled(id);
  if (!dhcp.ok()) return dhcp.error();
  if (*dhcp) return Error::New("Wintun DHCP changed during native configuration");
  return Error();
}

}  // namespace

// Compares index, LUID, GUID and name, so even a rename counts as a change. The zero LUID and
// empty GUID tests also refuse an expected identity that was unusable from the start, although it
// would compare equal.
Error checkWindowsTunIdentity(windowsTunNativeBackend& backend, const windowsTunIdentity& expected) {
  auto actual = backend.Identity(expected.Index);
  if (!actual.ok()) return actual.error();
  if (!(*actual == expected) || actual->LUID == 0 || actual->GUID.empty()) {
    return Error::New("Wintun adapter identity changed");
  }
  return Error();
}

// Switches the adapter from DHCP to a static address with netsh, if DHCP is on. The first result
// field tells the caller whether the command stage was reached: false means nothing was touched,
// true means the adapter may have changed even if an error comes with it.
StaticPrepareResult prepareWindowsTunStaticIPv4(windowsTunNativeBackend& backend, const windowsTunIdentity& id,
                                                const TunCommandRunner& run, std::array<uint8_t, 4> address) {
  if (!UsableUnicast(address)) return {false, Error::New("invalid Wintun static IPv4 address")};
  if (Error e = checkWindowsTunIdentity(backend, id); !e.ok()) return {false, e};
  auto dhcp = backend.DHCPEnabled(id);
  if (!dhcp.ok()) return {false, dhcp.error()};
  if (!*dhcp) return {false, Error()};
  // The command names the adapter by index only, so the identity is checked once more right before
  // it runs.
  if (Error e = checkWindowsTunIdentity(backend, id); !e.ok()) return {false, e};
  // store=active limits the change to the running configuration, so it does not persist across a
  // restart. Without a runner the result is an error that still counts as attempted.
  Result<std::string> out =
      run ? run(windowsNetshPath(), {"interface", "ipv4", "set", "address", Sprintf("name=%d", id.Index),
                                     "source=static", "address=" + Dotted(address), "mask=255.255.255.255",
                                     "gateway=none", "store=active"})
          : Result<std::string>(Error::New("no command runner installed"));
  if (!out.ok()) return {true, Errorf("Wintun static IPv4 compatibility command failed: %w", out.error())};
  if (Error e = checkWindowsTunIdentity(backend, id); !e.ok()) return {true, e};
  // A successful command is not taken as proof; DHCP must also read back as off.
  dhcp = backend.DHCPEnabled(id);
  if (!dhcp.ok()) return {true, dhcp.error()};
  if (*dhcp) return {true, Error::New("Wintun DHCP is still enabled after static IPv4 configuration")};
  return {true, Error()};
}

// Accepts an MTU from 576 to 65535, records the state the adapter starts in, and passes it to
// ApplyNative both as the basis for its decisions and as what Rollback restores.
Error configureWindowsTunNative(const Ctx& ctx, windowsTunNativeBackend& backend, std::array<uint8_t, 4> address,
                                int mtu, const windowsTunIdentity& id) {
  if (!UsableUnicast(address) || mtu < 576 || mtu > 65535) return Error::New("invalid Wintun IPv4 configuration");
  if (Error e = checkWindowsTunIdentity(backend, id); !e.ok()) return e;
  auto dhcp = backend.DHCPEnabled(id);
  if (!dhcp.ok()) return dhcp.error();
  if (*dhcp) return Error::New("Wintun native IPv4 configuration requires DHCP disabled");
  auto up = backend.AdminUp(id);
  if (!up.ok()) return up.error();
  auto settings = backend.Settings(id);
  if (!settings.ok()) return settings.error();
  auto rows = backend.Addresses(id);
  if (!rows.ok()) return rows.error();
  const windowsTunSettings target{static_cast<uint32_t>(mtu), 1, 0, false};
  ChangeRecord changes;
  Error err = ApplyNative(ctx, backend, address, target, id, *up, *settings, *rows, changes);
  // A failure before the first successful change has nothing to undo and is returned as it is.
  if (err.ok() || changes.empty()) return err;
  return Rollback(backend, id, changes, *up, *settings, address, err);
}

// Runs the DHCP step, then the native one. The limit covers only the native step, as the timed
// context is created after the command has finished.
Error configureWindowsTunWithStaticCompatibility(const Ctx& ctx, std::chrono::milliseconds limit,
                                                 windowsTunNativeBackend& backend, std::array<uint8_t, 4> address,
                                                 int mtu, const windowsTunIdentity& id, const TunCommandRunner& run,
                                                 const std::function<Error()>& close_adapter,
                                                 const std::function<void()>& stage_logger) {
  StaticPrepareResult prepared = prepareWindowsTunStaticIPv4(backend, id, run, address);
  // Logged whenever the command stage was reached, even if it failed.
  if (prepared.attempted && stage_logger) stage_logger();
  Error err = prepared.err;
  if (err.ok()) {
    Ctx limited = Context::WithTimeout(ctx, limit);
    err = configureWindowsTunNative(limited, backend, address, mtu, id);
    limited->Cancel();
  }
  // Rollback does not undo the netsh change, so after an attempted command any failure closes the
  // adapter. An error from closing is joined to the first one, not put in its place.
  if (!err.ok() && prepared.attempted && close_adapter) {
    return Error::Join({err, close_adapter()});
  }
  return err;
}

namespace {

Result<std::array<uint8_t, 4>> AsIPv4(std::span<const uint8_t> ip) {
  std::array<uint8_t, 4> out{};
  if (ip.size() == 4) {
    std::memcpy(out.data(), ip.data(), 4);
    return out;
  }
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::memcmp(ip.data(), kMapped, 12) == 0) {
    std::memcpy(out.data(), ip.data() + 12, 4);
    return out;
  }
  return Error::New("not an IPv4 address");
}

// For error messages, so it must cope with input that AsIPv4 refuses: empty input gives "<nil>",
// and bytes that are not IPv4 are shown as hex.
std::string IPText(std::span<const uint8_t> ip) {
  if (ip.empty()) return "<nil>";
  auto v4 = AsIPv4(ip);
  if (v4.ok()) return Dotted(*v4);
  return Sprintf("%x", std::vector<uint8_t>(ip.begin(), ip.end()));
}

}  // namespace

Error TunInterface::Configure(std::span<const uint8_t> local, std::span<const uint8_t> peer, int mtu) {
  auto device = getPacketDevice();
  if (!device) return Error::New("Wintun adapter is not initialized");
  auto local4 = AsIPv4(local);
  if (!local4.ok()) return Errorf("invalid Wintun local IPv4 address: %v", IPText(local));
  auto peer4 = AsIPv4(peer);
  if (!peer4.ok()) return Errorf("invalid Wintun peer IPv4 address: %v", IPText(peer));
  const std::string name = GetName();
  auto iface = waitForTunInterface(name, std::chrono::seconds(10));
  if (!iface.ok()) return iface.error();
  auto backend = PlatformTunBackend(*peer4);
  auto identity = backend->Identity(iface->index);
  if (!identity.ok()) return Errorf("resolve Wintun adapter identity: %w", identity.error());
  uint64_t luid = device->Luid();
  // The interface was found by name but packets flow through the device, so both must carry the
  // same LUID, and the name must still fit. Otherwise the address could land on a different
  // adapter.
  if (luid == 0 || luid != identity->LUID || identity->Name != name) {
    return Errorf("Wintun packet handle does not match interface %q", name);
  }
  // Zero or a negative value selects 1400; values from 1 to 575 are passed on and refused by the
  // range check.
  if (mtu <= 0) mtu = 1400;
  Error err = configureWindowsTunWithStaticCompatibility(
      Context::Background(), std::chrono::seconds(10), *backend, *local4, mtu, *identity,
      tunProcessHooks().run_command, [this] { return Close(); },
      [this] { log("Wintun configuration stage: dhcp_static_compatibility"); });
  if (!err.ok()) return Errorf("configure Wintun interface %q (index %d) natively: %w", name, iface->index, err);
  {
    // The stored addresses and MTU change only after full success, so a failed call leaves the
    // earlier values. The lock is taken here and not around the configuration, during which Close
    // may be called.
    std::unique_lock<SharedMutex> lock(device_mu_);
    local_ip_ = *local4;
    remote_ip_ = *peer4;
    mtu_ = mtu;
  }
  log(Sprintf("Configured Wintun adapter %s (index %d, local %s/32, peer %s, MTU %d)", name, iface->index,
              Dotted(*local4), Dotted(*peer4), mtu));
  return Error();
}

}  // namespace velora
