// The advanced editor's fields: shown from a profile, collected back into it.

import { isObject, asText, textList, sectionOf } from "./values.js";
import { stripSecrets } from "./secrets.js";
import { allowsServiceModes } from "./platform.js";
import {
  lines, splitList, parseUpstreamLine, formatUpstream, DEFAULT_LOCAL_UPSTREAMS, DEFAULT_REMOTE_UPSTREAMS, parseRuleLine,
  formatRule, parseGrantLine, formatGrant, parseForwardLine, formatForward, parseProbes,
} from "./advanced-lines.js";

const SERVICE_MODES = ["nat_services", "paired_services"];
export const isServiceMode = (m) => SERVICE_MODES.includes(m);
const isPlainNat = (m) => !m || m === "nat";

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
    excludeRoutes: textList(profile.excludeRoutes).join("\n"),
    routeSyncEnabled: rs.enabled === true, routeSyncURL: asText(rs.control_url),
    dnsEnabled: dp.enabled === true, dnsListen: asText(dp.listen, "127.0.0.1:53") || (dp.listen === undefined ? "127.0.0.1:53" : ""),
    dnsCountry: dp.local_country === undefined ? "CN" : asText(dp.local_country),
    dnsLocal: upstreamsShown(dp, "local_upstreams", "cn_upstreams", DEFAULT_LOCAL_UPSTREAMS),
    dnsRemote: upstreamsShown(dp, "remote_upstreams", "global_upstreams", DEFAULT_REMOTE_UPSTREAMS),
    dnsCache: dp.cache_size === undefined ? "4096" : asText(dp.cache_size), dnsTimeout: dp.timeout_ms === undefined ? "3000" : asText(dp.timeout_ms),
    dnsPolicies: (Array.isArray(dp.policies) ? dp.policies : []).map(formatRule).join("\n"), dnsPoliciesURL: asText(dp.policies_url), dnsLog: dp.enable_log === true,
    gwEnabled: gw.enabled === true, gwID: gw.id === undefined ? "default" : asText(gw.id), gwLan: asText(gw.lan_interface),
    gwPublished: textList(gw.published_cidrs).join("\n"), gwSources: textList(gw.allowed_sources).join("\n"),
    gwMode: asText(gw.mode), gwRouted: gw.mode === "routed", gwRestrict: false,
    gwGrants: (Array.isArray(gw.service_grants) ? gw.service_grants : []).map(formatGrant).join("\n"),
    gwPairing: gw.mode === "paired_services", gwPairingPort: pairing.port === undefined ? "24443" : asText(pairing.port),
    gwKeys: textList(pairing.visitor_public_keys).join("\n"), gwControlURL: asText(gw.control_url), gwForwarding: gw.manage_forwarding === true,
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
