// GUIApp: connection files in and out: opening a client configuration or a device
// invitation, importing, exporting a profile without its password, exporting the
// activity log and enrolling this device. None takes the controller's request lock.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/foundation/config_file.h"
#include "internal/runtime/shared_mutex.h"
#include "desktop/gui/gui_activity_log.h"
#include "desktop/gui/gui_app.h"
#include "desktop/gui/gui_data_dir.h"
#include "desktop/gui/gui_session_config.h"
#include "internal/runtime/atomic_file.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf8_path.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// Moves profiles, logs and enrollments between files and the controller's stores. Imports meet in
// readConnectionFile, which settles a path, reads the bytes, tries them as an invitation first and
// otherwise hands them to importProfileData, which puts the password in credentials_ and the rest
// in profileStore_. EnrollProfile registers the device through enroll_ and then sends the
// resulting file through the same import. The dialogs are shared state guarded by mu_: a method
// copies the callback under the lock and calls it after release.
constexpr auto kEnrollmentLimit = std::chrono::seconds(45);
// A connection file beyond this is no configuration or invitation.
constexpr uintmax_t kConnectionFileLimit = 16u << 20;
// Stands in for the password while an export is checked; never written.
constexpr const char* kExportPasswordPlaceholder = "export-placeholder";

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The size is checked before the file is opened, so an oversized file is refused without being
// loaded: exactly 16777216 bytes still pass, one more fails.
Result<std::string> ReadConnectionBytes(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(PathFromUtf8(path), ec);
  if (ec) return Errorf("open %s: %s", path, ec.message());
  if (size > kConnectionFileLimit) return Errorf("read %s: file exceeds %d bytes", path, kConnectionFileLimit);
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) return Errorf("open %s: cannot read", path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // An empty file is no error here: inserting nothing sets the fail bit on bytes, not the bad bit
  // on in, so an empty string goes on to the decoders.
  if (in.bad()) return Errorf("read %s: I/O error", path);
  return bytes.str();
}

// The last path element without its extension (from its last "." on).
std::string NameWithoutExtension(const std::string& path) {
  std::string name = PathToUtf8(PathFromUtf8(path).filename());
  // Only the last dot counts: home.v2.json gives home.v2, a name without a dot stays whole, and
  // .json gives an empty name.
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

GUIProfile guiProfileFromConfig(const Config& config, const std::string& name) {
  GUIProfile p = DefaultGUIProfile();
  // The ID comes from the clock, not from the configuration, so importing the same file twice adds
  // a second profile instead of replacing the first.
  p.ID = Sprintf("profile-%d", UnixNanos());
  p.Name = name;
  p.Server = config.ServerHost;
  p.Port = config.ServerPort;
  p.Username = config.Username;
  p.PhysicalInterface = config.PhysicalInterface;
  p.VerifyCertificate = config.VerifyCert;
  p.DNSServers = config.DNS;
  p.SetDefaultRoute = config.SetDefaultRoute;
  p.MTU = config.MTU;
  p.RouteMetric = config.RouteMetric;
  p.AutoReconnect = config.MaxReconnectTries > 0;
  p.MaxReconnectTries = config.MaxReconnectTries;
  p.ReconnectDelay = config.ReconnectDelay;
  p.EnableIPv6 = config.EnableIPv6;
  p.ManageIPv6 = config.ManageIPv6;
  p.CACertFile = config.CACertFile;
  p.ExcludeRoutes = config.ExcludeRoutes;
  p.ExcludeRoutesURL = config.ExcludeRoutesURL;
  p.LogLevel = config.LogLevel;
  // Carries the settings without a field above, such as the gateway block, so importProfileData
  // must change config before it calls this function.
  p.BaseConfig = cloneGUIBaseConfig(GUIBaseConfig(config));
  return p;
}

void GUIApp::setFileDialogs(GUIFileDialogs dialogs) {
  std::unique_lock<SharedMutex> lock(mu_);
  fileDialogs_ = std::move(dialogs);
}

Error GUIApp::requireProfileEditing() {
  // Judges one snapshot, so status and cleanup flag belong together. An error status counts as
  // idle, so a failed connection does not block editing unless cleanup is still pending.
  GUIState state = GetState();
  const bool idle = state.Status == kGUIDisconnected || state.Status == kGUIError;
  if (idle && state.CleanupRequired) return Error::New("VPN cleanup must be retried before connecting");
  if (!idle) return Error::New("disconnect the VPN before changing profiles");
  return Error();
}

Result<GUIConnectionImport> GUIApp::OpenConnectionFile() {
  if (Error err = requireProfileEditing()) return err;
  return readConnectionFile("", true);
}

Result<GUIProfile> GUIApp::ImportProfile(const std::string& path) {
  if (Error err = requireProfileEditing()) return err;
  Result<GUIConnectionImport> read = readConnectionFile(path, false);
  if (!read.ok()) return read.error();
  if (!read->profile) return Error::New("no configuration selected");
  return *read->profile;
}

Result<GUIConnectionImport> GUIApp::readConnectionFile(const std::string& given, bool invitations_allowed) {
  std::string path = given;
  std::function<Result<std::string>()> open_dialog;
  {
    // Copies the callback so the lock is free while the dialog waits for the user; holding it
    // would block writers of mu_, setFileDialogs included.
    std::shared_lock<SharedMutex> lock(mu_);
    open_dialog = fileDialogs_.OpenConfig;
  }
  if (path.empty() && open_dialog) {
    Result<std::string> chosen = open_dialog();
    if (!chosen.ok()) return chosen.error();
    // An import with neither member set means cancelled: OpenConnectionFile passes it on as
    // success, ImportProfile turns it into an error.
    if (chosen->empty()) return GUIConnectionImport{};
    path = *chosen;
  }
  Result<std::string> bytes = ReadConnectionBytes(path);
  if (!bytes.ok()) return bytes.error();
  // Three outcomes: an error ends the read, a value is an invitation, and an empty optional means
  // the bytes are to be parsed as a configuration.
  Result<std::optional<GUIDeviceInvitation>> invitation = decodeDeviceInvitation(*bytes);
  if (!invitation.ok()) return invitation.error();
  if (invitation->has_value()) {
    if (!invitations_allowed) return Error::New("this file is a device invitation");
    GUIConnectionImport out;
    out.invitation = std::move(**invitation);
    return out;
  }
  Result<GUIProfile> profile = importProfileData(path, *bytes);
  if (!profile.ok()) return profile.error();
  GUIConnectionImport out;
  out.profile = std::move(*profile);
  return out;
}

Result<GUIProfile> GUIApp::importProfileData(const std::string& path, const std::string& bytes) {
  LoadConfigOptions load;
  load.SkipRemoteRoutes = true;
  load.SkipValidation = true;
  Result<Config> parsed = parseConfigFile(path, bytes, load);
  if (!parsed.ok()) return parsed.error();
  Config config = std::move(*parsed);
  // A relative certificate path is taken from the configuration's folder, not the working
  // directory: ca.pem in /a/office.yaml becomes /a/ca.pem.
  if (!config.CACertFile.empty() && PathFromUtf8(config.CACertFile).is_relative()) {
    config.CACertFile = PathToUtf8(PathFromUtf8(path).parent_path() / PathFromUtf8(config.CACertFile));
  }
  // A paired_services gateway arrives switched off whatever the file says, as does a LAN pair
  // visitor; other gateway modes keep their flag.
  if (config.Gateway.Mode == "paired_services") config.Gateway.Enabled = false;
  if (config.LANPairVisitor) config.LANPairVisitor->Enabled = false;
  GUIProfile profile = guiProfileFromConfig(config, NameWithoutExtension(path));
  // Checked before either store is touched, so a refused MTU leaves nothing to undo.
  if (Error err = validateGUIProfileTunnelMTU(profile)) return err;
  const std::string key = guiCredentialKey(profile);
  if (!config.Password.empty()) {
    profile.RememberPassword = true;
    // The password goes first: if this fails no profile has been saved, and if the profile fails
    // next the password is removed again, with the result of that removal ignored so that the save
    // error is the one reported.
    if (Error err = credentials_->Set(key, config.Password)) return Errorf("save imported credential: %w", err);
  }
  if (Error err = profileStore_->Save(profile)) {
    if (!config.Password.empty()) (void)credentials_->Delete(key);
    return err;
  }
  emitLog("info", "Configuration imported; device and route synchronization settings preserved");
  return withCredentialAvailability(profile);
}

Result<std::string> GUIApp::ExportProfile(const std::string& id, const std::string& given) {
  Result<GUIProfile> profile = GetProfile(id);
  if (!profile.ok()) return profile.error();
  Result<Config> config = configFromGUIProfile(kExportPasswordPlaceholder, *profile);
  if (!config.ok()) return config.error();
  // The placeholder must go before SaveConfig, which would otherwise write it as the password.
  config->Password.clear();
  std::string path = given;
  std::function<Result<std::string>(const std::string&)> save_dialog;
  {
    std::shared_lock<SharedMutex> lock(mu_);
    save_dialog = fileDialogs_.SaveConfig;
  }
  if (path.empty() && save_dialog) {
    Result<std::string> chosen = save_dialog(profile->Name + ".json");
    if (!chosen.ok()) return chosen.error();
    path = *chosen;
  }
  if (path.empty()) return Error::New("no export path selected");
  // Config's own writer: flat JSON with an empty "password", mode 0600, replaced
  // atomically; a LAN-service configuration as a private file.
  if (Error err = config->SaveConfig(path)) return err;
  emitLog("info", "Configuration exported without password");
  return path;
}

Result<std::string> GUIApp::ExportLogs(const std::string& given) {
  std::string path = given;
  std::function<Result<std::string>()> save_dialog;
  {
    std::shared_lock<SharedMutex> lock(mu_);
    save_dialog = fileDialogs_.SaveLogs;
  }
  if (path.empty() && save_dialog) {
    Result<std::string> chosen = save_dialog();
    if (!chosen.ok()) return chosen.error();
    path = *chosen;
  }
  if (path.empty()) return Error::New("no log export path selected");
  // Read before the target is written, so a missing log leaves an existing file at that path as it
  // was.
  Result<std::string> bytes = readGUIActivityLog();
  if (!bytes.ok()) return bytes.error();
  if (Error err = WriteFileAtomic(path, *bytes, 0600)) return err;
  return path;
}

Result<GUIEnrollmentResult> GUIApp::EnrollProfile(const GUIEnrollmentRequest& request) {
  if (Error err = requireProfileEditing()) return err;
  const std::string data_dir = guiDataDirectory();
  if (data_dir.empty()) return Error::New("user configuration directory is unavailable");
  const std::string folder = JoinUtf8(data_dir, "enrollments");
  if (Error err = createGUIFolder(folder)) return err;
  // A clock-based name keeps a recovery file left by an earlier attempt from being overwritten.
  const std::string output = JoinUtf8(folder, Sprintf("device-%d.json", UnixNanos()));

  enrollmentOptions options;
  options.ControlURL = request.controlURL;
  options.Account = request.account;
  options.Name = request.name;
  options.TokenFile = "-";
  options.Output = output;
  options.Host = request.host;
  options.Port = request.port;
  options.CACert = request.caCert;
  options.RouteSync = request.routeSync;
  options.ClientOnly = false;
  std::istringstream token(request.token);
  Result<EnrollmentOutcome> enrolled = enroll_(Context::WithTimeout(Context::Background(), kEnrollmentLimit), &token,
                                               options);
  if (!enrolled.ok()) return enrolled.error();

  // From here the output file is the device's only copy of its credentials: every
  // failure keeps it and names it.
  Result<GUIProfile> imported = ImportProfile(output);
  if (!imported.ok()) {
    return Errorf(
        "device was registered; credential import failed. Private recovery configuration: %s; do not replay the "
        "enrollment token: %w",
        output, imported.error());
  }
  GUIProfile profile = *imported;
  // The import named the profile after the file, as device- and a number; saving again under the
  // same ID puts the requested name in its place.
  profile.Name = request.name;
  if (Error err = profileStore_->Save(profile)) {
    return Errorf("device registered and credentials saved; recovery configuration retained at %s: %w", output, err);
  }
  // Emptied first, so that a failed removal leaves no password on disk.
  std::error_code ec;
  { std::ofstream truncate(PathFromUtf8(output), std::ios::binary | std::ios::trunc); }
  // remove returns false without an error when the file is already gone, which also warns.
  // Enrollment still succeeds, as the credentials are stored by now.
  if (!fs::remove(PathFromUtf8(output), ec) || ec) {
    emitLog("warn", "Private enrollment recovery file could not be removed");
  }
  emitLog("info", "Device registered");
  return GUIEnrollmentResult{withCredentialAvailability(profile), enrolled->deviceID, enrolled->fixedIP,
                             enrolled->role};
}

}  // namespace velora
