// The client of hooks that are built before it: set once the client exists, read by the
// hooks' calls (which all come after). Held weakly, so hooks never keep the client alive.
#pragma once

#include <memory>
#include <mutex>

namespace velora {

class SstpClient;

class LateClient {
 public:
  void Set(const std::shared_ptr<SstpClient>& client) {
    std::lock_guard<std::mutex> lock(mu_);
    client_ = client;
  }
  std::shared_ptr<SstpClient> Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return client_.lock();
  }

 private:
  mutable std::mutex mu_;
  std::weak_ptr<SstpClient> client_;
};

}  // namespace velora
