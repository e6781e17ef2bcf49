/*
 * Orders the injected network operations of a full tunnel around the first route grant. Prepare
 * runs the preparation and the optional DNS proxy, OnValidGrant activates on the first grant and
 * verifies on later ones, and WaitReady blocks until OnReady or OnSessionEnded records an outcome.
 * The set-up lock covers a whole activation, while mu_ guards only activated_ and ready_ and is
 * not held while an injected operation runs.
 */
#include "desktop/tunnel/fulltunnel/advanced_full_tunnel_session.h"

#include "internal/runtime/format.h"

namespace velora {

AdvancedFullTunnelSession::AdvancedFullTunnelSession(AdvancedFullTunnelOps ops, AdvancedFullTunnelLimits limits)
    : ops_(std::move(ops)), limits_(limits) {}

void AdvancedFullTunnelSession::timing(std::string_view stage, Clock::time_point start) const {
  if (ops_.timing) ops_.timing(stage, start);
}

bool AdvancedFullTunnelSession::activated() const {
  std::lock_guard<std::mutex> lock(mu_);
  return activated_;
}

Error AdvancedFullTunnelSession::RouteLossStep() {
  return Error::New("advanced full-tunnel route loss requires a new authorized session");
}

Error AdvancedFullTunnelSession::Prepare(const Ctx& lifecycle, const Ctx& sessionDone) {
  // One time budget covers both the preparation and the proxy start.
  Ctx ctx = Context::WithTimeout(lifecycle, limits_.prepare);
  // The end of the route-sync session ends the preparation as well.
  ScopedOnDone watchdog(sessionDone, [ctx] { ctx->Cancel(); });
  // Runs on every return, after the return value has been computed: the closing ctx->Err() is read
  // before this destructor cancels ctx, so a success is not turned into a cancellation.
  struct End {
    const AdvancedFullTunnelOps& ops;
    const Ctx& ctx;
    ~End() {
      ctx->Cancel();
      if (ops.cancelPrefetch) ops.cancelPrefetch();
    }
  } end{ops_, ctx};

  Clock::time_point start = Clock::now();
  Error prepared = ops_.prepare(ctx);
  timing("advanced_prepare", start);
  if (prepared) return Errorf("prepare physical full-tunnel bypass routes: %w", prepared);
  if (ops_.setupActive) {
    if (Error err = ops_.setupActive()) return err;
  }
  if (ops_.startDnsProxy) {
    start = Clock::now();
    Error started = ops_.startDnsProxy(ctx);
    timing("dns_proxy_start", start);
    if (started) return Errorf("start required split DNS proxy: %w", started);
    // A set-up that ended while the proxy started leaves no proxy behind: its teardown
    // may already have run.
    Error ended = ctx->Err();
    if (!ended && ops_.setupActive) ended = ops_.setupActive();
    if (ended) {
      // Only a proxy that started successfully is stopped here; a failed start has already
      // returned above.
      if (ops_.stopDnsProxy) ops_.stopDnsProxy();
      return ended;
    }
  }
  return ctx->Err();
}

Error AdvancedFullTunnelSession::OnValidGrant(const Ctx& applyCtx) {
  // Taken before mu_, which activated() locks for itself; code that holds mu_ must not call
  // activated().
  std::lock_guard<std::mutex> setup(ops_.setupLock ? *ops_.setupLock : setupMu_);
  if (Error err = applyCtx->Err()) return err;
  if (ops_.setupActive) {
    if (Error err = ops_.setupActive()) return err;
  }
  if (activated()) return ops_.verify(applyCtx);
  const Clock::time_point start = Clock::now();
  Error err = ops_.activate(applyCtx);
  // If this fails, activated_ stays false and a later grant runs the activation again instead of
  // verifying.
  if (!err && ops_.installIPv6Routes) err = ops_.installIPv6Routes(applyCtx);
  timing("advanced_activate", start);
  if (err) return err;
  // An activation that outlasted its context is not recorded as done.
  if (Error ended = applyCtx->Err()) return ended;
  std::lock_guard<std::mutex> lock(mu_);
  activated_ = true;
  return Error();
}

void AdvancedFullTunnelSession::OnReady(const Error& result) {
  std::lock_guard<std::mutex> lock(mu_);
  // The first outcome stands. An empty Error counts as one too, since the optional then holds a
  // value that means success; OnSessionEnded relies on this to leave an earlier result alone.
  if (ready_) return;
  ready_ = result;
  cv_.notify_all();
}

void AdvancedFullTunnelSession::OnSessionEnded() {
  OnReady(Error::New("route sync ended before local full-tunnel policy was ready"));
}

// The caller must not hold the set-up lock here, or OnValidGrant could not activate while this
// waits.
Error AdvancedFullTunnelSession::WaitReady(const Ctx& lifecycle, const Ctx& sessionDone) {
  const Clock::time_point start = Clock::now();
  struct Log {
    const AdvancedFullTunnelSession* self;
    Clock::time_point start;
    ~Log() { self->timing("grant_ready", start); }
  } log{this, start};
  // Locking mu_ first prevents a wake-up from slipping in between the wait's check and its sleep.
  auto wake = [this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  };
  ScopedOnDone onLifecycle(lifecycle, wake);
  ScopedOnDone onSession(sessionDone, wake);
  std::optional<Error> outcome;
  bool closing = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    const bool ended = cv_.wait_until(lock, start + limits_.firstGrant, [&] {
      return ready_.has_value() || lifecycle->Done() || sessionDone->Done();
    });
    // A recorded outcome takes precedence over a lifecycle or session that ended as well.
    if (ended && ready_) {
      outcome = ready_;
    } else if (ended) {
      closing = true;
    }
  }
  if (closing) return Error::New("connection is closing");
  if (!outcome) {
    // Called with mu_ released, so callbacks that need it, such as OnSessionEnded, are not
    // blocked.
    if (ops_.closeTls) ops_.closeTls();
    return Error::New("timed out waiting for a verified full-tunnel route grant");
  }
  if (*outcome) return *outcome;
  // The set-up may have been replaced during the wait, so a good grant alone is not enough.
  if (ops_.setupActive) return ops_.setupActive();
  return Error();
}

}  // namespace velora
