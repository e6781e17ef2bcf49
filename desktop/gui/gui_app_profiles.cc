// GUIApp: the profile operations of the page, with the saved-password bookkeeping and
// the rules that keep LAN-service profiles runnable.
#include <set>

#include "desktop/foundation/config_section_checks.h"
#include "desktop/gui/gui_app.h"
#include "desktop/gui/gui_data_dir.h"
#include "desktop/gui/gui_session_config.h"
#include "desktop/managed/lanpair/identity.h"
#include "internal/runtime/format.h"
#include "internal/runtime/shared_mutex.h"

namespace velora {
namespace {

// The modes that may carry service grants. Both come with the extra conditions in
// prepareGUIGatewayProfile, and changes to such profiles have to wait for an idle connection.
bool ServiceRestricted(const std::string& mode) { return mode == "nat_services" || mode == "paired_services"; }

// Returns a copy, with the defaults when the profile has no BaseConfig. Callers can read the mode
// without a null test, but a change must be written back to the profile.
GatewayConfig GatewaySection(const GUIProfile& profile) {
  return profile.BaseConfig ? profile.BaseConfig->Gateway : GatewayConfig{};
}

// Whether a change of this profile must wait for an idle connection.
bool NeedsIdleEditing(const GUIProfile& profile) {
  return profile.BaseConfig &&
         (ServiceRestricted(profile.BaseConfig->Gateway.Mode) || profile.BaseConfig->LANPairVisitor.has_value());
}

}  // namespace

// Checks a gateway change against the stored profile and may change next while doing so. For a new
// profile, previous is a default one, so the rules about leaving a mode do not apply.
Error prepareGUIGatewayProfile(GUIProfile& next, const GUIProfile& previous) {
  const GatewayConfig before = GatewaySection(previous);
  GatewayConfig now = GatewaySection(next);
  // Modes move one way. A profile in "nat_services" may go on to "paired_services", but
  // "paired_services" cannot be left, and neither can return to plain "nat".
  if (before.Mode == "paired_services" && now.Mode != "paired_services") {
    return Error::New("a paired LAN gateway profile cannot return to unpaired sharing");
  }
  if (before.Mode == "nat_services" && !ServiceRestricted(now.Mode)) {
    return Error::New("a service-restricted gateway profile cannot return to legacy gateway mode");
  }
  // Applies only when the gateway goes from off to on. A stored "nat" profile that is off and is
  // saved as on becomes "nat_services"; one that was already on keeps "nat".
  if (now.Enabled && !before.Enabled && (now.Mode.empty() || now.Mode == "nat")) {
    now.Mode = "nat_services";
    // now is a copy, so without this the new mode would be checked here but not saved.
    if (next.BaseConfig) next.BaseConfig->Gateway.Mode = now.Mode;
  }
  if (ServiceRestricted(now.Mode)) {
    // A gateway that is switched off may be saved alongside these settings; its own section is
    // still validated below.
    if (now.Enabled) {
      const bool userspace = next.BaseConfig && next.BaseConfig->UserspaceRouting;
      const bool route_sync = next.BaseConfig && next.BaseConfig->RouteSync.Enabled;
      if (next.SetDefaultRoute || userspace || route_sync) {
        return Error::New(
            "the service-restricted LAN gateway requires default route, userspace routing and route sync to be "
            "disabled");
      }
      // Asked of "nat_services" only: no source or two sources are refused, while
      // "paired_services" leaves the count to the section check.
      if (now.Mode == "nat_services" && now.AllowedSources.size() != 1) {
        return Error::New("Windows gateway requires exactly one allowed source network");
      }
    }
    return validateGatewaySection(now);
  }
  // Reached in the unrestricted modes only, where pairing settings and grants would have no effect
  // and are refused instead of being ignored.
  if (now.Pairing) return Error::New("gateway pairing settings require paired sharing");
  if (!now.ServiceGrants.empty()) return Error::New("gateway service grants require service-restricted mode");
  return Error();
}

Error validateGUIPairVisitor(const GUIProfile& profile) {
  // A visitor section that is missing or switched off passes unchecked, so its settings may be
  // saved incomplete.
  if (!profile.BaseConfig || !profile.BaseConfig->LANPairVisitor || !profile.BaseConfig->LANPairVisitor->Enabled) {
    return Error();
  }
  const GUIBaseConfig& base = *profile.BaseConfig;
  if (!profile.VerifyCertificate || profile.SetDefaultRoute || base.RouteSync.Enabled || base.UserspaceRouting ||
      base.Gateway.Enabled) {
    return Error::New(
        "paired LAN access requires certificate verification and no default route, route sync, userspace routing or "
        "enabled gateway");
  }
  return validateLANPairVisitorSection(base.LANPairVisitor);
}

GUIProfile GUIApp::withCredentialAvailability(const GUIProfile& profile) {
  GUIProfile out = normalizeGUIProfile(profile);
  // Worked out afresh on each read, so a value carried in by the caller or the store has no
  // influence.
  out.CredentialAvailable = false;
  if (out.RememberPassword) {
    Result<bool> has = credentials_->Has(guiCredentialKey(out));
    // A credential store that cannot answer counts as no saved password, so the profile still
    // loads.
    out.CredentialAvailable = has.ok() && *has;
  }
  return out;
}

Error GUIApp::deleteCredential(const std::string& key) {
  Error err = credentials_->Delete(key);
  // A password that is already gone counts as deleted, so callers may forget a key without
  // checking that it exists.
  if (err && err.Is(errCredentialNotFound)) return Error();
  return err;
}

// Tries the profile "default", then the first one in the list, then the built-in default. Only a
// missing profile moves on to the next step; other store errors are returned.
Result<GUIProfile> GUIApp::LoadProfile() {
  Result<GUIProfile> profile = profileStore_->Get("default");
  if (!profile.ok()) {
    if (!profile.error().Is(errGUIProfileNotFound)) return profile.error();
    Result<std::vector<GUIProfile>> all = profileStore_->List();
    if (!all.ok()) return all.error();
    if (all->empty()) return DefaultGUIProfile();
    profile = all->front();
  }
  return withCredentialAvailability(*profile);
}

Result<GUIProfile> GUIApp::GetProfile(const std::string& id) {
  Result<GUIProfile> profile = profileStore_->Get(id);
  if (!profile.ok()) return profile.error();
  return withCredentialAvailability(*profile);
}

Result<std::vector<GUIProfile>> GUIApp::ListProfiles() {
  Result<std::vector<GUIProfile>> all = profileStore_->List();
  if (!all.ok()) return all.error();
  std::vector<GUIProfile> out;
  for (const GUIProfile& profile : *all) out.push_back(withCredentialAvailability(profile));
  return out;
}

Result<GUIProfile> GUIApp::SaveProfile(const GUIProfile& input) {
  // Held from the read of the stored profile to the save, so another save or a delete cannot
  // change it between the checks and the write.
  std::lock_guard<std::mutex> request_lock(requestMu_);
  {
    std::shared_lock<SharedMutex> lock(mu_);
    if (closed_) return Error::New("GUI controller is shut down");
  }
  GUIProfile profile = normalizeGUIProfile(input);
  if (Error err = validateGUIProfileTunnelMTU(profile)) return err;
  profile.CredentialAvailable = false;
  Result<GUIProfile> stored = profileStore_->Get(profile.ID);
  if (!stored.ok() && !stored.error().Is(errGUIProfileNotFound)) return stored.error();
  // Empty for a new profile, which the checks below treat as having no earlier gateway.
  const GUIProfile previous = stored.ok() ? *stored : GUIProfile{};
  // Runs before the idle check because it may switch the mode to "nat_services", and that alone
  // makes the change wait for an idle connection.
  if (Error err = prepareGUIGatewayProfile(profile, previous)) return err;
  // Both versions count: taking the restricted mode or the visitor section out of a stored profile
  // needs an idle connection just as adding it does.
  if (NeedsIdleEditing(profile) || (stored.ok() && NeedsIdleEditing(previous))) {
    if (Error err = requireProfileEditing()) return err;
  }
  if (Error err = validateGUIPairVisitor(profile)) return err;

  // A set, so an unchanged key is deleted once. If the key changes and the password is remembered,
  // just the old key goes; if it is not remembered, both do.
  std::set<std::string> forget;
  const std::string key = guiCredentialKey(profile);
  if (!profile.RememberPassword) forget.insert(key);
  if (stored.ok()) {
    const std::string old_key = guiCredentialKey(previous);
    if (old_key != key || !profile.RememberPassword) forget.insert(old_key);
  }
  // Done before the save: if a password cannot be removed, the stored profile stays as it was and
  // the save can be repeated.
  for (const std::string& k : forget) {
    if (Error err = deleteCredential(k)) return Errorf("remove saved credential: %w", err);
  }
  if (Error err = profileStore_->Save(profile)) return err;
  GUIProfile saved = withCredentialAvailability(profile);
  emitLog("info", "GUI profile saved");
  return saved;
}

Error GUIApp::DeleteProfile(const std::string& id) {
  std::lock_guard<std::mutex> request_lock(requestMu_);
  Result<GUIProfile> profile = profileStore_->Get(id);
  if (!profile.ok()) return profile.error();
  // Judged by the stored profile, as the caller gives nothing but the ID.
  if (NeedsIdleEditing(*profile)) {
    if (Error err = requireProfileEditing()) return err;
  }
  // The credential goes first, because its key is derived from the profile. If this fails, the
  // profile is still there and the delete can be tried again.
  if (Error err = deleteCredential(guiCredentialKey(*profile))) return err;
  if (Error err = profileStore_->Delete(id)) return err;
  emitLog("info", "GUI profile deleted");
  return Error();
}

Result<std::string> GUIApp::LANPairPublicKey() const { return lanPairPublicKeyText(guiDataDirectory()); }

Result<std::vector<GUIPhysicalInterface>> GUIApp::ListPhysicalInterfaces() const {
  // The adapter inventory needs no configuration beyond the defaults.
  return NetworkManager(std::make_shared<Config>(DefaultConfig())).listWindowsPhysicalInterfaces();
}

}  // namespace velora
