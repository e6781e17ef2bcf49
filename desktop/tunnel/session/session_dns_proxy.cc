/*
 * Runs the local DNS proxy for a connection and returns the server list the system should use: the
 * proxy's address, or the given servers when the proxy is disabled or its optional start fails.
 * The proxy pointer, the stop counter and the configured callback share one mutex, held only to
 * read or change them. Starting and stopping happen outside it, so a start compares the counter
 * before and after to notice a stop that came in between. System DNS changes are passed on to the
 * wrapped service.
 */
#include "desktop/tunnel/session/session_dns_proxy.h"

#include "internal/netaddr/host_port.h"
#include "internal/netaddr/ip_address.h"
#include "internal/netio/io_errors.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

using L = TunnelLogLevel;

bool IsLoopback(const std::string& text) {
  auto ip = netaddr::ParseIPAddr(text);
  if (!ip) return false;
  if (ip->is4) return ip->bytes[0] == 127;
  static const std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == kLoopback6;
}

}  // namespace

Error validateDNSProxySystemDNS(const DnsProxy* proxy) {
  if (proxy == nullptr) return Error();
  const std::string port = proxy->GetListenPort();
  const std::string address = proxy->GetListenAddr();
  if (port != "53" && IsLoopback(address)) {
    return Errorf("dns proxy bound to loopback %s on non-standard port %s", address, port);
  }
  return Error();
}

// A null log is replaced by a default one, so the methods can log without a null check.
SessionDnsProxy::SessionDnsProxy(std::shared_ptr<Config> config, std::shared_ptr<const TunnelLog> log,
                                 std::shared_ptr<SessionDnsServices> system, DnsProxyOptions options)
    : config_(std::move(config)),
      log_(log ? std::move(log) : std::make_shared<TunnelLog>()),
      system_(std::move(system)),
      options_(std::move(options)) {}

void SessionDnsProxy::SetNetworkConfigured(std::function<bool()> configured) {
  std::lock_guard<std::mutex> lock(mu_);
  configured_ = std::move(configured);
}

std::shared_ptr<DnsProxy> SessionDnsProxy::proxy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return proxy_;
}

// Compares before resetting, because the caller stopped its proxy without the lock and another
// thread may have stored a different one since. That newer proxy must stay.
void SessionDnsProxy::clearProxy(const std::shared_ptr<DnsProxy>& proxy) {
  std::lock_guard<std::mutex> lock(mu_);
  if (proxy_ == proxy) proxy_.reset();
}

Result<std::vector<std::string>> SessionDnsProxy::StartProxy(const std::vector<std::string>& servers) {
  if (!config_->DnsProxyConfig.Enabled) return servers;
  // The tunnel carries no IPv6 address yet, so the remote group gets no IPv6 source.
  const std::vector<std::string> tunnelIPv6 = {""};
  std::shared_ptr<DnsProxy> running = proxy();
  if (running) {
    log_->Raw(L::kDebug, "NET", "Reusing existing DNS proxy (reconnect), updating VPN bind address");
    // After a reconnect the tunnel address may differ, so the kept proxy gets the new source
    // address. Without a local address the old binding stays.
    if (!config_->LocalIP.empty()) {
      running->UpdateVPNBindAddr(config_->LocalIP, tunnelIPv6);
      log_->Raw(L::kDebug, "NET", "DNS proxy VPN bind address updated to %s", config_->LocalIP);
    }
    // The reused proxy passes the same check as a new one; on failure it is stopped and forgotten,
    // so the next start creates a fresh proxy.
    if (Error err = validateDNSProxySystemDNS(running.get())) {
      running->Stop();
      clearProxy(running);
      return err;
    }
    return std::vector<std::string>{running->GetListenAddr()};
  }

  // The counter is read before the slow start. If it is 3 here and StopProxy runs meanwhile, it
  // reads 4 afterwards, and the start knows it was overtaken.
  uint64_t stopsBefore = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopsBefore = stops_;
  }
  log_->Raw(L::kDebug, "NET", "Starting local DNS proxy...");
  // Decided on the format text, so a line below the log level (the engine writes some
  // per query) is never rendered.
  auto logger = [log = log_](std::string_view format, std::span<const FmtArg> args) {
    const L level = format.find("load remote policies failed") != std::string_view::npos ? L::kWarn : L::kDebug;
    if (!log->Enabled(level)) return;
    log->Raw(level, "NET", "[DNS] %s", FormatArgs(format, args));
  };
  auto started = std::make_shared<DnsProxy>(config_->DnsProxyConfig, logger, options_);
  if (!config_->LocalIP.empty()) started->SetVPNBindAddr(config_->LocalIP, tunnelIPv6);
  // A background context: no connection event cancels the start.
  if (Error err = started->StartContext(Context::Background())) {
    started->Stop();
    // The strict full tunnel sends no query around the proxy: the connection ends.
    if (config_->DnsProxyConfig.strictFullTunnel) {
      log_->Raw(L::kError, "NET",
                "DNS proxy start failed: %v; the strict full tunnel allows no direct DNS, so the connection ends", err);
      return Errorf("start the DNS proxy of the strict full tunnel: %w", err);
    }
    // This path returns success with the servers unchanged and leaves proxy_ empty, which is how
    // StartRequiredProxy recognises the fallback.
    log_->Raw(L::kWarn, "NET", "DNS proxy start failed: %v, falling back to direct DNS", err);
    return servers;
  }
  bool overtaken = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Comparing and storing under one lock leaves no gap: a stop either raises the counter first
    // and is seen here, or comes later and finds the stored proxy.
    overtaken = stops_ != stopsBefore;
    if (!overtaken) proxy_ = started;
  }
  if (overtaken) {
    log_->Raw(L::kDebug, "NET", "Stopping local DNS proxy: the connection ended while it started");
    started->Stop();
    return kErrConnClosing;
  }
  if (Error err = validateDNSProxySystemDNS(started.get())) {
    started->Stop();
    clearProxy(started);
    return err;
  }
  const std::string address = started->GetListenAddr();
  const std::string port = started->GetListenPort();
  if (port == "53") {
    log_->Raw(L::kInfo, "NET", "DNS proxy started on %s:53, system DNS set to %s", address, address);
  } else {
    log_->Raw(L::kWarn, "NET", "DNS proxy on non-standard port %s:%s. System DNS set to %s but may require manual resolver config",
              address, port, address);
  }
  return std::vector<std::string>{address};
}

Result<std::vector<std::string>> SessionDnsProxy::StartRequiredProxy(const std::vector<std::string>& servers) {
  if (!config_->DnsProxyConfig.Enabled) return servers;
  Result<std::vector<std::string>> started = StartProxy(servers);
  if (!started.ok()) return started.error();
  // StartProxy also succeeds when it falls back to direct DNS, so success alone does not prove
  // that a proxy runs.
  std::shared_ptr<DnsProxy> running = proxy();
  if (!running) return Error::New("the local DNS proxy did not start");
  // StartProxy only warns about another port on a non-loopback address; here that is an error, and
  // the proxy is stopped before returning.
  if (running->GetListenPort() != "53") {
    running->Stop();
    clearProxy(running);
    return Error::New("split DNS requires a local proxy on port 53");
  }
  return started;
}

Error SessionDnsProxy::SetupSystemDns(const std::string& adapter_name, const std::vector<std::string>& servers) {
  return system_->SetupSystemDns(adapter_name, servers);
}

Error SessionDnsProxy::StopProxy() {
  std::shared_ptr<DnsProxy> running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted even when no proxy is stored, since that is exactly the state while a start is under
    // way.
    ++stops_;
    // The move empties proxy_, so a second stop finds nothing and returns success.
    running = std::move(proxy_);
  }
  if (!running) return Error();
  log_->Raw(L::kDebug, "NET", "Stopping local DNS proxy...");
  return running->Stop();
}

Error SessionDnsProxy::RestoreSystemDns() { return system_->RestoreSystemDns(); }

void SessionDnsProxy::LoadRemotePoliciesAfterHealthCheck() {
  std::shared_ptr<DnsProxy> running;
  std::function<bool()> configured;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running = proxy_;
    configured = configured_;
  }
  // Both values were copied under the lock, so the callback runs without it and may call back into
  // this object. With no callback set, the network counts as configured.
  if (running && (!configured || configured())) running->LoadRemotePoliciesAfterHealthCheck();
}

std::string SessionDnsProxy::ListenAddress() const {
  std::shared_ptr<DnsProxy> running = proxy();
  if (!running) return "";
  const std::string host = running->GetListenAddr();
  const std::string port = running->GetListenPort();
  return netaddr::JoinHostPort(host, port);
}

}  // namespace velora
