/*
 * Builds a lab of four network namespaces in a row, client, relay, exit and target, and runs a
 * real exit engine between doubles of the relay and the control service. Start makes the links,
 * certificates and doubles first and the exit last, because the exit needs their addresses and
 * files. The exit runs on a thread of this process or as a child process; its updates end up in
 * `updates_` either way, from the engine's callback or from the child's output. The Wait methods
 * poll those records until a time limit. StopExit must come before the doubles are released, as
 * the destructor does.
 */
#include "ternwick/exit/exit_lab_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/runtime/format.h"
#include "internal/vpncore/mschapv2.h"
#include "ternwick/packetgateway/native_socket_test_util.h"
#include "testpeer/test_certificate.h"
#include "testsupport/file_text.h"

namespace velora::ternwick::exit {
namespace {

using namespace std::chrono_literals;
using testsupport::NetNs;

std::string HexOf(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += Sprintf("%02x", p[i]);
  return out;
}

// Opens a namespace's handle once; dials then step the calling thread into it for the
// socket's creation and back, with no helper thread per dial (as a real exit's physical
// path dials from the calling thread). The exit's pool workers serve any caller, so the
// namespace cannot come from the thread that started them. Without a namespace name the
// dials stay in the process's own namespace (the exit alone in its process runs inside).
class NamespaceHandle {
 public:
  // `own_` is declared before `fd_` and so is set by the time the second initialiser reads it. A
  // failed open is not reported here but by Inside.
  explicit NamespaceHandle(const std::string& name)
      : own_(name.empty()), fd_(own_ ? -1 : ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~NamespaceHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  NamespaceHandle(const NamespaceHandle&) = delete;
  NamespaceHandle& operator=(const NamespaceHandle&) = delete;

  // Runs `fn` with the calling thread inside the namespace; an error when it cannot enter.
  template <class Fn>
  auto Inside(Fn fn) -> decltype(fn()) {
    if (own_) return fn();
    // Uses thread-self because setns moves only the calling thread, whose namespace can differ
    // from that of the process's main thread.
    const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    // The thread has not moved when any of these fails, so there is only the handle to close.
    if (own < 0 || fd_ < 0 || ::setns(fd_, CLONE_NEWNET) != 0) {
      if (own >= 0) ::close(own);
      return Error::New("cannot enter the exit's namespace");
    }
    // Steps back on every way out of `fn`, exceptions included. A socket stays in the namespace it
    // was created in, so the connection goes on working after the thread has left. A thread that
    // stayed inside would do its later work in the wrong namespace.
    struct Back {
      int own;
      ~Back() {
        (void)::setns(own, CLONE_NEWNET);
        ::close(own);
      }
    } back{own};
    return fn();
  }

 private:
  const bool own_;
  const int fd_;
};

// Dials from the exit's namespace, which holds an IPv6 link to the target as well.
class NamespacePath : public NetworkPath, public PathCapabilities {
 public:
  explicit NamespacePath(std::shared_ptr<NamespaceHandle> ns)
      : ns_(std::move(ns)), dial_(packetgateway::SocketDialer(nullptr)) {}
  Result<std::shared_ptr<packetgateway::NativeConn>> DialContext(const Ctx& ctx, const std::string& network,
                                                                 const std::string& address) override {
    // Plain "tcp" is narrowed to IPv4; "tcp6" and other networks pass through unchanged.
    return ns_->Inside([&] { return dial_(ctx, network == "tcp" ? "tcp4" : network, address); });
  }
  Error Validate(const Ctx&) override { return Error(); }
  Error Close() override { return Error(); }
  bool SupportsIPv6() override { return true; }
  uint32_t PhysicalMTU() override { return 1500; }
  std::vector<packetgateway::Address> LocalAddresses() override { return {}; }
  std::vector<packetgateway::Prefix> LocalPrefixes() override { return {}; }

 private:
  const std::shared_ptr<NamespaceHandle> ns_;
  packetgateway::DialFunc dial_;
};

class NamespaceNetwork : public NetworkProvider {
 public:
  explicit NamespaceNetwork(std::shared_ptr<NamespaceHandle> ns) : ns_(std::move(ns)) {}
  Result<std::shared_ptr<NetworkPath>> Acquire(const Ctx&) override {
    // A new path for each call, all sharing one handle. A path's Close does nothing, so the handle
    // closes with its last owner.
    return std::shared_ptr<NetworkPath>(std::make_shared<NamespacePath>(ns_));
  }

 private:
  const std::shared_ptr<NamespaceHandle> ns_;
};

// Hands back what it was given, so a refresh succeeds without changing the device's identity or
// token.
class SameGrant : public DeviceRefresher {
 public:
  Result<DeviceGrant> Refresh(const Ctx&, const DeviceIdentity& identity, const std::string& token,
                              const std::shared_ptr<NetworkPath>&) override {
    return DeviceGrant{identity, token};
  }
};

// The lab's target is a private address, which the public default policy refuses.
class AllowAll : public packetgateway::Policy {
 public:
  bool Allow(const std::string&, const packetgateway::Target&) const override { return true; }
};

Error Link(const NetNs& a, const std::string& a_dev, const std::string& a_addr, const NetNs& b,
           const std::string& b_dev, const std::string& b_addr) {
  if (Error err = testsupport::RunCommand({"ip", "link", "add", a_dev, "netns", a.name(), "type", "veth", "peer",
                                           "name", b_dev, "netns", b.name()})) {
    return err;
  }
  for (auto [ns, dev, addr] : {std::tuple{&a, a_dev, a_addr}, std::tuple{&b, b_dev, b_addr}}) {
    if (Error err = ns->Exec({"ip", "addr", "add", addr + "/24", "dev", dev})) return err;
    if (Error err = ns->Exec({"ip", "link", "set", dev, "up"})) return err;
  }
  return Error();
}

}  // namespace

Error ExitLab::Start() {
  // Namespaces come first because every later step runs a command or a server inside one of them.
  for (auto* slot : {&client_, &relay_, &exit_, &target_}) {
    auto ns = NetNs::Create("xl");
    if (!ns.ok()) return ns.error();
    *slot = std::move(*ns);
  }
  if (Error err = Link(*client_, "to-relay", "10.81.0.2", *relay_, "to-client", kLabRelayClientSide)) return err;
  if (Error err = Link(*relay_, "to-exit", "10.82.0.1", *exit_, "to-relay", "10.82.0.2")) return err;
  if (Error err = Link(*exit_, "to-target", "10.83.0.1", *target_, "to-exit", kLabTarget)) return err;
  // Only the client is given a route. Relay and exit share a link, as do exit and target, so they
  // reach each other directly.
  if (Error err = client_->Exec({"ip", "route", "add", "default", "via", kLabRelayClientSide})) return err;
  // "nodad" skips duplicate address detection, during which a new IPv6 address cannot be used yet.
  if (Error err = exit_->Exec({"ip", "-6", "addr", "add", "fd83::1/64", "dev", "to-target", "nodad"})) return err;
  if (Error err = target_->Exec({"ip", "-6", "addr", "add", std::string(kLabTargetIPv6) + "/64", "dev", "to-exit",
                                 "nodad"})) {
    return err;
  }
  // The relay is reached at a different address from each side, so each side gets a certificate
  // for its own.
  if (Error err = testpeer::WriteSelfSignedCertificate("10.82.0.1", dir_ / "exit-side.pem", dir_ / "exit-side.key")) {
    return err;
  }
  if (Error err = testpeer::WriteSelfSignedCertificate(kLabRelayClientSide, dir_ / "client-side.pem",
                                                       dir_ / "client-side.key")) {
    return err;
  }
  // Carries the relay's own failure out of the lambda, which returns nothing; RunInside's error is
  // a separate one.
  Error started;
  if (Error err = relay_->RunInside([&] {
        testpeer::RelayDoubleOptions o;
        o.exit_cert_file = dir_ / "exit-side.pem";
        o.exit_key_file = dir_ / "exit-side.key";
        o.client_cert_file = dir_ / "client-side.pem";
        o.client_key_file = dir_ / "client-side.key";
        o.exit_address = "10.82.0.1";
        o.client_address = kLabRelayClientSide;
        auto relay = testpeer::RelayDouble::Start(o);
        if (relay.ok()) {
          relayDouble_ = std::move(*relay);
        } else {
          started = relay.error();
        }
      })) {
    return err;
  }
  if (started) return started;
  // The control service is created inside the exit's namespace, so the exit reaches it without
  // crossing a lab link.
  if (Error err = exit_->RunInside([&] {
        service_ = std::make_unique<testsupport::HttpsServiceDouble>(pki_);
        testsupport::ExitControlSettings s;
        s.poll_hold = pace == Pace::Fast ? 200ms : 20s;
        s.close_connections = closeControlConnections;
        control_ = std::make_unique<testsupport::ExitControlEndpoints>(*service_, s);
      })) {
    return err;
  }
  auto hash = vpncore::NtPasswordHash(kLabPassword);
  if (!hash.ok()) return hash.error();
  // The account holds the hexadecimal NT hash of the lab password, not the password, and the
  // address that WaitClientAdapter later looks for.
  control_->SetAccounts(R"([{"lease_id":"lease-1","account_id":"acct-1","username":"alice",)"
                        R"("password_verifier":"nt-hash:)" + HexOf(hash->data(), hash->size()) +
                        R"(","auth_protocol":"mschapv2","assigned_ip":"10.0.0.2","server_ip":"10.0.0.1",)"
                        R"("dns_servers":["10.83.0.2"],"max_sessions":1,"expires_at":"2099-01-01T00:00:00Z"}])");
  // Each client that reaches the relay gets a session with the next number: the first is "sess-1"
  // with token "ott-1". Set before the exit starts, so no client is missed.
  relayDouble_->OnClient([this] { QueueSessionCommand(std::to_string(++sessions_)); });
  StartExit();
  return Error();
}

LabExit MakeLabExit(const LabExitSettings& settings, const std::function<void(SessionOptions&)>& adjust) {
  SessionOptions so;
  so.RootCAs = settings.relay_roots;
  so.TargetPolicy = std::make_shared<AllowAll>();
  so.RelayPrefixes = {packetgateway::Prefix::Parse("10.82.0.0/24")};  // the relay's private link
  // Runs after the lab's defaults are set, so a test can override any of them.
  if (adjust) adjust(so);
  ControlOptions options;
  options.Sessions = NewSSTPSessionHandler(so);
  options.Refresher = std::make_shared<SameGrant>();
  // One handle serves both the network provider and the path in the environment below.
  auto exitNs = std::make_shared<NamespaceHandle>(settings.netns);
  options.Network = std::make_shared<NamespaceNetwork>(exitNs);
  options.RootCAs = settings.control_roots;
  if (settings.pace == LabPace::Fast) {
    options.Timing.watch = 50ms;
    options.Timing.cadence = 2s;
  }
  // Applied after the pace, so it wins: Fast with a tick of 100 ms watches every 100 ms and keeps
  // the 2 s cadence.
  if (settings.tick.count() > 0) options.Timing.watch = settings.tick;
  LabExit exit;
  exit.engine = NewControlEngine(options);
  exit.env.RunID = "run";
  // Valid for an hour of real time, as no fixed clock is put in here.
  exit.env.Identity = DeviceIdentity{"key", "owner", "device-1", settings.control_url, "ref", WallClock::now() + 1h};
  exit.env.DeviceToken = "device-token";
  exit.env.Network = std::make_shared<NamespacePath>(exitNs);
  exit.env.Scope = "platform_pool";
  exit.env.EnableIPv6 = true;
  exit.env.Changes = std::make_shared<Mailbox<std::string>>();
  return exit;
}

std::string ExitProcessPath() { return std::string(VELORA_BINARY_DIR) + "/ternwick/exit/exit_process_test"; }

void ExitLab::StartExit() {
  LabExitSettings settings;
  settings.control_url = service_->base_url();
  settings.control_roots = testsupport::ReadFileText(pki_.ca_file());
  // The certificate is self-signed, so it serves as its own root.
  settings.relay_roots = testsupport::ReadFileText(dir_ / "exit-side.pem");
  settings.pace = pace;
  settings.tick = tick;
  // Only the child is set on this branch; `engine_`, `ctx_` and `runner_` stay empty, and
  // `sessionOptions` is not applied, as a function cannot be passed on a command line.
  if (exitInChildProcess) {
    cli::testing::ProcessOptions po;
    po.argv = {"ip", "netns", "exec", exit_->name(), ExitProcessPath(), settings.control_url, pki_.ca_file(),
               dir_ / "exit-side.pem"};
    if (pace == Pace::Production) po.argv.push_back("production");
    if (tick.count() > 0) po.argv.push_back("tick=" + std::to_string(tick.count()));
    po.spawn = true;  // nothing of this process's memory is copied into the exit's
    // Without per-thread caches the allocator's count of bytes in use is what the exit
    // holds, not also what each of its threads keeps cached for its next allocations.
    po.env = {{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0"}};
    child_ = std::make_unique<cli::testing::Process>(po);
    return;
  }
  // Needed only here: this process is outside the exit's namespace, while the child is started
  // inside it.
  settings.netns = exit_->name();
  LabExit exit = MakeLabExit(settings, sessionOptions);
  engine_ = exit.engine;
  env_ = exit.env;
  ctx_ = Context::WithCancel(Context::Background());
  runner_ = std::thread([this] {
    // `result_` is written on this thread without the lock, so read it only after StopExit has
    // joined the thread.
    result_ = engine_->Run(ctx_, env_, [this](const Update& u) {
      std::lock_guard<std::mutex> lock(mu_);
      updates_.push_back(u);
    });
  });
}

// Turns the child's new output into updates. Only complete lines are used: from "state
// ready\nstate in" it takes "ready", moves the offset to 12 and leaves the rest for the next call.
void ExitLab::CollectChildUpdates() {
  if (!child_) return;
  const std::string out = child_->Out();
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t end; (end = out.find('\n', childOutputSeen_)) != std::string::npos; childOutputSeen_ = end + 1) {
    const std::string line = out.substr(childOutputSeen_, end - childOutputSeen_);
    // Skips other output, such as the answers to heap queries.
    if (line.rfind("state ", 0) != 0) continue;
    Update update;
    // The line carries the state alone, so a predicate that looks at codes, sessions or bytes sees
    // defaults when the exit is a child.
    update.State = line.substr(6);
    updates_.push_back(update);
  }
}

// Asks the child over its input and reads the answer from its output. The number keeps an earlier
// answer from being taken for this one, and the space in the tag keeps "heap 1 " from matching
// "heap 12 ".
Result<size_t> ExitLab::ExitHeapInUse() {
  if (!child_) return Error::New("the exit runs in this process");
  const std::string query = "heap " + std::to_string(++heapQueries_);
  const std::string tag = query + " ";
  child_->Write(query + "\n");
  if (!child_->WaitForText(tag, 10s)) return Error::New("the exit process did not tell its heap");
  const std::string out = child_->Out();
  const size_t at = out.find(tag) + tag.size();
  const size_t end = out.find('\n', at);
  // The tag can arrive before the rest of its line; reading on would give a number with digits
  // missing.
  if (end == std::string::npos) return Error::New("the exit process's heap line is cut");
  return static_cast<size_t>(std::stoull(out.substr(at, end - at)));
}

// Ends the exit in whichever form it runs. The destructor calls this again after a test has done
// so; the joined thread and the released child are then skipped.
void ExitLab::StopExit() {
  if (ctx_) ctx_->Cancel();
  if (runner_.joinable()) runner_.join();
  if (child_) {
    child_->CloseInput();  // the end of its input ends its run
    const std::optional<int> status = child_->Wait(20s);
    // No status means that the 20 s ran out; a status other than 0 is reported together with the
    // child's error output.
    if (!status) {
      childEnd_ = "the exit process did not end";
    } else if (*status != 0) {
      childEnd_ = "the exit process ended with status " + std::to_string(*status) + ": " + child_->Err();
    }
    child_.reset();  // kills it if it still runs
  }
}

ExitLab::~ExitLab() {
  StopExit();
  // The relay goes first because its client callback queues commands through `control_`, and
  // `control_` goes before the service it was built on.
  relayDouble_.reset();
  control_.reset();
  service_.reset();
}

// The count also marks a place: passed to WaitUpdate as `from`, it limits the search to later
// updates.
size_t ExitLab::UpdateCount() {
  CollectChildUpdates();
  std::lock_guard<std::mutex> lock(mu_);
  return updates_.size();
}

// Updates before `from` are ignored: with 4, the search starts at the fifth. `pred` runs with
// `mu_` held, so it must not call UpdateCount or WaitUpdate.
bool ExitLab::WaitUpdate(const std::function<bool(const Update&)>& pred, std::chrono::milliseconds timeout,
                         size_t from) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    CollectChildUpdates();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i = from; i < updates_.size(); ++i) {
        if (pred(updates_[i])) return true;
      }
    }
    std::this_thread::sleep_for(20ms);  // polling the engine's published updates
  }
  return false;
}

bool ExitLab::WaitReports(size_t n, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (control_->reports().size() < n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);  // polling the double's record
  }
  // Asked again after the loop, so a report that arrives during the last sleep still counts.
  return control_->reports().size() >= n;
}

// Tells the exit to open a session through the relay's exit side. The tag goes into both the
// session id and the one-time token, and the certificate hash is that of the relay's client side.
void ExitLab::QueueSessionCommand(const std::string& tag) {
  control_->QueueCommand(
      R"({"command":"SSTP_SESSION_OPEN","session_id":"sess-)" + tag +
      R"(","lease_id":"lease-1","account_id":"acct-1","gateway_id":"gateway-1","device_id":"device-1",)"
      R"("assigned_ip":"10.0.0.2","username":"alice","middle_data_host":"10.82.0.1","middle_data_port":)" +
      std::to_string(relayDouble_->exit_port()) + R"(,"one_time_token":"ott-)" + tag +
      R"(","expires_in_ms":15000,"stream_type":"sstp","public_certificate_sha256":")" +
      relayDouble_->client_certificate_hex() + "\"}");
}

bool ExitLab::WaitRegistrations(int n, std::chrono::milliseconds timeout) {
  return service_->WaitCount("/internal/v1/gateways/register", n, timeout);
}

bool ExitLab::WaitSessionReport(int n, std::chrono::milliseconds timeout) {
  // `n` selects the session, not a number of reports: it waits for the first report of "sess-n".
  return service_->WaitCount(control_->path("sessions/sess-" + std::to_string(n) + "/report"), 1, timeout);
}

cli::testing::ProcessOptions ExitLab::CorvelConnect(const std::string& state_dir, bool ipv6) {
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before a process can read it. Each call overwrites the last configuration.
  std::ofstream(dir_ / "x.yaml") << "server_host: \"" << kLabRelayClientSide
                                 << "\"\nserver_port: " << relayDouble_->client_port()
                                 << "\nusername: \"alice\"\npassword: \"" << kLabPassword
                                 << "\"\nverify_cert: true\nca_cert_file: \"" << (dir_ / "client-side.pem")
                                 << "\"\ntun_interface: \"cvtun0\"\nmtu: 1400\nuserspace_routing: true\ntimeout: 30\n"
                                 << (ipv6 ? "enable_ipv6: true\n" : "");
  cli::testing::ProcessOptions po;
  po.argv = {"ip", "netns", "exec", client_->name(), cli::testing::CorvelPath(), "connect", "-c", dir_ / "x.yaml"};
  po.cwd = dir_.path();
  po.env = {{"LANG", "C.UTF-8"}, {"ProgramData", state_dir}};
  return po;
}

// Asks the adapter's address through a socket of the client namespace: no program per
// look, whose fork would charge this process's threads copy-on-write faults.
bool ExitLab::WaitClientAdapter(std::chrono::milliseconds timeout) {
  // The socket stays bound to the client's namespace after RunInside returns, so the queries below
  // see its adapters from any thread.
  int fd = -1;
  (void)client_->RunInside([&] { fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  if (fd < 0) return false;
  const auto end = std::chrono::steady_clock::now() + timeout;
  bool up = false;
  while (!up && std::chrono::steady_clock::now() < end) {
    ifreq req{};
    std::strncpy(req.ifr_name, "cvtun0", IFNAMSIZ - 1);
    // Fails while the adapter does not exist or has no address yet, which only means looking
    // again.
    if (::ioctl(fd, SIOCGIFADDR, &req) == 0) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&req.ifr_addr);
      char text[INET_ADDRSTRLEN] = {};
      // The session's assigned address must be set; an adapter with another one is not up yet.
      up = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) && std::string(text) == "10.0.0.2";
    }
    if (!up) std::this_thread::sleep_for(20ms);  // polling the namespace's adapter
  }
  ::close(fd);
  return up;
}

}  // namespace velora::ternwick::exit
