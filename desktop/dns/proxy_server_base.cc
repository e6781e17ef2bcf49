#include "desktop/dns/proxy_server_base.h"

#include <thread>

namespace velora {

void ProxyServerBase::Serve(ProxyServeSettings settings) {
  settings_ = std::move(settings);
  workers_ = std::make_unique<QueryWorkers>(settings_.limits.pending, [this](QueryJob& job) { answer(job); });
  spawn(&ProxyServerBase::udpLoop);
  spawn(&ProxyServerBase::tcpLoop);
  const size_t workers = settings_.limits.workers == 0 ? 1 : settings_.limits.workers;
  for (size_t i = 0; i < workers; ++i) {
    spawn(static_cast<void (ProxyServerBase::*)()>(nullptr));
  }
}

void ProxyServerBase::spawn(void (ProxyServerBase::*body)()) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++live_;
  }
  std::thread([self = shared_from_this(), this, body] {
    if (body != nullptr) {
      (this->*body)();
    } else {
      workers_->RunWorker();
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (--live_ == 0) cv_.notify_all();
  }).detach();
}

bool ProxyServerBase::Stop(Clock::duration wait) {
  stopping_.store(true);
  wake();
  if (workers_) workers_->Stop();
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, wait, [this] { return live_ == 0; })) return false;
  lock.unlock();
  closeSockets();
  // The threads are done with these; let them go on the caller's thread rather than with
  // whichever thread drops the server last.
  settings_ = ProxyServeSettings{};
  return true;
}

void ProxyServerBase::answer(QueryJob& job) {
  const bool tcp = job.kind == QueryJob::Kind::kTcp;
  if (settings_.ctx->Done()) {
    if (tcp) answerTcpAndClose(job.connection, {});
    return;
  }
  Ctx ctx = Context::WithTimeout(settings_.ctx, settings_.queryTimeout);
  auto response = settings_.resolver->Resolve(ctx, job.Query());
  if (!response.ok()) {
    if (tcp) return answerTcpAndClose(job.connection, {});
    if (settings_.logResolveErrors) log("DNS Proxy: resolve error: %v", response.error());
    return;
  }
  if (tcp) return answerTcpAndClose(job.connection, *response);
  sendUdp(job, *response);
}

}  // namespace velora
