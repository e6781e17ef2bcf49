// The runtime's providers: the stored identity for a run (Resolve) and the renewal of
// an expired device grant (Refresh).
#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/host/device_identity.h"
#include "ternwick/host/network_exit_host.h"
#include "ternwick/host/runtime_providers.h"

namespace velora::ternwick::host {

exit::WallTime wallTimeOf(state::SysTime t) {
  using std::chrono::duration_cast;
  // The limit is converted to the stored clock's unit and compared there. Casting a far earlier
  // time to the runtime's unit first could overflow and give a wrong date.
  const auto earliest = duration_cast<state::SysTime::duration>(exit::WallTime::min().time_since_epoch());
  if (t.time_since_epoch() <= earliest) return exit::WallTime::min();
  return exit::WallTime(duration_cast<exit::WallTime::duration>(t.time_since_epoch()));
}

exit::DeviceIdentity deviceIdentityOf(const state::exitIdentityRecord& record) {
  exit::DeviceIdentity id;
  id.Key = record.key();
  id.OwnerID = record.OwnerID;
  id.DeviceID = record.DeviceID;
  id.ControlURL = record.ControlURL;
  id.TokenReference = record.tokenReference();
  id.ExpiresAt = wallTimeOf(record.ExpiresAt);
  return id;
}

accountapi::networkExitAPI networkExitHost::accountAPI(const std::string& origin) const {
  return accountapi::networkExitAPI(origin, roots_, seams_.accountLimits);
}

// Expiry checks and control URLs take the time from here, so a clock set in the seams governs them
// together.
accountapi::SysTime networkExitHost::now() const { return seams_.now ? seams_.now() : accountapi::timeNow(); }

// Gives a run its identity, provided that the key is still the stored one and the hardware still
// matches. A grant that is still valid returns without touching the network; an expired one goes
// through Refresh, and the renewed identity is returned.
Result<exit::DeviceIdentity> networkExitHost::Resolve(const Ctx& ctx, const std::string& key) {
  auto stored = store_->read(ctx);
  if (!stored.ok()) return stored.error();
  const state::exitIdentityRecord& record = *stored->state.Identity;
  if (record.key() != key) return exitcodes::kIdentityConflict;
  auto hardware = hardware_(ctx);
  // Unreadable hardware counts as a mismatch, so an identity isn't used on a machine that can't be
  // confirmed.
  if (!hardware.ok() || *hardware != record.HardwareID) return exitcodes::kIdentityConflict;
  exit::DeviceIdentity identity = deviceIdentityOf(record);
  if (record.ExpiresAt > now()) return identity;

  // Expired, or expiring this instant: renew the grant first.
  auto path = network_->Acquire(ctx);
  if (!path.ok()) return exitcodes::kPhysicalNetworkUnavailable;
  // Refresh reads the store again and compares it with this token, so a renewal that happens
  // between the two reads ends in kIdentityConflict.
  auto token = store_->Read(ctx, identity.TokenReference);
  if (!token.ok()) {
    (void)(*path)->Close();
    return token.error();
  }
  auto grant = Refresh(ctx, identity, *token, *path);
  (void)(*path)->Close();
  if (!grant.ok()) return grant.error();
  return grant->Identity;
}

// Trades the stored refresh token for a new grant and saves it before returning it.
// refreshIdentity calls this with commands_ held, so taking that lock here would deadlock. The
// caller keeps ownership of the path.
Result<exit::DeviceGrant> networkExitHost::Refresh(const Ctx& ctx, const exit::DeviceIdentity& identity,
                                                   const std::string& token,
                                                   const std::shared_ptr<exit::NetworkPath>& path) {
  auto stored = store_->read(ctx);
  if (!stored.ok()) return stored.error();
  state::exitIdentityRecord record = *stored->state.Identity;
  state::exitCredentialBundle bundle = stored->bundle;
  // The caller's identity may be older than the store, for instance after another sign-in, so both
  // key and token reference must still match.
  if (record.key() != identity.Key || record.tokenReference() != identity.TokenReference) {
    return exitcodes::kIdentityConflict;
  }
  // The grant was replaced meanwhile: the caller's token is stale and the service is not
  // asked.
  if (bundle.SSTP != token) return exitcodes::kIdentityConflict;

  auto config = accountAPI(record.APIBase).refresh(ctx, dialOver(path), identity.DeviceID, bundle.Refresh);
  if (!config.ok()) return config.error();
  auto control = config->controlURL(now());
  if (!control.ok()) return control.error();

  // Only the URL, the expiry and the two tokens change; owner, device and hardware stay as they
  // were read.
  record.ControlURL = *control;
  record.ExpiresAt = config->Expires;
  bundle.SSTP = config->SSTPToken;
  bundle.Refresh = config->RefreshToken;
  // The old token goes along with the new bundle. If the install fails, the new grant isn't handed
  // out, so a caller doesn't run on a token the store didn't take.
  if (Error err = store_->install(ctx, identity.Key, true, record, bundle, token)) return err;
  return exit::DeviceGrant{deviceIdentityOf(record), config->SSTPToken};
}

}  // namespace velora::ternwick::host
