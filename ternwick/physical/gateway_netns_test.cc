// End to end: the kernel of a client namespace talks through a TUN device to the gateway
// in this process; the gateway dials from an "exit" namespace joined by a veth pair to a
// "target" namespace with the servers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <fstream>
#include <regex>
#include <semaphore>
#include <thread>

#include "ternwick/packetgateway/errors.h"
#include "ternwick/packetgateway/fair_queue.h"
#include "ternwick/packetgateway/gateway.h"
#include "ternwick/packetgateway/gateway_rig_test_util.h"
#include "ternwick/packetgateway/native_socket_test_util.h"
#include "ternwick/packetgateway/native_tcp_sample_test_util.h"
#include "ternwick/packetgateway/socket_options.h"
#include "ternwick/packetgateway/socket_gateway.h"
#include "ternwick/physical/owned_conn.h"

namespace velora::packetgateway {
namespace {

using testsupport::NetNs;

constexpr const char* kGatewayIP = testing::kRigGatewayIP;
constexpr const char* kTargetIP = testing::kRigTargetIP;
constexpr size_t kBlob = 64 * 1024;
constexpr size_t kPatternBytes = 64 << 20;

int socketIn(const NetNs& ns, int type) {
  int fd = -1;
  EXPECT_FALSE(ns.RunInside([&] { fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0); }));
  return fd;
}

sockaddr_in addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

void setTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool sendAll(int fd, const void* data, size_t n) {
  auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Reads to end of stream; false on an error or timeout.
bool readAll(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
    out.append(buf, size_t(n));
  }
}

std::string sha256(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// TCP servers in the target namespace. Port 80 answers any request with the blob; port
// 81 reads to end of stream and then answers with the byte count; port 82 holds every
// connection open and silent; port 83 sends 32 MiB at once; port 84 sends 64 MiB in which
// the byte at offset o is o mod 251.
class Servers {
 public:
  Servers(const NetNs& ns, std::string blob) : blob_(std::move(blob)) {
    for (uint16_t port : {80, 81, 82, 83, 84}) {
      int fd = socketIn(ns, SOCK_STREAM);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a = addr(kTargetIP, port);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      EXPECT_EQ(::listen(fd, 512), 0);
      listeners_.push_back(fd);
      threads_.emplace_back([this, fd, port] { acceptLoop(fd, port); });
    }
  }
  ~Servers() {
    for (int fd : listeners_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    std::lock_guard lock(mu_);
    for (auto& t : handlers_) t.join();
    for (int fd : held_) ::close(fd);
    for (int fd : listeners_) ::close(fd);
  }
  size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  void acceptLoop(int listener, uint16_t port) {
    for (;;) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      setTimeouts(fd, 20);
      std::lock_guard lock(mu_);
      if (port == 82) {
        held_.push_back(fd);
        continue;
      }
      handlers_.emplace_back([this, fd, port] {
        if (port == 84) {
          std::string chunk(1 << 20, '\0');
          for (size_t sent = 0; sent < kPatternBytes; sent += chunk.size()) {
            for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char((sent + i) % 251);
            if (!sendAll(fd, chunk.data(), chunk.size())) break;
          }
        } else if (port == 83) {
          const std::string chunk(1 << 20, 'x');
          for (int i = 0; i < 32 && sendAll(fd, chunk.data(), chunk.size()); ++i) {
          }
        } else if (port == 80) {
          std::string request;
          char c;
          while (request.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) request += c;
          sendAll(fd, blob_.data(), blob_.size());
        } else {
          std::string all;
          readAll(fd, all);
          std::string answer = "got " + std::to_string(all.size());
          sendAll(fd, answer.data(), answer.size());
        }
        ::close(fd);
      });
    }
  }

  std::string blob_;
  std::vector<int> listeners_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<std::thread> handlers_;
  std::vector<int> held_;
};

// unbound on the target, answering host.test. with 192.0.2.7.
class Resolver {
 public:
  explicit Resolver(const NetNs& ns) {
    conf_ = "/tmp/velora-gw-unbound-" + std::to_string(::getpid()) + ".conf";
    std::ofstream(conf_) << "server:\n  interface: " << kTargetIP
                         << "\n  port: 53\n  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
                            "  pidfile: \"\"\n  use-syslog: no\n  access-control: 0.0.0.0/0 allow\n"
                            "  local-zone: \"test.\" static\n  local-data: \"host.test. A 192.0.2.7\"\n";
    std::vector<std::string> args = {"ip", "netns", "exec", ns.name(), "unbound", "-d", "-c", conf_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnp(&pid_, "ip", nullptr, nullptr, argv.data(), environ);
    // Ready once it answers.
    for (int i = 0; i < 100 && !ready(ns); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Resolver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(conf_.c_str());
  }

 private:
  static bool ready(const NetNs& ns) {
    std::string out;
    return !ns.Exec({"dig", "+short", "+time=1", "+tries=1", std::string("@") + kTargetIP, "host.test"}, &out) &&
           out.find("192.0.2.7") != std::string::npos;
  }
  pid_t pid_ = -1;
  std::string conf_;
};

class GatewayNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root";
    auto rig = testing::GatewayRig::Create();
    ASSERT_TRUE(rig.ok()) << rig.error().message();
    rig_ = std::move(*rig);
    std::string blob(kBlob, '\0');
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = char((i * 2654435761u) >> 13);
    blobHash_ = sha256(blob);
    servers_ = std::make_unique<Servers>(rig_->target(), blob);
  }

  void TearDown() override {
    if (rig_) rig_->Stop();
    servers_.reset();
  }

  void startGateway(std::function<void(Config&)> change = nullptr) { ASSERT_FALSE(rig_->Start(change)); }
  void stopGateway() { rig_->Stop(); }
  Snapshot snap() { return rig_->Snapshot(); }

  // The connected socket, or -1 with the connect's error number in `error`.
  int connectTo(uint16_t port, int* error = nullptr) {
    int fd = socketIn(rig_->client(), SOCK_STREAM);
    setTimeouts(fd, 20);
    sockaddr_in a = addr(kTargetIP, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (error) *error = errno;
      ::close(fd);
      return -1;
    }
    return fd;
  }

  bool download() {
    int fd = connectTo(80);
    if (fd < 0) return false;
    const char req[] = "GET / HTTP/1.0\r\n\r\n";
    std::string body;
    bool ok = sendAll(fd, req, sizeof req - 1) && readAll(fd, body) && sha256(body) == blobHash_;
    ::close(fd);
    return ok;
  }

  // Reads port 84's stream to its end; the number of bytes that arrived in order, or -1
  // at the first byte out of pattern.
  int64_t patternDownload() {
    int fd = connectTo(84);
    if (fd < 0) return -1;
    std::vector<char> buffer(1 << 16);
    int64_t at = 0;
    for (;;) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i, ++at) {
        if (uint8_t(buffer[size_t(i)]) != uint8_t(at % 251)) {
          ::close(fd);
          return -1;
        }
      }
    }
    ::close(fd);
    return at;
  }

  std::string dig() {
    std::string out;
    rig_->client().Exec({"dig", "+short", "+time=1", "+tries=1", std::string("@") + kTargetIP, "host.test"}, &out);
    return out;
  }

  std::unique_ptr<testing::GatewayRig> rig_;
  std::unique_ptr<Servers> servers_;
  std::string blobHash_;
};

TEST_F(GatewayNetnsTest, EverySendProfileCarriesALargeTransferIntact) {
  for (TCPSendProfile profile : {1, 2, 3, 4}) {
    SCOPED_TRACE(int(profile));
    startGateway([profile](Config& c) { c.TCPSendProfile = profile; });
    EXPECT_EQ(patternDownload(), int64_t(kPatternBytes));
    Snapshot s = snap();
    EXPECT_EQ(s.QuotaDrops, 0u) << s.ToJSON();
    stopGateway();
  }
}

// Resource profiles tune the buffers as the transfer runs; the window credit rewrites
// every segment toward the client; the pacer (at a rate that still finishes in seconds)
// paces what enters the stack.
TEST_F(GatewayNetnsTest, EveryResourceProfileCarriesALargeTransferIntact) {
  struct Case {
    ResourceProfile profile;
    int64_t feedBits;
  };
  for (const Case& c : {Case{1, 0}, Case{2, 0}, Case{2, 1'000'000'000}}) {
    SCOPED_TRACE(int(c.profile));
    SCOPED_TRACE(c.feedBits);
    startGateway([&](Config& config) {
      config.ResourceProfile = c.profile;
      config.TCPFeedBandwidthBitsPerSecond = c.feedBits;
      config.Budget = Budget::NewChild(config.HostBudget, memoryLimit(c.profile));
    });
    EXPECT_EQ(patternDownload(), int64_t(kPatternBytes));
    Snapshot s = snap();
    EXPECT_TRUE(s.Windows.Enabled);
    EXPECT_EQ(s.Windows.ColdSlots, 24);
    EXPECT_GT(s.Windows.AdvertisementClamps, 0u);
    EXPECT_EQ(s.Windows.AdvertisementInvalidDrops + s.Windows.AdvertisementHandshakeDrops, 0u);
    EXPECT_EQ(s.FeedPacing.Enabled, c.feedBits > 0);
    if (c.feedBits > 0) {
      EXPECT_GE(s.FeedPacing.GrantedBytes, uint64_t(kPatternBytes));
    }
    EXPECT_EQ(s.QuotaDrops, 0u) << s.ToJSON();
    stopGateway();
  }
}

// The exit session's outer connection as its inspector reports it: established, steady,
// a little older at every query.
class steadyOuterConnection : public NativeTCPReaderInspector {
 public:
  packetgateway::NativeTCPReaderSnapshot NativeTCPReaderSnapshot() override {
    return testing::UsableTCPSample(40'000, 443, ++queries_);
  }

 private:
  std::atomic<uint64_t> queries_{0};
};

// With the send-pressure probe the tuner reads the outer connection once a pass and
// grows send buffers only through the probe; the transfer arrives intact.
TEST_F(GatewayNetnsTest, SendPressureProbeCarriesALargeTransferIntact) {
  auto outer = std::make_shared<steadyOuterConnection>();
  startGateway([&](Config& config) {
    config.ResourceProfile = 1;
    config.TCPFeedBandwidthBitsPerSecond = 1'000'000'000;
    config.TCPSendPressureProbe = true;
    config.TCPSendPressureTransport = outer;
    config.LocalDiagnostics = true;
    config.Budget = Budget::NewChild(config.HostBudget, memoryLimit(1));
  });
  EXPECT_EQ(patternDownload(), int64_t(kPatternBytes));
  Snapshot s = snap();
  EXPECT_TRUE(s.Windows.SendPressureProbeEnabled);
  EXPECT_EQ(s.Windows.SendGrowthPolicy, 2u);
  EXPECT_GT(s.Windows.SendPressureTransportQueries, 0u);
  EXPECT_GE(s.Windows.SendPressureProposals, s.Windows.SendPressureGrowths);
  EXPECT_EQ(s.QuotaDrops, 0u) << s.ToJSON();
  stopGateway();
}

// A dialled socket that takes a receive buffer size as the network exit's connections
// do: it sets it and reports what the kernel applied, or reports `claimed` instead.
class configurableConn : public NativeConn, public HalfCloser, public NativeTCPReceiveBufferConfigurer {
 public:
  configurableConn(std::shared_ptr<NativeConn> inner, int64_t claimed) : inner_(std::move(inner)), claimed_(claimed) {}
  Result<size_t> Read(std::span<uint8_t> out) override { return inner_->Read(out); }
  Result<size_t> Write(std::span<const uint8_t> data) override { return inner_->Write(data); }
  void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }
  void Close() override { inner_->Close(); }
  ConnKind Kind() const override { return inner_->Kind(); }
  Target RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error CloseWrite() override { return dynamic_cast<HalfCloser&>(*inner_).CloseWrite(); }
  Result<appliedBuffers> ConfigureNativeTCPReceiveBuffer(int64_t bytes) override {
    if (Error e = setReceiveBuffer(*inner_, int(bytes))) return e;
    Result<Buffers> got = socketBuffers(*inner_);
    if (!got.ok()) return got.error();
    return appliedBuffers{claimed_ ? claimed_ : got->receive, got->send};
  }

 private:
  std::shared_ptr<NativeConn> inner_;
  const int64_t claimed_;
};

TEST_F(GatewayNetnsTest, NativeReceiveBufferIsReservedPerConnection) {
  struct Case {
    const char* name;
    int64_t claimed;  // 0: what the kernel applied
    bool connected;
  };
  for (const Case& c : {Case{"applied", 0, true}, Case{"read back too large", 600'000, false}}) {
    SCOPED_TRACE(c.name);
    startGateway([&](Config& config) {
      config.ResourceProfile = 1;
      config.NativeTCPReceiveBufferBytes = 262'144;
      config.Budget = Budget::NewChild(config.HostBudget, memoryLimit(1));
      config.DialContext = [dial = SocketDialer(&rig_->exit()), claimed = c.claimed](
                               const Ctx& ctx, const std::string& network,
                               const std::string& address) -> Result<std::shared_ptr<NativeConn>> {
        auto conn = dial(ctx, network, address);
        if (!conn.ok() || network.rfind("tcp", 0) != 0) return conn;
        return std::shared_ptr<NativeConn>(std::make_shared<configurableConn>(*conn, claimed));
      };
    });
    const int64_t before = snap().MemoryBytes;
    // The gateway completes the handshake before it dials, and resets the connection
    // when the dial fails: a connect that returns only after the reset arrived (a busy
    // machine) fails with ECONNRESET instead of returning a socket that is then reset.
    int connectError = 0;
    int fd = connectTo(81, &connectError);
    if (c.connected || fd >= 0) {
      ASSERT_GE(fd, 0) << std::strerror(connectError);
    } else {
      EXPECT_EQ(connectError, ECONNRESET) << std::strerror(connectError);
    }
    Snapshot s;
    for (int i = 0; i < 200; ++i) {
      s = snap();
      if (s.NativeReceive.ConfiguredSockets + s.NativeReceive.ReadbackFailures > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(s.NativeReceive.Enabled);
    EXPECT_EQ(s.NativeReceive.RequestedBytes, 262'144);
    EXPECT_EQ(s.NativeReceive.Attempts, 1u);
    if (c.connected) {
      EXPECT_EQ(s.NativeReceive.ConfiguredSockets, 1u) << s.ToJSON();
      EXPECT_EQ(s.NativeReceive.ReservedBytes, 524'288);
      EXPECT_EQ(s.NativeReceive.ReservedSockets, 1);
      EXPECT_GE(s.NativeReceive.ReceiveMinBytes, 262'144);
      EXPECT_GE(s.MemoryBytes - before, 524'288);
      // Ending the exchange closes the native connection and returns its reservation.
      ::shutdown(fd, SHUT_WR);
      std::string answer;
      EXPECT_TRUE(readAll(fd, answer));
      EXPECT_EQ(answer, "got 0");
    } else {
      EXPECT_EQ(s.NativeReceive.ReadbackFailures, 1u);
      char c1;
      if (fd >= 0) {
        EXPECT_LE(::recv(fd, &c1, 1, 0), 0);  // reset (or closed) by the failed dial
      }
    }
    if (fd >= 0) ::close(fd);
    for (int i = 0; i < 200 && snap().NativeReceive.ReservedBytes != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    s = snap();
    EXPECT_EQ(s.NativeReceive.ReservedBytes, 0);
    EXPECT_EQ(s.NativeReceive.PeakReservedBytes, 524'288);
    stopGateway();
  }
  // Without a configured size nothing is reserved and nothing attempted.
  startGateway();
  EXPECT_TRUE(download());
  Snapshot s = snap();
  EXPECT_FALSE(s.NativeReceive.Enabled);
  EXPECT_EQ(s.NativeReceive.Attempts, 0u);
}

// A flow's pump toward the client enters its read of the silent server a moment after
// the server took the connection (longer on a slow build): waits until `count` inspected
// flows are in that read.
void waitUntilEveryPumpReads(TCPFlowInspector& inspector, size_t count) {
  auto allReading = [&] {
    const std::vector<TCPFlowDiagnostics> seen = inspector.InspectTCPFlows();
    return seen.size() == count && std::all_of(seen.begin(), seen.end(), [](const TCPFlowDiagnostics& f) {
             return f.Pumps.NativeToVirtual.ReadPending;
           });
  };
  for (int i = 0; i < 300 && !allReading(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST_F(GatewayNetnsTest, InspectionReportsTheEightNewestFlows) {
  std::atomic<int> hooked{0};
  startGateway([](Config& config) {
    config.ResourceProfile = 1;
    config.LocalDiagnostics = true;
    config.Budget = Budget::NewChild(config.HostBudget, memoryLimit(1));
  });
  auto& inspector = dynamic_cast<TCPFlowInspector&>(rig_->gateway());
  EXPECT_TRUE(inspector.InspectTCPFlows().empty());
  inspector.SetNativeTCPInspectHook([&](NativeConn&, TCPFlowDiagnostics&) { hooked++; });
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) {
    int fd = connectTo(82);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  for (int i = 0; i < 300 && servers_->held() < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(servers_->held(), 20u);
  waitUntilEveryPumpReads(inspector, kInspectedTCPFlows);
  hooked = 0;
  std::vector<TCPFlowDiagnostics> flows = inspector.InspectTCPFlows();
  ASSERT_EQ(flows.size(), kInspectedTCPFlows);
  for (size_t i = 0; i < flows.size(); ++i) {
    EXPECT_EQ(flows[i].Ordinal, 13 + i);
    EXPECT_EQ(flows[i].TargetPort, 82);
    EXPECT_EQ(flows[i].State, 1u);  // established
    EXPECT_TRUE(flows[i].NativeSocketAttached);
    EXPECT_EQ(flows[i].SendBufferBytes, 131'072);
    // Each held flow's pump toward the client waits in a read of the silent server.
    EXPECT_TRUE(flows[i].Pumps.Enabled);
    EXPECT_TRUE(flows[i].Wait.Fresh);
    EXPECT_EQ(flows[i].Wait.Reason, kWaitNativeData);
    EXPECT_TRUE(flows[i].Pumps.NativeToVirtual.ReadPending);
    EXPECT_EQ(flows[i].NativeSocket.SocketError, NativeSocketError::kUnsupported) << "the rig's sockets have no reader";
  }
  EXPECT_EQ(hooked.load(), 8);
  const LocalDiagnostics d = snap().LocalDiagnostics;
  EXPECT_TRUE(d.Enabled);
  EXPECT_EQ(d.Resources.PeakTCPFlows, 20);
  EXPECT_EQ(d.TCP.EndpointLookups, 20u);
  EXPECT_EQ(d.TCP.SendBufferMin, 131'072);
  EXPECT_GT(d.TCP.TCPInfoSamples, 0u);
  EXPECT_TRUE(d.Windows.Enabled);
  EXPECT_GT(d.Link.WriteCalls, 0u);
  EXPECT_GE(d.Link.AcceptedPackets, 40u) << "at least a SYN-ACK and an ACK per flow";
  EXPECT_GT(d.Link.ObservedPeakPackets, 0);
  for (int fd : fds) ::close(fd);
}

// A dialled connection that also offers the network exit's native TCP reader: the
// physical path's own connection over a duplicate of the socket, so its snapshot reads
// the kernel's record of the very connection the flow uses.
class kernelReaderConn : public NativeConn, public HalfCloser, public NativeTCPReaderInspector {
 public:
  explicit kernelReaderConn(std::shared_ptr<NativeConn> inner) : inner_(std::move(inner)) {
    int fd = -1;
    (void)dynamic_cast<RawSocketAccess&>(*inner_).Control([&](intptr_t handle) {
      fd = ::dup(int(handle));
      return Error();
    });
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    reader_ = std::make_unique<ternwick::physical::ownedConn>(
        fd, ConnKind::kStream, Target{inner_->RemoteAddr().addr, ntohs(local.sin_port)}, inner_->RemoteAddr(),
        std::weak_ptr<ternwick::physical::connOwner>());
  }
  Result<size_t> Read(std::span<uint8_t> out) override { return inner_->Read(out); }
  Result<size_t> Write(std::span<const uint8_t> data) override { return inner_->Write(data); }
  void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }
  void Close() override {
    inner_->Close();
    reader_->Close();
  }
  ConnKind Kind() const override { return inner_->Kind(); }
  Target RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error CloseWrite() override { return dynamic_cast<HalfCloser&>(*inner_).CloseWrite(); }
  packetgateway::NativeTCPReaderSnapshot NativeTCPReaderSnapshot() override { return reader_->NativeTCPReaderSnapshot(); }

 private:
  std::shared_ptr<NativeConn> inner_;
  std::unique_ptr<ternwick::physical::ownedConn> reader_;
};

TEST_F(GatewayNetnsTest, InspectionReadsTheKernelsRecordOfTheNativeConnection) {
  startGateway([&](Config& config) {
    config.ResourceProfile = 1;
    config.LocalDiagnostics = true;
    config.Budget = Budget::NewChild(config.HostBudget, memoryLimit(1));
    config.DialContext = [dial = SocketDialer(&rig_->exit())](
                             const Ctx& ctx, const std::string& network,
                             const std::string& address) -> Result<std::shared_ptr<NativeConn>> {
      auto conn = dial(ctx, network, address);
      if (!conn.ok() || network.rfind("tcp", 0) != 0) return conn;
      return std::shared_ptr<NativeConn>(std::make_shared<kernelReaderConn>(*conn));
    };
  });
  int fd = connectTo(82);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 300 && servers_->held() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(servers_->held(), 1u);
  auto& inspector = dynamic_cast<TCPFlowInspector&>(rig_->gateway());
  waitUntilEveryPumpReads(inspector, 1);
  std::vector<TCPFlowDiagnostics> flows = inspector.InspectTCPFlows();
  ASSERT_EQ(flows.size(), 1u);
  const TCPFlowDiagnostics& f = flows[0];
  EXPECT_TRUE(f.NativeSocketAttached);
  const NativeTCPReaderSnapshot& n = f.NativeSocket;
  EXPECT_TRUE(n.Supported);
  EXPECT_EQ(n.SocketError, NativeSocketError::kNone);
  EXPECT_EQ(n.RemotePort, 82);
  EXPECT_TRUE(n.LocalPortKnown);
  EXPECT_TRUE(n.TCPInfo.Known);
  EXPECT_EQ(n.TCPInfo.ReturnedBytes, 88u);
  EXPECT_EQ(n.TCPInfo.StateRaw, 4u) << "established";
  EXPECT_TRUE(f.Wait.NativeWindowKnown);
  EXPECT_GT(f.Wait.CurrentNativeWindow, 0u);
  EXPECT_EQ(f.Wait.Reason, kWaitNativeData);
  ::close(fd);
}

TEST_F(GatewayNetnsTest, ParallelDownloadsArriveIntact) {
  startGateway();
  constexpr int kDownloads = 100;
  // Each open TCP flow holds 512 KiB of the 16 MiB session budget until it retires, so a
  // session carries about 25 flows at once (finished ones hold theirs until they retire);
  // more would be refused by design.
  std::counting_semaphore<> open(12);
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kDownloads; ++i) {
    // A burst within the new-flow bucket, then at most 64 new flows a second.
    if (i >= 16) std::this_thread::sleep_for(std::chrono::milliseconds(17));
    open.acquire();
    clients.emplace_back([&] {
      good += download();
      open.release();
    });
  }
  for (auto& t : clients) t.join();
  Snapshot s = snap();
  EXPECT_EQ(good.load(), kDownloads) << s.ToJSON();
  EXPECT_EQ(s.QuotaDrops, 0u) << s.ToJSON();
}

// A download in progress while idle connections take the session budget to its last
// byte: the download still completes, and the first connection the budget cannot take
// is refused with a reset and counted.
TEST_F(GatewayNetnsTest, FullSessionBudgetKeepsAdmittedFlowsMoving) {
  startGateway();
  int download = connectTo(83);
  ASSERT_GE(download, 0);
  std::vector<char> buf(1 << 16);
  size_t got = 0;
  while (got < (1 << 20)) {
    ssize_t n = ::recv(download, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    got += size_t(n);
  }
  std::vector<int> idle;
  bool refused = false;
  for (int i = 0; i < 64 && !refused; ++i) {
    int fd = connectTo(82);
    if (fd < 0) {
      refused = errno == ECONNREFUSED;
      break;
    }
    idle.push_back(fd);
  }
  EXPECT_TRUE(refused) << "the budget never refused a connection";
  EXPECT_GE(snap().QuotaDrops, 1u);
  // What the flows left over goes to other holders (datagrams, fragments, output).
  const auto& session = rig_->session();
  const int64_t rest = session->limit() - session->Usage().first;
  ASSERT_TRUE(session->Reserve(rest));
  for (;;) {
    ssize_t n = ::recv(download, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += size_t(n);
  }
  EXPECT_EQ(got, size_t(32) << 20) << "the admitted download stalled";
  session->Release(rest);
  ::close(download);
  for (int fd : idle) ::close(fd);
}

TEST_F(GatewayNetnsTest, FlowLimitResetsTheNextConnection) {
  startGateway([](Config& c) { c.Limits.TCPFlows = 8; });
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    int fd = connectTo(82);
    ASSERT_GE(fd, 0) << i;
    held.push_back(fd);
  }
  EXPECT_EQ(connectTo(82), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(snap().QuotaDrops, 1u);
  EXPECT_EQ(snap().TCPFlows, 8);
  for (int fd : held) ::close(fd);
}

TEST_F(GatewayNetnsTest, ClientFinHalfClosesTheNativeSocket) {
  startGateway();
  int fd = connectTo(81);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "hello", 5));
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  EXPECT_TRUE(readAll(fd, answer));
  EXPECT_EQ(answer, "got 5");
  ::close(fd);
}

// A client that stops reading a fast download: the exit's kernel holds no more for the
// native socket than the flow's reservation charges for it.
TEST_F(GatewayNetnsTest, StalledClientLeavesOnlyTheChargedBytesInTheExitKernel) {
  startGateway();
  int fd = connectTo(83);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::string out;
  ASSERT_FALSE(rig_->exit().Exec({"ss", "-tmnH", "dst", std::string(kTargetIP) + ":83"}, &out));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(skmem:\(r(\d+),rb(\d+))"))) << out;
  const int64_t held = std::stoll(m[1]), buffer = std::stoll(m[2]);
  EXPECT_GT(held, 0) << out;
  EXPECT_LE(held, 2 * kNativeTCPReceiveBuffer) << out;
  EXPECT_LE(buffer, 2 * kNativeTCPReceiveBuffer) << out;
  ::close(fd);
}

TEST_F(GatewayNetnsTest, SilentTargetAfterClientFinEndsAfterTheStall) {
  startGateway([](Config& c) { c.Limits.TCPStall = 1'000'000'000; });
  int fd = connectTo(82);
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_WR);
  auto start = std::chrono::steady_clock::now();
  std::string rest;
  readAll(fd, rest);  // ends by end of stream or reset once the stall passes
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_GE(took, std::chrono::milliseconds(900));
  ::close(fd);
}

TEST_F(GatewayNetnsTest, DNSThroughTheGatewayAndThePublicPolicy) {
  Resolver resolver(rig_->target());
  startGateway();
  EXPECT_NE(dig().find("192.0.2.7"), std::string::npos);
  stopGateway();

  startGateway([](Config& c) {
    c.Policy = nullptr;
    c.DNS = {Address::Parse(kTargetIP)};
  });
  EXPECT_NE(dig().find("192.0.2.7"), std::string::npos);
  stopGateway();

  startGateway([](Config& c) {
    c.Policy = nullptr;
    c.DNS = {Address::Parse(kTargetIP)};
    c.LocalPrefixes = {Prefix::Parse("10.77.0.0/24")};
  });
  EXPECT_EQ(dig().find("192.0.2.7"), std::string::npos);
  EXPECT_GE(snap().DeniedTargets, 1u);
}

// Sends one UDP datagram from the client and returns the ICMP error the kernel queued
// for it: (origin address, type, code, info), or type -1 when none came.
struct Queued {
  std::string offender;
  int type = -1, code = -1;
  uint32_t info = 0;
};

Queued sendAndReadError(int fd, size_t size) {
  std::vector<char> payload(size, 'x');
  ::send(fd, payload.data(), payload.size(), 0);
  for (int i = 0; i < 40; ++i) {
    pollfd p{fd, POLLERR, 0};
    ::poll(&p, 1, 50);
    char control[512];
    char data[2048];
    iovec iov{data, sizeof data};
    sockaddr_in from{};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) continue;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      auto* ee = reinterpret_cast<sock_extended_err*>(CMSG_DATA(c));
      Queued q;
      q.type = ee->ee_type;
      q.code = ee->ee_code;
      q.info = ee->ee_info;
      auto* off = reinterpret_cast<sockaddr_in*>(SO_EE_OFFENDER(ee));
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &off->sin_addr, text, sizeof text);
      q.offender = text;
      return q;
    }
  }
  return Queued{};
}

int errorSocket(const NetNs& ns, uint16_t port) {
  int fd = socketIn(ns, SOCK_DGRAM);
  int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  sockaddr_in a = addr(kTargetIP, port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

TEST_F(GatewayNetnsTest, TimeExceededFromTheGatewayAddress) {
  startGateway();
  int fd = errorSocket(rig_->client(), 9);
  int ttl = 1;
  setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  Queued q = sendAndReadError(fd, 32);
  EXPECT_EQ(q.type, 11);
  EXPECT_EQ(q.offender, kGatewayIP);
  ::close(fd);
}

// A don't-fragment datagram of 1,450 payload bytes must come back as fragmentation
// needed with MTU 1,400, which the client's kernel then keeps for the route.
void expectLearnt1400(const NetNs& client) {
  int fd = errorSocket(client, 9);
  int df = IP_PMTUDISC_DO;
  setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &df, sizeof df);
  Queued q = sendAndReadError(fd, 1450);
  EXPECT_EQ(q.type, 3);
  EXPECT_EQ(q.code, 4);
  EXPECT_EQ(q.info, 1400u);
  std::string route;
  client.Exec({"ip", "route", "get", kTargetIP}, &route);
  EXPECT_NE(route.find("mtu 1400"), std::string::npos) << route;
  ::close(fd);
}

TEST_F(GatewayNetnsTest, TooBigForTheTargetMTU) {
  startGateway([](Config& c) { c.TargetMTU = 1400; });
  expectLearnt1400(rig_->client());
}

TEST_F(GatewayNetnsTest, TooBigForTheExitLink) {
  ASSERT_FALSE(rig_->exit().Exec({"ip", "link", "set", rig_->exitDevice(), "mtu", "1400"}));
  startGateway();
  expectLearnt1400(rig_->client());
  EXPECT_EQ(snap().UDPTruncated, 1u);
}

TEST_F(GatewayNetnsTest, CloseDuringLiveFlows) {
  Resolver resolver(rig_->target());
  startGateway();
  int held = connectTo(82);
  ASSERT_GE(held, 0);
  EXPECT_NE(dig().find("192.0.2.7"), std::string::npos);
  Snapshot live = snap();
  EXPECT_EQ(live.TCPFlows, 1);
  EXPECT_EQ(live.UDPFlows, 1);
  rig_->gateway().Close();
  EXPECT_TRUE(rig_->gateway().Inject(std::vector<uint8_t>(40, 0x45)).Is(kErrGatewayClosed));
  // Only the output queue's own reservation is left in the session.
  EXPECT_EQ(rig_->session()->Usage().first, 2 << 20);
  stopGateway();
  EXPECT_EQ(rig_->host()->Usage().first, 0);
  ::close(held);
}

}  // namespace
}  // namespace velora::packetgateway
