/*
 * Joins the network exit's own host to the interfaces the desktop works with. One adapter forwards
 * the controller's calls to the host and rebuilds its snapshot as the desktop's type; the other
 * lets the exit's state store keep secrets in the desktop credential store and translates the
 * error for a missing entry. newDesktopNetworkExitHost puts both together over the desktop data
 * folder. Both adapters share ownership of what they wrap, so the wrapped object lives at least as
 * long as its adapter.
 */
#include "desktop/gui/gui_network_exit_host.h"

#include "desktop/foundation/build_info.h"
#include "desktop/gui/gui_credentials.h"
#include "desktop/gui/gui_data_dir.h"

namespace velora {
namespace {

using ternwick::host::networkExitHost;

// Holds no state besides the host pointer, so ordering and locking are left to the host.
class hostAdapter final : public NetworkExitHost {
 public:
  explicit hostAdapter(std::shared_ptr<networkExitHost> host) : host_(std::move(host)) {}

  void notify(const std::string& change) override { host_->notify(change); }
  Error shutdown(const Ctx& ctx, bool record_resume) override { return host_->shutdown(ctx, record_resume); }
  NetworkExitSnapshot snapshot() override {
    const ternwick::exit::Snapshot s = host_->snapshot();
    // Filled by position: the order here must match the member order of NetworkExitSnapshot, and
    // two swapped members of the same type would still compile.
    return NetworkExitSnapshot{s.SchemaVersion, s.SDKVersion, s.RunID,    s.Sequence, s.State,
                               s.Code,          s.Scope,      s.Sessions, s.BytesIn,  s.BytesOut};
  }
  Result<NetworkExitIdentityInfo> identity(const Ctx& ctx) override { return host_->identity(ctx); }
  Result<NetworkExitIdentityInfo> login(const Ctx& ctx, const NetworkExitLoginRequest& request) override {
    return host_->login(ctx, request);
  }
  Result<NetworkExitIdentityInfo> refreshIdentity(const Ctx& ctx) override { return host_->refreshIdentity(ctx); }
  Error logout(const Ctx& ctx, std::string* moved_aside) override { return host_->logout(ctx, moved_aside); }
  Result<std::string> startWithPreferences(const Ctx& ctx, const std::string& scope,
                                           std::optional<bool> resume_on_launch,
                                           std::optional<bool> enable_ipv6) override {
    return host_->startWithPreferences(ctx, scope, resume_on_launch, enable_ipv6);
  }
  Error stop(const Ctx& ctx) override { return host_->stop(ctx); }
  void beginClosing() override { host_->beginClosing(); }
  Error setIPv6(const Ctx& ctx, bool enabled) override { return host_->setIPv6(ctx, enabled); }
  Error setResume(const Ctx& ctx, bool enabled) override { return host_->setResume(ctx, enabled); }
  void startLifecycle() override { host_->startLifecycle(); }
  // Blocks the calling thread and runs `changed` on it, once for each event taken. The background
  // context sets no deadline, so the loop ends when Take reports no further event.
  void watch(const std::function<void()>& changed) override {
    // The host's own end closes the subscription.
    auto events = host_->subscribe(Context::Background());
    while (events->Take(Context::Background())) changed();
  }
  Result<std::string> diagnostics(const Ctx& ctx) override {
    return host_->diagnostics(ctx, ternwick::host::DiagnosticsBuild{build::kVersion, build::GitCommit(), build::BuildTime()});
  }

 private:
  const std::shared_ptr<networkExitHost> host_;
};

// Get and Delete pass their errors through missing(); Set does not, since storing needs no
// existing entry.
class credentialBackend final : public ternwick::state::CredentialBackend {
 public:
  explicit credentialBackend(std::shared_ptr<CredentialStore> store) : store_(std::move(store)) {}
  Result<std::string> Get(const std::string& key) override {
    Result<std::string> got = store_->Get(key);
    if (!got.ok()) return missing(got.error());
    return got;
  }
  Error Set(const std::string& key, const std::string& secret) override { return store_->Set(key, secret); }
  Error Delete(const std::string& key) override { return missing(store_->Delete(key)); }

 private:
  // Keeps the message and names both errors as causes, so a caller can test for the exit's
  // not-found value or the desktop's own. Any other result, including the success of a Delete, is
  // returned unchanged.
  static Error missing(const Error& err) {
    if (!err.Is(errCredentialNotFound)) return err;
    return Error::WithCauses(err.message(), {ternwick::state::kErrCredentialNotFound, err});
  }
  const std::shared_ptr<CredentialStore> store_;
};

}  // namespace

std::shared_ptr<NetworkExitHost> guiNetworkExitHost(std::shared_ptr<networkExitHost> host) {
  return std::make_shared<hostAdapter>(std::move(host));
}

std::shared_ptr<ternwick::state::CredentialBackend> networkExitCredentials(std::shared_ptr<CredentialStore> store) {
  return std::make_shared<credentialBackend>(std::move(store));
}

// The credential store is wrapped first, because the default host takes it as its backend; the
// finished host is then wrapped for the controller.
std::shared_ptr<NetworkExitHost> newDesktopNetworkExitHost() {
  return guiNetworkExitHost(ternwick::host::newDefaultNetworkExitHost(
      guiDataDirectory(), networkExitCredentials(defaultGUICredentialStore())));
}

}  // namespace velora
