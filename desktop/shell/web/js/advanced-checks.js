// The advanced settings checks, in order; the first failure as {number, vars}.

import { isObject, asText, textList, sectionOf } from "./values.js";
import {
  parseIP, parseNetwork, networksOverlap, isValidNetworkList, parseEndpoint, isStrictUsableEndpoint, parseURL, isStrictHTTPS,
  isPlainHTTP, isEd25519Key, isExplicitAddress,
} from "./addresses.js";
import { UPSTREAM_PROTOCOLS, RULE_GROUPS, DEFAULT_LOCAL_UPSTREAMS, DEFAULT_REMOTE_UPSTREAMS } from "./advanced-lines.js";
import { isServiceMode } from "./advanced-fields.js";
import { adapterExample, allowsServiceModes } from "./platform.js";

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

  if (textList(profile.excludeRoutes).some((r) => !parseNetwork(r, true))) return fail(1);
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
    const published = textList(gw.published_cidrs), sources = textList(gw.allowed_sources);
    if (profile.setDefaultRoute) return fail(8);
    if (!["", "nat", "routed", "nat_services", "paired_services"].includes(mode)) return fail(9);
    if (isServiceMode(mode) && !services) return fail(10);
    if (paired && (!asText(gw.control_url).trim() || !verify || gw.manage_forwarding === true)) return fail(11);
    if (!/^[A-Za-z0-9][A-Za-z0-9_.-]{0,14}$/.test(gw.id === undefined ? "default" : asText(gw.id))) return fail(12);
    if (!/^[A-Za-z0-9][A-Za-z0-9_. (){}-]{0,255}$/.test(asText(gw.lan_interface))) return fail(13, { adapter: adapterExample(platform) });
    const pubNets = published.map((x) => parseNetwork(x)), srcNets = sources.map((x) => parseNetwork(x));
    if (!isValidNetworkList(published) || !isValidNetworkList(sources) || published.length * sources.length > 64 ||
      pubNets.some((a) => srcNets.some((s) => networksOverlap(a, s)))) return fail(14);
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
    for (const r of Array.isArray(dp.policies) ? dp.policies : []) {
      const suffix = asText(r && r.suffix), keyword = asText(r && r.keyword);
      if ((!suffix && !keyword) || !RULE_GROUPS.includes(asText(r.group)) || (suffix && !DOMAIN_PATTERN.test(suffix)) || /\s/.test(keyword)) return fail(41);
    }
  }
  return null;
}
