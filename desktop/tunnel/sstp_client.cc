// SstpClient: construction, connect lifecycle, connection slot and the connect road.
#include "desktop/tunnel/sstp_client.h"
#include "internal/runtime/shared_mutex.h"

#include <cassert>
#include <limits>

#include "internal/netio/io_errors.h"
#include "desktop/tunnel/traffic_stats.h"

namespace velora {
namespace {

using L = TunnelLogLevel;

// Matching is exact and case-sensitive: "warning" gives kWarn, but "WARN", an empty string or a
// misspelt level falls through to kInfo. A bad setting therefore never stops the client from being
// built.
TunnelLogLevel ParseLogLevel(std::string_view text) {
  if (text == "error") return L::kError;
  if (text == "warn" || text == "warning") return L::kWarn;
  if (text == "debug") return L::kDebug;
  if (text == "trace") return L::kTrace;
  return L::kInfo;
}

}  // namespace

// An empty error is not a close. The five codes cover an end from either side, and
// normalizeConnReadError folds them all into kErrConnClosing, so a code added here is also hidden
// from the frame reader's callers.
bool IsExpectedConnCloseError(const Error& err) {
  if (!err) return false;
  return err.Is(kErrConnClosing) || err.Is(kErrConnNotEstablished) || err.Is(kErrClosedConn) ||
         err.Is(kErrBrokenPipe) || err.Is(kErrConnReset);
}

// The magnitude picks the unit: below 1000 ns whole nanoseconds, then µs, ms, and from one second
// on h, m and s. For example 1500000 ns gives "1.5ms" and 3661.5 s gives "1h1m1.5s".
std::string GoDuration(Clock::duration d) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns == 0) return "0s";
  // Negating in unsigned arithmetic also covers the smallest int64_t, whose magnitude has no
  // signed counterpart; a plain -ns would overflow there.
  const uint64_t u = ns < 0 ? uint64_t{0} - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // v / 10^digits with the fraction's trailing zeros left out.
  auto decimal = [](uint64_t v, int digits) {
    uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    std::string text = std::to_string(v / scale);
    if (uint64_t fraction = v % scale) {
      std::string f = std::to_string(fraction);
      // The leading zeros lost by to_string are put back, or 1050 with three digits would read
      // "1.5". Its fraction 50 becomes "050", then "05" after the trim, giving "1.05". The
      // fraction is non-zero here, so the trim always finds a digit to stop at.
      f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
      f.erase(f.find_last_not_of('0') + 1);
      text += "." + f;
    }
    return text;
  };
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = decimal(u, 3) + "\u00b5s";
  } else if (u < 1000000000) {
    out = decimal(u, 6) + "ms";
  } else {
    const uint64_t seconds = u / 1000000000;
    const uint64_t hours = seconds / 3600;
    const uint64_t minutes = seconds / 60 % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Once hours are shown, minutes follow even at zero: 3600 s gives "1h0m0s", while 5 s gives
    // just "5s".
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    // Whole seconds and the rest are joined again in nanoseconds so that one call prints both:
    // 61.5 s leaves 1500000000, which becomes "1.5" after "1m".
    out += decimal(seconds % 60 * 1000000000 + u % 1000000000, 9) + "s";
  }
  return ns < 0 ? "-" + out : out;
}

// The constructor is private, which rules out make_shared. The object must be owned by a
// shared_ptr because acquireConnReader relies on weak_from_this.
std::shared_ptr<SstpClient> SstpClient::NewSstpClientFromConfig(TunnelConfig config, SstpClientOptions options) {
  return std::shared_ptr<SstpClient>(new SstpClient(std::move(config), std::move(options)));
}

// Members are initialised in the order the class declares them, so config_ comes first and the
// later initialisers read from it, as the parameter has been moved from. Zero or negative
// reconnect settings fall back to 5 tries and 5 seconds.
SstpClient::SstpClient(TunnelConfig config, SstpClientOptions options)
    : config_(std::make_shared<TunnelConfig>(std::move(config))),
      log_(std::make_shared<TunnelLog>(options.log_sink, ParseLogLevel(config_->log_level), options.translate)),
      hooks_(std::move(options.hooks)),
      dialer_(options.dialer ? options.dialer : NewSystemDialer()),
      pppFactory_(options.ppp_factory ? options.ppp_factory
                                      : PppLinkFactory([](SstpChannel*) { return NewInertPppLink(); })),
      validate_(std::move(options.validate)),
      reconnectSleepFn_(std::move(options.reconnect_sleep)),
      reconnectGatewayWaitFn_(std::move(options.reconnectGatewayWaitFn)),
      reconnectHasActiveNetworkFn_(std::move(options.reconnectHasActiveNetworkFn)),
      reconnectRepairNetworkFn_(std::move(options.reconnectRepairNetworkFn)),
      reconnectNetworkReadyFn_(std::move(options.reconnectNetworkReadyFn)),
      serverHost_(config_->server_host),
      serverPort_(config_->server_port),
      maxReconnectTries_(config_->max_reconnect_tries > 0 ? config_->max_reconnect_tries : 5),
      reconnectDelay_(config_->reconnect_delay > 0 ? SaturatingSeconds(config_->reconnect_delay)
                                                   : Clock::duration(std::chrono::seconds(5))),
      sendBuffer_(1472) {
  coreEvents_.SetPassword(config_->password);
  // The reader captures the statistics handle and not the client, so the publisher holds no
  // reference back to its owner.
  coreEvents_.SetCounterReader(
      [stats = hooks_.statistics] { return TrafficByteCounts(stats->sendStats(), stats->receiveStats()); });
  if (options.core_event_sink) coreEvents_.SetEventSink(std::move(options.core_event_sink));
  // No shared_ptr owns the client yet, so the factory gets a bare pointer; a weak_from_this taken
  // during this call would be empty.
  pppManager_ = pppFactory_(this);
}

SstpClient::~SstpClient() {
  // Background tasks hold the client, so by now none runs; release what is left.
  if (std::shared_ptr<TlsConn> conn = conn_) conn->CloseTcp();
  // The reader's callbacks hold the client only weakly, so a reader can still exist at this point
  // and has to be told to stop.
  if (frameReader_) frameReader_->StopReading();
}

// --- Lifecycle -------------------------------------------------------------------------

Ctx SstpClient::replaceConnectLifecycle(const Ctx& parent) {
  Ctx fresh = Context::WithCancel(parent ? parent : Context::Background());
  Ctx old;
  {
    WriterLock lock(lifecycleMutex_);
    // The new lifecycle is in place before the old one is cancelled, so a task woken by the
    // cancellation already finds the new one through currentConnectLifecycle.
    old = std::exchange(lifecycleContext_, fresh);
  }
  if (old) old->Cancel();
  return fresh;
}

Ctx SstpClient::currentConnectLifecycle() const {
  ReaderLock lock(lifecycleMutex_);
  // Before the first connect this is the background context, which never ends, so
  // connectionLifecycleCancelled then depends on the phase alone.
  return lifecycleContext_ ? lifecycleContext_ : Context::Background();
}

void SstpClient::cancelConnectLifecycle() {
  Ctx lifecycle;
  {
    ReaderLock lock(lifecycleMutex_);
    lifecycle = lifecycleContext_;
  }
  // The cancelled context stays in the slot. connectionLifecycleCancelled therefore keeps
  // returning true until replaceConnectLifecycle installs a new one.
  if (lifecycle) lifecycle->Cancel();
}

bool SstpClient::connectionLifecycleCancelled() const {
  return isLocalShutdownRequested() || currentConnectLifecycle()->Done();
}

bool SstpClient::isLocalShutdownRequested() const {
  ReaderLock lock(mutex_);
  return phase_ == ClientPhase::kShutDown;
}

bool SstpClient::enterPhaseLocked(ClientPhase to) {
  if (!ClientPhaseMayFollow(phase_, to)) {
    log_->Raw(L::kError, "CONN", "Refused client phase change %s -> %s", ClientPhaseName(phase_), ClientPhaseName(to));
    // Debug builds (the sanitizer trees) stop here, so the fault shows in the tests.
    assert(false && "refused client phase change");
    // With asserts compiled out this return is reached, so a caller that needs the change must
    // test the result, as commitConnectedSession does.
    return false;
  }
  phase_ = to;
  return true;
}

void SstpClient::setCoreState(const std::string& status, const std::string& message) {
  coreEvents_.setCoreState(status, message, "");
}

bool SstpClient::IsConnected() const {
  ReaderLock lock(mutex_);
  return phase_ == ClientPhase::kConnected;
}

bool SstpClient::ShouldExit() const {
  ReaderLock lock(mutex_);
  return shouldExit_;
}

std::shared_ptr<PppLink> SstpClient::getPPPManager() const {
  ReaderLock lock(mutex_);
  return pppManager_;
}

// --- Connection slot ---------------------------------------------------------------------

std::shared_ptr<SstpClient::ConnectAttempt> SstpClient::beginConnectAttempt(const Ctx& ctx) {
  auto attempt = std::make_shared<ConnectAttempt>();
  attempt->ctx = ctx;
  std::shared_ptr<ConnectAttempt> previous;
  {
    WriterLock lock(connMutex_);
    // The newest attempt wins: from this exchange on, attachConnectingConn and
    // promoteConnectingConn refuse the previous one.
    previous = std::exchange(connectingAttempt_, attempt);
  }
  if (previous) {
    previous->ctx->Cancel();
    std::shared_ptr<TlsConn> conn;
    {
      ReaderLock lock(connMutex_);
      // The connection is read under the lock because the previous attempt may have attached it
      // just before the exchange. Nothing can be attached to that attempt afterwards, so the value
      // read is final.
      conn = previous->conn;
    }
    if (conn) conn->Close();
  }
  return attempt;
}

bool SstpClient::attachConnectingConn(const std::shared_ptr<ConnectAttempt>& attempt,
                                      const std::shared_ptr<TlsConn>& conn) {
  WriterLock lock(connMutex_);
  // On false the connection was not recorded, so no canceller can reach it and closing it is left
  // to the caller.
  if (connectingAttempt_ != attempt) return false;
  attempt->conn = conn;
  return true;
}

void SstpClient::finishConnectAttempt(const std::shared_ptr<ConnectAttempt>& attempt) {
  {
    WriterLock lock(connMutex_);
    // A superseded attempt may finish late; the comparison keeps it from clearing its successor's
    // slot. Its own context is cancelled in either case.
    if (connectingAttempt_ == attempt) connectingAttempt_.reset();
  }
  attempt->ctx->Cancel();
}

bool SstpClient::promoteConnectingConn(const std::shared_ptr<ConnectAttempt>& attempt,
                                       const std::shared_ptr<TlsConn>& conn, std::shared_ptr<BufferedReader> reader,
                                       bool ipv6) {
  {
    WriterLock lock(connMutex_);
    // Checked under the same lock that installs the connection, so an attempt cancelled or
    // superseded a moment earlier cannot become the live session.
    if (connectingAttempt_ != attempt || attempt->conn != conn) return false;
    connectingAttempt_.reset();
    if (frameReader_) {
      frameReader_->StopReading();
      if (frameReader_->conn() != conn) frameReader_->conn()->CloseTcp();
      frameReader_.reset();
    }
    cancelRouteRecoveryLocked();
    const uint64_t old = nextConnGeneration_;
    // Generation 0 means no session, so the counter wraps from the maximum to 1. The first
    // connection gets 1.
    nextConnGeneration_ = old == std::numeric_limits<uint64_t>::max() ? 1 : old + 1;
    connGeneration_ = nextConnGeneration_;
    conn_ = conn;
    connIPv6_ = ipv6;
    // A buffered reader may hold bytes it has already taken off the connection, so it moves along
    // with it and acquireConnReader builds the frame reader on it.
    connReader_ = std::move(reader);
    connClosing_ = false;
    // The inputs start empty for each connection, so nothing from the previous session's binding
    // can mix with the new certificate hash.
    connBinding_ = SstpCryptoBindingInputs{};
    connBinding_.server_certificate_sha256 = conn->PeerCertificateSha256();
  }
  // Called after connMutex_ is released, since advancedMu_ comes before it in the lock order.
  beginAdvancedSession();
  return true;
}

void SstpClient::cancelConnectingAttempt() {
  std::shared_ptr<ConnectAttempt> attempt;
  std::shared_ptr<TlsConn> conn;
  {
    WriterLock lock(connMutex_);
    // Emptying the slot first makes a dial that completes right now fail its attach or promote,
    // even before it notices the cancelled context.
    attempt = std::exchange(connectingAttempt_, nullptr);
    if (attempt) conn = attempt->conn;
  }
  if (!attempt) return;
  attempt->ctx->Cancel();
  if (conn) conn->Close();
}

void SstpClient::cancelConnectIO() {
  cancelConnectingAttempt();
  std::shared_ptr<TlsConn> live;
  std::shared_ptr<SstpConnReader> reader;
  {
    WriterLock lock(connMutex_);
    live = std::exchange(conn_, nullptr);
    connReader_.reset();
    reader = std::exchange(frameReader_, nullptr);
    // Zero makes every SstpConnSession handed out so far stale at once, because
    // isSessionCurrentLocked never accepts it.
    connGeneration_ = 0;
    // Without a live connection the flag is left as it was, so cancelling a mere dial does not
    // turn "not established" into "closing".
    if (live) connClosing_ = true;
    cancelRouteRecoveryLocked();
  }
  if (reader) {
    reader->StopReading();
    MutexLock lock(stoppedReadersMu_);
    // Readers that never started or have ended are dropped before the new one is added, so
    // repeated cancels do not make the list grow without bound.
    std::erase_if(stoppedReaders_, [](const auto& r) { return !r->Started() || r->done_signal()->Done(); });
    stoppedReaders_.push_back(reader);
  }
  if (live) live->CloseTcp();
}

std::shared_ptr<TlsConn> SstpClient::detachConnForShutdown(std::shared_ptr<SstpConnReader>* detached) {
  std::shared_ptr<TlsConn> conn;
  std::shared_ptr<SstpConnReader> reader;
  {
    WriterLock lock(connMutex_);
    conn = std::exchange(conn_, nullptr);
    connReader_.reset();
    reader = std::exchange(frameReader_, nullptr);
    connGeneration_ = 0;
    // Set even when the slot was empty, unlike in cancelConnectIO; I/O reports kErrConnClosing
    // until promoteConnectingConn clears it. The connection is returned without being closed, so
    // the caller decides how it ends.
    connClosing_ = true;
    cancelRouteRecoveryLocked();
  }
  if (reader) reader->StopReading();
  if (detached) *detached = reader;
  return conn;
}

Result<std::shared_ptr<TlsConn>> SstpClient::getConnForIO() const {
  ReaderLock lock(connMutex_);
  if (conn_ && !connClosing_) return conn_;
  if (connClosing_) return kErrConnClosing;
  return kErrConnNotEstablished;
}

SstpConnSession SstpClient::currentConnSession() const {
  ReaderLock lock(connMutex_);
  // Both values are read under one lock, so the generation belongs to that connection. Without a
  // connection the result fails the isConnSessionCurrent test.
  return {conn_, connGeneration_};
}

bool SstpClient::isSessionCurrentLocked(const SstpConnSession& session) const {
  return session.conn && session.generation != 0 && session.conn == conn_ && session.generation == connGeneration_ &&
         !connClosing_;
}

bool SstpClient::isConnSessionCurrent(const SstpConnSession& session) const {
  ReaderLock lock(connMutex_);
  return isSessionCurrentLocked(session);
}

uint64_t SstpClient::connGeneration() const {
  ReaderLock lock(connMutex_);
  return connGeneration_;
}

bool SstpClient::connIPv6() const {
  ReaderLock lock(connMutex_);
  return connIPv6_;
}

void SstpClient::setNextConnGenerationForTest(uint64_t value) {
  WriterLock lock(connMutex_);
  nextConnGeneration_ = value;
}

Result<std::string> SstpClient::LiveRouteBinding() const {
  std::shared_ptr<TlsConn> conn;
  {
    ReaderLock lock(connMutex_);
    if (!connClosing_) conn = conn_;
  }
  // The copied pointer keeps the connection alive while the binding is computed with no lock held.
  return RouteBinding(conn.get());
}

SstpCryptoBindingInputs SstpClient::CryptoBindingInputs(const SstpConnSession& session) const {
  ReaderLock lock(connMutex_);
  // A stale session gets empty inputs, not those of the connection that replaced it.
  if (!isSessionCurrentLocked(session)) return {};
  return connBinding_;
}

Result<std::shared_ptr<SstpConnReader>> SstpClient::acquireConnReader() {
  WriterLock lock(connMutex_);
  if (!conn_) return connClosing_ ? kErrConnClosing : kErrConnNotEstablished;
  // The reader is created on first use and then shared, because two readers on one connection
  // would take bytes from each other.
  if (!frameReader_) {
    SstpConnReader::Options options;
    options.log = log_;
    // The client owns the reader, so a strong reference in its callbacks would form a cycle and
    // neither would be freed.
    std::weak_ptr<SstpClient> weak = weak_from_this();
    std::shared_ptr<TlsConn> conn = conn_;
    options.normalize = [weak, conn](const Error& err) {
      std::shared_ptr<SstpClient> self = weak.lock();
      return self ? self->normalizeConnReadError(conn, err) : kErrConnClosing;
    };
    options.on_packet = [stats = hooks_.statistics](size_t length) { stats->UpdateReceiveStats(length); };
    options.on_packets = [stats = hooks_.statistics](size_t packets, uint64_t bytes) {
      stats->UpdateReceiveStatsBatch(packets, bytes);
    };
    // The session is fixed when the reader is built, so late frames carry their own generation and
    // not that of a newer connection. With the client gone, zero is returned and err is left
    // untouched.
    options.deliver_data = [weak, session = SstpConnSession{conn_, connGeneration_}](
                               std::span<const std::span<const uint8_t>> frames, Error* err) -> size_t {
      std::shared_ptr<SstpClient> self = weak.lock();
      return self ? self->deliverDataFrames(session, frames, err) : 0;
    };
    options.on_no_route = [weak, session = SstpConnSession{conn_, connGeneration_}] {
      if (std::shared_ptr<SstpClient> self = weak.lock()) self->startNoRouteRecovery(session);
    };
    frameReader_ = std::make_shared<SstpConnReader>(conn_, connReader_, connGeneration_, std::move(options));
  }
  return frameReader_;
}

void SstpClient::startNoRouteRecovery(const SstpConnSession& session) {
  Ctx recovery;
  {
    WriterLock lock(connMutex_);
    if (!isSessionCurrentLocked(session)) return;
    // All recoveries of one connection share this context, so a single cancel in
    // cancelRouteRecoveryLocked ends them together.
    if (!routeRecovery_) routeRecovery_ = Context::WithCancel(Context::Background());
    recovery = routeRecovery_;
  }
  startBackgroundTask([recovery, session](SstpClient& client) {
    // The task may start after the connection was already replaced.
    if (!client.isConnSessionCurrent(session)) recovery->Cancel();
    // The call is made in both cases; a stale session shows only in the context, which has then
    // already ended.
    client.hooks_.write_errors->AttemptRouteRecovery(client.log_->Text("client.trigger_read_header_fail"), recovery);
  });
}

void SstpClient::cancelRouteRecoveryLocked() {
  if (routeRecovery_) routeRecovery_->Cancel();
  routeRecovery_.reset();
}

Error SstpClient::normalizeConnReadError(const std::shared_ptr<TlsConn>& conn, const Error& err) const {
  if (!err) return err;
  if (IsExpectedConnCloseError(err)) return kErrConnClosing;
  ReaderLock lock(connMutex_);
  // An error outside the expected list counts as real only while its connection is the live one.
  // After a replacement or teardown it is a consequence of that, and is reported as closing.
  if (connClosing_ || !conn_ || conn_ != conn) return kErrConnClosing;
  return err;
}

void SstpClient::CloseSessionIO(const SstpConnSession& session) {
  {
    ReaderLock lock(connMutex_);
    if (isSessionCurrentLocked(session) && frameReader_) frameReader_->StopReading();
  }
  // The session's own connection is closed even when it is stale, while the reader is stopped only
  // if the session is current, so a newer session is not disturbed. The slot itself is left for
  // the teardown to clear.
  if (session.conn) session.conn->CloseTcp();
}

// --- Managed session signal ----------------------------------------------------------------

void SstpClient::beginAdvancedSession() {
  MutexLock lock(advancedMu_);
  // Whoever waits on the previous session's signal is released before the new one replaces it.
  if (sessionDone_) sessionDone_->Cancel();
  ++sessionGeneration_;
  sessionDone_ = Context::WithCancel(Context::Background());
}

Ctx SstpClient::advancedSessionDone() const {
  MutexLock lock(advancedMu_);
  return sessionDone_;
}

void SstpClient::cancelAdvancedSession() {
  MutexLock lock(advancedMu_);
  if (sessionDone_) sessionDone_->Cancel();
  sessionDone_.reset();
}

// --- Connect road ----------------------------------------------------------------------------

Error SstpClient::Connect() { return connectNewLifecycle(Context::Background()); }

Error SstpClient::connectNewLifecycle(const Ctx& ctx) {
  Ctx parent = ctx ? ctx : Context::Background();
  // A parent that has already ended is refused before the lifecycle is replaced, so a connect
  // running in the old one goes on.
  if (Error err = parent->Err()) return err;
  Ctx lifecycle = replaceConnectLifecycle(parent);
  {
    WriterLock lock(mutex_);
    // Leaves the state of an earlier local shutdown; otherwise isLocalShutdownRequested would make
    // connectWithContext fail with kErrConnClosing.
    if (phase_ == ClientPhase::kShutDown) enterPhaseLocked(ClientPhase::kIdle);
  }
  return connectWithContext(lifecycle);
}

Error SstpClient::connectWithContext(const Ctx& ctx) {
  setCoreState("connecting", "Connecting to SSTP server");
  // Every failure leaves through this lambda, so the "error" state is published in one place
  // whichever step failed.
  Error err = [&]() -> Error {
    if (validate_) {
      if (Error e = validate_()) return e;
    }
    if (Error e = hooks_.managed->PrepareAdvancedManagers()) return e;
    auto checks = [&]() -> Error {
      if (Error e = ctx->Err()) return e;
      if (isLocalShutdownRequested()) return kErrConnClosing;
      return Error();
    };
    if (Error e = checks()) return e;
    // Management-session protection: on this platform nothing adds a temporary
    // exclusion, so there is nothing to take back.
    if (Error e = checks()) return e;
    log_->Key(L::kInfo, "CONN", "connecting_to", serverHost_, serverPort_);

    if (Error e = establishHTTPSConnectionContext(ctx)) {
      // The payload and the listed causes let a caller recognise the HTTPS stage with
      // Is(kErrHttpsConnect) and still reach the underlying error.
      return Error::WithPayload(log_->Format("https_connection_failed", e), SstpHttpsConnectError{e},
                                {kErrHttpsConnect, e});
    }
    SstpConnSession session = currentConnSession();
    // The slot may have been emptied or refilled since the HTTPS stage returned; going on would
    // run the handshake on a session that is no longer current.
    if (!isConnSessionCurrent(session)) return kErrConnClosing;
    // The session's reader, held so that a failed connect can wait for its task even
    // when the session was taken away meanwhile (cancelConnectIO, a newer connect):
    // nothing of this connect may still run once it has returned.
    Result<std::shared_ptr<SstpConnReader>> session_reader = acquireConnReader();

    auto fail_session = [&](Error first) -> Error {
      auto [handled, cleanup] = disconnectConnSession(session, true);
      // Not handled means the disconnect did not take this session down, so its reader is awaited
      // here. The connection is compared because acquireConnReader may have returned the reader of
      // a newer session, which must keep running.
      if (!handled && session_reader.ok() && (*session_reader)->conn() == session.conn) {
        stopAndAwaitReader(*session_reader);
      }
      if (cleanup) return Error::Join({first, Errorf("connection cleanup: %w", cleanup)});
      return first;
    };
    if (Error e = performSstpHandshakeForSession(session)) {
      log_->Key(L::kError, "", "sstp_handshake_failed", e);
      return fail_session(Error::New(log_->Format("sstp_handshake_failed", e)));
    }
    if (Error e = commitConnectedSession(ctx, session)) return fail_session(e);
    log_->Key(L::kDebug, "CONN", "sstp_connection_success");
    return Error();
  }();
  if (err) setCoreState("error", err.message());
  return err;
}

Error SstpClient::commitConnectedSession(const Ctx& ctx, const SstpConnSession& session) {
  // teardownLocked runs under this same lock, so no teardown can fall between the checks below and
  // the change to kConnected.
  MutexLock disconnect_lock(disconnectMutex_);
  if (Error err = ctx->Err()) return err;
  if (isLocalShutdownRequested()) return kErrConnClosing;
  if (session.conn && !isConnSessionCurrent(session)) return kErrConnClosing;
  std::shared_ptr<TlsConn> conn;
  {
    ReaderLock lock(connMutex_);
    if (!conn_ || connClosing_) return kErrConnClosing;
    conn = conn_;
  }
  // Puts the deadline out of reach, so that one left from the connect stage cannot cut off the
  // running session.
  conn->SetDeadline(Clock::time_point::max());
  {
    WriterLock lock(mutex_);
    // A refused change is returned as an error, and connectWithContext then takes the session down
    // through fail_session. The performance monitor starts only after the phase has really
    // changed.
    if (!enterPhaseLocked(ClientPhase::kConnected)) return kErrConnClosing;
    lastNetworkCheck_ = Clock::now();
  }
  hooks_.statistics->StartPerformanceMonitor();
  return Error();
}

}  // namespace velora
