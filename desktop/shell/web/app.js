// The window of corveldesk: profiles, connect and disconnect, status and traffic,
// enrollment, the activity log and network repair, the advanced settings editor, the LAN
// gateway controls and the network exit, in seven languages. It talks to the program only
// through window.GUIApp and window.corvelEvents (docs/desktop-page-bridge.md); without
// them (an ordinary browser) it runs against a preview adapter that simulates everything.
// Outside text (log lines, invitation fields, route reports, account labels, error texts)
// is always set as text, never as markup. The pure parts are exported for node's tests;
// importing the module where there is no page element starts nothing.

import { LOCALE_TABLES } from "./locales.js";
// ---------------------------------------------------------------------------
// Texts. Each id has a Simplified Chinese and an English form; the other languages
// translate the English form through the tables of locales.js.

export const PAGE_TEXTS = {
  productName: ["Velora", "Velora"],
  appSubtitle: ["SSTP 安全连接", "SSTP secure connection"],
  nativeMode: ["桌面客户端", "Desktop client"],
  previewMode: ["浏览器预览", "Browser preview"],
  previewSavedPassword: ["预览密码已保存", "Preview password saved"],
  language: ["语言", "Language"],
  systemLanguage: ["跟随系统", "System"],
  networkExit: ["网络出口", "Network exit"],
  connection: ["连接", "Connection"],
  profile: ["配置", "Profile"],
  status: ["状态", "Status"],
  disconnected: ["未连接", "Disconnected"],
  disconnectedRecoveryPending: ["未连接（待恢复网络）", "Disconnected (network recovery pending)"],
  recoveryPendingHint: ["上次连接的网络设置尚未完全恢复，请修复网络。", "Network settings of the last connection were not fully restored. Repair the network."],
  connecting: ["正在连接", "Connecting"],
  authenticating: ["正在认证", "Authenticating"],
  configuring_network: ["正在配置网络", "Configuring network"],
  connected: ["已安全连接", "Securely connected"],
  reconnecting: ["正在重新连接", "Reconnecting"],
  disconnecting: ["正在断开", "Disconnecting"],
  error: ["连接错误", "Connection error"],
  disconnectedHint: ["选择配置后点击连接。", "Choose a profile and connect."],
  connectingHint: ["正在联系服务器。", "Contacting the server."],
  authenticatingHint: ["正在验证账户。", "Verifying the account."],
  configuringNetworkHint: ["正在设置路由和 DNS。", "Setting up routes and DNS."],
  connectedHint: ["流量正通过加密隧道传输。", "Traffic flows through the encrypted tunnel."],
  reconnectingHint: ["连接中断，正在重试。", "The connection dropped; retrying."],
  disconnectingHint: ["正在关闭隧道并恢复网络。", "Closing the tunnel and restoring the network."],
  connectionErrorHint: ["连接失败，请查看活动日志。", "The connection failed. See the activity log."],
  server: ["服务器", "Server"],
  serverPlaceholder: ["vpn.example.com", "vpn.example.com"],
  port: ["端口", "Port"],
  username: ["用户名", "Username"],
  usernamePlaceholder: ["输入用户名", "Enter your username"],
  password: ["密码", "Password"],
  passwordPlaceholder: ["输入密码", "Enter your password"],
  savedPassword: ["已保存密码，可直接连接。", "A saved password will be used."],
  passwordStoredOnConnect: ["连接成功后将保存密码。", "The password is saved when you connect."],
  show: ["显示", "Show"],
  hide: ["隐藏", "Hide"],
  rememberPassword: ["记住密码", "Remember password"],
  verifyCertificate: ["验证服务器证书", "Verify server certificate"],
  certificateEnabled: ["证书验证已开启。", "Certificate verification is on."],
  certificateDisabled: ["证书验证已关闭，连接可能被冒充。", "Certificate verification is off; the server could be impersonated."],
  recommended: ["推荐", "Recommended"],
  advanced: ["高级", "Advanced"],
  dnsServers: ["DNS 服务器", "DNS servers"],
  dnsPlaceholder: ["以逗号分隔", "Separated by commas"],
  mtu: ["MTU", "MTU"],
  routeMetric: ["路由跃点", "Route metric"],
  defaultRoute: ["默认路由走隧道", "Default route through the tunnel"],
  autoReconnect: ["自动重连", "Reconnect automatically"],
  save: ["保存", "Save"],
  saved: ["已保存", "Saved"],
  connect: ["连接", "Connect"],
  disconnect: ["断开", "Disconnect"],
  serverRequired: ["请输入服务器地址", "Enter a server address"],
  usernameRequired: ["请输入用户名", "Enter a username"],
  passwordRequired: ["请输入密码", "Enter a password"],
  invalidPort: ["端口必须在 1 到 65535 之间", "Port must be between 1 and 65535"],
  invalidMTU: ["MTU 必须在 576 到 65535 之间", "MTU must be between 576 and 65535"],
  invalidIPv6MTU: ["IPv6 需要至少 1280 字节的隧道 MTU", "IPv6 requires a tunnel MTU of at least 1280 bytes"],
  invalidRouteMetric: ["路由跃点必须是 0 到 65535 之间的整数", "Route metric must be an integer between 0 and 65535"],
  session: ["会话", "Session"],
  assignedIP: ["分配地址", "Assigned address"],
  duration: ["时长", "Duration"],
  downloaded: ["已下载", "Downloaded"],
  uploaded: ["已上传", "Uploaded"],
  activity: ["活动", "Activity"],
  logs: ["日志", "Logs"],
  diagnostics: ["诊断", "Diagnostics"],
  all: ["全部", "All"],
  info: ["信息", "Info"],
  warnings: ["警告", "Warnings"],
  errors: ["错误", "Errors"],
  clear: ["清除", "Clear"],
  noLogs: ["暂无日志", "No log entries"],
  diagnosticsTitle: ["网络修复", "Network repair"],
  diagnosticsHint: ["断开后可恢复本机路由和 DNS 设置。", "While disconnected, local routes and DNS settings can be restored."],
  previewRepair: ["预览修复", "Preview repair"],
  repairNow: ["立即修复", "Repair now"],
  repairConfirm: ["这将修改本机路由和 DNS 设置。是否继续？", "This will modify local routes and DNS settings. Continue?"],
  repairConnected: ["请先断开 VPN 再修复网络设置。", "Disconnect the VPN before repairing network settings."],
  repairSuccess: ["修复完成", "Repair finished"],
  repairFailed: ["修复失败", "Repair failed"],
  working: ["处理中…", "Working…"],
  closeNotice: ["关闭窗口后连接保留在托盘中；退出会停止共享并断开 VPN", "Closing the window keeps connections in the tray; Quit stops sharing and disconnects VPN"],
  previewNotice: ["这是浏览器预览，所有操作均为模拟。", "This is a browser preview; every operation is simulated."],
  operationFailed: ["操作失败", "Operation failed"],
  loading: ["正在加载…", "Loading…"],
  profilesTitle: ["连接配置", "Connection profiles"],
  profilesHint: ["选择或新建一个配置。", "Choose or create a profile."],
  newProfile: ["新建连接", "New connection"],
  newProfileName: ["新连接", "New connection"],
  profileName: ["配置名称", "Profile name"],
  deleteProfile: ["删除", "Delete"],
  deleteConfirm: ["删除此连接配置及其保存的密码？", "Delete this connection profile and its saved password?"],
  importProfile: ["导入", "Import"],
  enrollmentSaved: ["设备已注册：", "Device registered: "],
  clientRole: ["客户端", "Client"],
  invalidInvitation: ["设备邀请无效或已损坏。", "The device invitation is invalid or damaged."],
  exportProfile: ["导出", "Export"],
  exportLogs: ["导出日志", "Export logs"],
  exit: ["退出", "Quit"],
  workspaceTitle: ["连接设置", "Connection settings"],
  workspaceHint: ["编辑服务器、账户和网络选项。", "Edit the server, account and network options."],
  networkInterface: ["网络接口", "Network interface"],
  automaticInterface: ["自动", "Automatic"],
  refreshInterfaces: ["刷新", "Refresh"],
  networkInterfaceHint: ["自动选择：{label}", "Automatic choice: {label}"],
  networkInterfaceUnavailable: ["所选网络接口不可用", "The chosen network interface is unavailable"],
  interfacesLoading: ["正在读取网络接口…", "Reading network interfaces…"],
  interfacesFailed: ["无法读取网络接口", "Network interfaces could not be read"],
  interfaceGateway: ["网关", "Gateway"],
  interfaceLocked: ["连接期间不能更改。", "Cannot be changed while connected."],
  unavailable: ["不可用", "Unavailable"],
  connectionDetails: ["连接详情", "Connection details"],
  noServer: ["未设置服务器", "No server"],
  protocol: ["协议", "Protocol"],
  encryptedTunnel: ["加密隧道", "Encrypted tunnel"],
  connectNow: ["立即连接", "Connect now"],
  activityToggle: ["活动", "Activity"],
  closePanel: ["关闭", "Close"],
  emptyLogsHint: ["连接后这里会显示日志。", "Log lines appear here once you connect."],
  caCertPath: ["CA 证书路径", "CA certificate path"],
  reconnectAttempts: ["重连次数", "Reconnect attempts"],
  reconnectDelay: ["重连间隔（秒）", "Reconnect interval (seconds)"],
  logLevel: ["日志级别", "Log level"],
  enableTunnelIPv6: ["隧道 IPv6", "Tunnel IPv6"],
  blockIPv6: ["阻止本机 IPv6 泄漏", "Block local IPv6 leaks"],
  registerDevice: ["注册设备", "Register device"],
  advancedFeatures: ["高级设置", "Advanced settings"],
  cnRoutesReady: ["已填入直连路由订阅。", "The direct route subscription is filled in."],
  directRoutesCleared: ["直连路由已清空。", "Direct routes cleared."],
  gatewayServicesMigrationConfirm: ["网关将改为仅共享列出的服务。是否继续？", "The gateway will share only the listed services. Continue?"],
  stopLocalLANGateway: ["停止局域网共享", "Stop LAN sharing"],
  cancel: ["取消", "Cancel"],
  stopLocalLANGatewayConfirm: ["停止本次连接的局域网共享？VPN 将保持连接。", "Stop LAN sharing for this connection? The VPN stays connected."],
  localLANGatewaySharing: ["正在共享局域网服务", "Sharing LAN services"],
  localLANGatewayPaired: ["正在向已配对访客共享", "Sharing with paired visitors"],
  localLANGatewayStopped: ["局域网共享已停止", "LAN sharing stopped"],
  backToConnection: ["返回连接", "Back to connection"],
  advancedSaveHint: ["只保存修改过的设置。", "Only changed settings are saved."],
  gatewayReportSubmitted: ["路由已上报", "Routes reported"],
  gatewayReportStatus: ["路由审批状态", "Route approval status"],
  gatewayNoReports: ["没有路由记录", "No route reports"],
  routePending: ["待审批", "Pending"],
  routeApproved: ["已批准", "Approved"],
  routeRevoked: ["已撤销", "Revoked"],
  enrollmentHint: ["使用管理员提供的一次性令牌注册本设备。", "Register this device with the one-time token from your administrator."],
  controlURL: ["控制 API 地址", "Control API address"],
  accountID: ["账户 ID", "Account ID"],
  deviceName: ["设备名称", "Device name"],
  oneTimeToken: ["一次性令牌", "One-time token"],
  syncRoutes: ["连接后同步授权路由", "Sync authorized routes after connecting"],
  registerSave: ["注册并保存", "Register and save"],
  importConnectionFile: ["导入连接文件", "Import connection file"],
  profileCount: ["{count} 个配置", "{count} profiles"],
  ready: ["就绪", "Ready"],
  security: ["安全", "Security"],
  noProfiles: ["还没有配置", "No profiles yet"],
  profilesUnreadable: ["无法读取已保存的配置，未做任何更改。", "Saved profiles cannot be read. Nothing was changed."],
  autoReconnectShort: ["自动重连", "Auto reconnect"],
  previewUnavailable: ["此操作需要桌面客户端。", "This operation needs the desktop program."],
  lanKeyUnavailable: ["局域网公钥配对需要更新的桌面客户端。", "LAN public key pairing requires an updated desktop client."],
};

// The advanced settings editor.
export const ADVANCED_TEXTS = {
  device: ["设备身份", "Device identity"],
  route: ["IP 路由", "IP routing"],
  authorized: ["授权路由", "Authorized routes"],
  dns: ["DNS 路由", "DNS routing"],
  gateway: ["局域网网关", "LAN gateway"],
  pairing: ["局域网配对", "LAN pairing"],
  defaultTraffic: ["其他流量走隧道", "Send other traffic through the tunnel"],
  directRoutes: ["直连地址或网段（每行一个）", "Direct addresses or networks (one per line)"],
  directRoutesURL: ["直连路由订阅地址", "Direct route subscription address"],
  useCNRoutes: ["使用中国大陆直连列表", "Use the mainland China direct list"],
  clearDirectRoutes: ["清空直连路由", "Clear direct routes"],
  httpWarning: ["此地址使用未加密的 HTTP，内容可能被篡改。", "This address uses unencrypted HTTP; its content could be altered in transit."],
  account: ["账户 ID", "Account ID"],
  deviceID: ["设备 ID", "Device ID"],
  configuredIP: ["VPN 地址", "VPN address"],
  deviceHint: ["由注册写入，只读。", "Written by registration; read-only."],
  routeEnabled: ["连接后同步授权路由", "Sync authorized routes after connecting"],
  controlURL: ["控制 API 地址", "Control API address"],
  dnsEnabled: ["启用本地 DNS 代理", "Enable the local DNS proxy"],
  listen: ["本地监听地址", "Local listen address"],
  localCountry: ["本地国家代码", "Local country code"],
  localDNS: ["本地上游（直连）", "Local upstreams (direct)"],
  remoteDNS: ["远程上游（经 VPN）", "Remote upstreams (through the VPN)"],
  upstreamHint: ["每行一个，例如 udp 223.5.5.5:53 或 doh https://dns.example/dns-query", "One per line, e.g. udp 223.5.5.5:53 or doh https://dns.example/dns-query"],
  cacheSize: ["缓存条目", "Cache entries"],
  timeout: ["查询超时（毫秒）", "Query timeout (ms)"],
  policies: ["域名规则（每行一个）", "Domain rules (one per line)"],
  policiesHint: ["例如 suffix example.com = remote", "For example suffix example.com = remote"],
  policiesURL: ["远程规则地址", "Remote rules address"],
  dnsLog: ["记录查询", "Log queries"],
  gatewayEnabled: ["启用局域网网关", "Enable the LAN gateway"],
  gatewayID: ["网关名称", "Gateway name"],
  lanInterface: ["局域网适配器名称", "LAN adapter name"],
  publishedCIDRs: ["发布的网段", "Published networks"],
  allowedSources: ["允许的来源", "Allowed sources"],
  routedGateway: ["路由网关", "Routed gateway"],
  restrictServices: ["仅共享指定服务", "Restrict to services"],
  serviceGrants: ["服务列表", "Service grants"],
  serviceGrantsHint: ["每行一个，例如 TCP 192.168.1.10:445", "One per line, e.g. TCP 192.168.1.10:445"],
  gatewayPairingRequired: ["要求访客公钥配对", "Require visitor public-key pairing"],
  gatewayPairingPort: ["配对端口", "Pairing port"],
  gatewayPairingKeys: ["访客公钥（每行一个）", "Visitor public keys (one per line)"],
  gatewayPairingSaved: ["此网关已保存为配对网关。", "This gateway is saved as a paired gateway."],
  manageForwarding: ["管理 IPv4 转发", "Manage IPv4 forwarding"],
  probes: ["健康探测", "Health probes"],
  probesHint: ["每行一个：网段 = IP:端口", "One per line: network = IP:port"],
  pairedGatewayHint: ["配对网关不使用系统转发。", "A paired gateway does not use system forwarding."],
  gatewayHint: ["网关与默认路由、授权路由同步互斥。", "The gateway excludes the default route and authorized route sync."],
  pairingPublicKey: ["本设备公钥", "This device's public key"],
  pairingShowPublicKey: ["显示公钥", "Show public key"],
  pairingVisitorEnabled: ["启用配对访问", "Paired access on"],
  pairingGatewayEndpoint: ["网关隧道端点", "Gateway tunnel endpoint"],
  pairingGatewayKey: ["网关公钥", "Gateway public key"],
  pairingForwards: ["本地端口转发（每行一个）", "Local port forwards (one per line)"],
  reportRoutes: ["上报路由", "Report routes"],
  listRoutes: ["查看路由", "List routes"],
  reportHint: ["断开时可上报或查询网关路由。", "While disconnected, gateway routes can be reported or listed."],
};

// Messages of the advanced settings checks, by number.
export const CHECK_TEXTS = {
  1: ["IP 路由下的直连规则必须是 IPv4/IPv6 地址或 CIDR，例如 192.168.1.0/24。", "Direct rules under IP routing must be IPv4/IPv6 addresses or CIDRs, e.g. 192.168.1.0/24."],
  2: ["直连路由订阅必须使用 HTTP(S)，且不含凭据或片段。", "The direct route subscription must use HTTP(S) without credentials or a fragment."],
  3: ["授权路由同步与局域网网关不能同时启用。", "Authorized route sync and LAN gateway cannot be enabled together."],
  4: ["请先注册本设备。账户、设备 ID 和 VPN 用户名必须与注册身份一致。", "Register this device first. Account, device ID and VPN username must match the registered identity."],
  5: ["路由同步和网关上报需要验证证书。", "Route sync and gateway reporting require certificate verification."],
  6: ["高级路由和网关要求关闭用户态路由。", "Advanced routing and gateway require userspace routing to be disabled."],
  7: ["路由同步需要不含凭据、查询或片段的 HTTPS 控制地址。", "Route sync requires an HTTPS control URL without credentials, query or fragment."],
  8: ["启用局域网网关前，请在 IP 路由中关闭其他流量走隧道。", "Disable default traffic through the tunnel under IP routing before enabling the LAN gateway."],
  9: ["局域网网关模式无效。", "The LAN gateway mode is invalid."],
  10: ["仅共享服务的局域网网关支持 Windows 和 macOS。", "The service-restricted LAN gateway supports Windows and macOS."],
  11: ["配对网关需要控制 API 地址和证书验证，并关闭普通 IPv4 转发。", "A paired gateway requires a control API URL and certificate verification, with ordinary IPv4 forwarding disabled."],
  12: ["网关名称必须为 1–15 个字母、数字、下划线、点或连字符。", "Gateway name must contain 1–15 letters, digits, underscores, dots or hyphens."],
  13: ["请输入有效的局域网适配器名称，例如 {adapter}。", "Enter a valid LAN adapter name, such as {adapter}."],
  14: ["请使用互不重叠的规范 IP CIDR。最多允许 64 对来源与发布网段。", "Use non-overlapping canonical IP CIDRs. Up to 64 source and published network pairs are allowed."],
  15: ["路由网关使用主机上配置的转发。", "Routed gateways use forwarding configured on the host."],
  16: ["IPv6 网段需要配对服务网关或路由网关。", "IPv6 networks require a paired service gateway or a routed gateway."],
  17: ["Windows 要求恰好一个来源 CIDR。", "Windows requires exactly one source CIDR."],
  18: ["网关控制地址需要 HTTPS（仅环回地址允许 HTTP），且不含凭据、查询或片段。", "Gateway control URL requires HTTPS (HTTP is allowed only on loopback), without credentials, query or fragment."],
  19: ["受管网关的每个发布网段都需要健康探测，批准后才能可用。", "Every published network on a managed gateway requires a health probe before it can become available after approval."],
  20: ["健康探测必须使用“发布网段 = IP:TCP 端口”，地址在该网段内，端口为 1–65535。", "Health probes must use “published CIDR = IP:TCP port” with an address inside that network and port 1–65535."],
  21: ["仅共享服务模式最多支持 64 个服务条目。", "Service-restricted mode supports up to 64 service entries."],
  22: ["每个服务需要 TCP 或 UDP，以及发布子网内的 IP 地址和 1 到 65535 的端口。", "Each service needs TCP or UDP and an IP address inside a published subnet with a port from 1 to 65535."],
  23: ["请删除重复的服务条目。", "Remove duplicate service entries."],
  24: ["配对端口必须为 1 到 65535。", "The pairing port must be from 1 to 65535."],
  25: ["请输入最多 64 个不同的 Ed25519 公钥。", "Enter up to 64 distinct Ed25519 public keys."],
  26: ["配对访问仅在 Windows 和 macOS 上可用。", "Paired access is available on Windows and macOS."],
  27: ["配对访问需要证书验证，并关闭本地网关、默认路由、授权路由同步和用户态路由。", "Paired access requires certificate verification, with the local gateway, default route, authorized route sync, and userspace routing disabled."],
  28: ["请输入网关的隧道 IP 地址和端口，以及其 Ed25519 公钥。", "Enter the gateway’s tunnel IP address and port, plus its Ed25519 public key."],
  29: ["请输入 1–64 条本地端口转发。", "Enter 1–64 local port forwards."],
  30: ["转发格式为“TCP 或 UDP 本地端口 = 局域网 IP:端口”。", "Enter forwards as “TCP or UDP local-port = LAN IP:port”."],
  31: ["每种协议的本地端口只能使用一次。", "Use each local port only once per protocol."],
  32: ["DNS 监听地址必须为 IP:端口，例如 127.0.0.1:53。", "DNS listen address must use IP:port, e.g. 127.0.0.1:53."],
  33: ["DNS 缓存大小和查询超时必须是正整数。", "DNS cache size and query timeout must be positive integers."],
  34: ["本地国家代码必须是两个字母，例如 CN。", "Local country code must contain two letters, e.g. CN."],
  35: ["请至少配置一个本地 DNS 上游。只有授权全隧道可在为空时使用物理网卡 DNS。", "Configure at least one local DNS upstream. Only authorized full tunnel can use physical adapter DNS when empty."],
  36: ["请至少配置一个远程 DNS 上游。", "Configure at least one remote DNS upstream."],
  37: ["DNS 上游无效。请使用 udp/tcp/dot 主机:端口 或 doh HTTPS 地址。", "Invalid DNS upstream. Use udp/tcp/dot host:port or doh HTTPS URL."],
  38: ["授权路由全隧道要求 DNS 上游使用明确的 IPv4/IPv6 地址。", "Full tunnel with authorized routing requires explicit IPv4/IPv6 addresses for DNS upstreams."],
  39: ["全隧道模式下本地和远程 DNS 必须使用不同的 IP 地址。", "Local and remote DNS must use different IP addresses in full tunnel mode."],
  40: ["远程域名规则需要不含凭据或片段的 HTTP(S) 地址。", "Remote domain rules require an HTTP(S) URL without credentials or fragment."],
  41: ["域名规则无效。请使用 suffix 域名 = local/remote/block 或 keyword 文本 = local/remote/block。", "Invalid domain rule. Use suffix domain = local/remote/block or keyword text = local/remote/block."],
};

// The network exit panel.
export const EXIT_TEXTS = {
  title: ["网络出口", "Network exit"],
  hint: ["与平台授权用户共享本机的互联网连接。", "Share this computer's internet connection with platform-authorized users."],
  off: ["已关闭", "Off"],
  authorizing: ["正在授权", "Authorizing"],
  connecting: ["正在连接", "Connecting"],
  ready: ["就绪", "Ready"],
  in_use: ["使用中", "In use"],
  reconnecting: ["正在重新连接", "Reconnecting"],
  stopping: ["正在停止", "Stopping"],
  unavailable: ["不可用", "Unavailable"],
  auth_required: ["需要登录", "Sign in required"],
  connections: ["连接", "Connections"],
  received: ["已接收", "Received"],
  sent: ["已发送", "Sent"],
  identity: ["出口账户", "Exit account"],
  signedOut: ["未登录", "Signed out"],
  signedIn: ["已登录", "Signed in"],
  account: ["账户", "Account"],
  password: ["密码", "Password"],
  platform: ["平台地址", "Platform address"],
  login: ["登录", "Sign in"],
  logout: ["退出登录", "Sign out"],
  refresh: ["刷新授权", "Refresh access"],
  scope: ["共享范围：平台授权用户", "Sharing scope: platform-authorized users"],
  scopeHint: ["只有平台授权的用户可以使用此出口。", "Only users authorized by the platform can use this exit."],
  consent: ["我同意共享本机的互联网连接", "I agree to share this computer's internet connection"],
  consentError: ["请先勾选同意共享。", "Tick the consent box first."],
  ipv6: ["共享 IPv6", "Share IPv6"],
  resume: ["启动时恢复", "Resume on launch"],
  resumeHint: ["下次启动程序时自动恢复出口。", "Start the exit again when the program starts."],
  start: ["开始共享", "Start sharing"],
  stop: ["停止", "Stop"],
  cancel: ["取消", "Cancel"],
  diagnostics: ["导出诊断", "Export diagnostics"],
  unsupported: ["此平台不支持网络出口。", "The network exit is not supported on this platform."],
  preview: ["预览中不可用网络出口。", "The network exit is not available in the preview."],
  failure: ["操作未完成", "Operation did not complete"],
  expired: ["到期", "Expires"],
  cleanup: ["需要清除出口凭据，请重新登录或退出登录。", "Exit credentials need cleanup; sign in again or sign out."],
  notice: ["退出程序会停止共享。", "Quitting the program stops sharing."],
  idleHint: ["出口未运行。", "The exit is not running."],
  activeHint: ["出口正在运行。", "The exit is running."],
};

// Messages of the exit's public codes.
export const EXIT_CODE_TEXTS = {
  identity_required: ["请登录出口账户。", "Sign in to the exit account."],
  identity_expired: ["授权已过期。请刷新授权或重新登录。", "Access expired. Refresh access or sign in again."],
  identity_conflict: ["出口身份已更改。请重新登录。", "The exit identity changed. Sign in again."],
  credential_unavailable: ["无法读取或保存出口凭据。请重试。", "Exit credentials could not be read or saved. Retry."],
  already_running: ["已有客户端在使用此出口。请使用原窗口。", "An existing client owns this exit. Use the original window."],
  physical_network_unavailable: ["物理网络尚未就绪，将自动重试。", "The physical network is not ready. Recovery will retry."],
  physical_network_changed: ["物理网络已变化，正在检查。", "The physical network changed and is being checked."],
  backend_capability_required: ["此服务需要更新后才能提供出口。", "This service needs an update before it can provide an exit."],
  backend_unavailable: ["平台暂时不可用，正在重试。", "The platform is temporarily unavailable. Retrying."],
  authorization_revoked: ["出口授权已被撤销。请重新登录。", "Exit access was revoked. Sign in again."],
  administrator_disabled: ["管理员已停用此出口。", "An administrator disabled this exit."],
  runtime_replaced: ["此设备的出口已由另一次运行启动。", "This device’s exit was started by another run."],
  authentication_failed: ["认证失败。请检查账户。", "Authentication failed. Check the account."],
  protocol_rejected: ["无法建立出口会话。请检查服务兼容性。", "The exit session could not be established. Check service compatibility."],
  binding_failed: ["无法验证物理路径。出口已停止。", "The physical path could not be verified. The exit stopped."],
  invalid_options: ["请检查输入的信息和共享设置。", "Check the entered details and sharing settings."],
  closed: ["程序正在退出，出口已停止。", "The exit stopped while the application is exiting."],
  unsupported_platform: ["请使用 Windows 客户端。", "Use the Windows client."],
  internal_failure: ["出口无法启动。请导出诊断后重试。", "The exit could not start. Export diagnostics and retry."],
  protocol_unavailable: ["此客户端没有出口引擎。", "This client does not have an exit engine."],
};

// Every English text of the page, for the translation check.
export function englishTexts() {
  const all = new Set();
  for (const table of [PAGE_TEXTS, ADVANCED_TEXTS, CHECK_TEXTS, EXIT_TEXTS, EXIT_CODE_TEXTS]) {
    for (const [, en] of Object.values(table)) all.add(en);
  }
  return [...all];
}

// ---------------------------------------------------------------------------
// Languages and text lookup.

export const LANGUAGES = ["en", "zh-CN", "zh-Hant", "ja", "pt", "ar", "ru"];
export const LANGUAGE_NAMES = {
  en: "English", "zh-CN": "简体中文", "zh-Hant": "繁體中文", ja: "日本語", pt: "Português", ar: "العربية", ru: "Русский",
};

export function normalizeLanguage(tag) {
  if (typeof tag !== "string") return "";
  let t = tag.trim().toLowerCase().replaceAll("_", "-");
  const cut = t.search(/[.@]/);
  if (cut >= 0) t = t.slice(0, cut);
  const is = (base) => t === base || t.startsWith(base + "-");
  if (is("zh-hant") || is("zh-hk") || is("zh-mo") || is("zh-tw")) return "zh-Hant";
  for (const simple of ["ja", "pt", "ar", "ru", "en"]) if (is(simple)) return simple;
  if (t === "zh" || is("zh-cn") || is("zh-sg") || is("zh-hans")) return "zh-CN";
  return "";
}

// The text of a [Chinese, English] pair in `lang`, placeholders {name} filled from `vars`.
export function translate(pair, lang, vars, tables = LOCALE_TABLES) {
  const [zh, en] = pair;
  let text = lang === "zh-CN" ? zh : lang === "en" ? en : (tables[lang] && tables[lang][en]) || en;
  if (vars) text = text.replace(/\{(\w+)\}/g, (m, k) => (k in vars ? String(vars[k]) : m));
  return text;
}

// ---------------------------------------------------------------------------
// Tolerant readers of the program's records.

export const PROFILE_DEFAULTS = Object.freeze({
  id: "default", name: "Default", physicalInterface: "", enableIPv6: false, manageIPv6: true, caCertFile: "",
  excludeRoutes: [], excludeRoutesURL: "", maxReconnectTries: 5, reconnectDelay: 5, logLevel: "info", server: "",
  port: 11443, username: "", rememberPassword: false, credentialAvailable: false, verifyCertificate: true,
  dnsServers: [], setDefaultRoute: true, mtu: 1450, routeMetric: 100, autoReconnect: true, language: "zh-CN",
});

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

function pick(raw, keys) {
  for (const k of keys) if (raw[k] !== undefined && raw[k] !== null) return raw[k];
  return undefined;
}
function asText(v, fallback = "") {
  return typeof v === "string" ? v : typeof v === "number" && Number.isFinite(v) ? String(v) : fallback;
}
function asNumber(v, fallback) {
  const n = typeof v === "string" && v.trim() !== "" ? Number(v) : v;
  return typeof n === "number" && Number.isFinite(n) ? n : fallback;
}
function asBool(v, fallback) {
  if (typeof v === "boolean") return v;
  if (v === "true" || v === 1) return true;
  if (v === "false" || v === 0) return false;
  return fallback;
}
export function asList(v) {
  const items = Array.isArray(v) ? v : typeof v === "string" ? v.split(",") : [];
  return items.filter((x) => typeof x === "string").map((x) => x.trim()).filter(Boolean);
}

const PROFILE_ALIASES = {
  id: ["id", "ID", "Id"],
  name: ["name", "Name"],
  server: ["server", "server_host", "serverHost", "ServerHost"],
  port: ["port", "server_port", "serverPort", "ServerPort"],
  username: ["username", "user_name", "userName", "Username"],
  rememberPassword: ["rememberPassword", "remember_password", "RememberPassword"],
  credentialAvailable: ["credentialAvailable", "credential_available", "CredentialAvailable"],
  verifyCertificate: ["verifyCertificate", "verify_certificate", "verifyCert", "verify_cert", "VerifyCert"],
  dnsServers: ["dnsServers", "dns_servers", "dns", "DNS"],
  setDefaultRoute: ["setDefaultRoute", "set_default_route", "SetDefaultRoute"],
  mtu: ["mtu", "MTU"],
  routeMetric: ["routeMetric", "route_metric", "RouteMetric"],
  autoReconnect: ["autoReconnect", "auto_reconnect", "AutoReconnect"],
  caCertFile: ["caCertFile", "ca_cert_file", "CACertFile"],
  excludeRoutes: ["excludeRoutes", "exclude_routes", "ExcludeRoutes"],
  excludeRoutesURL: ["excludeRoutesURL", "exclude_routes_url", "ExcludeRoutesURL"],
  maxReconnectTries: ["maxReconnectTries", "max_reconnect_tries", "MaxReconnectTries"],
  reconnectDelay: ["reconnectDelay", "reconnect_delay", "ReconnectDelay"],
  logLevel: ["logLevel", "log_level", "LogLevel"],
  language: ["language", "Language", "lang"],
};

export function readProfile(raw) {
  const src = isObject(raw) ? raw : {};
  const base = isObject(src.baseConfig) ? src.baseConfig : isObject(src.base_config) ? src.base_config : undefined;
  const p = { ...PROFILE_DEFAULTS, excludeRoutes: [], dnsServers: [] };
  for (const [field, keys] of Object.entries(PROFILE_ALIASES)) {
    const v = pick(src, keys);
    const def = PROFILE_DEFAULTS[field];
    if (Array.isArray(def)) p[field] = v === undefined ? [] : asList(v);
    else if (typeof def === "number") p[field] = asNumber(v, def);
    else if (typeof def === "boolean") p[field] = asBool(v, def);
    else p[field] = asText(v, def);
  }
  const iface = pick(src, ["physicalInterface", "physical_interface"]);
  p.physicalInterface = asText(iface !== undefined ? iface : base && base.physical_interface, "");
  const ipv6 = pick(src, ["enableIPv6", "enable_ipv6"]);
  p.enableIPv6 = asBool(ipv6 !== undefined ? ipv6 : base && base.enable_ipv6, false);
  const manage = pick(src, ["manageIPv6", "manage_ipv6"]);
  if (manage === undefined) delete p.manageIPv6;
  else p.manageIPv6 = asBool(manage, true);
  p.language = normalizeLanguage(p.language) || "zh-CN";
  if (base) p.baseConfig = base;
  const mgmt = pick(src, ["managementURL"]);
  if (typeof mgmt === "string" && mgmt) p.managementURL = mgmt;
  return p;
}

export const STATUSES = ["disconnected", "connecting", "authenticating", "configuring_network", "connected",
  "reconnecting", "disconnecting", "error"];

export function emptyState() {
  return { status: "disconnected", activeProfileId: "", server: "", assignedIP: "", connectedAt: "", bytesIn: 0,
    bytesOut: 0, message: "", error: "", cleanupRequired: false, recoveryPending: false, recoveryWarning: "" };
}

export function normalizeStatus(v) {
  const s = asText(v, "").trim().toLowerCase().replace(/[\s-]+/g, "_");
  if (STATUSES.includes(s)) return s;
  if (s === "configuring" || s === "configuringnetwork") return "configuring_network";
  return "disconnected";
}

export function readState(raw) {
  const src = isObject(raw) ? raw : {};
  const st = emptyState();
  st.status = normalizeStatus(pick(src, ["status", "Status", "state", "State"]));
  st.activeProfileId = asText(pick(src, ["activeProfileId", "active_profile_id", "ActiveProfileID"]));
  st.server = asText(pick(src, ["server", "Server", "server_host"]));
  st.assignedIP = asText(pick(src, ["assignedIP", "assigned_ip", "localIP", "local_ip"]));
  st.connectedAt = asText(pick(src, ["connectedAt", "connected_at", "ConnectedAt"]));
  st.bytesIn = Math.max(0, asNumber(pick(src, ["bytesIn", "bytes_in", "receivedBytes", "received_bytes"]), 0));
  st.bytesOut = Math.max(0, asNumber(pick(src, ["bytesOut", "bytes_out", "sentBytes", "sent_bytes"]), 0));
  st.message = asText(pick(src, ["message", "Message"]));
  st.error = asText(pick(src, ["error", "Error", "lastError", "last_error"]));
  st.cleanupRequired = asBool(pick(src, ["cleanupRequired", "cleanup_required"]), false);
  st.recoveryPending = asBool(pick(src, ["recoveryPending", "recovery_pending"]), false);
  st.recoveryWarning = asText(pick(src, ["recoveryWarning", "recovery_warning"]));
  return st;
}

const LEVELS = ["debug", "info", "warn", "error"];

export function readLogEntry(raw, now = new Date()) {
  if (typeof raw === "string") return { timestamp: now.toISOString(), level: "info", message: raw };
  const src = isObject(raw) ? raw : {};
  const level = asText(pick(src, ["level", "Level"]), "info").toLowerCase();
  const entry = {
    timestamp: asText(pick(src, ["timestamp", "Timestamp", "time"]), now.toISOString()),
    level: LEVELS.includes(level) ? level : "info",
    message: asText(pick(src, ["message", "Message", "msg"])),
  };
  const seq = pick(src, ["sequence", "Sequence", "seq"]);
  if (Number.isSafeInteger(seq) && seq > 0) entry.sequence = seq;
  return entry;
}

export function readWindowActivity(raw) {
  if (!isObject(raw) || typeof raw.visible !== "boolean") return null;
  if (!Number.isSafeInteger(raw.revision) || raw.revision < 0) return null;
  return { visible: raw.visible, revision: raw.revision, request: asText(raw.request), nativeStatus: asText(raw.nativeStatus) };
}

export const LOG_LIMIT = 200;

const logKey = (e) => (e.sequence !== undefined ? `#${e.sequence}` : `${e.timestamp}|${e.level}|${e.message}`);

// Joins two log lists: duplicates dropped, ordered by sequence, the newest `limit` kept.
export function mergeLogs(current, incoming, limit = LOG_LIMIT) {
  const seen = new Map();
  [...current, ...incoming].forEach((e, i) => { if (!seen.has(logKey(e))) seen.set(logKey(e), { e, i }); });
  const list = [...seen.values()].sort((a, b) => {
    const sa = a.e.sequence, sb = b.e.sequence;
    if (sa !== undefined && sb !== undefined && sa !== sb) return sa - sb;
    return a.i - b.i;
  });
  return list.slice(-limit).map((x) => x.e);
}

// ---------------------------------------------------------------------------
// Formatting.

export function formatBytes(n) {
  const v = Number(n);
  if (!Number.isFinite(v) || v <= 0) return "0 B";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let i = 0, x = v;
  while (x >= 1024 && i < units.length - 1) { x /= 1024; i++; }
  const digits = i === 0 || x >= 100 ? 0 : x >= 10 ? 1 : 2;
  return `${x.toFixed(digits)} ${units[i]}`;
}

export function formatDuration(connectedAt, now = Date.now()) {
  const start = Date.parse(connectedAt || "");
  if (!Number.isFinite(start) || start > now) return "—";
  const s = Math.floor((now - start) / 1000);
  const pad = (x) => String(x).padStart(2, "0");
  return `${pad(Math.floor(s / 3600))}:${pad(Math.floor(s / 60) % 60)}:${pad(s % 60)}`;
}

export function formatLogTime(timestamp, lang) {
  const d = new Date(timestamp);
  if (!timestamp || Number.isNaN(d.getTime())) return "--:--:--";
  try {
    return d.toLocaleTimeString(lang === "zh-CN" ? "zh-Hans" : lang, { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" });
  } catch {
    return d.toISOString().slice(11, 19);
  }
}

// ---------------------------------------------------------------------------
// The connection form's checks; the text id of the first failure and its field.

export function checkForm(p, { connecting = false, password = "", interfaces = null } = {}) {
  const intIn = (v, lo, hi) => Number.isInteger(v) && v >= lo && v <= hi;
  if (connecting && p.physicalInterface && interfaces) {
    const found = interfaces.find((i) => i.name === p.physicalInterface);
    if (!found || !found.available) return { id: "networkInterfaceUnavailable", field: "physicalInterface" };
  }
  if (!p.server) return { id: "serverRequired", field: "server" };
  if (!intIn(p.port, 1, 65535)) return { id: "invalidPort", field: "port" };
  if (!p.username) return { id: "usernameRequired", field: "username" };
  if (p.enableIPv6 && p.mtu > 0 && p.mtu < 1280) return { id: "invalidIPv6MTU", field: "mtu" };
  if (!intIn(p.mtu, 576, 65535)) return { id: "invalidMTU", field: "mtu" };
  if (!intIn(p.routeMetric, 0, 65535)) return { id: "invalidRouteMetric", field: "routeMetric" };
  if (connecting && !password && !(p.rememberPassword && p.credentialAvailable)) return { id: "passwordRequired", field: "password" };
  return null;
}

// ---------------------------------------------------------------------------
// Network interfaces offered by the form.

const GUID = /^\{?[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}?$/;
const VIRTUAL = ["utun", "tun", "tap", "lo", "awdl", "llw", "ap", "p2p"];

export function readInterfaces(list) {
  const out = [], seen = new Set();
  for (const raw of Array.isArray(list) ? list : []) {
    if (!isObject(raw)) continue;
    const name = asText(raw.name).trim();
    const guid = GUID.test(name);
    const simple = name.length <= 64 && /^[A-Za-z]/.test(name) && !VIRTUAL.some((v) => name.toLowerCase().startsWith(v));
    if (!name || seen.has(name) || !(guid || simple)) continue;
    seen.add(name);
    const display = asText(raw.serviceName).trim() || name;
    out.push({ name, label: display + (!guid && display !== name ? ` (${name})` : ""), ipAddress: asText(raw.ipAddress),
      gateway: asText(raw.gateway), available: raw.available !== false, automatic: raw.automatic === true });
  }
  return out;
}

// ---------------------------------------------------------------------------
// Secret-like keys never leave the page's copy of a configuration.

const SECRET_WORDS = ["password", "passwd", "secret", "token", "privatekey", "apikey", "authorization", "credentials"];

export function isSecretKey(key) {
  const k = String(key).replace(/[-_]/g, "").toLowerCase();
  return SECRET_WORDS.some((w) => k.includes(w));
}

export function stripSecrets(value) {
  if (Array.isArray(value)) return value.map(stripSecrets);
  if (!isObject(value)) return value;
  const out = {};
  for (const [k, v] of Object.entries(value)) if (!isSecretKey(k)) out[k] = stripSecrets(v);
  return out;
}

// ---------------------------------------------------------------------------
// Address forms used by the advanced settings checks.

export function parseIPv4(s) {
  if (typeof s !== "string" || !/^\d{1,3}(\.\d{1,3}){3}$/.test(s)) return null;
  const parts = s.split(".");
  if (parts.some((p) => (p.length > 1 && p[0] === "0") || Number(p) > 255)) return null;
  return parts.reduce((a, p) => (a << 8n) | BigInt(p), 0n);
}

// An IPv6 literal: its value and whether it is written in canonical form (the form a URL
// host keeps unchanged).
export function parseIPv6(s) {
  if (typeof s !== "string" || !s.includes(":") || !/^[0-9A-Fa-f:.]+$/.test(s)) return null;
  let canon;
  try { canon = new URL(`http://[${s}]/`).hostname.slice(1, -1); } catch { return null; }
  const [head, tail] = canon.includes("::") ? canon.split("::") : [canon, null];
  const h = head ? head.split(":") : [];
  const t = tail ? tail.split(":") : [];
  const groups = tail === null ? h : [...h, ...Array(8 - h.length - t.length).fill("0"), ...t];
  if (groups.length !== 8) return null;
  return { value: groups.reduce((a, g) => (a << 16n) | BigInt(parseInt(g, 16)), 0n), canonical: canon === s };
}

export function parseIP(s) {
  const v4 = parseIPv4(s);
  if (v4 !== null) return { v: 4, width: 32, value: v4, canonical: true };
  const v6 = parseIPv6(s);
  if (v6) return { v: 6, width: 128, value: v6.value, canonical: v6.canonical };
  return null;
}

const inRange = (value, base, prefix, width) => value >> BigInt(width - prefix) === base >> BigInt(width - prefix);
const v4 = (s) => parseIPv4(s);

export function isUsableUnicast(ip) {
  if (!ip) return false;
  if (ip.v === 4) {
    return !(inRange(ip.value, 0n, 8, 32) || inRange(ip.value, v4("127.0.0.0"), 8, 32) ||
      inRange(ip.value, v4("169.254.0.0"), 16, 32) || ip.value >= v4("224.0.0.0"));
  }
  return ip.canonical && (inRange(ip.value, 0x2n << 124n, 3, 128) || inRange(ip.value, 0xfcn << 120n, 7, 128));
}

// "address/prefix" (prefix optional when `prefixOptional`): the network's first and last address.
export function parseNetwork(s, prefixOptional = false) {
  const text = String(s).trim();
  const slash = text.indexOf("/");
  const ip = parseIP(slash < 0 ? text : text.slice(0, slash));
  if (!ip) return null;
  let prefix = ip.width;
  if (slash >= 0) {
    const p = text.slice(slash + 1);
    if (!/^\d{1,3}$/.test(p) || Number(p) > ip.width) return null;
    prefix = Number(p);
  } else if (!prefixOptional) {
    return null;
  }
  const hostBits = BigInt(ip.width - prefix);
  const start = (ip.value >> hostBits) << hostBits;
  return { ...ip, prefix, start, end: start + (1n << hostBits) - 1n };
}

export function isCanonicalNetwork(s) {
  const n = parseNetwork(s);
  if (!n || n.prefix < 1 || n.start !== n.value || !isUsableUnicast(n)) return false;
  if (n.v === 6) return n.prefix >= (inRange(n.value, 0x2n << 124n, 3, 128) ? 3 : 7);
  const touches = (base, prefix) => {
    const b = v4(base), last = b + (1n << BigInt(32 - prefix)) - 1n;
    return n.start <= last && n.end >= b;
  };
  return !touches("127.0.0.0", 8) && !touches("169.254.0.0", 16) && n.end < v4("224.0.0.0");
}

const overlap = (a, b) => a.v === b.v && a.start <= b.end && b.start <= a.end;

// A non-empty list of canonical, non-overlapping networks.
export function isValidNetworkList(list) {
  if (!Array.isArray(list) || list.length === 0 || !list.every((x) => typeof x === "string" && isCanonicalNetwork(x))) return false;
  const nets = list.map((x) => parseNetwork(x));
  return !nets.some((a, i) => nets.some((b, j) => j > i && overlap(a, b)));
}

const DNS_NAME = /^(?=.{1,253}$)([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\.?$/;

// "host:port"; hosts are IP literals (IPv6 in brackets) or, with `names`, DNS names.
export function parseEndpoint(s, { names = false } = {}) {
  if (typeof s !== "string") return null;
  const m = /^\[([^\]]+)\]:(\d{1,5})$/.exec(s) || /^([^:[\]]+):(\d{1,5})$/.exec(s);
  if (!m) return null;
  const port = Number(m[2]);
  if (port < 1 || port > 65535) return null;
  const ip = parseIP(m[1]);
  const bracketed = s.startsWith("[");
  if (ip && (ip.v === 6) !== bracketed) return null;
  if (!ip && (bracketed || !names || !DNS_NAME.test(m[1]))) return null;
  return { host: m[1], port, ip, canonical: !!ip && ip.canonical && String(port) === m[2] };
}

// A strict endpoint: an IP literal in canonical text, here also a usable unicast address.
export function isStrictUsableEndpoint(s) {
  const e = parseEndpoint(s);
  return !!e && e.canonical && isUsableUnicast(e.ip);
}

function parseURL(s) {
  try { return new URL(s); } catch { return null; }
}

function isLoopbackHost(h) {
  if (h === "localhost" || h === "[::1]") return true;
  const ip = parseIPv4(h);
  return ip !== null && inRange(ip, v4("127.0.0.0"), 8, 32);
}

export function isStrictHTTPS(s, loopbackHTTP = false) {
  const t = String(s || "").trim();
  if (!t || t.includes("?") || t.includes("#")) return false;
  const u = parseURL(t);
  if (!u || u.username || u.password || !u.hostname) return false;
  return u.protocol === "https:" || (loopbackHTTP && u.protocol === "http:" && isLoopbackHost(u.hostname));
}

export function isPlainHTTP(s) {
  const t = String(s || "").trim();
  const u = parseURL(t);
  return !!u && (u.protocol === "http:" || u.protocol === "https:") && !!u.hostname && !u.username && !u.password && !t.includes("#");
}

export const isHTTPAddress = (s) => /^http:\/\//i.test(String(s || "").trim());

export const isEd25519Key = (s) => typeof s === "string" && /^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=$/.test(s);

// ---------------------------------------------------------------------------
// Line syntaxes of the advanced editor's list fields.

export const lines = (text) => String(text || "").split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
export const splitList = (text) => String(text || "").split(/[\n,]/).map((l) => l.trim()).filter(Boolean);

const UPSTREAM_PROTOCOLS = ["udp", "tcp", "dot", "tls", "doh", "https"];

export function parseUpstreamLine(line, existing = [], index = 0) {
  const t = line.trim();
  let proto, addr, m;
  if ((m = /^(\S+)\s+(\S.*)$/.exec(t)) && UPSTREAM_PROTOCOLS.includes(m[1].toLowerCase())) {
    proto = m[1].toLowerCase(); addr = m[2].trim();
  } else if ((m = /^(udp|tcp|dot|tls):\/\/(.+)$/i.exec(t))) {
    proto = m[1].toLowerCase(); addr = m[2];
  } else if (/^https:\/\//i.test(t)) {
    proto = "doh"; addr = t;
  } else {
    proto = "udp"; addr = t;
  }
  const same = existing.find((e) => isObject(e) && (e.proto || "udp") === proto && e.addr === addr);
  const from = same || (isObject(existing[index]) ? existing[index] : null);
  const kept = from ? { weight: from.weight, bind_addr: from.bind_addr, bootstrap_address: from.bootstrap_address } : { weight: 5, bind_addr: "" };
  for (const k of Object.keys(kept)) if (kept[k] === undefined) delete kept[k];
  return { ...kept, proto, addr };
}

export const formatUpstream = (u) => `${(isObject(u) && u.proto) || "udp"} ${(isObject(u) && u.addr) || ""}`;

export const DEFAULT_LOCAL_UPSTREAMS = [{ addr: "223.5.5.5:53", proto: "udp", weight: 5 }, { addr: "119.29.29.29:53", proto: "udp", weight: 5 }];
export const DEFAULT_REMOTE_UPSTREAMS = [{ addr: "8.8.8.8:53", proto: "udp", weight: 5 }, { addr: "1.1.1.1:53", proto: "udp", weight: 5 }];

const RULE_GROUPS = ["local", "remote", "cn", "global", "block"];

export function parseRuleLine(line, existing = [], index = 0) {
  const kept = isObject(existing[index]) ? { ...existing[index] } : {};
  delete kept.suffix; delete kept.keyword; delete kept.group;
  const eq = line.lastIndexOf("=");
  const rule = { ...kept, suffix: "", keyword: "", group: line.trim() };
  if (eq < 0) return rule;
  const terms = line.slice(0, eq).split(";").map((x) => x.trim()).filter(Boolean);
  const parsed = { suffix: "", keyword: "" };
  for (const term of terms) {
    const m = /^(suffix|keyword)\s+(.+)$/i.exec(term);
    if (!m) return rule;
    parsed[m[1].toLowerCase()] = m[2].trim();
  }
  if (!terms.length) return rule;
  return { ...kept, ...parsed, group: line.slice(eq + 1).trim().toLowerCase() };
}

export function formatRule(r) {
  if (!isObject(r)) return "";
  const terms = [r.suffix ? `suffix ${r.suffix}` : "", r.keyword ? `keyword ${r.keyword}` : ""].filter(Boolean).join("; ");
  const g = String(r.group || "").toLowerCase();
  return `${terms} = ${g === "cn" || g === "" ? "local" : g === "global" ? "remote" : g}`;
}

export function parseGrantLine(line) {
  const m = /^(tcp|udp)\s+(\[[^\]]+\]|[^\s:[\]]+):(\d+)$/i.exec(line.trim());
  if (!m) return { protocol: "", address: line.trim(), port: 0 };
  return { protocol: m[1].toLowerCase(), address: m[2].replace(/^\[|\]$/g, ""), port: Number(m[3]) };
}

export const formatGrant = (g) =>
  isObject(g) ? `${String(g.protocol || "").toUpperCase()} ${String(g.address || "").includes(":") ? `[${g.address}]` : g.address || ""}:${g.port ?? ""}` : "";

export function parseForwardLine(line) {
  const m = /^(tcp|udp)\s+(\d+)\s*=\s*(\S+)$/i.exec(line.trim());
  if (!m) return { protocol: "", local_port: 0, target: line.trim() };
  return { protocol: m[1].toLowerCase(), local_port: Number(m[2]), target: m[3] };
}

export const formatForward = (f) => (isObject(f) ? `${String(f.protocol || "").toUpperCase()} ${f.local_port ?? ""} = ${f.target || ""}` : "");

export function parseProbes(text) {
  const map = {};
  for (const line of lines(text)) {
    const eq = line.indexOf("=");
    if (eq < 0) map[line] = "";
    else map[line.slice(0, eq).trim()] = line.slice(eq + 1).trim();
  }
  return map;
}

// ---------------------------------------------------------------------------
// The advanced editor's fields: shown from a profile, collected back into it.

const list = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === "string") : asList(v));
const sectionOf = (base, name) => (isObject(base[name]) ? base[name] : {});
const SERVICE_MODES = ["nat_services", "paired_services"];
export const isServiceMode = (m) => SERVICE_MODES.includes(m);
const isPlainNat = (m) => !m || m === "nat";
export const allowsServiceModes = (platform) => ["windows", "darwin", "browser"].includes(platform);

function upstreamsShown(dp, key, legacy, defaults) {
  const v = dp[key] !== undefined ? dp[key] : dp[legacy];
  return (Array.isArray(v) ? v : v === undefined ? defaults : []).map(formatUpstream).join("\n");
}

export function advancedFields(profile) {
  const b = isObject(profile.baseConfig) ? profile.baseConfig : {};
  const rs = sectionOf(b, "route_sync"), dp = sectionOf(b, "dns_proxy"), gw = sectionOf(b, "gateway"), pv = sectionOf(b, "lan_pair_visitor");
  const pairing = isObject(gw.pairing) ? gw.pairing : {};
  return {
    accountID: asText(b.account_id), deviceID: asText(b.device_id), localIP: asText(b.local_ip),
    setDefaultRoute: !!profile.setDefaultRoute, excludeRoutesURL: profile.excludeRoutesURL || "",
    excludeRoutes: list(profile.excludeRoutes).join("\n"),
    routeSyncEnabled: rs.enabled === true, routeSyncURL: asText(rs.control_url),
    dnsEnabled: dp.enabled === true, dnsListen: asText(dp.listen, "127.0.0.1:53") || (dp.listen === undefined ? "127.0.0.1:53" : ""),
    dnsCountry: dp.local_country === undefined ? "CN" : asText(dp.local_country),
    dnsLocal: upstreamsShown(dp, "local_upstreams", "cn_upstreams", DEFAULT_LOCAL_UPSTREAMS),
    dnsRemote: upstreamsShown(dp, "remote_upstreams", "global_upstreams", DEFAULT_REMOTE_UPSTREAMS),
    dnsCache: dp.cache_size === undefined ? "4096" : asText(dp.cache_size), dnsTimeout: dp.timeout_ms === undefined ? "3000" : asText(dp.timeout_ms),
    dnsPolicies: (Array.isArray(dp.policies) ? dp.policies : []).map(formatRule).join("\n"), dnsPoliciesURL: asText(dp.policies_url), dnsLog: dp.enable_log === true,
    gwEnabled: gw.enabled === true, gwID: gw.id === undefined ? "default" : asText(gw.id), gwLan: asText(gw.lan_interface),
    gwPublished: list(gw.published_cidrs).join("\n"), gwSources: list(gw.allowed_sources).join("\n"),
    gwMode: asText(gw.mode), gwRouted: gw.mode === "routed", gwRestrict: false,
    gwGrants: (Array.isArray(gw.service_grants) ? gw.service_grants : []).map(formatGrant).join("\n"),
    gwPairing: gw.mode === "paired_services", gwPairingPort: pairing.port === undefined ? "24443" : asText(pairing.port),
    gwKeys: list(pairing.visitor_public_keys).join("\n"), gwControlURL: asText(gw.control_url), gwForwarding: gw.manage_forwarding === true,
    gwProbes: Object.entries(isObject(gw.health_probes) ? gw.health_probes : {}).map(([k, v]) => `${k} = ${v}`).join("\n"),
    pvEnabled: pv.enabled === true, pvEndpoint: asText(pv.gateway_endpoint), pvKey: asText(pv.gateway_public_key),
    pvForwards: (Array.isArray(pv.forwards) ? pv.forwards : []).map(formatForward).join("\n"),
  };
}

const numberOrText = (s) => (/^\d+$/.test(String(s).trim()) ? Number(String(s).trim()) : String(s).trim());

// Writes a section's keys whose fields changed (or, while its enable box is switched on,
// that are absent). Each writer is [field, key, convert(value, section)].
function writeSection(base, name, enableField, shown, cur, writers, after) {
  const sec = { ...sectionOf(base, name) };
  const switchingOn = cur[enableField] && !shown[enableField];
  for (const [field, key, convert] of writers) {
    if (cur[field] !== shown[field] || (switchingOn && !(key in sec))) sec[key] = convert(cur[field], sec);
  }
  if (after) after(sec);
  if (Object.keys(sec).length) base[name] = sec;
  else delete base[name];
}

// The profile with the editor's changes merged in; `migrate` tells that an enabled plain
// NAT gateway becomes a service gateway (the page asks first).
export function collectAdvanced(profile, shown, cur, platform) {
  const p = { ...profile };
  const base = stripSecrets(isObject(profile.baseConfig) ? profile.baseConfig : {});
  p.setDefaultRoute = cur.setDefaultRoute;
  p.excludeRoutesURL = cur.excludeRoutesURL.trim();
  p.excludeRoutes = splitList(cur.excludeRoutes);
  if (cur.setDefaultRoute !== shown.setDefaultRoute) base.set_default_route = p.setDefaultRoute;
  if (cur.excludeRoutesURL !== shown.excludeRoutesURL) base.exclude_routes_url = p.excludeRoutesURL;
  if (cur.excludeRoutes !== shown.excludeRoutes) base.exclude_routes = p.excludeRoutes;

  const text = (v) => String(v).trim();
  writeSection(base, "route_sync", "routeSyncEnabled", shown, cur, [
    ["routeSyncEnabled", "enabled", Boolean], ["routeSyncURL", "control_url", text]]);

  const upstreams = (key, legacy) => (v, sec) => {
    const existing = Array.isArray(sec[key]) ? sec[key] : Array.isArray(sec[legacy]) ? sec[legacy] : [];
    const out = lines(v).map((l, i) => parseUpstreamLine(l, existing, i));
    if (!out.length && legacy in sec) sec[legacy] = [];
    return out;
  };
  writeSection(base, "dns_proxy", "dnsEnabled", shown, cur, [
    ["dnsEnabled", "enabled", Boolean], ["dnsListen", "listen", text], ["dnsCountry", "local_country", (v) => text(v).toUpperCase()],
    ["dnsLocal", "local_upstreams", upstreams("local_upstreams", "cn_upstreams")],
    ["dnsRemote", "remote_upstreams", upstreams("remote_upstreams", "global_upstreams")],
    ["dnsCache", "cache_size", numberOrText], ["dnsTimeout", "timeout_ms", numberOrText],
    ["dnsPolicies", "policies", (v, sec) => lines(v).map((l, i) => parseRuleLine(l, Array.isArray(sec.policies) ? sec.policies : [], i))],
    ["dnsPoliciesURL", "policies_url", text], ["dnsLog", "enable_log", Boolean]]);

  let migrate = false;
  const storedMode = shown.gwMode || "";
  writeSection(base, "gateway", "gwEnabled", shown, cur, [
    ["gwEnabled", "enabled", Boolean], ["gwID", "id", text], ["gwLan", "lan_interface", text],
    ["gwPublished", "published_cidrs", splitList], ["gwSources", "allowed_sources", splitList],
    ["gwControlURL", "control_url", text], ["gwForwarding", "manage_forwarding", Boolean],
    ["gwProbes", "health_probes", parseProbes]], (g) => {
    let mode = storedMode;
    const services = allowsServiceModes(platform);
    if (cur.gwEnabled && !isServiceMode(storedMode)) {
      if (cur.gwRouted && !shown.gwRouted) { mode = "routed"; g.manage_forwarding = false; }
      else if (!cur.gwRouted && storedMode === "routed") mode = services ? "nat_services" : "nat";
    }
    if (cur.gwEnabled && isPlainNat(mode) && services && (!shown.gwEnabled || cur.gwRestrict)) mode = "nat_services";
    if (storedMode === "paired_services" || (mode === "nat_services" && cur.gwPairing)) {
      mode = "paired_services";
      const pairing = { ...(isObject(g.pairing) ? g.pairing : {}) };
      if (pairing.port === undefined || cur.gwPairingPort !== shown.gwPairingPort) pairing.port = numberOrText(cur.gwPairingPort);
      if (cur.gwKeys !== shown.gwKeys) pairing.visitor_public_keys = lines(cur.gwKeys);
      g.pairing = pairing;
      if (g.manage_forwarding === true) g.manage_forwarding = false;
    }
    if (isServiceMode(mode) && cur.gwGrants !== shown.gwGrants) g.service_grants = lines(cur.gwGrants).map(parseGrantLine);
    if (mode !== storedMode) g.mode = mode;
    migrate = shown.gwEnabled && isPlainNat(storedMode) && cur.gwEnabled && isServiceMode(mode);
  });

  writeSection(base, "lan_pair_visitor", "pvEnabled", shown, cur, [
    ["pvEnabled", "enabled", Boolean], ["pvEndpoint", "gateway_endpoint", text], ["pvKey", "gateway_public_key", text],
    ["pvForwards", "forwards", (v) => lines(v).map(parseForwardLine)]]);

  if (Object.keys(base).length) p.baseConfig = base;
  else delete p.baseConfig;
  return { profile: p, migrate };
}

// ---------------------------------------------------------------------------
// The advanced settings checks, in order; the first failure as {number, vars}.

const ADAPTER_EXAMPLES = { windows: "Ethernet", darwin: "en0" };
export const adapterExample = (platform) => ADAPTER_EXAMPLES[platform] || "eth0";
// The desktop program's own platforms: the interface choice and the network exit exist there.
export const isDesktopPlatform = (platform) => platform === "windows" || platform === "linux";
const PLATFORM_LABELS = { windows: "Windows", linux: "Linux", darwin: "macOS" };
export const exitDeviceName = (platform) => `${PLATFORM_LABELS[platform] || "Windows"} Corvel`;
const isExplicitAddress = (ip) => {
  if (!ip) return false;
  if (ip.v === 4) return ip.value !== 0n && !inRange(ip.value, v4("224.0.0.0"), 4, 32);
  return ip.value !== 0n && !inRange(ip.value, 0xffn << 120n, 8, 128) && !inRange(ip.value, 0xffffn << 32n, 96, 128);
};
const DOMAIN_PATTERN = /^\.?([A-Za-z0-9_*]([A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?)(\.[A-Za-z0-9_]([A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?)*\.?$/;

function upstreamHost(u) {
  if (u.proto === "doh" || u.proto === "https") {
    const url = parseURL(u.addr);
    return url ? url.hostname.replace(/^\[|\]$/g, "") : "";
  }
  const e = parseEndpoint(u.addr, { names: true });
  return e ? e.host : "";
}

function checkUpstream(u) {
  if (!isObject(u)) return false;
  const proto = String(u.proto || "udp").toLowerCase();
  if (!UPSTREAM_PROTOCOLS.includes(proto)) return false;
  if (proto === "doh" || proto === "https") return isStrictHTTPS(u.addr) || isPlainHTTP(u.addr) && /^https:/i.test(String(u.addr).trim());
  return !!parseEndpoint(String(u.addr || ""), { names: true });
}

export function checkAdvanced(profile, { platform = "windows" } = {}) {
  const b = isObject(profile.baseConfig) ? profile.baseConfig : {};
  const rs = sectionOf(b, "route_sync"), dp = sectionOf(b, "dns_proxy"), gw = sectionOf(b, "gateway"), pv = sectionOf(b, "lan_pair_visitor");
  const fail = (number, vars) => ({ number, vars });
  const syncOn = rs.enabled === true, gwOn = gw.enabled === true;
  const verify = profile.verifyCertificate !== false;
  const userspace = b.userspace_routing === true;
  const services = allowsServiceModes(platform);
  const portOK = (v) => Number.isInteger(v) && v >= 1 && v <= 65535;

  if (list(profile.excludeRoutes).some((r) => !parseNetwork(r, true))) return fail(1);
  if (profile.excludeRoutesURL && !isPlainHTTP(profile.excludeRoutesURL)) return fail(2);
  if (syncOn && gwOn) return fail(3);
  const identityNeeded = syncOn || (gwOn && asText(gw.control_url).trim() !== "");
  if (identityNeeded) {
    const device = asText(b.device_id), account = b.account_id;
    const accountOK = typeof account === "string" && account !== "" && account === account.trim() && account.length <= 128 && !/[\x00-\x1f\x7f]/.test(account);
    if (!/^[0-9a-f]{32}$/.test(device) || !accountOK || profile.username !== `device_${device}`) return fail(4);
    if (!verify) return fail(5);
  }
  if ((syncOn || gwOn) && userspace) return fail(6);
  if (syncOn && !isStrictHTTPS(rs.control_url)) return fail(7);

  if (gwOn) {
    const mode = gw.mode === undefined ? "" : gw.mode;
    const paired = mode === "paired_services", routed = mode === "routed";
    const published = list(gw.published_cidrs), sources = list(gw.allowed_sources);
    if (profile.setDefaultRoute) return fail(8);
    if (!["", "nat", "routed", "nat_services", "paired_services"].includes(mode)) return fail(9);
    if (isServiceMode(mode) && !services) return fail(10);
    if (paired && (!asText(gw.control_url).trim() || !verify || gw.manage_forwarding === true)) return fail(11);
    if (!/^[A-Za-z0-9][A-Za-z0-9_.-]{0,14}$/.test(gw.id === undefined ? "default" : asText(gw.id))) return fail(12);
    if (!/^[A-Za-z0-9][A-Za-z0-9_. (){}-]{0,255}$/.test(asText(gw.lan_interface))) return fail(13, { adapter: adapterExample(platform) });
    const pubNets = published.map((x) => parseNetwork(x)), srcNets = sources.map((x) => parseNetwork(x));
    if (!isValidNetworkList(published) || !isValidNetworkList(sources) || published.length * sources.length > 64 ||
      pubNets.some((a) => srcNets.some((s) => overlap(a, s)))) return fail(14);
    if (routed && gw.manage_forwarding === true) return fail(15);
    if (!routed && !paired && [...pubNets, ...srcNets].some((n) => n.v === 6)) return fail(16);
    if (platform === "windows" && !routed && !paired && sources.length !== 1) return fail(17);
    const control = asText(gw.control_url).trim();
    if (control && !isStrictHTTPS(control, true)) return fail(18);
    const probes = isObject(gw.health_probes) ? gw.health_probes : {};
    if (!paired && control && published.some((n) => !(n in probes))) return fail(19);
    for (const [net, endpoint] of Object.entries(probes)) {
      const n = published.includes(net) ? parseNetwork(net) : null;
      const e = parseEndpoint(String(endpoint));
      if (!n || !e || !e.canonical || e.ip.v !== n.v || e.ip.value < n.start || e.ip.value > n.end) return fail(20);
    }
    const grants = gw.service_grants;
    if (grants !== undefined && (!Array.isArray(grants) || grants.length > 64 || (grants.length && !isServiceMode(mode)))) return fail(21);
    const seen = new Set();
    for (const g of grants || []) {
      const ip = isObject(g) ? parseIP(asText(g.address)) : null;
      const inside = ip && pubNets.some((n) => n.v === ip.v && ip.value >= n.start && ip.value <= n.end);
      if (!inside || !["tcp", "udp"].includes(g.protocol) || !portOK(g.port)) return fail(22);
      const key = `${g.protocol}|${g.address}|${g.port}`;
      if (seen.has(key)) return fail(23);
      seen.add(key);
    }
    if (paired) {
      const pairing = isObject(gw.pairing) ? gw.pairing : {};
      if (!portOK(pairing.port)) return fail(24);
      const keys = Array.isArray(pairing.visitor_public_keys) ? pairing.visitor_public_keys : [];
      if (keys.length > 64 || new Set(keys).size !== keys.length || !keys.every(isEd25519Key)) return fail(25);
    }
  }

  if (pv.enabled === true) {
    if (!services) return fail(26);
    if (gwOn || !verify || userspace || profile.setDefaultRoute || syncOn) return fail(27);
    if (!isStrictUsableEndpoint(asText(pv.gateway_endpoint)) || !isEd25519Key(pv.gateway_public_key)) return fail(28);
    const forwards = Array.isArray(pv.forwards) ? pv.forwards : [];
    if (forwards.length < 1 || forwards.length > 64) return fail(29);
    const used = new Set();
    for (const f of forwards) {
      if (!isObject(f) || !["tcp", "udp"].includes(f.protocol) || !portOK(f.local_port) || !isStrictUsableEndpoint(asText(f.target))) return fail(30);
      if (used.has(`${f.protocol}|${f.local_port}`)) return fail(31);
      used.add(`${f.protocol}|${f.local_port}`);
    }
  }

  if (dp.enabled === true) {
    const listen = parseEndpoint(asText(dp.listen, "127.0.0.1:53"));
    if (!listen) return fail(32);
    const positive = (v) => v === undefined || (Number.isInteger(v) && v > 0);
    if (!positive(dp.cache_size) || !positive(dp.timeout_ms)) return fail(33);
    if (!/^[A-Za-z]{2}$/.test(dp.local_country === undefined ? "CN" : asText(dp.local_country))) return fail(34);
    const pickList = (key, legacy, defaults) => {
      const v = dp[key] !== undefined ? dp[key] : dp[legacy] !== undefined ? dp[legacy] : defaults;
      return Array.isArray(v) ? v : [];
    };
    const local = pickList("local_upstreams", "cn_upstreams", DEFAULT_LOCAL_UPSTREAMS);
    const remote = pickList("remote_upstreams", "global_upstreams", DEFAULT_REMOTE_UPSTREAMS);
    const fullTunnel = syncOn && profile.setDefaultRoute;
    if (!local.length && !fullTunnel) return fail(35);
    if (!remote.length) return fail(36);
    if (![...local, ...remote].every(checkUpstream)) return fail(37);
    if (fullTunnel) {
      const explicit = (u) => {
        const hostOK = isExplicitAddress(parseIP(upstreamHost(u)));
        const boot = asText(u.bootstrap_address);
        const bootIP = boot ? parseIP(parseEndpoint(boot) ? parseEndpoint(boot).host : boot) : null;
        return (hostOK || !!bootIP) && (!boot || isExplicitAddress(bootIP));
      };
      if (![...local, ...remote].every(explicit)) return fail(38);
      const localHosts = new Set(local.map((u) => parseIP(upstreamHost(u))).filter(Boolean).map((ip) => `${ip.v}|${ip.value}`));
      if (remote.some((u) => { const ip = parseIP(upstreamHost(u)); return ip && localHosts.has(`${ip.v}|${ip.value}`); })) return fail(39);
    }
    if (asText(dp.policies_url).trim() && !isPlainHTTP(dp.policies_url)) return fail(40);
    const groups = ["local", "remote", "cn", "global", "block"];
    for (const r of Array.isArray(dp.policies) ? dp.policies : []) {
      const suffix = asText(r && r.suffix), keyword = asText(r && r.keyword);
      if ((!suffix && !keyword) || !groups.includes(asText(r.group)) || (suffix && !DOMAIN_PATTERN.test(suffix)) || /\s/.test(keyword)) return fail(41);
    }
  }
  return null;
}

// Builds the gateway report block's lines from a report result.
export function gatewayReportLines(result) {
  const routes = isObject(result) && Array.isArray(result.routes) ? result.routes : [];
  return routes.filter(isObject).map((r) => ({
    network: asText(r.cidr !== undefined ? r.cidr : r.network !== undefined ? r.network : r.prefix),
    approval: asText(r.approval !== undefined ? r.approval : r.status !== undefined ? r.status : r.state),
    iface: asText(r.interface !== undefined ? r.interface : r.lan_interface),
  }));
}

// ---------------------------------------------------------------------------
// Network exit snapshots.

const EXIT_STATES = ["off", "authorizing", "connecting", "ready", "in_use", "reconnecting", "stopping", "unavailable", "auth_required"];
export const EXIT_ACTIVE = ["authorizing", "connecting", "ready", "in_use", "reconnecting", "stopping"];

export function emptySnapshot() {
  return { schemaVersion: 1, sdkVersion: "", runID: "", sequence: 0, state: "off", sessions: 0, bytesIn: 0, bytesOut: 0 };
}

export function readSnapshot(raw) {
  if (!isObject(raw) || !EXIT_STATES.includes(raw.state) || !Number.isSafeInteger(raw.sequence) || raw.sequence < 0) return null;
  if (typeof raw.runID !== "string") return null;
  const counters = ["sessions", "bytesIn", "bytesOut"];
  if (!counters.every((k) => typeof raw[k] === "number" && Number.isFinite(raw[k]) && raw[k] >= 0)) return null;
  const s = { schemaVersion: 1, sdkVersion: asText(raw.sdkVersion), runID: raw.runID, sequence: raw.sequence, state: raw.state,
    sessions: Math.min(raw.sessions, 1), bytesIn: raw.bytesIn, bytesOut: raw.bytesOut };
  if (typeof raw.code === "string" && raw.code) s.code = raw.code;
  return s;
}

// The snapshot to keep after `incoming` arrives: older sequences and other runs at the same
// sequence are ignored.
export function acceptSnapshot(current, incoming) {
  const s = readSnapshot(incoming);
  if (!s) return current;
  if (s.sequence < current.sequence || (s.sequence === current.sequence && s.runID !== current.runID && current.sequence > 0)) return current;
  return s;
}

// ---------------------------------------------------------------------------
// Adapters: the program's bridge, or a preview that simulates it in a browser.

const DEFAULT_RUNTIME = { platform: "windows", version: "1.2.31" };
const LAN_KEY_MISSING = PAGE_TEXTS.lanKeyUnavailable[1];

export function nativeAdapter(app, events) {
  const has = (m) => typeof app[m] === "function";
  const call = (m, ...args) => (has(m) ? app[m](...args) : Promise.reject(new Error(`unknown method "${m}"`)));
  const optional = (m, fallback, ...args) => (has(m) ? app[m](...args) : Promise.resolve(fallback));
  const exitCall = (m, ...args) => (has(m) ? app[m](...args) : Promise.reject(new Error("unsupported_platform")));
  return {
    native: true,
    getState: () => call("GetState"),
    runtimeInfo: () => optional("GetRuntimeInfo", DEFAULT_RUNTIME),
    loadProfile: () => call("LoadProfile"),
    getProfile: (id) => call("GetProfile", id),
    listProfiles: () => call("ListProfiles"),
    saveProfile: (p) => call("SaveProfile", p),
    deleteProfile: (id) => call("DeleteProfile", id),
    connect: ({ profile, password, rememberPassword }) => call("Connect", { ...profile, profile, password, rememberPassword }),
    disconnect: () => call("Disconnect"),
    repair: (dryRun) => call("RepairNetwork", dryRun),
    quit: () => call("Quit"),
    exportProfile: (id) => call("ExportProfile", id, ""),
    exportLogs: () => call("ExportLogs", ""),
    enroll: (req) => call("EnrollProfile", req),
    openConnectionFile: () => call("OpenConnectionFile"),
    gatewayRoutes: (p, report) => call(report ? "ReportGatewayRoutes" : "ListGatewayRoutes", p),
    stopLocalLANGateway: (id) => call("StopLocalLANGateway", id),
    lanPairPublicKey: () => (has("LANPairPublicKey") ? app.LANPairPublicKey() : Promise.reject(new Error(LAN_KEY_MISSING))),
    listInterfaces: () => optional("ListPhysicalInterfaces", []),
    setMenuBarLanguage: (tag) => optional("SetMenuBarLanguage", undefined, tag),
    windowActivity: () => optional("GetWindowActivityState", { visible: true, revision: 0, nativeStatus: "unsupported" }),
    recentLogs: () => optional("GetRecentLogs", []),
    reportActivity: (a) => optional("ReportFrontendActivity", undefined, a),
    exitIdentity: () => optional("GetNetworkExitIdentity", null),
    exitSnapshot: () => optional("GetNetworkExitSnapshot", null),
    exitLogin: (req) => exitCall("LoginNetworkExit", req),
    exitRefresh: () => exitCall("RefreshNetworkExitIdentity"),
    exitLogout: () => exitCall("LogoutNetworkExit"),
    exitStart: (scope, resume) => exitCall("StartNetworkExit", scope, resume),
    exitStop: () => exitCall("StopNetworkExit"),
    exitSetIPv6: (on) => exitCall("SetNetworkExitIPv6", on),
    exitSetResume: (on) => exitCall("SetNetworkExitResumeOnLaunch", on),
    exitDiagnostics: () => exitCall("ExportNetworkExitDiagnostics", ""),
    on: (name, cb) => (events && typeof events.on === "function" ? events.on(name, cb) : () => {}),
  };
}

const MOCK_PROFILES = "corvel.mock-profiles";
const MOCK_PROFILE = "corvel.mock-profile";

export function previewAdapter(storage, timers = globalThis) {
  const listeners = new Map();
  const emit = (name, payload) => (listeners.get(name) || []).forEach((cb) => cb(payload));
  const needsProgram = () => Promise.reject(new Error(PAGE_TEXTS.previewUnavailable[1]));
  const safe = (p) => { const c = { ...p }; for (const k of Object.keys(c)) if (isSecretKey(k)) delete c[k]; return c; };
  const example = () => ({ ...PROFILE_DEFAULTS, server: "vpn.example.net", username: "demo.user", rememberPassword: true,
    credentialAvailable: true, dnsServers: ["1.1.1.1", "8.8.8.8"] });
  const load = () => {
    try {
      const doc = JSON.parse(storage.getItem(MOCK_PROFILES) || "null");
      if (doc && doc.version === 1 && Array.isArray(doc.profiles) && doc.profiles.length) return doc;
    } catch { /* a damaged store starts again */ }
    return { version: 1, currentId: "default", profiles: [example()] };
  };
  const store = (doc) => {
    doc.profiles = doc.profiles.map(safe);
    storage.setItem(MOCK_PROFILES, JSON.stringify(doc));
    const current = doc.profiles.find((p) => p.id === doc.currentId);
    if (current) storage.setItem(MOCK_PROFILE, JSON.stringify(current));
  };
  let state = emptyState();
  let timersRunning = [];
  let seq = 0;
  const setState = (patch) => { state = { ...state, ...patch }; emit("vpn:state", { ...state }); };
  const log = (level, message) => emit("vpn:log", { sequence: ++seq, timestamp: new Date().toISOString(), level, message });
  const later = (ms, fn) => timersRunning.push(timers.setTimeout(fn, ms));
  const stopTimers = () => { timersRunning.forEach((t) => { timers.clearTimeout(t); timers.clearInterval(t); }); timersRunning = []; };
  return {
    native: false,
    getState: async () => ({ ...state }),
    runtimeInfo: async () => ({ platform: "browser", version: "1.2.31" }),
    loadProfile: async () => { const d = load(); return d.profiles.find((p) => p.id === d.currentId) || d.profiles[0]; },
    getProfile: async (id) => {
      const d = load(); const p = d.profiles.find((x) => x.id === id);
      if (!p) throw new Error(`profile "${id}" not found`);
      d.currentId = id; store(d); return p;
    },
    listProfiles: async () => load().profiles,
    saveProfile: async (p) => {
      const d = load(); const saved = safe({ ...p, credentialAvailable: !!p.rememberPassword && (p.credentialAvailable || false) });
      const i = d.profiles.findIndex((x) => x.id === p.id);
      if (i >= 0) d.profiles[i] = saved; else d.profiles.push(saved);
      d.currentId = p.id; store(d); return saved;
    },
    deleteProfile: async (id) => {
      const d = load(); d.profiles = d.profiles.filter((p) => p.id !== id);
      if (!d.profiles.length) d.profiles = [example()];
      d.currentId = d.profiles[0].id; store(d);
    },
    connect: async ({ profile, password, rememberPassword }) => {
      if (rememberPassword && password) {
        const d = load(); const p = d.profiles.find((x) => x.id === profile.id);
        if (p) { p.credentialAvailable = true; store(d); }
      }
      stopTimers();
      setState({ ...emptyState(), status: "connecting", activeProfileId: profile.id, server: profile.server });
      log("info", `Connecting to ${profile.server}`);
      later(700, () => setState({ status: "authenticating" }));
      later(1400, () => setState({ status: "configuring_network" }));
      later(2200, () => {
        setState({ status: "connected", assignedIP: "10.25.0.18", connectedAt: new Date().toISOString() });
        log("info", "Connected; assigned 10.25.0.18");
        timersRunning.push(timers.setInterval(() => setState({ bytesIn: state.bytesIn + 48213, bytesOut: state.bytesOut + 9120 }), 1500));
      });
    },
    disconnect: async () => {
      stopTimers();
      setState({ status: "disconnecting" });
      later(700, () => { setState({ ...emptyState() }); log("info", "Disconnected"); });
    },
    repair: (dryRun) => new Promise((resolve) => timers.setTimeout(() => resolve({ success: true, dryRun,
      message: dryRun ? "Preview of the repair" : "Network settings repaired",
      actions: ["Remove stale tunnel routes", "Restore DNS servers", "Flush the DNS cache"] }), 550)),
    quit: needsProgram, exportProfile: needsProgram, exportLogs: needsProgram, enroll: needsProgram,
    openConnectionFile: needsProgram, gatewayRoutes: needsProgram, stopLocalLANGateway: needsProgram, lanPairPublicKey: needsProgram,
    listInterfaces: async () => [{ name: "eth0", serviceName: "Ethernet", ipAddress: "192.168.1.20", gateway: "192.168.1.1", available: true, automatic: true },
      { name: "wlan0", serviceName: "Wi-Fi", ipAddress: "", gateway: "", available: false }],
    setMenuBarLanguage: async () => {},
    windowActivity: async () => ({ visible: true, revision: 0, nativeStatus: "unsupported" }),
    recentLogs: async () => [],
    reportActivity: async () => {},
    exitIdentity: async () => null,
    exitSnapshot: async () => ({ ...emptySnapshot(), code: "unsupported_platform" }),
    exitLogin: () => Promise.reject(new Error("unsupported_platform")),
    exitRefresh: () => Promise.reject(new Error("unsupported_platform")),
    exitLogout: () => Promise.reject(new Error("unsupported_platform")),
    exitStart: () => Promise.reject(new Error("unsupported_platform")),
    exitStop: () => Promise.reject(new Error("unsupported_platform")),
    exitSetIPv6: () => Promise.reject(new Error("unsupported_platform")),
    exitSetResume: () => Promise.reject(new Error("unsupported_platform")),
    exitDiagnostics: () => Promise.reject(new Error("unsupported_platform")),
    on: (name, cb) => {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(cb);
      return () => listeners.set(name, listeners.get(name).filter((x) => x !== cb));
    },
  };
}

// ---------------------------------------------------------------------------
// Icons: the page's own line artwork on a 24-unit grid.

const ICONS = {
  shield: "M12 2 4 5v6c0 5 3.4 9.3 8 11 4.6-1.7 8-6 8-11V5l-8-3Zm-3 10 2 2 4-4",
  plus: "M12 5v14M5 12h14",
  exit: "M14 4h5v16h-5M10 8l-4 4 4 4M6 12h10",
  import: "M12 3v12M7 10l5 5 5-5M4 19h16",
  export: "M12 15V3M7 8l5-5 5 5M4 19h16",
  trash: "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13",
  activity: "M3 12h4l3-7 4 14 3-7h4",
  power: "M12 3v9M6.3 6.3a8 8 0 1 0 11.4 0",
  network: "M12 3v6M5 21v-5h14v5M12 9v7M8 3h8v6H8z",
  clock: "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18Zm0 4v5l3 3",
  down: "M12 4v16M6 14l6 6 6-6",
  up: "M12 20V4M6 10l6-6 6 6",
  settings: "M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6ZM12 2v3M12 19v3M2 12h3M19 12h3M5 5l2 2M17 17l2 2M5 19l2-2M17 7l2-2",
  sliders: "M4 6h10M18 6h2M4 12h4M12 12h8M4 18h12M20 18h0M16 4v4M10 10v4M18 16v4",
  chevron: "M9 6l6 6-6 6",
  lock: "M6 11h12v10H6zM8 11V7a4 4 0 0 1 8 0v4",
  save: "M5 3h11l3 3v15H5zM8 3v6h8V3M8 21v-7h8v7",
  device: "M4 5h16v11H4zM9 20h6M12 16v4",
  close: "M6 6l12 12M18 6 6 18",
  terminal: "M4 5h16v14H4zM7 9l3 3-3 3M12 15h5",
};

const SVG = "http://www.w3.org/2000/svg";
function icon(name) {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", "icon");
  const path = document.createElementNS(SVG, "path");
  path.setAttribute("d", ICONS[name] || "");
  svg.append(path);
  return svg;
}

// ---------------------------------------------------------------------------
// The page.

const LANGUAGE_KEY = "velorix:client-language";
const CN_ROUTES_URL = "http://rules.velora.example/remote/cn-local-ipv4.txt";
const EXIT_API_DEFAULT = "https://exit.velora.example:8443";
const BUSY_STATUSES = ["connecting", "authenticating", "configuring_network", "connected", "reconnecting"];
const TABLES = { p: PAGE_TEXTS, a: ADVANCED_TEXTS, x: EXIT_TEXTS };
const STATUS_HINTS = { disconnected: "disconnectedHint", connecting: "connectingHint", authenticating: "authenticatingHint",
  configuring_network: "configuringNetworkHint", connected: "connectedHint", reconnecting: "reconnectingHint",
  disconnecting: "disconnectingHint", error: "connectionErrorHint" };

const $ = (id) => document.getElementById(id);

export function startPage(win = window) {
  const doc = win.document;
  const storage = (() => { try { return win.localStorage; } catch { return null; } })() || {
    getItem: () => null, setItem: () => {} };
  const adapter = win.GUIApp ? nativeAdapter(win.GUIApp, win.corvelEvents) : previewAdapter(storage, win);
  const S = {
    profile: readProfile({}), profiles: [], state: emptyState(), logs: [], langPref: "system", lang: "en",
    panel: "connection", tab: "logs", filter: "all", pending: false, repairing: false, uiActive: false,
    lastRevision: -1, windowVisible: true, ready: false, platform: "windows", interfaces: [], ifLoading: false,
    ifReady: false, ifFailed: false, stateReads: 0, logRenders: 0, clearedSeq: 0, stateEpoch: 0, readToken: 0,
    timer: null, renderFrame: 0, shown: null, deferredPaint: false, advTab: "route",
    exit: { snapshot: emptySnapshot(), identity: { schemaVersion: 1, signedIn: false, resumeOnLaunch: false, requested: false,
      scope: "platform_pool", credentialCleanupRequired: false }, busy: false, error: "", epoch: 0, pendingIPv6: null,
      pendingResume: null, refreshing: false, refreshAgain: false },
  };

  // --- texts -------------------------------------------------------------
  const text = (table, id, vars) => translate(table[id] || ["", id], S.lang, vars);
  const t = (id, vars) => text(PAGE_TEXTS, id, vars);
  const tx = (id) => text(EXIT_TEXTS, id);
  const lookupRef = (ref) => { const [k, id] = ref.split("."); return text(TABLES[k], id); };

  function systemLanguage() {
    for (const tag of win.navigator.languages || [win.navigator.language]) {
      const n = normalizeLanguage(tag);
      if (n) return n;
    }
    return "en";
  }
  function readStoredLanguage() {
    const v = storage.getItem(LANGUAGE_KEY);
    if (v === "system") return "system";
    return normalizeLanguage(v || "") || null;
  }

  function paintTexts() {
    doc.documentElement.lang = S.lang === "zh-CN" ? "zh-Hans" : S.lang;
    doc.documentElement.dir = S.lang === "ar" ? "rtl" : "ltr";
    doc.title = t("productName");
    for (const el of doc.querySelectorAll("[data-t]")) el.textContent = lookupRef(el.dataset.t);
    for (const el of doc.querySelectorAll("[data-ph]")) el.placeholder = lookupRef(el.dataset.ph);
    for (const el of doc.querySelectorAll("[data-aria]")) el.setAttribute("aria-label", lookupRef(el.dataset.aria));
    const select = $("language");
    select.replaceChildren();
    for (const value of ["system", ...LANGUAGES]) {
      const o = doc.createElement("option");
      o.value = value;
      o.textContent = value === "system" ? t("systemLanguage") : LANGUAGE_NAMES[value];
      select.append(o);
    }
    select.value = S.langPref;
    $("runtime").textContent = adapter.native ? t("nativeMode") : t("previewMode");
    $("close-notice").textContent = adapter.native ? t("closeNotice") : t("previewNotice");
    paintProfileList();
    paintState();
    paintHints();
    paintInterfaces();
    paintAdvancedVisibility();
    paintExit();
    scheduleLogRender();
  }

  function setLanguage(pref) {
    S.langPref = pref;
    storage.setItem(LANGUAGE_KEY, pref);
    S.lang = pref === "system" ? systemLanguage() : pref;
    S.profile = { ...S.profile, language: S.lang };
    paintTexts();
    adapter.setMenuBarLanguage(S.lang).catch(() => {});
  }

  // --- toasts and dialogs --------------------------------------------------
  let toastTimer = 0;
  function toast(message, kind = "info") {
    const box = $("toasts");
    const item = doc.createElement("div");
    item.className = `toast ${kind}`;
    item.setAttribute("role", kind === "error" ? "alert" : "status");
    item.textContent = message;
    box.replaceChildren(item);
    win.clearTimeout(toastTimer);
    toastTimer = win.setTimeout(() => { item.classList.add("leaving"); win.setTimeout(() => item.remove(), 180); }, 4200);
  }
  // The page's own failure texts (the preview's and the missing LAN key method's) are
  // shown in the page's language; the program's texts as they are.
  const OWN_ERRORS = { "invalid device invitation": "invalidInvitation",
    [PAGE_TEXTS.previewUnavailable[1]]: "previewUnavailable", [PAGE_TEXTS.lanKeyUnavailable[1]]: "lanKeyUnavailable" };
  function errorText(err) {
    const m = err && err.message !== undefined ? String(err.message) : String(err);
    return OWN_ERRORS[m.trim()] ? t(OWN_ERRORS[m.trim()]) : m;
  }
  const fail = (err) => toast(`${t("operationFailed")}: ${errorText(err)}`, "error");

  let dialogResolve = null;
  function confirmDialog(message, okLabel) {
    $("dialog-text").textContent = message;
    $("dialog-ok").textContent = okLabel || t("save");
    $("dialog").hidden = false;
    $("dialog-backdrop").hidden = false;
    $("dialog-ok").focus();
    return new Promise((resolve) => { dialogResolve = resolve; });
  }
  function closeDialog(answer) {
    $("dialog").hidden = true;
    $("dialog-backdrop").hidden = true;
    if (dialogResolve) dialogResolve(answer);
    dialogResolve = null;
  }

  // --- operations: one at a time ------------------------------------------
  async function operation(fn) {
    if (S.pending) return undefined;
    S.pending = true;
    paintState();
    try {
      return await fn();
    } catch (err) {
      fail(err);
      return undefined;
    } finally {
      S.pending = false;
      paintState();
    }
  }

  // --- profile form --------------------------------------------------------
  function showProfile(raw) {
    S.profile = readProfile(raw);
    const p = S.profile;
    $("f-name").value = p.name;
    $("f-server").value = p.server;
    $("f-port").value = String(p.port);
    $("f-username").value = p.username;
    $("f-remember").checked = p.rememberPassword;
    $("f-verify").checked = p.verifyCertificate;
    $("f-dns").value = p.dnsServers.join(", ");
    $("f-mtu").value = String(p.mtu);
    $("f-metric").value = String(p.routeMetric);
    $("f-retries").value = String(p.maxReconnectTries);
    $("f-delay").value = String(p.reconnectDelay);
    $("f-loglevel").value = ["error", "warn", "info", "debug", "trace"].includes(p.logLevel) ? p.logLevel : "info";
    $("f-ca").value = p.caCertFile;
    $("f-autoreconnect").checked = p.autoReconnect;
    $("f-ipv6").checked = p.enableIPv6;
    $("f-blockipv6").checked = p.manageIPv6 !== false;
    const base = p.baseConfig || {};
    const identity = $("identity-line");
    identity.hidden = !base.device_id;
    if (base.device_id) {
      const rs = base.route_sync || {};
      identity.textContent = `Account: ${base.account_id || ""} · Device: ${base.device_id} · Route sync: ${rs.enabled ? "Enabled" : "Disabled"} · ${rs.control_url || ""}`;
    }
    S.shown = advancedFields(p);
    for (const [key, value] of Object.entries(S.shown)) {
      const el = $(`a-${key}`);
      if (!el) continue;
      if (el.type === "checkbox") el.checked = value; else el.value = value;
    }
    $("gateway-report").hidden = true;
    paintInterfaces();
    paintHints();
    paintAdvancedVisibility();
    paintProfileList();
  }

  const num = (id) => { const v = $(id).value.trim(); return v === "" ? NaN : Number(v); };

  function readAdvancedInputs() {
    const cur = { ...S.shown };
    for (const key of Object.keys(cur)) {
      const el = $(`a-${key}`);
      if (!el) continue;
      cur[key] = el.type === "checkbox" ? el.checked : el.value;
    }
    return cur;
  }

  // The form as a profile, with the advanced editor's changes merged in.
  function readForm() {
    const p = { ...S.profile };
    p.name = $("f-name").value.trim() || "Profile";
    p.server = $("f-server").value.trim();
    p.port = num("f-port");
    p.username = $("f-username").value.trim();
    p.rememberPassword = $("f-remember").checked;
    p.verifyCertificate = $("f-verify").checked;
    p.dnsServers = asList($("f-dns").value);
    p.mtu = num("f-mtu");
    p.routeMetric = num("f-metric");
    p.maxReconnectTries = num("f-retries");
    p.reconnectDelay = num("f-delay");
    p.logLevel = $("f-loglevel").value;
    p.caCertFile = $("f-ca").value.trim();
    p.autoReconnect = $("f-autoreconnect").checked;
    p.enableIPv6 = $("f-ipv6").checked;
    p.manageIPv6 = $("f-blockipv6").checked;
    p.physicalInterface = $("f-iface").value;
    if (!p.rememberPassword) p.credentialAvailable = false;
    p.language = S.lang;
    const collected = collectAdvanced(p, S.shown, readAdvancedInputs(), S.platform);
    // The interface is also the base configuration's; written when chosen or already there.
    const base = collected.profile.baseConfig;
    if (p.physicalInterface || (base && base.physical_interface !== undefined)) {
      collected.profile.baseConfig = { ...(base || {}), physical_interface: p.physicalInterface };
    }
    return collected;
  }

  const FIELD_INPUTS = { physicalInterface: "f-iface", server: "f-server", port: "f-port", username: "f-username",
    mtu: "f-mtu", routeMetric: "f-metric", password: "f-password" };

  // Runs the form and advanced checks; false (after telling the user) when one fails.
  async function checkAll(collected, connecting) {
    const p = collected.profile;
    for (const el of doc.querySelectorAll(".invalid")) el.classList.remove("invalid");
    const bad = checkForm(p, { connecting, password: $("f-password").value,
      interfaces: S.ifReady ? S.interfaces : null });
    if (bad) {
      const input = $(FIELD_INPUTS[bad.field]);
      input.classList.add("invalid");
      const details = input.closest("details");
      if (details) details.open = true;
      input.focus();
      toast(t(bad.id), "error");
      return false;
    }
    const adv = checkAdvanced(p, { platform: S.platform });
    if (adv) {
      toast(translate(CHECK_TEXTS[adv.number], S.lang, adv.vars), "error");
      return false;
    }
    if (collected.migrate && !(await confirmDialog(t("gatewayServicesMigrationConfirm"), t("save")))) return false;
    return true;
  }

  async function saveProfile() {
    await operation(async () => {
      const collected = readForm();
      if (!(await checkAll(collected, false))) return;
      const saved = await adapter.saveProfile(collected.profile);
      showProfile(saved);
      await refreshProfiles();
      const mark = $("saved-mark");
      mark.hidden = false;
      win.setTimeout(() => { mark.hidden = true; }, 1800);
    });
  }

  async function connectOrDisconnect() {
    if (disconnects()) {
      await operation(() => adapter.disconnect());
      return;
    }
    await operation(async () => {
      const collected = readForm();
      if (!(await checkAll(collected, true))) return;
      const password = $("f-password").value;
      const saved = readProfile(await adapter.saveProfile(collected.profile));
      await adapter.connect({ profile: saved, password, rememberPassword: saved.rememberPassword });
      let again;
      try {
        again = await adapter.getProfile(saved.id);
      } catch {
        again = { ...saved, credentialAvailable: saved.rememberPassword && (!!password || saved.credentialAvailable) };
      }
      showProfile(again);
      await refreshProfiles();
    });
  }

  async function refreshProfiles() {
    try {
      const list = await adapter.listProfiles();
      S.profiles = (Array.isArray(list) ? list : []).map(readProfile);
      S.profilesError = "";
    } catch (err) {
      // The list keeps what it had; an unreadable file is said so, not shown as empty.
      S.profilesError = errorText(err);
    }
    paintProfileList();
  }

  function paintProfileList() {
    const ul = $("profile-list");
    ul.replaceChildren();
    if (S.profilesError) {
      const li = doc.createElement("li");
      li.className = "hint error-line";
      li.id = "profiles-error";
      li.textContent = S.profilesError;
      ul.append(li);
    } else if (!S.profiles.length) {
      const li = doc.createElement("li");
      li.className = "hint";
      li.textContent = t("noProfiles");
      ul.append(li);
    }
    for (const p of S.profiles) {
      const li = doc.createElement("li");
      const b = doc.createElement("button");
      b.type = "button";
      b.className = p.id === S.profile.id ? "profile current" : "profile";
      b.dataset.id = p.id;
      const name = doc.createElement("strong");
      name.textContent = p.name;
      const server = doc.createElement("small");
      server.textContent = p.server || t("noServer");
      b.append(name, server);
      if (S.state.activeProfileId === p.id && S.state.status === "connected") b.classList.add("live");
      b.addEventListener("click", () => selectProfile(p.id));
      li.append(b);
      ul.append(li);
    }
    $("profile-count").textContent = S.profilesError ? t("profilesUnreadable") : t("profileCount", { count: S.profiles.length });
  }

  async function selectProfile(id) {
    await operation(async () => showProfile(await adapter.getProfile(id)));
  }

  function newProfile() {
    if (locked()) return;
    showProfile({ ...PROFILE_DEFAULTS, id: `profile-${Date.now()}`, name: t("newProfileName"), language: S.lang });
    openPanel("connection");
    $("f-name").focus();
    $("f-name").select();
  }

  async function deleteProfile() {
    if (locked() || !(await confirmDialog(t("deleteConfirm"), t("deleteProfile")))) return;
    await operation(async () => {
      if (S.profiles.some((p) => p.id === S.profile.id)) await adapter.deleteProfile(S.profile.id);
      showProfile(await adapter.loadProfile());
      await refreshProfiles();
    });
  }

  async function importFile() {
    await operation(async () => {
      const result = await adapter.openConnectionFile();
      if (result && result.invitation) {
        const inv = result.invitation;
        openPanel("enroll");
        $("e-server").value = asText(inv.server);
        $("e-port").value = asText(inv.port);
        $("e-control").value = asText(inv.control_url);
        $("e-account").value = asText(inv.account_id);
        $("e-name").value = asText(inv.name);
        $("e-token").value = asText(inv.token);
        $("e-ca").value = "";
        $("e-sync").checked = false;
        if (!inv.name) $("e-name").focus();
      } else if (result && result.profile) {
        showProfile(result.profile);
        await refreshProfiles();
      }
    });
  }

  async function exportProfile() {
    await operation(async () => {
      const collected = readForm();
      if (!(await checkAll(collected, false))) return;
      const saved = await adapter.saveProfile(collected.profile);
      showProfile(saved);
      const path = await adapter.exportProfile(readProfile(saved).id);
      if (path) toast(String(path));
    });
  }

  async function enroll() {
    await operation(async () => {
      const req = { controlURL: $("e-control").value.trim(), account: $("e-account").value.trim(), name: $("e-name").value.trim(),
        token: $("e-token").value, host: $("e-server").value.trim(), port: num("e-port"), caCert: $("e-ca").value.trim(),
        routeSync: $("e-sync").checked };
      $("e-token").value = "";
      const result = await adapter.enroll(req);
      showProfile(result.profile);
      await refreshProfiles();
      const role = result.role === "client" ? t("clientRole") : result.role === "gateway" ? t("interfaceGateway") : asText(result.role);
      toast(`${t("enrollmentSaved")}${asText(result.deviceID)} · ${asText(result.fixedIP)} · ${role}`);
      openPanel("connection");
    });
  }

  // --- status --------------------------------------------------------------
  const disconnects = () => BUSY_STATUSES.includes(S.state.status) || S.state.cleanupRequired;
  const locked = () => disconnects() || S.state.status === "disconnecting";

  function paintState() {
    const st = S.state;
    const title = st.status === "disconnected" && st.recoveryPending ? t("disconnectedRecoveryPending") : t(st.status);
    $("status-title").textContent = title;
    $("status-title").dataset.status = st.status;
    $("status-card").dataset.status = st.status;
    $("status-message").textContent = st.error || (st.recoveryPending ? t("recoveryPendingHint")
      : S.lang === "en" && st.message ? st.message : t(STATUS_HINTS[st.status]));
    $("st-address").textContent = st.assignedIP || "—";
    $("st-duration").textContent = st.status === "connected" ? formatDuration(st.connectedAt) : "—";
    $("st-in").textContent = formatBytes(st.bytesIn);
    $("st-out").textContent = formatBytes(st.bytesOut);
    $("footer-status").textContent = title;
    const main = $("main-button");
    main.replaceChildren(icon(disconnects() ? "power" : "shield"));
    const label = doc.createElement("span");
    label.textContent = disconnects() ? (st.status === "connected" || st.cleanupRequired ? t("disconnect") : t(st.status)) : st.status === "disconnecting" ? t("disconnecting") : t("connectNow");
    main.append(label);
    main.disabled = st.status === "disconnecting" || S.pending;
    main.dataset.action = disconnects() ? "disconnect" : "connect";
    const lock = locked();
    for (const el of doc.querySelectorAll("#profile-form input, #profile-form select, #profile-form button, #sidebar button, #enroll-form input, #enroll-form button, #adv-sections input, #adv-sections textarea")) {
      el.disabled = lock || (S.pending && el.closest("#sidebar") !== null);
    }
    const reportOK = !S.pending && !lock;
    $("report-routes").disabled = !reportOK;
    $("list-routes").disabled = !reportOK;
    $("show-public-key").disabled = S.pending;
    $("open-exit").disabled = false;
    const repairOK = ["disconnected", "error"].includes(st.status) && !st.cleanupRequired && !S.repairing;
    $("repair-preview").disabled = !repairOK;
    $("repair-run").disabled = !repairOK;
    if (S.repairing) { $("repair-preview").textContent = t("working"); $("repair-run").textContent = t("working"); }
    paintLanSharing();
    paintProfileList();
    paintInterfaceHint();
  }

  function paintLanSharing() {
    const gw = (S.profile.baseConfig || {}).gateway || {};
    const shown = S.state.status === "connected" && S.state.activeProfileId === S.profile.id && isServiceMode(gw.mode);
    $("lan-sharing").hidden = !shown;
    if (shown) {
      $("lan-sharing-status").textContent = gw.mode === "paired_services" ? t("localLANGatewayPaired")
        : gw.enabled ? t("localLANGatewaySharing") : t("localLANGatewayStopped");
    }
  }

  function tickDuration() {
    if (S.state.status === "connected") $("st-duration").textContent = formatDuration(S.state.connectedAt);
  }

  function paintHints() {
    const verify = $("f-verify").checked;
    const note = $("security-note");
    note.textContent = verify ? t("certificateEnabled") : t("certificateDisabled");
    note.classList.toggle("warn", !verify);
    const remember = $("f-remember").checked, typed = $("f-password").value !== "";
    const hint = $("credential-hint");
    hint.hidden = !remember || (!typed && !S.profile.credentialAvailable);
    hint.textContent = typed ? t("passwordStoredOnConnect") : t("savedPassword");
    $("f-toggle-password").textContent = $("f-password").type === "password" ? t("show") : t("hide");
    for (const key of ["excludeRoutesURL", "dnsPoliciesURL"]) $(`warn-${key}`).hidden = !isHTTPAddress($(`a-${key}`).value);
  }

  // --- network interfaces --------------------------------------------------
  async function loadInterfaces() {
    S.ifLoading = true; S.ifFailed = false;
    paintInterfaces();
    try {
      S.interfaces = readInterfaces(await adapter.listInterfaces());
      S.ifReady = true;
    } catch {
      S.ifFailed = true;
    }
    S.ifLoading = false;
    paintInterfaces();
  }

  function paintInterfaces() {
    const show = isDesktopPlatform(S.platform) || !adapter.native;
    $("iface-field").hidden = !show;
    const select = $("f-iface");
    const chosen = S.profile.physicalInterface;
    select.replaceChildren();
    const auto = doc.createElement("option");
    auto.value = "";
    auto.textContent = t("automaticInterface");
    select.append(auto);
    for (const i of S.interfaces) {
      const o = doc.createElement("option");
      o.value = i.name;
      o.textContent = i.available ? i.label : `${i.label} · ${S.lang === "zh-CN" ? "不可用" : t("unavailable")}`;
      o.disabled = !i.available;
      select.append(o);
    }
    if (chosen && !S.interfaces.some((i) => i.name === chosen)) {
      const o = doc.createElement("option");
      o.value = chosen;
      o.textContent = `${chosen} · ${t("unavailable")}`;
      o.disabled = true;
      select.append(o);
    }
    select.value = chosen;
    paintInterfaceHint();
  }

  // Also repainted with the state: the lock note goes when the tunnel is down again.
  function paintInterfaceHint() {
    const chosen = S.profile.physicalInterface;
    const hint = $("iface-hint");
    const picked = S.interfaces.find((i) => i.name === chosen);
    let h = "";
    if (S.ifLoading) h = t("interfacesLoading");
    else if (S.ifFailed) h = t("interfacesFailed");
    else if (chosen && (!picked || !picked.available)) h = t("unavailable");
    else if (!chosen) {
      const detected = S.interfaces.find((i) => i.automatic) || S.interfaces.find((i) => i.available);
      if (detected) h = t("networkInterfaceHint", { label: [detected.label, detected.ipAddress, detected.gateway].filter(Boolean).join(" · ") });
    }
    if (locked() || S.pending) h = `${h} ${t("interfaceLocked")}`.trim();
    hint.textContent = h;
  }

  // --- advanced editor: visibility, presets, reports -----------------------
  function paintAdvancedVisibility() {
    if (!S.shown) return;
    const cur = readAdvancedInputs();
    const stored = S.shown.gwMode;
    const services = allowsServiceModes(S.platform);
    const pairingPlatform = ["windows", "darwin"].includes(S.platform) || !adapter.native;
    const existingPlainNat = S.shown.gwEnabled && (!stored || stored === "nat");
    const routed = cur.gwRouted || stored === "routed";
    const serviceEditor = !routed && services && (cur.gwEnabled || isServiceMode(stored)) && (!existingPlainNat || cur.gwRestrict);
    const paired = pairingPlatform && serviceEditor && (stored === "paired_services" || cur.gwPairing);
    const show = (id, on) => { $(id).hidden = !on; };
    show("row-grants", serviceEditor);
    show("row-restrict", existingPlainNat);
    show("row-pairing", pairingPlatform && serviceEditor);
    show("row-pairing-saved", stored === "paired_services");
    show("row-forwarding", !paired && !routed);
    show("row-probes", !paired);
    show("row-paired-hint", paired);
    show("row-routed", cur.gwEnabled && !isServiceMode(stored));
    show("section-pairing", adapter.native ? ["windows", "darwin"].includes(S.platform) : true);
    paintAdvancedTabs();
  }

  const ADV_SECTIONS = ["device", "route", "authorized", "dns", "gateway", "pairing"];
  function paintAdvancedTabs() {
    const bar = $("adv-tabs");
    bar.replaceChildren();
    for (const name of ADV_SECTIONS) {
      const section = doc.querySelector(`fieldset[data-section="${name}"]`);
      if (section.id === "section-pairing" && section.hidden && S.advTab === "pairing") S.advTab = "route";
      if (section.id === "section-pairing" && !(adapter.native ? ["windows", "darwin"].includes(S.platform) : true)) continue;
      const b = doc.createElement("button");
      b.type = "button";
      b.setAttribute("role", "tab");
      b.dataset.section = name;
      b.setAttribute("aria-selected", String(S.advTab === name));
      b.textContent = text(ADVANCED_TEXTS, name);
      b.addEventListener("click", () => { S.advTab = name; paintAdvancedTabs(); });
      bar.append(b);
    }
    for (const f of doc.querySelectorAll("#adv-sections fieldset")) f.classList.toggle("current", f.dataset.section === S.advTab);
  }

  async function gatewayReport(report) {
    if (!["disconnected", "error"].includes(S.state.status) || S.state.cleanupRequired) {
      toast(t("repairConnected"), "error");
      return;
    }
    await operation(async () => {
      const collected = readForm();
      if (!(await checkAll(collected, false))) return;
      const saved = await adapter.saveProfile(collected.profile);
      showProfile(saved);
      const result = await adapter.gatewayRoutes(S.profile, report);
      const box = $("gateway-report");
      box.replaceChildren();
      const head = doc.createElement("strong");
      head.textContent = report ? t("gatewayReportSubmitted") : t("gatewayReportStatus");
      box.append(head);
      const routes = gatewayReportLines(result);
      if (!routes.length) {
        const p = doc.createElement("p");
        p.textContent = t("gatewayNoReports");
        box.append(p);
      }
      const words = { pending: "routePending", approved: "routeApproved", revoked: "routeRevoked" };
      for (const r of routes) {
        const line = doc.createElement("p");
        line.className = "route-line";
        line.textContent = `${r.network} · ${words[r.approval] ? t(words[r.approval]) : r.approval} · ${r.iface}`;
        box.append(line);
      }
      box.hidden = false;
    });
  }

  async function showPublicKey() {
    try {
      const key = await adapter.lanPairPublicKey();
      const field = $("pairing-public-key");
      field.value = asText(key);
      field.select();
    } catch (err) {
      fail(err);
    }
  }

  async function stopLanSharing() {
    if (!(await confirmDialog(t("stopLocalLANGatewayConfirm"), t("stopLocalLANGateway")))) return;
    await operation(async () => {
      showProfile(await adapter.stopLocalLANGateway(S.profile.id));
      toast(t("localLANGatewayStopped"));
    });
  }

  // --- panels --------------------------------------------------------------
  function openPanel(name) {
    if (S.panel === "enroll" && name !== "enroll") $("e-token").value = "";
    S.panel = name;
    for (const el of doc.querySelectorAll(".panel")) el.hidden = el.dataset.panel !== name;
    if (name === "enroll" && !$("e-server").value) {
      $("e-server").value = $("f-server").value;
      $("e-port").value = $("f-port").value;
      $("e-ca").value = $("f-ca").value;
    }
    if (name === "exit") refreshExit();
  }

  // --- activity panel: logs and diagnostics --------------------------------
  let lastFocus = null;
  function openActivity() {
    lastFocus = doc.activeElement;
    $("activity-panel").hidden = false;
    $("activity-backdrop").hidden = false;
    selectTab(S.tab);
    $(`tab-${S.tab}`).focus();
  }
  function closeActivity() {
    $("activity-panel").hidden = true;
    $("activity-backdrop").hidden = true;
    if (lastFocus && lastFocus.focus) lastFocus.focus();
  }
  function selectTab(name) {
    S.tab = name;
    for (const tab of ["logs", "diagnostics"]) {
      $(`tab-${tab}`).setAttribute("aria-selected", String(tab === name));
      $(`tab-${tab}`).tabIndex = tab === name ? 0 : -1;
      $(`pane-${tab}`).hidden = tab !== name;
    }
    scheduleLogRender();
  }
  function activityKeys(ev) {
    if ($("activity-panel").hidden) return;
    if (ev.key === "Escape") { ev.preventDefault(); closeActivity(); return; }
    if (ev.key === "Tab") {
      const items = [...$("activity-panel").querySelectorAll("button, select, [tabindex]")]
        .filter((el) => !el.disabled && el.tabIndex >= 0 && !el.closest("[hidden]"));
      if (!items.length) return;
      const first = items[0], last = items[items.length - 1];
      const inside = $("activity-panel").contains(doc.activeElement);
      if (ev.shiftKey && (doc.activeElement === first || !inside)) { ev.preventDefault(); last.focus(); }
      else if (!ev.shiftKey && (doc.activeElement === last || !inside)) { ev.preventDefault(); first.focus(); }
    }
  }
  function tabKeys(ev) {
    const order = ["logs", "diagnostics"];
    const i = order.indexOf(S.tab);
    let next = null;
    if (ev.key === "ArrowRight" || ev.key === "ArrowDown") next = order[(i + 1) % order.length];
    if (ev.key === "ArrowLeft" || ev.key === "ArrowUp") next = order[(i + order.length - 1) % order.length];
    if (ev.key === "Home") next = order[0];
    if (ev.key === "End") next = order[order.length - 1];
    if (next) { ev.preventDefault(); selectTab(next); $(`tab-${next}`).focus(); }
  }

  function addLogs(entries) {
    const fresh = entries.map((e) => readLogEntry(e)).filter((e) => e.sequence === undefined || e.sequence > S.clearedSeq);
    if (!fresh.length) return;
    const last = S.logs[S.logs.length - 1];
    const appendOnly = fresh.length === 1 && fresh[0].sequence !== undefined && (!last || last.sequence === undefined || fresh[0].sequence > last.sequence);
    S.logs = appendOnly ? [...S.logs, fresh[0]].slice(-LOG_LIMIT) : mergeLogs(S.logs, fresh);
    $("log-badge").textContent = String(S.logs.length);
    scheduleLogRender();
  }

  function scheduleLogRender() {
    $("log-badge").textContent = String(S.logs.length);
    if (S.renderFrame || $("activity-panel").hidden || S.tab !== "logs" || !S.uiActive) return;
    S.renderFrame = win.requestAnimationFrame(() => { S.renderFrame = 0; renderLogs(); });
  }

  function renderLogs() {
    S.logRenders++;
    const list = $("log-list");
    const shown = S.logs.filter((e) => S.filter === "all" || e.level === S.filter).reverse();
    const items = shown.map((e) => {
      const li = doc.createElement("li");
      li.dataset.level = e.level;
      if (e.sequence !== undefined) li.dataset.sequence = String(e.sequence);
      const time = doc.createElement("time");
      time.textContent = formatLogTime(e.timestamp, S.lang);
      const level = doc.createElement("span");
      level.className = "level";
      level.textContent = e.level.toUpperCase();
      const msg = doc.createElement("span");
      msg.className = "msg";
      msg.textContent = e.message;
      li.append(time, level, msg);
      return li;
    });
    list.replaceChildren(...items);
    $("log-empty").hidden = items.length > 0;
  }

  function clearLogs() {
    const seqs = S.logs.map((e) => e.sequence).filter((s) => s !== undefined);
    S.clearedSeq = Math.max(S.clearedSeq, ...seqs, 0);
    S.logs = [];
    scheduleLogRender();
    if (!$("activity-panel").hidden) renderLogs();
  }

  async function fetchRecentLogs() {
    try { addLogs(await adapter.recentLogs() || []); } catch { /* a background read */ }
  }

  async function repair(dryRun) {
    if (!["disconnected", "error"].includes(S.state.status) || S.state.cleanupRequired) { toast(t("repairConnected"), "error"); return; }
    if (S.repairing) return;
    if (!dryRun && !(await confirmDialog(t("repairConfirm"), t("repairNow")))) return;
    S.repairing = true;
    paintState();
    try {
      const r = await adapter.repair(dryRun);
      const box = $("repair-result");
      box.replaceChildren();
      const head = doc.createElement("strong");
      head.textContent = r && r.success ? t("repairSuccess") : t("repairFailed");
      const msg = doc.createElement("p");
      msg.textContent = asText(r && r.message);
      const ul = doc.createElement("ul");
      for (const a of (r && Array.isArray(r.actions) ? r.actions : [])) {
        const li = doc.createElement("li");
        li.textContent = asText(a);
        ul.append(li);
      }
      box.append(head, msg, ul);
      box.hidden = false;
    } catch (err) {
      fail(err);
    } finally {
      S.repairing = false;
      $("repair-preview").textContent = t("previewRepair");
      $("repair-run").textContent = t("repairNow");
      paintState();
    }
  }

  // --- network exit panel --------------------------------------------------
  const X = S.exit;
  const exitSupported = () => adapter.native && isDesktopPlatform(S.platform);
  const exitActive = () => EXIT_ACTIVE.includes(X.snapshot.state);
  const exitMessage = (code) => (EXIT_CODE_TEXTS[code] ? text(EXIT_CODE_TEXTS, code) : "");
  const explain = (err) => {
    const m = String(err && err.message !== undefined ? err.message : err).trim();
    return exitMessage(m) || tx("failure");
  };

  function acceptExit(raw) {
    X.snapshot = acceptSnapshot(X.snapshot, raw);
    paintExit();
  }

  function readIdentity(raw) {
    if (!isObject(raw)) return;
    X.identity = { ...X.identity, ...raw, signedIn: raw.signedIn === true, resumeOnLaunch: raw.resumeOnLaunch === true,
      requested: raw.requested === true, credentialCleanupRequired: raw.credentialCleanupRequired === true };
  }

  async function refreshExit() {
    if (X.refreshing) { X.refreshAgain = true; return; }
    X.refreshing = true;
    do {
      X.refreshAgain = false;
      const epoch = X.epoch;
      try {
        const [identity, snapshot] = await Promise.all([adapter.exitIdentity(), adapter.exitSnapshot()]);
        if (epoch === X.epoch) { readIdentity(identity); if (snapshot) X.snapshot = acceptSnapshot(X.snapshot, snapshot); }
      } catch (err) {
        if (epoch === X.epoch) X.error = explain(err);
      }
      paintExit();
    } while (X.refreshAgain);
    X.refreshing = false;
  }

  async function exitAction(run, { force = false } = {}) {
    if (X.busy && !force) return;
    const epoch = ++X.epoch;
    X.busy = true;
    X.error = "";
    paintExit();
    try {
      await run();
    } catch (err) {
      if (epoch === X.epoch) X.error = explain(err);
    }
    if (epoch === X.epoch) {
      X.busy = false;
      X.pendingIPv6 = null;
      X.pendingResume = null;
      paintExit();
      refreshExit();
    }
  }

  function exitLogin() {
    const req = { apiBase: $("x-api").value.trim(), account: $("x-account").value.trim(), password: $("x-password").value,
      deviceName: exitDeviceName(S.platform) };
    $("x-password").value = "";
    return exitAction(async () => {
      try { readIdentity(await adapter.exitLogin(req)); } finally { req.password = ""; }
    });
  }

  function exitStart() {
    if (!$("x-consent").checked) { X.error = tx("consentError"); paintExit(); return undefined; }
    return exitAction(() => adapter.exitStart("platform_pool", X.identity.resumeOnLaunch));
  }

  function exitStop() {
    X.epoch++;
    X.busy = false;
    return exitAction(() => adapter.exitStop(), { force: true });
  }

  function paintExit() {
    if (!$("panel-exit")) return;
    const snap = X.snapshot, id = X.identity, supported = exitSupported(), active = exitActive();
    $("x-state").textContent = tx(snap.state);
    $("x-hint").textContent = supported ? (active ? tx("activeHint") : tx("idleHint")) : adapter.native ? tx("unsupported") : tx("preview");
    $("x-sessions").textContent = String(snap.sessions);
    $("x-in").textContent = formatBytes(snap.bytesIn);
    $("x-out").textContent = formatBytes(snap.bytesOut);
    const errorLine = X.error || (id.credentialCleanupRequired ? tx("cleanup") : snap.code ? exitMessage(snap.code) : "");
    $("x-error").textContent = errorLine;
    $("x-error").hidden = !errorLine;
    $("x-account-label").textContent = id.signedIn ? asText(id.accountLabel) || tx("signedIn") : tx("signedOut");
    const expires = id.signedIn && id.expiresAt ? new Date(id.expiresAt) : null;
    $("x-expiry").hidden = !expires || Number.isNaN(expires.getTime());
    if (!$("x-expiry").hidden) $("x-expiry").textContent = `${tx("expired")} · ${expires.toLocaleString(S.lang === "zh-CN" ? "zh-Hans" : S.lang)}`;
    const signedOrCleanup = id.signedIn || id.credentialCleanupRequired;
    $("x-login-form").hidden = signedOrCleanup;
    $("x-account-actions").hidden = !signedOrCleanup;
    const off = !supported || X.busy;
    for (const key of ["x-login", "x-account", "x-password", "x-api", "x-refresh", "x-logout", "x-resume", "x-diagnostics"]) $(key).disabled = off;
    $("x-refresh").disabled = off || active;
    $("x-ipv6").disabled = off || active || id.requested || !id.signedIn;
    $("x-resume").disabled = off || !id.signedIn;
    $("x-ipv6").checked = X.pendingIPv6 !== null ? X.pendingIPv6 : id.enableIPv6 === true;
    $("x-resume").checked = X.pendingResume !== null ? X.pendingResume : id.resumeOnLaunch;
    if (active || id.requested) $("x-consent").checked = true;
    $("x-consent").disabled = active || X.busy || !supported;
    $("x-start").disabled = !supported || X.busy || active || !id.signedIn || snap.code === "closed";
    $("x-stop").disabled = !supported || !(active || X.busy || id.requested);
    $("x-stop").textContent = X.busy && !active ? tx("cancel") : tx("stop");
  }

  // --- visibility and polling ----------------------------------------------
  const isActive = () => S.windowVisible && !doc.hidden;

  // `starting`: the page has just become ready, so an already active page starts its
  // polling without reporting an unchanged activity again.
  function activityChanged(starting = false) {
    const active = isActive();
    if (active === S.uiActive && !starting) return;
    const changed = active !== S.uiActive;
    S.uiActive = active;
    win.clearInterval(S.timer);
    S.timer = null;
    S.readToken++;
    S.reading = false;
    if (S.renderFrame) { win.cancelAnimationFrame(S.renderFrame); S.renderFrame = 0; }
    if (changed) adapter.reportActivity({ active, stateReads: S.stateReads, logRenders: S.logRenders }).catch(() => {});
    if (!active || !S.ready) return;
    if (S.deferredPaint) { S.deferredPaint = false; showProfile(S.profile); }
    paintState();
    scheduleLogRender();
    S.timer = win.setInterval(tick, 1000);
    pollState();
    refreshExit();
    fetchRecentLogs();
  }

  function tick() {
    tickDuration();
    pollState();
    if (S.panel === "exit") refreshExit();
  }

  // One read at a time; its result is dropped when the activity changed (which forgets
  // the read), a newer read started, or a state event arrived meanwhile.
  async function pollState() {
    if (S.reading) return;
    S.reading = true;
    const token = ++S.readToken;
    const epoch = S.stateEpoch;
    S.stateReads++;
    try {
      const st = await adapter.getState();
      if (token !== S.readToken || epoch !== S.stateEpoch || !S.uiActive) return;
      S.state = readState0(st);
      paintState();
    } catch { /* a background read */ } finally {
      if (token === S.readToken) S.reading = false;
    }
  }

  function onWindowActivity(raw) {
    const a = readWindowActivity(raw);
    if (!a || a.revision <= S.lastRevision) return;
    S.lastRevision = a.revision;
    S.windowVisible = a.visible;
    activityChanged();
  }

  // --- start-up ------------------------------------------------------------
  function bind() {
    doc.querySelectorAll("[data-icon]").forEach((el) => el.replaceChildren(icon(el.dataset.icon)));
    $("language").addEventListener("change", (e) => setLanguage(e.target.value));
    $("quit").addEventListener("click", () => adapter.quit().catch(fail));
    $("main-button").addEventListener("click", connectOrDisconnect);
    $("save").addEventListener("click", saveProfile);
    $("new-profile").addEventListener("click", newProfile);
    $("delete").addEventListener("click", deleteProfile);
    $("import").addEventListener("click", importFile);
    $("export").addEventListener("click", exportProfile);
    $("open-enroll").addEventListener("click", () => openPanel("enroll"));
    $("open-exit").addEventListener("click", () => openPanel("exit"));
    for (const b of doc.querySelectorAll(".back")) b.addEventListener("click", () => openPanel("connection"));
    $("e-submit").addEventListener("click", enroll);
    $("f-toggle-password").addEventListener("click", () => {
      $("f-password").type = $("f-password").type === "password" ? "text" : "password";
      paintHints();
    });
    for (const id of ["f-verify", "f-remember", "f-password", "a-excludeRoutesURL", "a-dnsPoliciesURL"]) $(id).addEventListener("input", paintHints);
    $("f-iface").addEventListener("change", () => { S.profile = { ...S.profile, physicalInterface: $("f-iface").value }; paintInterfaces(); });
    $("refresh-ifaces").addEventListener("click", loadInterfaces);
    $("adv-sections").addEventListener("change", paintAdvancedVisibility);
    $("use-cn-routes").addEventListener("click", () => {
      $("a-excludeRoutesURL").value = CN_ROUTES_URL;
      $("a-setDefaultRoute").checked = true;
      paintHints();
      toast(t("cnRoutesReady"));
    });
    $("clear-direct-routes").addEventListener("click", () => {
      $("a-excludeRoutesURL").value = "";
      $("a-excludeRoutes").value = "";
      paintHints();
      toast(t("directRoutesCleared"));
    });
    $("report-routes").addEventListener("click", () => gatewayReport(true));
    $("list-routes").addEventListener("click", () => gatewayReport(false));
    $("show-public-key").addEventListener("click", showPublicKey);
    $("lan-stop").addEventListener("click", stopLanSharing);
    $("activity-toggle").addEventListener("click", openActivity);
    $("activity-close").addEventListener("click", closeActivity);
    $("activity-backdrop").addEventListener("click", closeActivity);
    for (const tab of ["logs", "diagnostics"]) $(`tab-${tab}`).addEventListener("click", () => selectTab(tab));
    $("activity-tabs").addEventListener("keydown", tabKeys);
    doc.addEventListener("keydown", (ev) => {
      if (!$("dialog").hidden && ev.key === "Escape") { closeDialog(false); return; }
      activityKeys(ev);
    });
    $("log-filter").addEventListener("change", (e) => { S.filter = e.target.value; scheduleLogRender(); });
    $("clear-logs").addEventListener("click", clearLogs);
    $("export-logs").addEventListener("click", async () => {
      try { const path = await adapter.exportLogs(); if (path) toast(String(path)); } catch (err) { fail(err); }
    });
    $("repair-preview").addEventListener("click", () => repair(true));
    $("repair-run").addEventListener("click", () => repair(false));
    $("dialog-ok").addEventListener("click", () => closeDialog(true));
    $("dialog-cancel").addEventListener("click", () => closeDialog(false));
    $("x-api").value = EXIT_API_DEFAULT;
    $("x-login").addEventListener("click", exitLogin);
    $("x-refresh").addEventListener("click", () => exitAction(async () => readIdentity(await adapter.exitRefresh())));
    $("x-logout").addEventListener("click", () => { $("x-consent").checked = false; return exitAction(() => adapter.exitLogout()); });
    $("x-start").addEventListener("click", exitStart);
    $("x-stop").addEventListener("click", exitStop);
    $("x-ipv6").addEventListener("change", (e) => { X.pendingIPv6 = e.target.checked; exitAction(() => adapter.exitSetIPv6(e.target.checked)); });
    $("x-resume").addEventListener("change", (e) => { X.pendingResume = e.target.checked; exitAction(() => adapter.exitSetResume(e.target.checked)); });
    $("x-diagnostics").addEventListener("click", () => exitAction(async () => { const path = await adapter.exitDiagnostics(); if (path) toast(String(path)); }));
    doc.addEventListener("visibilitychange", activityChanged);
  }

  async function start() {
    const stored = readStoredLanguage();
    S.langPref = stored || "system";
    S.lang = S.langPref === "system" ? systemLanguage() : S.langPref;
    bind();
    showProfile(PROFILE_DEFAULTS);
    paintTexts();
    adapter.runtimeInfo().then((info) => {
      S.platform = asText(info && info.platform, "windows");
      $("version").textContent = asText(info && info.version, "1.2.31");
      $("a-gwLan").placeholder = adapterExample(S.platform);
      paintTexts();
      if (isDesktopPlatform(S.platform) || !adapter.native) loadInterfaces();
    }).catch(() => {});
    adapter.on("vpn:state", (st) => { S.stateEpoch++; S.state = readState0(st); if (S.uiActive || !S.ready) paintState(); });
    adapter.on("vpn:log", (e) => addLogs([e]));
    adapter.on("gui:visibility", onWindowActivity);
    adapter.on("network-exit:state", acceptExit);
    adapter.windowActivity().then(onWindowActivity).catch(() => {});
    try {
      const epoch = S.stateEpoch;
      const [profile, st] = await Promise.all([adapter.loadProfile(), adapter.getState()]);
      if (epoch === S.stateEpoch) S.state = readState0(st);
      showProfile(profile);
      await refreshProfiles();
      if (!stored) {
        const pref = S.profile.server ? S.profile.language : "system";
        storage.setItem(LANGUAGE_KEY, pref);
        S.langPref = pref;
        S.lang = pref === "system" ? systemLanguage() : pref;
      }
      S.profile = { ...S.profile, language: S.lang };
    } catch (err) {
      fail(err);
      await refreshProfiles();
    }
    S.ready = true;
    $("app").classList.remove("is-loading");
    paintTexts();
    // The tray starts in the program's default language: give it the page's.
    adapter.setMenuBarLanguage(S.lang).catch(() => {});
    doc.body.dataset.ready = "true";
    activityChanged(true);
  }

  start();
  return { state: S };
}

const readState0 = readState;

if (typeof document !== "undefined" && document.getElementById("app")) startPage(window);
