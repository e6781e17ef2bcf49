// netstack_throughput: measures bulk TCP transfers from the kernel into a sink.
//
//   netstack_throughput stack <flows> <MiB per flow>   kernel client -> TUN -> harness -> stack
//   netstack_throughput veth  <flows> <MiB per flow>   kernel client -> veth -> kernel server
//
// Prints one line: "<mode> flows=<n> bytes=<total> seconds=<s> MBps=<rate> cpu_s_per_GB=<c>
// client_retransmits=<segments the client sent again> stack_inbound_dropped=<n> failed=<n>".
// CPU is this process's user plus system time, which covers both ends (and, for the
// stack, the harness and the TUN device). Needs root (network namespaces).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ternwick/netstack/stack_harness_test_util.h"
#include "ternwick/netstack/tcp_endpoint.h"
#include "testsupport/netns.h"
#include "testsupport/process_cpu.h"

using namespace velora;
using namespace velora::netstack;

namespace {

// Sends `bytes` to target:port from inside `ns`, then waits for the server's close.
bool SendAll(const testsupport::NetNs& ns, const std::string& target, uint16_t port, uint64_t bytes) {
  int fd = -1;
  // A socket stays in the network namespace it was created in, so only this call has to run
  // inside; connecting and sending work from outside.
  if (ns.RunInside([&] { fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }) || fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, target.c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return false;
  }
  std::vector<char> buf(1 << 16, 'x');
  uint64_t left = bytes;
  while (left > 0) {
    // Without MSG_NOSIGNAL, a connection closed by the peer would kill the process with SIGPIPE
    // instead of failing this one flow.
    ssize_t n = send(fd, buf.data(), std::min<uint64_t>(left, buf.size()), MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return false;
    }
    // A send may accept fewer bytes than asked for.
    left -= uint64_t(n);
  }
  // Closes only the sending half: the server reads end of stream, while this side can still wait
  // for its close.
  shutdown(fd, SHUT_WR);
  char c;
  // Waiting here makes the measured time cover delivery to the server, not just the copy into the
  // local send buffer.
  while (recv(fd, &c, 1, 0) > 0) {
  }
  close(fd);
  return true;
}

// The client namespace's count of retransmitted TCP segments (RetransSegs).
long long RetransSegs(const testsupport::NetNs& ns) {
  // Stays -1 if the file can't be opened or has no such column.
  long long value = -1;
  (void)ns.RunInside([&] {
    // The path must name the calling thread: /proc/self would show the namespace of the main
    // thread.
    FILE* f = std::fopen("/proc/thread-self/net/snmp", "r");
    if (!f) return;
    char header[1024], values[1024];
    // The file has two lines per protocol, first the names and then the values, so they are read
    // in pairs.
    while (std::fgets(header, sizeof header, f) && std::fgets(values, sizeof values, f)) {
      if (std::strncmp(header, "Tcp:", 4) != 0) continue;
      int column = 0, wanted = -1;
      // strtok remembers a single position, so the names are scanned to the end before the values
      // are started. The "Tcp:" label counts as column 0 in both lines, which keeps their indexes
      // aligned.
      for (char* t = std::strtok(header, " \n"); t; t = std::strtok(nullptr, " \n"), ++column) {
        if (std::strcmp(t, "RetransSegs") == 0) wanted = column;
      }
      column = 0;
      for (char* t = std::strtok(values, " \n"); t; t = std::strtok(nullptr, " \n"), ++column) {
        if (column == wanted) value = std::atoll(t);
      }
    }
    std::fclose(f);
  });
  return value;
}

// Server side of one veth flow: discards data until the client's half-close, then closes, which
// ends the wait in SendAll. Takes ownership of `fd`.
void Drain(int fd) {
  std::vector<char> buf(1 << 16);
  while (recv(fd, buf.data(), buf.size(), 0) > 0) {
  }
  close(fd);
}

}  // namespace

// Sets up the server side for the chosen mode, then drives both modes with the same client code so
// that their figures can be compared. Exits with 2 on wrong usage, 1 if the setup or a flow
// failed, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s stack|veth <flows> <MiB per flow>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int flows = std::atoi(argv[2]);
  // MiB to bytes: 64 becomes 67,108,864.
  const uint64_t per_flow = uint64_t(std::atoll(argv[3])) << 20;
  std::unique_ptr<testing::StackHarness> harness;
  // A placeholder that only veth mode replaces. It is declared out here because the namespaces
  // must live until the end of main.
  Result<testsupport::VethPair> veth = Error::New("unused");
  const testsupport::NetNs* client_ns = nullptr;
  std::string target;
  int listener = -1;
  if (mode == "stack") {
    testing::HarnessOptions o;
    o.prefix = "vbench";
    // The counterpart of Drain: reads until end of stream or an error, then closes so that the
    // client's wait ends.
    auto h = testing::StackHarness::Create(o, [](std::shared_ptr<Forwarder::Request> req) {
      auto ep = req->CreateEndpoint();
      req->Complete(!ep.ok());
      if (!ep.ok()) return;
      std::vector<uint8_t> buf(1 << 16);
      while (true) {
        auto n = (*ep)->Read(buf);
        if (!n.ok() || *n == 0) break;
      }
      (*ep)->Close();
    });
    if (!h.ok()) {
      std::fprintf(stderr, "harness: %s\n", h.error().message().c_str());
      return 1;
    }
    harness = std::move(*h);
    client_ns = &harness->ns();
    target = "198.18.100.1";
  } else {
    veth = testsupport::VethPair::Create("vbenchv");
    if (!veth.ok()) {
      std::fprintf(stderr, "veth: %s\n", veth.error().message().c_str());
      return 1;
    }
    client_ns = veth->a.get();
    target = veth->b_addr;
    // Only the creation has to happen in the server's namespace; the bind and listen below then
    // apply there. The zeroed address accepts connections to any address of that namespace.
    veth->b->RunInside([&] { listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5201);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener, 64) != 0) {
      std::perror("listen");
      return 1;
    }
  }
  std::thread acceptor;
  std::vector<std::thread> servers;
  // Stack mode has no listener, as the harness handler takes its connections.
  if (listener >= 0) {
    acceptor = std::thread([&] {
      for (int i = 0; i < flows; ++i) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        servers.emplace_back(Drain, fd);
      }
    });
  }
  // The retransmission and CPU counters are cumulative, so they are read after the setup and only
  // the differences are reported.
  const long long retrans0 = RetransSegs(*client_ns);
  const double cpu0 = testsupport::ProcessCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  std::atomic<int> failed{0};
  for (int i = 0; i < flows; ++i) {
    clients.emplace_back([&] {
      if (!SendAll(*client_ns, target, 5201, per_flow)) failed.fetch_add(1);
    });
  }
  for (auto& t : clients) t.join();
  // The clock stops once every client has seen its server's close or failed, before the server
  // threads are joined.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = testsupport::ProcessCpuSeconds() - cpu0;
  const long long retrans = RetransSegs(*client_ns) - retrans0;
  // The acceptor must end first: it alone adds to `servers`, so after this join the vector can be
  // walked without a lock.
  if (acceptor.joinable()) acceptor.join();
  for (auto& t : servers) t.join();
  if (listener >= 0) close(listener);
  // This is the amount requested, not a count of bytes delivered, so the rates are meaningful only
  // with failed=0.
  const double total = double(per_flow) * flows;
  const unsigned long long stack_dropped = harness ? harness->stack()->Stats().inbound_dropped : 0;
  // Rates use decimal units although the argument is in MiB: 1,024 MiB in one second prints as
  // 1073.7 MBps.
  std::printf("%s flows=%d bytes=%.0f seconds=%.3f MBps=%.1f cpu_s_per_GB=%.3f client_retransmits=%lld stack_inbound_dropped=%llu failed=%d\n",
              mode.c_str(), flows, total, seconds, total / seconds / 1e6, cpu / (total / 1e9), retrans, stack_dropped, failed.load());
  return failed.load() ? 1 : 0;
}
