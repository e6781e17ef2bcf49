// The local stop of LAN sharing: the page asks, the command loop checks again that the
// same connected session of the active protected gateway profile is live, disables the
// gateway in the connection's intents, stops LAN sharing on the session (the VPN stays
// up) and saves the profile with its gateway disabled.
#include "desktop/gui/gui_app.h"
#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"

namespace velora {

namespace {

const Error errStopShutDown = Error::New("GUI controller is shut down");

// A base configuration whose gateway serves only granted services.
bool protectedLANGateway(const GUIProfile& profile) {
  if (!profile.BaseConfig) return false;
  const std::string& mode = profile.BaseConfig->Gateway.Mode;
  return mode == "nat_services" || mode == "paired_services";
}

// A copy of `intent` whose profile has its gateway disabled; `intent` itself when it is
// absent or for another profile.
template <class Command>
std::shared_ptr<const Command> withGatewayDisabled(const std::shared_ptr<const Command>& intent,
                                                   const std::string& profile_id) {
  if (!intent || intent->request.profile.ID != profile_id || !intent->request.profile.BaseConfig) return intent;
  auto changed = std::make_shared<Command>(*intent);
  changed->request.profile = cloneGUIProfile(intent->request.profile);
  changed->request.profile.BaseConfig->Gateway.Enabled = false;
  return changed;
}

}  // namespace

Result<GUILocalLANGatewayStopper*> GUIApp::localLANGatewaySessionLocked(const std::string& profile_id,
                                                                        uint64_t session_id) const {
  if (closed_) return errStopShutDown;
  if (state_.Status != kGUIConnected || !currentSession_ || session_id != currentID_) {
    return Error::New("local LAN stop requires the same connected VPN session");
  }
  if (profile_id.empty() || !connectionIntent_ || connectionIntent_->request.profile.ID != profile_id) {
    return Error::New("local LAN stop requires the active profile");
  }
  if (!protectedLANGateway(connectionIntent_->request.profile)) {
    return Error::New("the active profile is not a protected LAN gateway");
  }
  auto* stopper = sessionCapability<GUILocalLANGatewayStopper>(currentSession_);
  if (!stopper) return Error::New("the active VPN session does not support local LAN stop");
  return stopper;
}

std::pair<GUIProfile, Error> GUIApp::StopLocalLANGateway(const std::string& profile_id) {
  std::lock_guard<std::mutex> request_lock(requestMu_);
  const std::string id = TrimmedString(profile_id);
  uint64_t session_id = 0;
  {
    std::shared_lock<SharedMutex> lock(mu_);
    session_id = currentID_;
    Result<GUILocalLANGatewayStopper*> live = localLANGatewaySessionLocked(id, session_id);
    if (!live.ok()) return {GUIProfile{}, live.error()};
  }
  auto done = std::make_shared<std::promise<std::pair<GUIProfile, Error>>>();
  std::future<std::pair<GUIProfile, Error>> result = done->get_future();
  // A loop that has ended answers the commands it dropped, so the wait always ends.
  if (!commands_.Push(StopLocalLANGatewayCommand{id, session_id, done})) return {GUIProfile{}, errStopShutDown};
  return result.get();
}

std::pair<GUIProfile, Error> GUIApp::handleStopLocalLANGateway(const StopLocalLANGatewayCommand& command) {
  GUILocalLANGatewayStopper* stopper = nullptr;
  // The session is held while it stops, even if it is replaced meanwhile.
  std::shared_ptr<GUISession> session;
  {
    std::unique_lock<SharedMutex> lock(mu_);
    Result<GUILocalLANGatewayStopper*> live = localLANGatewaySessionLocked(command.profileID, command.sessionID);
    if (!live.ok()) return {GUIProfile{}, live.error()};
    stopper = *live;
    session = currentSession_;
    // A reconnection or a resume of this intent must not start LAN sharing again.
    connectionIntent_ = withGatewayDisabled(connectionIntent_, command.profileID);
    suspendIntent_ = withGatewayDisabled(suspendIntent_, command.profileID);
  }
  std::vector<Error> errors;
  if (Error err = stopper->StopLocalLANGateway()) {
    errors.push_back(
        Errorf("LAN access is blocked, but gateway cleanup failed; disconnect VPN to retry cleanup: %w", err));
  }
  GUIProfile profile;
  Error saved = [&]() -> Error {
    Result<GUIProfile> stored = profileStore_->Get(command.profileID);
    if (!stored.ok()) return stored.error();
    profile = *stored;
    if (!protectedLANGateway(profile)) return Error::New("saved profile is no longer a protected LAN gateway");
    profile.BaseConfig->Gateway.Enabled = false;
    return profileStore_->Save(profile);
  }();
  if (saved) {
    errors.push_back(Errorf("LAN sharing is stopped for this session, but saving the disabled setting failed: %w", saved));
  }
  Error err = Error::Join(errors);
  if (err) {
    emitLog("error", err.message());
  } else {
    profile = withCredentialAvailability(profile);
    emitLog("info", "Local LAN sharing stopped; VPN remains connected and saved service grants are retained");
  }
  return {profile, err};
}

}  // namespace velora
