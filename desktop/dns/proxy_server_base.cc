#include "desktop/dns/proxy_server_base.h"

#include <thread>

namespace velora {

void ProxyServerBase::Serve(ProxyServeSettings settings) {
  settings_ = std::move(settings);
  const size_t workers = settings_.limits.workers == 0 ? 1 : settings_.limits.workers;
  const size_t perSender = settings_.limits.perSender != 0 ? settings_.limits.perSender : workers / 4;
  workers_ = std::make_unique<QueryWorkers>(settings_.limits.pending, perSender, [this](QueryJob& job) { answer(job); });
  spawn(&ProxyServerBase::udpLoop);
  spawn(&ProxyServerBase::tcpLoop);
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

void ProxyServerBase::submit(std::span<QueryJob*> jobs) {
  const size_t accepted = workers_->Submit(jobs);
  const auto refused = jobs.subspan(accepted);
  if (refused.empty()) return;
  counters_.senderLimited.fetch_add(refused.size(), std::memory_order_relaxed);
  for (QueryJob* job : refused) {
    if (job->kind == QueryJob::Kind::kTcp) answerTcpAndClose(job->connection, {});
    job->connection = -1;
  }
  workers_->Release(refused);
}

void ProxyServerBase::answer(QueryJob& job) {
  const bool tcp = job.kind == QueryJob::Kind::kTcp;
  if (settings_.ctx->Done()) {
    if (tcp) answerTcpAndClose(job.connection, {});
    return;
  }
  // The client stops waiting a timeout after it asked, not after a worker got to it: a
  // job that waited that long is dropped unanswered, and the others get what is left.
  const Clock::time_point deadline = job.arrived + settings_.queryTimeout;
  if (Clock::now() >= deadline) {
    counters_.expired.fetch_add(1, std::memory_order_relaxed);
    if (tcp) answerTcpAndClose(job.connection, {});
    return;
  }
  Ctx ctx = Context::WithDeadline(settings_.ctx, deadline);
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
