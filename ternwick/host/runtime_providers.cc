/*
 * Lets the exit runtime use the physical path provider, the machine lock and the state store
 * through its own interfaces. Each adapter keeps one wrapped object for its whole life and
 * forwards calls to it; errors come back as they are, while acquired paths and leases are wrapped
 * in a further adapter before they are returned. The adapter classes stay in the unnamed
 * namespace, so callers hold them only through the interface pointers of the factory functions at
 * the end. dialOver needs no adapter: it works on an exit::NetworkPath and reduces a dialled
 * connection to its socket.
 */
#include "ternwick/host/runtime_providers.h"

#include "ternwick/controlapi/socket_handoff.h"

namespace velora::ternwick::host {
namespace {

// One object carries four interfaces, but it is handed out as an exit::NetworkPath, so a user of
// the other three has to find them by casting that pointer. A base class removed here would still
// compile for such a user and fail only at run time.
class boundPathAdapter : public exit::NetworkPath,
                         public exit::ControlPathCloner,
                         public exit::PathCapabilities,
                         public exit::AdmittingDialer {
 public:
  explicit boundPathAdapter(std::shared_ptr<physical::BoundPath> path) : path_(std::move(path)) {}

  Result<std::shared_ptr<packetgateway::NativeConn>> DialContext(const Ctx& ctx, const std::string& network,
                                                                 const std::string& address) override {
    return path_->DialContext(ctx, network, address);
  }
  Result<std::shared_ptr<packetgateway::NativeConn>> DialAdmitted(
      const Ctx& ctx, const std::string& network, const std::string& address,
      const std::function<bool(const packetgateway::Address&)>& admit) override {
    // The predicate goes straight to the bound path's dial; no address is filtered here.
    return path_->DialContext(ctx, network, address, admit);
  }
  Error Validate(const Ctx& ctx) override { return path_->Validate(ctx); }
  Error Close() override { return path_->Close(); }

  Result<std::shared_ptr<exit::NetworkPath>> ReopenControlPath(const Ctx& ctx) override {
    auto reopened = path_->ReopenControlPath(ctx);
    if (!reopened.ok()) return reopened.error();
    // The reopened path gets its own adapter, so it offers the same interfaces and can be reopened
    // in turn, while path_ stays as it was. The explicit shared_ptr to the base leaves only one
    // conversion for the return into Result.
    return std::shared_ptr<exit::NetworkPath>(std::make_shared<boundPathAdapter>(std::move(*reopened)));
  }

  bool SupportsIPv6() override { return path_->SupportsIPv6(); }
  uint32_t PhysicalMTU() override { return path_->PhysicalMTU(); }
  std::vector<packetgateway::Address> LocalAddresses() override { return path_->LocalAddresses(); }
  std::vector<packetgateway::Prefix> LocalPrefixes() override { return path_->LocalPrefixes(); }

 private:
  const std::shared_ptr<physical::BoundPath> path_;
};

class physicalProvider : public exit::NetworkProvider, public NetworkWatch {
 public:
  explicit physicalProvider(std::shared_ptr<physical::Provider> provider) : provider_(std::move(provider)) {}
  Result<std::shared_ptr<exit::NetworkPath>> Acquire(const Ctx& ctx) override {
    auto path = provider_->Acquire(ctx);
    if (!path.ok()) return path.error();
    return std::shared_ptr<exit::NetworkPath>(std::make_shared<boundPathAdapter>(std::move(*path)));
  }
  Result<std::shared_ptr<physical::ChangeMailbox>> Watch(const Ctx& ctx) override {
    // Watches the system object of the same provider that Acquire takes its paths from.
    return physical::Watch(ctx, provider_->system());
  }

 private:
  const std::shared_ptr<physical::Provider> provider_;
};

class machineLease : public exit::Lease {
 public:
  explicit machineLease(std::unique_ptr<machine::Lease> lease) : lease_(std::move(lease)) {}
  // exit::Lease::Close returns nothing, so the machine lease's result is discarded and the caller
  // can't learn that a release failed.
  void Close() override { (void)lease_->Close(); }

 private:
  // Sole owner: the machine lease object lives until the last reference to this adapter goes, even
  // after Close.
  const std::unique_ptr<machine::Lease> lease_;
};

class machineLockProvider : public exit::LockProvider {
 public:
  explicit machineLockProvider(machine::LockProvider provider) : provider_(std::move(provider)) {}
  Result<std::shared_ptr<exit::Lease>> Acquire(const Ctx& ctx) override {
    auto lease = provider_.Acquire(ctx);
    if (!lease.ok()) return lease.error();
    return std::shared_ptr<exit::Lease>(std::make_shared<machineLease>(std::move(*lease)));
  }

 private:
  // Held by value and const, so the Acquire called on it has to be a const method.
  const machine::LockProvider provider_;
};

class storeSecretStore : public exit::SecretStore {
 public:
  explicit storeSecretStore(std::shared_ptr<state::networkExitStore> store) : store_(std::move(store)) {}
  Result<std::string> Read(const Ctx& ctx, const std::string& reference) override {
    return store_->Read(ctx, reference);
  }

 private:
  const std::shared_ptr<state::networkExitStore> store_;
};

}  // namespace

std::shared_ptr<exit::NetworkProvider> physicalNetwork(std::shared_ptr<physical::Provider> provider) {
  return std::make_shared<physicalProvider>(std::move(provider));
}

std::shared_ptr<exit::LockProvider> machineLock(machine::LockProvider provider) {
  return std::make_shared<machineLockProvider>(std::move(provider));
}

std::shared_ptr<exit::SecretStore> storeSecrets(std::shared_ptr<state::networkExitStore> store) {
  return std::make_shared<storeSecretStore>(std::move(store));
}

accountapi::SocketDial dialOver(std::shared_ptr<exit::NetworkPath> path) {
  // The closure owns a share of the path, which therefore stays alive as long as any copy of the
  // dial does.
  return [path = std::move(path)](const Ctx& ctx, const std::string& address) -> Result<int> {
    auto conn = path->DialContext(ctx, "tcp", address);
    if (!conn.ok()) return conn.error();
    // The connection object is dropped, not closed: a close would shut the shared
    // socket down under the TLS client.
    return controlapi::TakeSocket(**conn);
  };
}

}  // namespace velora::ternwick::host
