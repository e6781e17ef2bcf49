/*
 * Keeps one exit run going by starting generations in a loop until the context ends or a failure
 * is judged final. Each pass needs a network path, runs one generation over it, adds its traffic
 * to the run's totals and then closes the path. ControlError decides whether the outcome is
 * retried, Backoff sets the delay, and WaitForChange sleeps through it unless an environment
 * change cuts it short.
 */
#include "ternwick/exit/control_engine.h"

#include <algorithm>

#include "internal/runtime/os_random.h"
#include "ternwick/controlapi/errors.h"
#include "ternwick/exit/generation.h"

namespace velora::ternwick::exit {

std::pair<std::string, bool> ControlError(const Error& err) {
  if (!err) return {"", false};
  // A code already attached wins over the checks below. One that is not public becomes
  // internal_failure and is not retried.
  if (!CodeOf(err).empty()) {
    const std::string code = PublicCode(err);
    return {code, code == kBackendUnavailable || code == kPhysicalNetworkUnavailable ||
                      code == kPhysicalNetworkChanged};
  }
  if (err.Is(controlapi::kErrCapabilityRequired)) return {std::string(kBackendCapabilityRequired), false};
  if (err.Is(controlapi::kErrCertificateRejected) || err.Is(controlapi::kErrProtocolInvalid)) {
    return {std::string(kProtocolRejected), false};
  }
  if (const controlapi::HTTPError* h = controlapi::AsHTTPError(err)) {
    switch (h->Status) {
      case 401: return {std::string(kAuthorizationRevoked), false};
      case 403: return {std::string(kAdministratorDisabled), false};
      case 409: return {std::string(kRuntimeReplaced), false};
      case 428: return {std::string(kBackendCapabilityRequired), false};
      case 429: return {std::string(kBackendUnavailable), true};
      default:
        // Other statuses below 500 are final, so 404 gives protocol_rejected, while 503 gives
        // backend_unavailable with a retry.
        if (h->Status < 500) return {std::string(kProtocolRejected), false};
        return {std::string(kBackendUnavailable), true};
    }
  }
  return {std::string(kBackendUnavailable), true};
}

std::chrono::nanoseconds Backoff::Next(const Error& err) {
  const uint32_t n = failures_++;
  // Capping the exponent keeps the shift small however many failures there are: the sixth call
  // gives 32 units, which the next line cuts to 20.
  std::chrono::nanoseconds delay = unit_ * (int64_t{1} << std::min<uint32_t>(n, 5));
  delay = std::min<std::chrono::nanoseconds>(delay, unit_ * 20);
  uint8_t b = 0;
  // The percentage runs from 75 (b = 0) to 125 (b = 50). If no random byte can be had, the delay
  // stays unscaled.
  if (!OsRandomBytes(&b, 1)) delay = delay * (75 + (b % 51)) / 100;
  // Applied after the jitter, so that scaling cannot bring the delay below Retry-After.
  if (const controlapi::HTTPError* h = controlapi::AsHTTPError(err); h && h->RetryAfter.count() > 0) {
    notBefore_ = std::chrono::steady_clock::now() + h->RetryAfter;
    delay = std::max<std::chrono::nanoseconds>(delay, h->RetryAfter);
  }
  return delay;
}

WaitOutcome WaitForChange(const Ctx& ctx, Mailbox<std::string>& changes, std::chrono::nanoseconds delay,
                          bool* suspended, std::optional<std::chrono::steady_clock::time_point> not_before) {
  Ctx timer = Context::WithTimeout(ctx, std::chrono::duration_cast<velora::Clock::duration>(delay));
  struct Stop {
    Ctx t;
    ~Stop() { t->Cancel(); }
  } stop{timer};
  for (;;) {
    std::optional<std::string> change = changes.Take(timer);
    if (!change) {
      // The timer derives from ctx, so a cancelled ctx can end the wait too; testing ctx first
      // tells a stop from an elapsed delay.
      if (ctx->Done()) return {false, std::nullopt};
      if (timer->Done()) return {true, std::nullopt};
      continue;
    }
    if (*change == kChangeSuspending) {
      *suspended = true;
      return {true, std::nullopt};
    }
    if (*change == kChangeNetworkChanged || *change == kChangeResumed || *change == kChangeVpnChanged) {
      // A change that comes before the Retry-After instant is consumed and dropped, and the wait
      // goes on. Suspending is handled above and is not held back.
      if (not_before && std::chrono::steady_clock::now() < *not_before) continue;
      return {true, change};
    }
  }
}

Error ControlEngine::Run(const Ctx& ctx, const RunEnvironment& env, const std::function<void(const Update&)>& update) {
  if (!ctx) return CodeError(kInvalidOptions);
  if (!options_.Sessions) return CodeError(kProtocolUnavailable);
  if (!options_.Refresher || !options_.Network || !env.Network || !update || !env.Changes ||
      env.Scope != kScopePlatformPool) {
    return CodeError(kInvalidOptions);
  }
  DeviceGrant grant{env.Identity, env.DeviceToken};
  std::shared_ptr<NetworkPath> path = env.Network;
  Backoff backoff(options_.Timing.backoffUnit);
  bool suspended = false;
  uint64_t totalIn = 0, totalOut = 0;
  auto pause = [&](const Error& failure) {
    const auto delay = backoff.Next(failure);
    return WaitForChange(ctx, *env.Changes, delay, &suspended, backoff.notBefore()).proceed;
  };
  while (!ctx->Done()) {
    // While suspended, changes other than resumed are taken and discarded, and no path is
    // acquired.
    if (suspended) {
      std::optional<std::string> change = env.Changes->Take(ctx);
      if (change && *change == kChangeResumed) suspended = false;
      continue;
    }
    if (!path) {
      auto acquired = options_.Network->Acquire(ctx);
      if (!acquired.ok()) {
        update({std::string(kStateReconnecting), std::string(kPhysicalNetworkUnavailable), 0, totalIn, totalOut});
        if (!pause(acquired.error())) return Error();
        continue;
      }
      path = *acquired;
    }
    // The callback adds the totals of earlier generations, so the reported byte counts run on
    // across reconnects.
    GenerationResult result = RunGeneration(options_, ctx, env, path, grant, [&](const Update& u) {
      Update out = u;
      out.BytesIn += totalIn;
      out.BytesOut += totalOut;
      update(out);
    });
    totalIn += result.bytesIn;
    totalOut += result.bytesOut;
    // The next generation starts from the grant this one ended with, not from the one in env.
    grant = std::move(result.grant);
    (void)path->Close();
    path.reset();
    if (ctx->Done()) return Error();
    if (result.outcome.Is(kErrSuspended)) {
      suspended = true;
    } else if (result.outcome.Is(kErrConnectionConfigurationChanged)) {
      // A configuration change is not a failure: the next generation starts at once, with the
      // delay back at one unit.
      backoff = Backoff(options_.Timing.backoffUnit);
    } else {
      auto [code, retry] = ControlError(result.outcome);
      // The code is empty when a generation ended without an error although ctx is still live;
      // that ends the run as internal_failure.
      if (!retry) return CodeError(code.empty() ? kInternalFailure : code);
      update({std::string(kStateReconnecting), code, 0, totalIn, totalOut});
      if (!pause(result.outcome)) return Error();
    }
  }
  return Error();
}

std::shared_ptr<Engine> NewControlEngine(ControlOptions options) {
  return std::make_shared<ControlEngine>(std::move(options));
}

}  // namespace velora::ternwick::exit
