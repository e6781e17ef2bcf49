// Tolerant readers of the program's records (profile, connection state, log entry, window
// activity) and the merge of log lists.

import { normalizeLanguage } from "./language.js";
import { isObject, pick, asText, asNumber, asBool, asList } from "./values.js";

export const PROFILE_DEFAULTS = Object.freeze({
  id: "default", name: "Default", physicalInterface: "", enableIPv6: false, manageIPv6: true, caCertFile: "",
  excludeRoutes: [], excludeRoutesURL: "", maxReconnectTries: 5, reconnectDelay: 5, logLevel: "info", server: "",
  port: 11443, username: "", rememberPassword: false, credentialAvailable: false, verifyCertificate: true,
  dnsServers: [], setDefaultRoute: true, mtu: 1450, routeMetric: 100, autoReconnect: true, language: "zh-CN",
});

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
