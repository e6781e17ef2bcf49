/*
 * Carries local TCP connections and UDP conversations to a paired gateway, each through a relay of
 * its own. Starting checks the configuration and session, installs the host route, then opens
 * loopback listeners that share one opener per forward. For UDP, a reader thread sorts datagrams
 * by sender into short queues; a detached thread per sender writes them to its relay while a
 * second thread returns the answers. One mutex per UDP listener guards its table and queues, and
 * the table becoming empty is the sign that its conversation threads are done. Stopping ends the
 * listeners before the route.
 */
#include "desktop/managed/lanpair/visitor.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "desktop/foundation/lan_pair_config.h"
#include "desktop/managed/lanpair/dial.h"
#include "desktop/managed/lanpair/pair_refusal.h"
#include "desktop/managed/lanpair/sockets.h"
#include "desktop/managed/lanpair/udp_source.h"
#include "internal/lanpair/protocol.h"
#include "internal/lanpair/relay.h"
#include "internal/netio/io_errors.h"
#include "internal/netio/socket_ops.h"
#include "internal/netio/tls_conn.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

const netaddr::IPAddr& Loopback4() {
  static const netaddr::IPAddr address = *netaddr::ParseIPAddr("127.0.0.1");
  return address;
}
const netaddr::IPAddr& Loopback6() {
  static const netaddr::IPAddr address = *netaddr::ParseIPAddr("::1");
  return address;
}

// One local UDP conversation: its queue and its end.
struct Conversation {
  std::deque<std::vector<uint8_t>> queue;  // under the listener's lock
  std::condition_variable cv;
  bool ended = false;
};

// Shared by the reader, the detached conversation threads and the stop function, so it lives until
// the last of them lets go.
struct UdpListener {
  int fd;
  LANPairRelayOpener opener;
  Ctx ctx = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable all_ended;
  std::map<std::string, std::shared_ptr<Conversation>> conversations;
  std::thread reader;
};

// One conversation to its end: 60 seconds without a datagram either way, the gateway's
// end, or the listener's stop.
void ProxyConversation(const std::shared_ptr<UdpListener>& listener, const UdpSource& source,
                       const std::shared_ptr<Conversation>& conversation) {
  // Opening runs on the conversation's own thread, so the reader goes on and up to four datagrams
  // wait meanwhile. On failure they are dropped, and the sender's next datagram after removal
  // starts a new attempt.
  Result<std::shared_ptr<lanpair::PairConn>> opened = listener->opener(listener->ctx);
  if (!opened.ok()) return;
  std::shared_ptr<lanpair::PairConn> relay = *opened;
  // Cancelling the context does not by itself wake a thread blocked in the relay; the abort does.
  ScopedOnDone close_on_stop(listener->ctx, [relay] { relay->Abort(); });
  // Traffic in either direction pushes this deadline forward, so only a conversation silent both
  // ways runs out.
  relay->SetDeadline(Clock::now() + lanpair::kUdpIdle);
  std::atomic<bool> returned{false};
  std::thread back([&] {
    std::vector<uint8_t> buffer(lanpair::kMaxDatagram + 1);
    for (;;) {
      Result<size_t> n = relay->Read(buffer);
      if (!n.ok() || SendUdpTo(listener->fd, buffer.data(), *n, source) < 0) break;
      relay->SetDeadline(Clock::now() + lanpair::kUdpIdle);
    }
    ReleaseThreadTlsState();
    // The flag changes under the lock so that the waiting loop below cannot test it, miss the
    // notification and then sleep on.
    std::lock_guard<std::mutex> lock(listener->mu);
    returned = true;
    conversation->cv.notify_all();
  });
  for (;;) {
    std::vector<uint8_t> datagram;
    {
      std::unique_lock<std::mutex> lock(listener->mu);
      conversation->cv.wait(lock, [&] { return !conversation->queue.empty() || returned || listener->ctx->Done(); });
      // An end takes precedence over queued datagrams, which are discarded.
      if (returned || listener->ctx->Done()) break;
      datagram = std::move(conversation->queue.front());
      conversation->queue.pop_front();
    }
    // Written with the lock released, so a slow relay holds up neither the reader nor other
    // conversations.
    if (relay->Write(datagram)) break;
    relay->SetDeadline(Clock::now() + lanpair::kUdpIdle);
  }
  // The abort must precede the join: it wakes the return thread from its read. That thread refers
  // to locals of this function, so returning without joining would leave it with dangling
  // references.
  relay->Abort();
  back.join();
}

void ReadDatagrams(const std::shared_ptr<UdpListener>& listener) {
  // The extra byte exposes oversized datagrams: one longer than the limit fills the limit plus one
  // and is dropped below instead of being forwarded cut.
  std::vector<uint8_t> buffer(lanpair::kMaxDatagram + 1);
  while (!listener->ctx->Done()) {
    UdpSource source;
    const long n = ReceiveUdpFrom(listener->fd, buffer.data(), buffer.size(), &source);
    if (n < 0) {
      // An empty socket is waited on for at most 250 ms at a time, so the loop sees a cancelled
      // context soon even if nothing arrives.
      if (!LastSocketErrorRetry()) break;
      (void)PollSocket(listener->fd, kSocketReadable, 250);
      continue;
    }
    if (!IsLoopbackSource(source) || static_cast<size_t>(n) > lanpair::kMaxDatagram) continue;
    std::lock_guard<std::mutex> lock(listener->mu);
    const std::string key = SourceKey(source);
    auto it = listener->conversations.find(key);
    if (it == listener->conversations.end()) {
      // With 64 senders in the table a new one is ignored, while datagrams of known senders still
      // pass.
      if (listener->conversations.size() >= kLANPairMaxConversations) continue;
      auto conversation = std::make_shared<Conversation>();
      it = listener->conversations.emplace(key, conversation).first;
      // A conversation that fails at once still needs the lock to erase its entry. The reader
      // holds it until the datagram is queued, so `it` stays valid.
      std::thread([listener, source, conversation, key] {
        ProxyConversation(listener, source, conversation);
        ReleaseThreadTlsState();
        std::lock_guard<std::mutex> lock(listener->mu);
        listener->conversations.erase(key);
        listener->all_ended.notify_all();
      }).detach();
    }
    // Never waits for a conversation: a full queue drops the datagram.
    if (it->second->queue.size() < kLANPairConversationQueue) {
      it->second->queue.emplace_back(buffer.begin(), buffer.begin() + n);
      it->second->cv.notify_all();
    }
  }
  // Needed when the loop ended on a socket error rather than a stop; otherwise idle conversations
  // would keep the wait below from finishing until their deadlines.
  listener->ctx->Cancel();
  std::unique_lock<std::mutex> lock(listener->mu);
  for (auto& [key, conversation] : listener->conversations) conversation->cv.notify_all();
  // The detached threads cannot be joined, so the reader outlasts them. Joining the reader
  // therefore covers every conversation.
  listener->all_ended.wait(lock, [&] { return listener->conversations.empty(); });
}

}  // namespace

std::function<void()> serveLANPairUDP(int fd, LANPairRelayOpener opener) {
  auto listener = std::make_shared<UdpListener>();
  listener->fd = fd;
  listener->opener = std::move(opener);
  listener->reader = std::thread([listener] { ReadDatagrams(listener); });
  // Copies of the returned function share the flag, so repeated calls cannot join twice or close a
  // descriptor number that has since been reused.
  return [listener, done = std::make_shared<std::once_flag>()] {
    std::call_once(*done, [&] {
      {
        std::lock_guard<std::mutex> lock(listener->mu);
        listener->ctx->Cancel();
        for (auto& [key, conversation] : listener->conversations) conversation->cv.notify_all();
      }
      // The socket closes only after the join, because return threads may send on it until then.
      listener->reader.join();
      CloseSocket(listener->fd);
    });
  };
}

lanPairVisitorRuntime::~lanPairVisitorRuntime() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The list is emptied under the lock but the stops run outside it, as each blocks until its
    // threads end. Swapping also means no listener is stopped twice.
    listeners.swap(listeners_);
  }
  for (auto& stop : listeners) stop();
}

Error lanPairVisitorRuntime::listen(const netaddr::IPAddr& loopback, uint16_t port, LANPairRelayOpener opener,
                                    const std::string& protocol) {
  const char* family = loopback.is4 ? "4" : "6";
  std::function<void()> stop;
  if (protocol == "tcp") {
    Result<int> fd = ListenLANPair(std::string("tcp") + family, loopback, port);
    if (!fd.ok()) return Errorf("listen on paired TCP loopback port %d: %w", port, fd.error());
    // Runs once per accepted connection, so each gets its own relay, opened under the handler's
    // context.
    stop = serveLANPairTCP(*fd, [opener](const Ctx& ctx, int local_fd, const std::function<void()>&) {
      auto local = std::make_shared<lanpair::SocketConn>(local_fd, true);
      Result<std::shared_ptr<lanpair::PairConn>> relay = opener(ctx);
      if (!relay.ok()) return;  // closing the local connection is the only answer
      (void)lanpair::ProxyTCP(ctx, local, *relay);
    });
  } else {
    Result<int> fd = ListenLANPair(std::string("udp") + family, loopback, port);
    if (!fd.ok()) return Errorf("listen on paired UDP loopback port %d: %w", port, fd.error());
    stop = serveLANPairUDP(*fd, std::move(opener));
  }
  std::lock_guard<std::mutex> lock(mu_);
  listeners_.push_back(std::move(stop));
  return {};
}

Error lanPairVisitorRuntime::stop() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard<std::mutex> lock(mu_);
    listeners.swap(listeners_);
  }
  // Listeners go first so that their relays have ended before the route they use is withdrawn.
  for (auto& stop : listeners) stop();
  return route_->Stop();
}

Error startLANPairVisitor(lanPairVisitorRuntime& runtime, const LANPairVisitorConfig& config,
                          const LANPairVisitorSession& session, Clock::duration apply_limit) {
  if (!config.Enabled) return {};
  Result<LANPairEndpoint> gateway = parseLANPairEndpoint(config.GatewayEndpoint);
  if (!gateway.ok()) return gateway.error();
  const Error kFamily = Error::New("paired gateway requires a different negotiated tunnel address of the same family");
  std::optional<netaddr::IPAddr> local4 = netaddr::ParseIPAddr(session.local_ipv4);
  if (!local4 || !local4->is4) return kFamily;
  // The tunnel address must match the gateway's family: an IPv6 gateway needs local_ipv6, though
  // the IPv4 text must parse in either case.
  const std::optional<netaddr::IPAddr> local = gateway->Address.is4 ? local4 : session.local_ipv6;
  if (!local || local->IsUnspecified() || local->is4 != gateway->Address.is4 || local->bytes == gateway->Address.bytes) {
    return kFamily;
  }
  if (session.tun_index < 1) return Error::New("cannot identify the visitor VPN interface");
  if (session.server_transport.empty()) return kErrConnClosing;
  std::optional<netaddr::IPAddr> server = netaddr::ParseIPAddr(session.server_transport);
  if (!server) return Error::New("cannot protect the underlying SSTP transport address");
  // A mapped IPv6 form is reduced to its last four bytes, so the route owner receives the server
  // as plain IPv4 text.
  if (server->Is4In6()) server = netaddr::IPAddrFromBytes(std::span<const uint8_t>(server->bytes).subspan(12));
  Result<lanpair::PublicKey> gateway_key = parseLANPairPublicKey(config.GatewayPublicKey);
  if (!gateway_key.ok()) return gateway_key.error();
  Result<lanpair::PairedTlsConfig> tls = lanpair::ClientTLS(session.identity, *gateway_key);
  if (!tls.ok()) return tls.error();

  const std::string ipv6_text = session.local_ipv6 ? netaddr::FormatIPAddr(*session.local_ipv6) : "";
  if (Error err = runtime.route().Start(session.tun_name, session.local_ipv4, ipv6_text,
                                         {netaddr::FormatIPAddr(*server)})) {
    return err;
  }
  // Once the route owner has started, failures go through here to undo the listeners and route; an
  // error from that cleanup is joined to the first.
  auto fail = [&runtime](Error err) { return Error::Join({err, runtime.stop()}); };
  const std::string host_prefix = netaddr::FormatIPAddr(gateway->Address) + (gateway->Address.is4 ? "/32" : "/128");
  {
    const Ctx apply = Context::WithTimeout(Context::Background(), apply_limit);
    // The route is in place before any listener exists, so the first local connection can already
    // use it.
    if (Error err = runtime.route().Apply(apply, {host_prefix})) return fail(err);
  }

  auto shared_tls = std::make_shared<lanpair::PairedTlsConfig>(*tls);
  const physicalSocketControl control = lanPairInterfaceControl(session.tun_index);
  const std::string network = local->is4 ? "tcp4" : "tcp6";
  auto refusals = std::make_shared<LANPairRefusalLog>(session.log);
  const std::string gateway_text = LANPairEndpointText(gateway->Address, gateway->Port);
  for (const LANPairForward& forward : config.Forwards) {
    // Targets are parsed one by one, so a bad third forward also closes the listeners of the first
    // two.
    Result<LANPairEndpoint> target = parseLANPairEndpoint(forward.Target);
    if (!target.ok()) return fail(target.error());
    lanpair::Target wire{forward.Protocol, target->Address, target->Port};
    // Everything is captured by value because the opener outlives this function; the TLS settings
    // and refusal log are shared by all forwards.
    LANPairRelayOpener opener = [session_current = session.session_current, shared_tls, control, network,
                                 endpoint = *gateway, local_address = *local, wire, refusals, gateway_text,
                                 target_text = LANPairEndpointText(target->Address, target->Port)](const Ctx& ctx)
        -> Result<std::shared_ptr<lanpair::PairConn>> {
      if (session_current && !session_current()) return kErrConnClosing;
      // One time limit covers both the dial and the opening exchange.
      const Ctx setup = Context::WithTimeout(ctx, lanpair::kSetupLimit);
      Result<int> fd = DialLANPairSocket(setup, network, endpoint.Address, endpoint.Port, control, local_address);
      Result<std::shared_ptr<lanpair::PairConn>> opened =
          fd.ok() ? lanpair::Open(setup, *fd, shared_tls.get(), wire) : fd.error();
      // A stop of the visitor ends set-ups too; that is no refusal.
      if (!opened.ok() && !ctx->Done()) {
        // Whether the dial succeeded is passed along, separating an unreachable gateway from a
        // failure after connecting.
        refusals->VisitorRefused(gateway_text, target_text, LANPairVisitorRefusal(opened.error(), fd.ok()));
      }
      return opened;
    };
    if (Error err = runtime.listen(Loopback4(), forward.LocalPort, opener, forward.Protocol)) return fail(err);
    if (!gateway->Address.is4 || !target->Address.is4) {
      if (Error err = runtime.listen(Loopback6(), forward.LocalPort, opener, forward.Protocol)) return fail(err);
    }
  }
  return {};
}

}  // namespace velora
