/*
 * Runs one generation from grant to offline notice. The calling thread owns the state: it starts
 * and registers, then loops over due operations and events. Blocking control calls and the session
 * run on pooled threads, which hand back their outcome through results_ and progress_ under mu_. A
 * polled command becomes pending_, then active_ once its account is known, and finally a session
 * report. The end cancels and joins those threads before it reads the last session result and says
 * goodbye over a new path.
 */
#include "ternwick/exit/generation.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ternwick/controlapi/client.h"
#include "ternwick/controlapi/errors.h"
#include "ternwick/exit/coordinator.h"
#include "ternwick/exit/session_authority.h"
#include "ternwick/exit/worker_pool.h"

namespace velora::ternwick::exit {
namespace {

using Steady = std::chrono::steady_clock;
using controlapi::Account;
using controlapi::Client;
using controlapi::Registration;

// Bounds seen_ for one generation. At the limit a new ID ends the generation instead of pushing
// out an old one, which could then be run twice.
constexpr size_t kMaxSessionIDs = 512;

// The closure holds a share of the path, so the path object lives as long as the client's dialer.
controlapi::DialFunc DialOver(const std::shared_ptr<NetworkPath>& path) {
  return [path](const Ctx& ctx, const std::string& network, const std::string& address) {
    return path->DialContext(ctx, network, address);
  };
}

Ctx Limited(const Ctx& parent, std::chrono::nanoseconds limit) {
  return Context::WithTimeout(parent, std::chrono::duration_cast<velora::Clock::duration>(limit));
}

// Negative once `t` has passed.
std::chrono::nanoseconds Until(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t - WallClock::now());
}

// One finished operation.
struct ControlResult {
  // Filled in by Spawn; it is the key into ops_ when the result is handled.
  std::string kind;
  std::vector<Account> accounts;
  std::optional<control::Command> command;
  DeviceGrant grant;
  SessionResult session;
  std::string sessionID;
  Error err;
  // Set by poll alone: the moment the answer arrived, from which the command's lifetime counts.
  Steady::time_point received;
};

// Exists from StartSession until the owner handles the session's result or the generation ends, so
// it outlasts the request to stop.
struct ActiveSession {
  Account account;
  std::shared_ptr<SessionAuthority> authority;
  bool stopping = false;
  control::Command command;
  // A second way out for the result: the session thread puts it here as well, so End can still
  // read it when results_ is no longer handled.
  std::shared_ptr<Mailbox<SessionResult>> final;
  SessionProgress progress;
};

// A command waiting for its account to show up in the synced list. The steady deadline decides
// when it is dropped here; the wall deadline goes to the session.
struct PendingCommand {
  control::Command command;
  Steady::time_point deadline;
  WallTime wallDeadline;
  // Set when a sync result arrives while the command waits; from then on no further early sync is
  // asked for.
  bool refreshed = false;
};

// Scheduling state of one kind of call. While inFlight is set Schedule leaves it alone, so a kind
// never runs twice at once.
struct Operation {
  bool inFlight = false;
  Steady::time_point due{};
  Backoff backoff;
  bool degraded = false;
};

class Generation {
 public:
  Generation(const ControlOptions& options, const Ctx& run_ctx, const RunEnvironment& env,
             std::shared_ptr<NetworkPath> path, DeviceGrant grant, const std::function<void(const Update&)>& update)
      : options_(options),
        timing_(options.Timing),
        runCtx_(run_ctx),
        ctx_(Context::WithCancel(run_ctx)),
        env_(env),
        path_(std::move(path)),
        grant_(std::move(grant)),
        update_(update) {}

  GenerationResult Run() {
    Error outcome = Start();
    // End uses client_, so without a client it must be skipped. Once clientMade_ is set, every
    // failure in Start goes through End.
    if (!clientMade_) {
      ctx_->Cancel();
      return {outcome, grant_, 0, 0};
    }
    return End(outcome);
  }

 private:
  // ---- start of a generation ----
  Error Start() {
    auto client = Client::New(grant_.Identity.ControlURL, grant_.Token, DialOver(path_), options_.RootCAs,
                              timing_.transport);
    if (!client.ok()) return CodeError(kProtocolRejected);
    client_ = *client;
    clientMade_ = true;
    launchGrant_ = grant_;
    {
      Ctx limited = Limited(ctx_, timing_.request);
      auto refreshed = options_.Refresher->Refresh(limited, grant_.Identity, grant_.Token, path_);
      limited->Cancel();
      if (!refreshed.ok()) return refreshed.error();
      // A refresh may change the token or the URL but not which device this is; an answer without
      // a token is refused as well.
      if (!refreshed->Identity.SameIdentity(grant_.Identity) || refreshed->Token.empty()) {
        return CodeError(kIdentityConflict);
      }
      grant_ = std::move(*refreshed);
      launchGrant_ = grant_;
    }
    if (!(grant_.Identity.ExpiresAt > WallClock::now())) return CodeError(kIdentityExpired);
    // The first client was built with the old token and URL, so a new one is made from the
    // refreshed grant.
    client_->Close();
    client = Client::New(grant_.Identity.ControlURL, grant_.Token, DialOver(path_), options_.RootCAs,
                         timing_.transport);
    if (!client.ok()) return CodeError(kProtocolRejected);
    client_ = *client;
    // Made once, outside the loop, so that repeated attempts register the same runtime and not a
    // new one each time.
    auto runtimeID = NewRandomID();
    if (!runtimeID.ok()) return CodeError(kInternalFailure);
    Backoff backoff(timing_.backoffUnit);
    for (;;) {
      const auto left = Until(grant_.Identity.ExpiresAt);
      // An attempt never outlasts the identity: with a request limit of 10 s and 4 s left until
      // expiry, it gets 4 s.
      Ctx limited = Limited(ctx_, std::min<std::chrono::nanoseconds>(timing_.request, left));
      auto registered = client_->Register(limited, grant_.Identity.DeviceID, *runtimeID);
      limited->Cancel();
      if (registered.ok()) {
        registration_ = std::move(*registered);
        break;
      }
      // An empty error stands for an ordinary stop, here and in the owner loop. It is checked
      // before the failure is judged, since cancelling also makes the call fail.
      if (ctx_->Done()) return Error();
      auto [code, retry] = ControlError(registered.error());
      if (!retry) return CodeError(code);
      if (!(grant_.Identity.ExpiresAt > WallClock::now())) return CodeError(kIdentityExpired);
      update_({std::string(kStateReconnecting), code, 0, 0, 0});
      const auto delay = backoff.Next(registered.error());
      bool suspended = false;
      // The pause is cut at the identity's expiry too. Suspension, a new network and a resume end
      // the generation; after other changes the loop goes on to validate the path and try again.
      WaitOutcome waited = WaitForChange(ctx_, *env_.Changes,
                                         std::min<std::chrono::nanoseconds>(delay, Until(grant_.Identity.ExpiresAt)),
                                         &suspended, backoff.notBefore());
      if (!waited.proceed) return Error();
      if (suspended) return kErrSuspended;
      if (waited.change && (*waited.change == kChangeNetworkChanged || *waited.change == kChangeResumed)) {
        return kErrConnectionConfigurationChanged;
      }
      if (path_->Validate(ctx_)) return CodeError(kPhysicalNetworkChanged);
    }
    update_({std::string(kStateConnecting), "", 0, 0, 0});
    return OwnerLoop();
  }

  // ---- the owner loop ----
  Error OwnerLoop() {
    const auto now = Steady::now();
    // The first three are due at once, though poll is held back until a sync has succeeded. Start
    // has just refreshed the grant, so refresh waits a full cadence.
    for (const char* name : {"sync", "heartbeat", "poll", "refresh"}) ops_[name] = Operation{false, now, Backoff(timing_.backoffUnit), false};
    ops_["refresh"].due = now + timing_.cadence;
    // Schedule does not know this entry; SessionEnded launches the report itself.
    ops_["report"] = Operation{false, now, Backoff(timing_.backoffUnit), false};
    nextTick_ = now + timing_.watch;
    for (;;) {
      if (ctx_->Done()) return Error();
      if (!(grant_.Identity.ExpiresAt > WallClock::now())) {
        StopSession();
        return CodeError(kIdentityExpired);
      }
      // Without a successful sync for the whole freshness span the account list can no longer
      // vouch for a session. The time until the next sync is rounded up to whole seconds and kept
      // at zero or more: 1.2 s left gives 2, an overdue sync gives 0.
      if (synced_ && Steady::now() - lastSync_ >= timing_.freshness) {
        StopSession();
        const auto left = ops_["sync"].due - Steady::now();
        return controlapi::NewHTTPError(
            503, std::max(std::chrono::seconds(0), std::chrono::ceil<std::chrono::seconds>(left)));
      }
      // Called on each pass, not just after a sync, because an account can expire between two
      // syncs.
      CheckSession();
      if (pending_ && !(pending_->deadline > Steady::now())) pending_.reset();
      if (pending_ && !active_) {
        if (const Account* account = FindAccount(pending_->command.LeaseID, pending_->command.AccountID)) {
          const bool fresh = synced_ && Steady::now() - lastSync_ < timing_.freshness;
          if (fresh) {
            // An empty error from ValidateCommand means the command fits the registration and
            // account. Valid or not, it is dropped afterwards, so one command starts at most one
            // session.
            if (pending_->deadline > Steady::now() &&
                !controlapi::ValidateCommand(pending_->command, registration_, *account, WallClock::now())) {
              StartSession(pending_->command, *account, pending_->wallDeadline);
            }
            pending_.reset();
          }
        } else if (!pending_->refreshed) {
          // The account is unknown, so the sync is brought forward. If one is already in flight,
          // Schedule starts no second.
          ops_["sync"].due = Steady::now();
        }
      }
      Schedule();
      if (Error end = WaitAndHandle()) return end;
    }
  }

  const Account* FindAccount(const std::string& lease, const std::string& account) const {
    for (const Account& a : accounts_) {
      if (a.LeaseID == lease && a.AccountID == account) return &a;
    }
    return nullptr;
  }

  void Schedule() {
    const auto now = Steady::now();
    for (const char* name : {"sync", "heartbeat", "refresh", "poll"}) {
      Operation& op = ops_[name];
      if (op.inFlight || op.due > now) continue;
      // No new command is fetched before the first sync, while a session or a command is at hand,
      // or while the last session's report is still being sent.
      if (std::string_view(name) == "poll" && (!synced_ || active_ || pending_ || ops_["report"].inFlight)) continue;
      Launch(name);
    }
  }

  void Launch(const std::string& name) {
    ops_[name].inFlight = true;
    // The calls get copies of the registration and launch grant, so pooled threads do not read
    // members the owner may change.
    Registration registration = registration_;
    std::function<ControlResult()> call;
    if (name == "sync") {
      call = [this, registration] {
        ControlResult r;
        Ctx limited = Limited(ctx_, timing_.request);
        auto accounts = client_->Sync(limited, registration);
        limited->Cancel();
        if (accounts.ok()) {
          r.accounts = std::move(*accounts);
        } else {
          r.err = accounts.error();
        }
        return r;
      };
    } else if (name == "heartbeat") {
      call = [this, registration] {
        ControlResult r;
        Ctx limited = Limited(ctx_, timing_.request);
        r.err = client_->Heartbeat(limited, registration);
        limited->Cancel();
        return r;
      };
    } else if (name == "refresh") {
      call = [this, launch = launchGrant_] {
        ControlResult r;
        Ctx limited = Limited(ctx_, timing_.request);
        auto grant = options_.Refresher->Refresh(limited, launch.Identity, launch.Token, path_);
        limited->Cancel();
        if (grant.ok()) {
          r.grant = std::move(*grant);
        } else {
          r.err = grant.error();
        }
        return r;
      };
    } else if (name == "poll") {
      call = [this, registration] {
        ControlResult r;
        Ctx limited = Limited(ctx_, timing_.poll);
        auto command = client_->Next(limited, registration);
        // Tells the poll's own time limit from the end of the generation. A poll that merely ran
        // out is no failure: the result has neither command nor error, and the poll is repeated
        // without backoff.
        const bool ownLimit = limited->Done() && !ctx_->Done();
        limited->Cancel();
        r.received = Steady::now();
        if (command.ok()) {
          r.command = std::move(*command);
        } else if (!ownLimit) {
          r.err = command.error();
        }
        return r;
      };
    }
    Spawn(name, std::move(call));
  }

  void Spawn(const std::string& kind, std::function<ControlResult()> call) {
    // Drops finished threads first, or the list would grow with each call. Only the owner thread
    // gets here, so tasks_ needs no lock.
    std::erase_if(tasks_, [](const PooledThread& t) { return t.finished(); });
    tasks_.emplace_back([this, kind, call = std::move(call)] {
      ControlResult r = call();
      r.kind = kind;
      {
        std::lock_guard<std::mutex> lock(mu_);
        results_.push_back(std::move(r));
      }
      cv_.notify_all();
    });
  }

  // Waits for a result, a tick, a progress event, a change or the end of the
  // generation, and handles what came. A non-empty error ends the generation.
  Error WaitAndHandle() {
    std::optional<ControlResult> result;
    std::optional<std::pair<std::string, SessionProgress>> progress;
    {
      // The hook is set before the lock is taken and removed after it is let go: it
      // takes the lock itself, also at once on this thread when ctx_ has already ended.
      ScopedOnDone wake(ctx_, [this] {
        std::lock_guard<std::mutex> l(mu_);
        cv_.notify_all();
      });
      std::unique_lock<std::mutex> lock(mu_);
      // Environment changes arrive in a mailbox of their own: looked at every tick.
      cv_.wait_until(lock, nextTick_, [&] { return !results_.empty() || progress_.has_value() || ctx_->Done(); });
      // Takes one event per call, results before progress. What stays queued makes the predicate
      // true on the next call, so it is handled without a wait.
      if (!results_.empty()) {
        result = std::move(results_.front());
        results_.pop_front();
      } else if (progress_) {
        progress = std::move(progress_);
        progress_.reset();
      }
    }
    // A result already taken is dropped here. For a session nothing is lost, since End reads its
    // mailbox.
    if (ctx_->Done()) return Error();
    if (std::optional<std::string> change = env_.Changes->TryTake()) {
      if (Error end = HandleChange(*change)) return end;
    }
    if (result) return HandleResult(std::move(*result));
    if (progress) {
      // Late progress from a session that is stopping or gone must not count for the current one.
      // The maximum keeps the totals from going backwards.
      if (active_ && !active_->stopping && active_->command.SessionID == progress->first) {
        active_->progress.BytesIn = std::max(active_->progress.BytesIn, progress->second.BytesIn);
        active_->progress.BytesOut = std::max(active_->progress.BytesOut, progress->second.BytesOut);
        Publish();
      }
      return Error();
    }
    // Reached only when no result or progress was handled. A tick put off by them stays in the
    // past, so the next idle call gets here at once.
    if (Steady::now() >= nextTick_) {
      nextTick_ = Steady::now() + timing_.watch;
      if (path_->Validate(ctx_)) return CodeError(kPhysicalNetworkChanged);
    }
    return Error();
  }

  Error HandleChange(const std::string& change) {
    if (change == kChangeSuspending) return kErrSuspended;
    if (change == kChangeNetworkChanged || change == kChangeResumed) return kErrConnectionConfigurationChanged;
    // The path may have survived this change. If it still validates, the operations are made due
    // now to test the connection, and the generation goes on.
    if (change == kChangeVpnChanged) {
      if (path_->Validate(ctx_)) return CodeError(kPhysicalNetworkChanged);
      const auto now = Steady::now();
      for (const char* name : {"sync", "heartbeat", "refresh", "poll"}) ops_[name].due = now;
    }
    return Error();
  }

  Error HandleResult(ControlResult r) {
    ops_[r.kind].inFlight = false;
    if (ctx_->Done()) return Error();
    // A failed report is not repeated and does not mark the generation as degraded.
    if (r.kind == "report") return Error();
    if (r.kind == "session") return SessionEnded(std::move(r));
    Operation& op = ops_[r.kind];
    if (r.err) {
      // Errors that cannot be retried end the generation. The others only delay this one operation
      // by its own backoff.
      auto [code, retry] = ControlError(r.err);
      if (!retry) return CodeError(code);
      op.degraded = true;
      op.due = Steady::now() + op.backoff.Next(r.err);
      Publish();
      return Error();
    }
    op.degraded = false;
    op.backoff = Backoff(timing_.backoffUnit);
    op.due = Steady::now() + timing_.cadence;
    if (r.kind == "poll") {
      // Polls follow each other at the watch interval instead of the longer-term cadence used by
      // the other operations.
      op.due = Steady::now() + timing_.watch;
      if (r.command) {
        const control::Command& c = *r.command;
        // An ID seen before is ignored, so a command delivered twice does not start a second
        // session.
        if (control::ValidID(c.SessionID) && !seen_.count(c.SessionID)) {
          if (seen_.size() >= kMaxSessionIDs) return CodeError(kBackendUnavailable);
          seen_.insert(c.SessionID);
          if (c.ExpiresInMS < 1 || c.ExpiresInMS > 15000) return CodeError(kProtocolRejected);
          const auto wait = std::chrono::milliseconds(c.ExpiresInMS);
          // Both deadlines count from arrival, not from handling. With ExpiresInMS 5000 and
          // handling 200 ms after arrival, each lies 4800 ms ahead.
          pending_ = PendingCommand{c, r.received + wait,
                                    WallClock::now() + std::chrono::duration_cast<WallClock::duration>(
                                                           wait - (Steady::now() - r.received)),
                                    false};
          if (!FindAccount(c.LeaseID, c.AccountID)) ops_["sync"].due = Steady::now();
        }
      }
    } else if (r.kind == "sync") {
      controlapi::Wipe(accounts_);  // the old list's verifiers go with it
      accounts_ = std::move(r.accounts);
      if (pending_) {
        pending_->refreshed = true;
        // The new list does not have the account either, so the command is given up.
        if (!FindAccount(pending_->command.LeaseID, pending_->command.AccountID)) pending_.reset();
      }
      // A running session is held against the new list right away; one whose account is gone stops
      // here.
      CheckSession();
      synced_ = true;
      lastSync_ = Steady::now();
    } else if (r.kind == "refresh") {
      if (!r.grant.Identity.SameIdentity(grant_.Identity) || r.grant.Token.empty()) return CodeError(kIdentityConflict);
      // client_ was built with the old token and URL. A change in either ends the generation, and
      // the result carries the new grant to the caller. Otherwise just the grant's other data,
      // such as its expiry, is taken over.
      const bool reconnect = r.grant.Token != grant_.Token || r.grant.Identity.ControlURL != grant_.Identity.ControlURL;
      grant_ = std::move(r.grant);
      if (reconnect) return kErrConnectionConfigurationChanged;
    }
    Publish();
    return Error();
  }

  void CheckSession() {
    if (!active_ || active_->stopping) return;
    const Account* found = FindAccount(active_->account.LeaseID, active_->account.AccountID);
    // The session may go on only while its account is listed, unexpired and still on the same
    // lease.
    if (!found || !(found->ExpiresAt > WallClock::now()) || !found->SameLease(active_->account)) {
      StopSession();
      return;
    }
    if (found->ExpiresAt != active_->account.ExpiresAt) {
      // A moved expiry is passed to the running session. If the authority does not accept it, the
      // session is stopped.
      if (active_->authority->Update(found->ExpiresAt)) {
        controlapi::Wipe(active_->account);
        active_->account = *found;
      } else {
        StopSession();
      }
    }
  }

  // Only asks the session to stop. active_ stays until the thread has returned, which keeps polls
  // back and lets the final counts be reported. Repeated calls do nothing.
  void StopSession() {
    if (!active_ || active_->stopping) return;
    active_->stopping = true;
    active_->authority->Stop();
  }

  // Both references point into pending_ and accounts_, which change later, so the session gets its
  // own copies.
  void StartSession(const control::Command& command, const Account& account, WallTime deadline) {
    auto authority = SessionAuthority::New(ctx_, account.ExpiresAt);
    active_ = ActiveSession{account, authority, false, command, std::make_shared<Mailbox<SessionResult>>(), {}};
    auto request = std::make_shared<SessionRequest>();
    request->EnableIPv6 = env_.EnableIPv6;
    const std::string id = command.SessionID;
    request->Progress = [this, id](const SessionProgress& p) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Holds just the newest progress; an older value not yet taken is overwritten, which is
        // harmless as the counts are totals.
        progress_ = std::make_pair(id, p);
      }
      cv_.notify_all();
    };
    request->Account = account;
    request->Command = command;
    request->Network = path_;
    request->Deadline = deadline;
    request->Authority = authority;
    auto final = active_->final;
    ops_["session"].inFlight = true;
    Spawn("session", [this, request, final, id] {
      ControlResult r;
      r.session = options_.Sessions->RunSession(request->Authority->context(), *request);
      controlapi::Wipe(request->Account);
      // Must come before the return: End relies on finding the result here after the join.
      final->Put(r.session);
      r.sessionID = id;
      return r;
    });
    Publish();
  }

  Error SessionEnded(ControlResult r) {
    if (!active_ || active_->command.SessionID != r.sessionID) return Error();
    const bool stopping = active_->stopping;
    active_->authority->Stop();
    control::Command command = active_->command;
    controlapi::Wipe(active_->account);
    active_.reset();
    // Negative counts add nothing, as the cast would turn them into huge unsigned values.
    endedIn_ += static_cast<uint64_t>(std::max<int64_t>(r.session.BytesIn, 0));
    endedOut_ += static_cast<uint64_t>(std::max<int64_t>(r.session.BytesOut, 0));
    // A stop by this engine outranks whatever code the session returned. A session without a code
    // counts as closed normally.
    std::string reason = stopping ? std::string(kAuthorizationRevoked)
                                  : r.session.Code.empty() ? std::string("session_closed")
                                                           : PublicCode(CodeError(r.session.Code));
    controlapi::SessionReport report = MakeReport(reason, r.session, command);
    // Set before the spawn to hold back the next poll until the report is done.
    ops_["report"].inFlight = true;
    Spawn("report", [this, report, command, registration = registration_] {
      ControlResult out;
      Ctx limited = Limited(ctx_, timing_.offline);
      out.err = client_->Report(limited, command.SessionID, report, registration);
      limited->Cancel();
      return out;
    });
    Publish();
    return Error();
  }

  static controlapi::SessionReport MakeReport(const std::string& reason, const SessionResult& s,
                                              const control::Command& c) {
    return controlapi::SessionReport{reason,      s.Authenticated, c.Username,  c.AssignedIP,
                                     s.BytesIn,   s.BytesOut,      s.PacketsIn, s.PacketsOut};
  }

  void Publish() {
    Update u;
    bool degraded = false;
    for (const char* name : {"sync", "heartbeat", "poll", "refresh"}) degraded = degraded || ops_[name].degraded;
    // One degraded operation is enough to show reconnecting, even while a session is running.
    if (degraded) {
      u.State = std::string(kStateReconnecting);
      u.Code = std::string(kBackendUnavailable);
    } else if (active_) {
      u.State = std::string(kStateInUse);
    } else if (synced_) {
      u.State = std::string(kStateReady);
    } else {
      u.State = std::string(kStateConnecting);
    }
    u.Sessions = active_ ? 1 : 0;
    // Ended sessions plus the current one: 1000 bytes ended and 200 in progress give 1200.
    u.BytesIn = endedIn_ + (active_ ? active_->progress.BytesIn : 0);
    u.BytesOut = endedOut_ + (active_ ? active_->progress.BytesOut : 0);
    reportedIn_ = std::max(reportedIn_, u.BytesIn);
    reportedOut_ = std::max(reportedOut_, u.BytesOut);
    update_(u);
  }

  // ---- end of a generation ----
  GenerationResult End(const Error& outcome) {
    // The order matters: cancelling ends the calls and the session's context, and closing the path
    // ends its connections. Only then can the joins be expected to return.
    ctx_->Cancel();
    const bool engineStopping = active_ && active_->stopping;
    if (active_) active_->authority->Stop();
    (void)path_->Close();
    // The tasks use this object's members, so all must be joined before anything is torn down. The
    // join also makes the session's final result available.
    for (auto& t : tasks_) t.join();
    tasks_.clear();
    client_->Close();
    controlapi::Wipe(accounts_);
    // Without a registration there is nothing to report on or take offline.
    if (registration_.RuntimeID.empty()) return {outcome, grant_, reportedIn_, reportedOut_};
    std::optional<controlapi::SessionReport> report;
    std::string sessionID;
    if (active_) {
      SessionResult last = active_->final->TryTake().value_or(SessionResult{});
      uint64_t in = endedIn_ + static_cast<uint64_t>(std::max<int64_t>(last.BytesIn, 0));
      uint64_t out = endedOut_ + static_cast<uint64_t>(std::max<int64_t>(last.BytesOut, 0));
      reportedIn_ = std::max(reportedIn_, in);
      reportedOut_ = std::max(reportedOut_, out);
      update_({std::string(kStateReconnecting), "", 0, in, out});
      std::string reason;
      // The first cause that fits wins: a stop by the engine, then one by the caller, then an
      // outcome with a code of its own and no causes. Everything else is put down to the
      // environment.
      if (engineStopping) {
        reason = std::string(kAuthorizationRevoked);
      } else if (runCtx_->Done()) {
        reason = "user_stopped";
      } else if (!CodeOf(outcome).empty() && outcome.causes().empty()) {
        reason = PublicCode(outcome);
      } else {
        reason = "environment_changed";
      }
      report = MakeReport(reason, last, active_->command);
      sessionID = active_->command.SessionID;
      controlapi::Wipe(active_->account);
      active_.reset();
    }
    // On suspension no network traffic is started, so the report is left out too.
    if (!outcome.Is(kErrSuspended)) SendOffline(report, sessionID);
    return {outcome, grant_, reportedIn_, reportedOut_};
  }

  void SendOffline(const std::optional<controlapi::SessionReport>& report, const std::string& session_id) {
    // ctx_ is cancelled and path_ closed by now, so the farewell needs a fresh context and a path
    // of its own.
    Ctx limited = Limited(Context::Background(), timing_.offline);
    std::shared_ptr<NetworkPath> path;
    if (auto* cloner = dynamic_cast<ControlPathCloner*>(path_.get())) {
      auto reopened = cloner->ReopenControlPath(limited);
      if (reopened.ok()) path = *reopened;
    } else {
      auto acquired = options_.Network->Acquire(limited);
      if (acquired.ok()) path = *acquired;
    }
    if (!path) return;
    auto client = Client::New(grant_.Identity.ControlURL, grant_.Token, DialOver(path), options_.RootCAs,
                              timing_.transport);
    if (client.ok()) {
      if (report) {
        // The report may use a third of the offline limit, at most 250 ms, which leaves time for
        // the notice after it. A limit of 600 ms gives it 200 ms; 3 s gives 250 ms.
        Ctx reportCtx = Limited(limited, std::min<std::chrono::nanoseconds>(timing_.offline / 3,
                                                                            std::chrono::milliseconds(250)));
        (void)(*client)->Report(reportCtx, session_id, *report, registration_);
        reportCtx->Cancel();
      }
      (void)(*client)->Offline(limited, registration_);
      (*client)->Close();
    }
    limited->Cancel();
    (void)path->Close();
  }

  // Held by reference, like timing_, env_ and update_: the caller's objects must outlive the run.
  const ControlOptions& options_;
  const ControlTiming& timing_;
  const Ctx runCtx_;
  const Ctx ctx_;
  const RunEnvironment& env_;
  const std::shared_ptr<NetworkPath> path_;
  DeviceGrant grant_;
  // The grant as refreshed at the start; the periodic refreshes present this one.
  DeviceGrant launchGrant_;
  const std::function<void(const Update&)>& update_;
  std::shared_ptr<Client> client_;
  bool clientMade_ = false;
  Registration registration_;

  std::map<std::string, Operation> ops_;
  std::vector<Account> accounts_;
  bool synced_ = false;
  Steady::time_point lastSync_{};
  std::set<std::string> seen_;
  std::optional<PendingCommand> pending_;
  std::optional<ActiveSession> active_;
  uint64_t endedIn_ = 0, endedOut_ = 0, reportedIn_ = 0, reportedOut_ = 0;
  Steady::time_point nextTick_{};

  // Guards results_ and progress_; the rest of the loop's state belongs to the owner thread.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ControlResult> results_;
  std::optional<std::pair<std::string, SessionProgress>> progress_;
  std::vector<PooledThread> tasks_;  // the calls in flight (finished ones go at the next Spawn)
};

}  // namespace

// Blocks until the generation is over. `update` is called on this same thread.
GenerationResult RunGeneration(const ControlOptions& options, const Ctx& run_ctx, const RunEnvironment& env,
                               const std::shared_ptr<NetworkPath>& path, DeviceGrant grant,
                               const std::function<void(const Update&)>& update) {
  Generation generation(options, run_ctx, env, path, std::move(grant), update);
  return generation.Run();
}

}  // namespace velora::ternwick::exit
