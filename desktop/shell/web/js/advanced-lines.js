// Line syntaxes of the advanced editor's list fields: DNS upstreams ("proto address"),
// DNS rules ("suffix name = group"), service grants, LAN-pair forwards and health probes.

import { isObject } from "./values.js";

export const lines = (text) => String(text || "").split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
export const splitList = (text) => String(text || "").split(/[\n,]/).map((l) => l.trim()).filter(Boolean);

export const UPSTREAM_PROTOCOLS = ["udp", "tcp", "dot", "tls", "doh", "https"];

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

// The groups a DNS rule can send a name to ("cn" and "global" are older names).
export const RULE_GROUPS = ["local", "remote", "cn", "global", "block"];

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
