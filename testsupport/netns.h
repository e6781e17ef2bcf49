// Test support: network namespaces that a test creates for itself and always removes.
//
// Tests of privileged behaviour (TUN devices, routes, firewall, real tunnels) run in a
// namespace of their own so they never touch the host's network. Names carry the
// process id and a counter, so parallel test processes never collide.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora::testsupport {

// True when this process may create namespaces (root with CAP_SYS_ADMIN and iproute2).
bool CanCreateNetns();

// Runs argv (no shell) and waits. `output` receives stdout and stderr combined.
Error RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

class NetNs {
 public:
  // Creates a namespace named "<prefix>-<pid>-<n>" with its loopback up.
  static Result<std::unique_ptr<NetNs>> Create(const std::string& prefix);
  ~NetNs();  // deletes the namespace (and with it every device inside)
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }
  // Runs a command inside the namespace ("ip netns exec <name> argv...").
  Error Exec(const std::vector<std::string>& argv, std::string* output = nullptr) const;
  // Gives the namespace a resolver file of its own, which programs started with Exec see
  // as /etc/resolv.conf; removed with the namespace.
  Error GiveResolverFile(const std::string& text);
  // Runs fn on a fresh thread that has entered the namespace; sockets and devices it
  // opens belong to the namespace and stay usable from any thread afterwards.
  Error RunInside(const std::function<void()>& fn) const;
  // RunInside for a function with a result: its result, or RunInside's failure.
  template <class T>
  Result<T> CallInside(const std::function<Result<T>()>& fn) const {
    std::optional<Result<T>> out;
    if (Error err = RunInside([&] { out.emplace(fn()); })) return err;
    return std::move(*out);
  }

 private:
  explicit NetNs(std::string name) : name_(std::move(name)) {}
  std::string name_;
  bool own_etc_ = false;
};

// Two namespaces joined by a veth pair with IPv4 addresses on each end.
struct VethPair {
  std::unique_ptr<NetNs> a;
  std::unique_ptr<NetNs> b;
  std::string a_dev, b_dev;        // "veth-a", "veth-b"
  std::string a_addr, b_addr;      // e.g. "10.77.0.1", "10.77.0.2" (inside the namespaces only)
  static Result<VethPair> Create(const std::string& prefix, const std::string& a_addr = "10.77.0.1",
                                 const std::string& b_addr = "10.77.0.2", int prefix_len = 24);
};

}  // namespace velora::testsupport
