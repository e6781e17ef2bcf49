// PPPManager: construction, the negotiation driver, the processing loop, the send path,
// LCP and Stop. CHAP, the crypto binding, IPCP and IPv6CP live in files of their own.
#include "desktop/tunnel/ppp/ppp_manager.h"

#include <random>

namespace velora {

const Error kErrCHAPAuthenticationFailed = Error::New("CHAP authentication failed");

namespace {

// The longest a single frame write may take; WriteContext shortens it while a negotiation stage
// has less time left.
constexpr auto kWriteTimeout = std::chrono::seconds(10);
// How long Stop waits for the processing loop before it logs a warning and goes on.
constexpr auto kStopWait = std::chrono::seconds(2);

// A duration as Go prints whole seconds: "30s", "1m30s", "1h0m0s".
std::string DurationText(Clock::duration d) {
  // Fractions of a second are cut off: 3725.9 seconds gives "1h2m5s".
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return Sprintf("%ds", s);
  if (s < 3600) return Sprintf("%dm%ds", s / 60, s % 60);
  return Sprintf("%dh%dm%ds", s / 3600, (s / 60) % 60, s % 60);
}

// The authentication protocol that the peer's LCP options ask for: 0 or 0xC223.
Result<uint16_t> NegotiatedAuthentication(std::span<const uint8_t> options) {
  uint16_t result = 0;
  for (size_t off = 0; off < options.size();) {
    const size_t left = options.size() - off;
    // The length byte counts the type and itself, so anything below 2 is malformed; a 0 would keep
    // the loop in place forever.
    if (left < 2 || options[off + 1] < 2 || options[off + 1] > left) {
      return Error::New("malformed LCP option");
    }
    const uint8_t type = options[off], len = options[off + 1];
    if (type == 3) {
      // C2 23 is CHAP and 81 selects MS-CHAPv2, which makes the option exactly 5 bytes long.
      const bool mschapv2 = len == 5 && options[off + 2] == 0xC2 && options[off + 3] == 0x23 &&
                            options[off + 4] == 0x81;
      // A second authentication option is refused as well, even if it asks for the same protocol.
      if (!mschapv2 || result != 0) {
        return Error::New("unsupported LCP authentication protocol; MS-CHAPv2 required");
      }
      result = wirenumbers::kProtoCHAP;
    }
    off += len;
  }
  return result;
}

// The Maximum-Receive-Unit option of well-formed LCP options (NegotiatedAuthentication
// has walked them), when present.
std::optional<uint16_t> MaximumReceiveUnit(std::span<const uint8_t> options) {
  for (size_t off = 0; off + 1 < options.size() && options[off + 1] >= 2; off += options[off + 1]) {
    if (options[off] == 1 && options[off + 1] == 4 && off + 4 <= options.size()) {
      // High byte first: 05 DC gives 1500.
      return static_cast<uint16_t>((options[off + 2] << 8) | options[off + 3]);
    }
  }
  return std::nullopt;
}

// RFC 5952 text of an IPv6 address (longest run of two or more zero groups as "::").
std::string FormatIPv6(const ipv6ppp::IPv6Address& a) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
  // Starting at 1 leaves a single zero group written as "0". The strict comparison below keeps the
  // first of two equally long runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // The groups 1 0 0 2 0 0 0 3 have their longest run at index 4, length 3, and print as
    // "1:0:0:2::3".
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // After "::" no further colon is needed.
    if (!out.empty() && out.back() != ':') out += ':';
    out += Sprintf("%x", g[i]);
  }
  return out;
}

}  // namespace

PPPManager::PPPManager(PPPHost* host, PPPSettings settings, RandomSource random)
    : host_(host),
      random_(std::move(random)),
      username_(std::move(settings.username)),
      password_(std::move(settings.password)),
      timeout_(settings.timeout),
      run_ctx_(Context::WithCancel(Context::Background())),
      ipv6_(random_) {
  std::array<uint8_t, 4> magic{};
  if (random_(magic)) {
    std::random_device rd;  // the magic number only detects looped links
    const uint32_t v = rd();
    magic = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
             static_cast<uint8_t>(v)};
  }
  magic_number_ = (uint32_t{magic[0]} << 24) | (uint32_t{magic[1]} << 16) | (uint32_t{magic[2]} << 8) | magic[3];
  // Wake every waiter once the manager stops or its session ends.
  run_ctx_wake_ = run_ctx_->OnDone([this] {
    { std::lock_guard l(signal_mu_); }
    // Taking and releasing the mutex first closes a gap: a waiter that tested Done() too early is
    // asleep by now and gets this notification, and a later one sees Done() itself.
    signal_cv_.notify_all();
    { std::lock_guard l(queue_mu_); }
    queue_cv_.notify_all();
  });
}

PPPManager::~PPPManager() {
  // Stop comes first so that the loop and blocked writes give up; the context hooks are removed
  // while the members they use still exist.
  Stop();
  run_ctx_->RemoveOnDone(run_ctx_wake_);
  if (session_ctx_) session_ctx_->RemoveOnDone(session_link_);
  // Stop may have given up waiting after two seconds, while this join waits until the loop has
  // really ended. It precedes the callback joins because the loop can still add a callback thread.
  if (loop_thread_.joinable()) loop_thread_.join();
  for (std::thread& t : callback_threads_) t.join();
  std::fill(password_.begin(), password_.end(), '\0');
}

Clock::duration PPPManager::StageTimeout() const {
  if (timeout_.count() > 0) return SaturatingSeconds(timeout_.count());
  return std::chrono::seconds(30);
}

// Needs state_mu_ held. The saturating sum keeps a huge configured timeout from wrapping round
// into the past.
void PPPManager::ResetStageDeadlineLocked() { stage_deadline_ = SaturatingAdd(Clock::now(), StageTimeout()); }

// Sets the given stage flag under signal_mu_, the mutex WaitForStage tests it under, so the
// wake-up can't be missed.
void PPPManager::PostStage(bool PPPManager::*completed) {
  { std::lock_guard l(signal_mu_); this->*completed = true; }
  signal_cv_.notify_all();
}

// Without this a wait for a renewed stage would return at once on the flag of the earlier
// completion.
void PPPManager::ClearStage(bool PPPManager::*completed) {
  std::lock_guard l(signal_mu_);
  this->*completed = false;
}

void PPPManager::PostError(const Error& err) {
  {
    std::lock_guard l(signal_mu_);
    // The first error is kept, so failures that merely follow from it don't hide the cause.
    if (negotiation_err_.ok()) negotiation_err_ = err;
  }
  signal_cv_.notify_all();
}

Error PPPManager::WaitForStage(const char* stage, bool PPPManager::*completed) {
  Clock::time_point deadline;
  {
    std::lock_guard l(state_mu_);
    // Read once: a deadline renewed during the wait applies from the next stage on.
    deadline = stage_deadline_;
  }
  std::unique_lock l(signal_mu_);
  signal_cv_.wait_until(l, deadline, [&] { return this->*completed || !negotiation_err_.ok() || run_ctx_->Done(); });
  // An error outranks cancellation, and both outrank completion, so a stage that completed just
  // before a failure still reports the failure.
  if (!negotiation_err_.ok()) return Errorf("PPP %s failed: %w", stage, negotiation_err_);
  if (run_ctx_->Done()) return kErrCanceled;
  if (this->*completed) return Error();
  return Errorf("PPP %s negotiation timed out after %s", stage, DurationText(StageTimeout()));
}

Error PPPManager::StartPPPNegotiation() {
  {
    std::lock_guard l(state_mu_);
    // A manager negotiates once; after a failure or Stop a new one is needed.
    if (started_ || stopped_) return Error::New("PPP negotiation already started or stopped");
    started_ = true;
    lcp_state_ = PPPState::kReqSent;
    ResetStageDeadlineLocked();
  }
  SetPhase(PPPPhase::kEstablish);
  session_ctx_ = host_->SessionContext();
  // The end of the session cancels the manager's own context. The hook holds that context and not
  // the manager.
  session_link_ = session_ctx_->OnDone([run = run_ctx_] { run->Cancel(); });
  // Shares its once-flag with Stop: whichever comes first decides whether the loop ever runs. It
  // starts before the first request so that replies find a reader.
  std::call_once(loop_once_, [this] { loop_thread_ = std::thread([this] { ProcessingLoop(); }); });

  // The steps run inside a lambda so that each early return passes through the single Stop below.
  Error err = [this]() -> Error {
    if (Error e = SendInitialLCPRequest(); e) return Errorf("send initial LCP request: %w", e);
    if (Error e = WaitForStage("LCP", &PPPManager::lcp_completed_); e) return e;
    uint16_t auth;
    {
      std::lock_guard l(state_mu_);
      // Settled by now: the LCP handler stores it before it posts lcp_completed_.
      auth = auth_protocol_;
    }
    if (auth != 0) {
      if (Error e = WaitForStage("authentication", &PPPManager::auth_completed_); e) return e;
    }
    // The binding goes out after authentication, when there is one, and before the first IPCP
    // request.
    if (Error e = SendCryptoBinding(); e) return e;
    SetPhase(PPPPhase::kNetwork);
    {
      std::lock_guard l(state_mu_);
      // IPCP gets the full timeout again, whatever the earlier stages used up.
      ResetStageDeadlineLocked();
    }
    // Option 3 is the address, 0x81 and 0x83 the primary and secondary DNS servers; zeros ask the
    // server to suggest values in a Nak.
    const uint8_t first_request[] = {3, 6, 0, 0, 0, 0, 0x81, 6, 0, 0, 0, 0, 0x83, 6, 0, 0, 0, 0};
    if (Error e = SendIPCPRequestOptionsAfter(first_request, std::nullopt); e) {
      return Errorf("send initial IPCP request: %w", e);
    }
    if (Error e = WaitForStage("IPCP", &PPPManager::ipcp_completed_); e) return e;
    // With IPv6 on, a missing router advertisement fails the whole negotiation, even though IPCP
    // has opened.
    if (ipv6_enabled_) {
      {
        std::lock_guard l(state_mu_);
        ResetStageDeadlineLocked();
      }
      if (Error e = StartIPv6CP(); e) return e;
      if (Error e = WaitForStage("IPv6CP/router advertisement", &PPPManager::ipv6_completed_); e) return e;
    }
    std::lock_guard l(state_mu_);
    // A zero time point means that no stage is running.
    stage_deadline_ = Clock::time_point{};
    return Error();
  }();
  if (err) Stop();
  return err;
}

// Can be called repeatedly and before any start. It marks the manager stopped, cancels its
// context, waits for the loop and then clears the negotiated state, so the address getters return
// nothing afterwards. Called on the loop's own thread it would wait out the full two seconds.
void PPPManager::Stop() {
  {
    std::lock_guard l(state_mu_);
    stopped_ = true;
  }
  run_ctx_->Cancel();  // also makes a blocked write give up at once
  // If the loop was never started, this uses up the once-flag so that it can't start later, and
  // lets the wait below return at once.
  std::call_once(loop_once_, [this] {
    std::lock_guard l(done_mu_);
    loop_done_ = true;
  });
  {
    std::unique_lock l(done_mu_);
    if (!done_cv_.wait_for(l, kStopWait, [this] { return loop_done_; })) {
      l.unlock();
      Log(PPPLogLevel::kWarn, "PPP消息处理循环停止超时");
    }
  }
  {
    std::lock_guard l(state_mu_);
    // Also raises the generation, so a callback thread that hasn't called yet gives up.
    ResetIPCPLocked();
    last_ipcp_request_id_ = 0;
    last_peer_ipcp_request_id_ = 0;
    local_ip_.reset();
    remote_ip_.reset();
    primary_dns_.reset();
    secondary_dns_.reset();
    lcp_state_ = auth_state_ = ipcp_state_ = PPPState::kClosed;
    WipeAuthSecretsLocked();
  }
  SetPhase(PPPPhase::kDead);
}

bool PPPManager::IsStopped() const {
  std::lock_guard l(state_mu_);
  return stopped_;
}

std::optional<IPv4Bytes> PPPManager::GetLocalIP() const {
  std::lock_guard l(state_mu_);
  return local_ip_;
}

std::optional<IPv4Bytes> PPPManager::GetRemoteIP() const {
  std::lock_guard l(state_mu_);
  return remote_ip_;
}

std::vector<std::string> PPPManager::GetDNSServers() const {
  std::vector<std::string> out;
  {
    std::lock_guard l(state_mu_);
    for (const auto& dns : {primary_dns_, secondary_dns_}) {
      if (dns) out.push_back(Sprintf("%d.%d.%d.%d", (*dns)[0], (*dns)[1], (*dns)[2], (*dns)[3]));
    }
  }
  // IPv6 servers follow the IPv4 ones, and only once a router advertisement has been accepted.
  if (ipv6_ready_.load()) {
    std::lock_guard l(ipv6_mu_);
    for (const auto& a : ipv6_.DNS()) out.push_back(FormatIPv6(a));
  }
  return out;
}

std::optional<ipv6ppp::RouterAddresses> PPPManager::GetIPv6Addresses() const {
  if (!ipv6_ready_.load()) return std::nullopt;
  std::lock_guard l(ipv6_mu_);
  return ipv6_addresses_;
}

// Looked up at the moment IPCP opens; a callback set after that isn't called for that completion.
void PPPManager::SetNegotiationCompleteCallback(std::function<void()> callback) {
  std::lock_guard l(state_mu_);
  on_negotiation_complete_ = std::move(callback);
}

PPPState PPPManager::GetAuthState() const {
  std::lock_guard l(state_mu_);
  return auth_state_;
}

// Changes the state only; it doesn't post auth_completed_, so a thread waiting for authentication
// sleeps on.
void PPPManager::SetAuthState(PPPState state) {
  {
    std::lock_guard l(state_mu_);
    auth_state_ = state;
  }
  Log(PPPLogLevel::kDebug, "认证状态设置为: %d", static_cast<int>(state));
}

uint8_t PPPManager::NextMessageID() {
  std::lock_guard l(message_id_mu_);
  // The 8-bit identifier goes from 255 back to 0. The first LCP request is numbered separately, by
  // last_request_id_.
  return message_id_++;
}

uint16_t PPPManager::PeerMRU() const {
  std::lock_guard l(state_mu_);
  return peer_mru_;
}

// ---- Queue and processing loop ----

bool PPPManager::TryEnqueue(PPPPacket packet) {
  {
    std::lock_guard l(queue_mu_);
    // Returns at once when the queue is full, which leaves the drop to the caller.
    if (queue_.size() >= kQueueCapacity) return false;
    queue_.push_back(std::move(packet));
  }
  // The loop and EnqueueWaiting sleep on the same condition variable, so waking just one thread
  // might pick the wrong one.
  queue_cv_.notify_all();
  return true;
}

bool PPPManager::EnqueueWaiting(PPPPacket packet) {
  {
    std::unique_lock l(queue_mu_);
    queue_cv_.wait(l, [this] { return queue_.size() < kQueueCapacity || run_ctx_->Done(); });
    // A stop wins even if there is room, since nobody would read the packet.
    if (run_ctx_->Done()) return false;
    queue_.push_back(std::move(packet));
  }
  queue_cv_.notify_all();
  return true;
}

void PPPManager::ProcessingLoop() {
  while (true) {
    PPPPacket packet;
    {
      std::unique_lock l(queue_mu_);
      queue_cv_.wait(l, [this] { return !queue_.empty() || run_ctx_->Done(); });
      // Packets still queued at a stop are left unhandled.
      if (run_ctx_->Done()) break;
      // Moved out so that the handler runs without queue_mu_ and the receiving side can go on
      // queueing.
      packet = std::move(queue_.front());
      queue_.pop_front();
    }
    queue_cv_.notify_all();  // room for a waiting router advertisement
    if (Error err = HandlePPPPacket(packet); err) {
      // Posted before the session is closed, so the negotiation reports this error and not the
      // cancellation that follows.
      PostError(err);
      {
        std::lock_guard l(state_mu_);
        // Keeps a callback thread that hasn't called yet from announcing a connection that has
        // just failed.
        negotiation_complete_ = false;
      }
      SetPhase(PPPPhase::kDead);
      host_->CloseSession();
      break;
    }
  }
  {
    std::lock_guard l(done_mu_);
    // Reached from both exits of the loop; Stop waits for this flag.
    loop_done_ = true;
  }
  done_cv_.notify_all();
}

Error PPPManager::HandlePPPPacket(const PPPPacket& p) {
  Log(PPPLogLevel::kDebug, "<<< 处理PPP包: Protocol=0x%04x, Code=%d, ID=%d", p.Protocol, p.Code, p.ID);
  switch (p.Protocol) {
    case wirenumbers::kProtoLCP:
      return HandleLCPPacket(p);
    case wirenumbers::kProtoCHAP:
      return HandleCHAPPacket(p);
    case wirenumbers::kProtoIPCP:
      return HandleIPCPPacket(p);
    case wirenumbers::kProtoIPv6CP:
      if (!ipv6_enabled_) return Error();
      return HandleIPv6CPPacket(p);
    case wirenumbers::kProtoIPv6:
      return HandleRouterAdvertisement(p);
    default:
      Log(PPPLogLevel::kDebug, "<<< 未知的PPP协议: 0x%04x", p.Protocol);
      return Error();
  }
}

// ---- Send path ----

Ctx PPPManager::WriteContext() {
  // Ten seconds, or less if the running stage ends sooner: with 3 seconds left the write gets 3.
  // Because state_mu_ is taken below, nothing may be sent while holding it.
  Clock::time_point deadline = Clock::now() + kWriteTimeout;
  {
    std::lock_guard l(state_mu_);
    if (!negotiation_complete_ && stage_deadline_ != Clock::time_point{} && stage_deadline_ < deadline) {
      deadline = stage_deadline_;
    }
  }
  return Context::WithDeadline(run_ctx_, deadline);
}

Error PPPManager::SendSessionData(std::span<const uint8_t> frame) {
  if (run_ctx_->Done()) return kErrCanceled;
  if (frame.size() > kMaxPPPFrame) return Error::New("PPP data exceeds SSTP packet size");
  Error err = host_->WritePPPFrame(WriteContext(), frame);
  // A write that failed because of a stop is reported as cancelled and not as a connection error.
  if (err && run_ctx_->Done()) return kErrCanceled;
  return err;
}

Error PPPManager::SendPPPPacket(uint16_t protocol, uint8_t code, uint8_t id, std::span<const uint8_t> data) {
  // The length field counts the 4-byte header too, so 4 bytes of data give 8.
  const auto frame = EncodeControlFrame(protocol, code, id, static_cast<uint16_t>(data.size() + 4), data);
  Error err = SendSessionData(frame);
  if (err) LogKey(PPPLogLevel::kDebug, "ppp.send_sstp_data_packet_failed", err);
  return err;
}

// ---- LCP ----

Error PPPManager::SendInitialLCPRequest() {
  uint8_t id;
  std::vector<uint8_t> options;
  {
    std::lock_guard l(state_mu_);
    id = ++last_request_id_;
    // Kept because the Configure-Ack has to match it byte for byte. An MRU of 1500 gives 01 04 05
    // DC, followed by the magic number as option 5.
    last_lcp_options_ = {0x01, 0x04, static_cast<uint8_t>(mru_ >> 8), static_cast<uint8_t>(mru_),
                         0x05, 0x06, static_cast<uint8_t>(magic_number_ >> 24),
                         static_cast<uint8_t>(magic_number_ >> 16), static_cast<uint8_t>(magic_number_ >> 8),
                         static_cast<uint8_t>(magic_number_)};
    options = last_lcp_options_;
  }
  LogKey(PPPLogLevel::kDebug, "ppp.sent_lcp_request", id);
  return SendSessionData(EncodeControlFrame(wirenumbers::kProtoLCP, 1, id, static_cast<uint16_t>(4 + options.size()), options));
}

// Needs state_mu_ held. LCP opens once both sides' requests are acknowledged, in either order;
// later calls change nothing.
void PPPManager::MaybeCompleteLCPLocked() {
  if (lcp_state_ == PPPState::kOpened) return;
  if (client_config_acked_ && server_config_acked_) {
    lcp_state_ = PPPState::kOpened;
    if (auth_protocol_ != 0) {
      SetPhase(PPPPhase::kAuthenticate);
      // StartPPPNegotiation doesn't renew the deadline between LCP and authentication, so it
      // happens here.
      ResetStageDeadlineLocked();
      auth_state_ = PPPState::kReqSent;
    } else {
      SetPhase(PPPPhase::kNetwork);
    }
    PostStage(&PPPManager::lcp_completed_);
  } else if (server_config_acked_) {
    lcp_state_ = PPPState::kAckSent;
  } else if (client_config_acked_) {
    lcp_state_ = PPPState::kAckRcvd;
  }
}

Error PPPManager::HandleLCPPacket(const PPPPacket& p) {
  if (IsStopped()) return kErrCanceled;
  if (p.Length != p.Data.size() + 4) return Error::New("malformed LCP packet length");
  switch (p.Code) {
    case 1: {  // Configure-Request
      Result<uint16_t> auth = NegotiatedAuthentication(p.Data);
      if (!auth.ok()) return auth.error();
      {
        std::lock_guard l(state_mu_);
        // A repeated request after opening is acknowledged again only if it asks for the same
        // authentication.
        if (lcp_state_ == PPPState::kOpened && *auth != auth_protocol_) {
          return Error::New("peer changed authentication after LCP opened");
        }
      }
      // Sent without state_mu_ and before anything is recorded: a failed Ack must not count as the
      // server's half being done.
      if (Error e = SendPPPPacket(wirenumbers::kProtoLCP, 2, p.ID, p.Data); e) return e;
      std::lock_guard l(state_mu_);
      if (stopped_) return kErrCanceled;
      auth_protocol_ = *auth;
      peer_mru_ = MaximumReceiveUnit(p.Data).value_or(1500);
      server_config_acked_ = true;
      MaybeCompleteLCPLocked();
      return Error();
    }
    case 2: {  // Configure-Ack
      std::lock_guard l(state_mu_);
      if (stopped_) return kErrCanceled;
      // An Ack with another identifier or changed options is ignored, not treated as an error.
      if (p.ID == last_request_id_ && p.Data == last_lcp_options_) {
        client_config_acked_ = true;
        MaybeCompleteLCPLocked();
      }
      return Error();
    }
    case 3:
    case 4: {  // Configure-Nak, Configure-Reject
      std::lock_guard l(state_mu_);
      // A refusal of the current request is fatal, as no smaller set of options is tried; one with
      // an older identifier is ignored.
      if (p.ID == last_request_id_) return Errorf("peer rejected LCP configuration (code %d)", p.Code);
      return Error();
    }
    case 5:  // Terminate-Request
      // The result of the Terminate-Ack is not used: the error returned next ends the session
      // either way.
      SendPPPPacket(wirenumbers::kProtoLCP, 6, p.ID, p.Data);
      return Error::New("peer terminated PPP negotiation");
    case 9:
      return HandleLCPEchoRequest(p);
    default:
      return Error();
  }
}

Error PPPManager::HandleLCPEchoRequest(const PPPPacket& p) {
  Log(PPPLogLevel::kDebug, "<<< 处理LCP Echo-Request，ID=%d", p.ID);
  const uint8_t magic[4] = {static_cast<uint8_t>(magic_number_ >> 24), static_cast<uint8_t>(magic_number_ >> 16),
                            static_cast<uint8_t>(magic_number_ >> 8), static_cast<uint8_t>(magic_number_)};
  // The reply carries only the client's magic number, 4 bytes, and doesn't return other data from
  // the request.
  Error err = SendPPPPacket(wirenumbers::kProtoLCP, 10, p.ID, magic);
  Log(PPPLogLevel::kDebug, ">>> 发送LCP Echo-Reply，ID=%d (Magic: 0x%08X)", p.ID, magic_number_);
  return err;
}

}  // namespace velora
