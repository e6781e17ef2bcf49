// Address forms used by the advanced settings checks: IP literals, networks, endpoints,
// URLs and LAN-pair keys.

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

// An address a host can be told to use: neither unspecified nor multicast (nor, for IPv6,
// an IPv4-mapped one).
export const isExplicitAddress = (ip) => {
  if (!ip) return false;
  if (ip.v === 4) return ip.value !== 0n && !inRange(ip.value, v4("224.0.0.0"), 4, 32);
  return ip.value !== 0n && !inRange(ip.value, 0xffn << 120n, 8, 128) && !inRange(ip.value, 0xffffn << 32n, 96, 128);
};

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

// Two networks of one family that share an address.
export const networksOverlap = (a, b) => a.v === b.v && a.start <= b.end && b.start <= a.end;

// A non-empty list of canonical, non-overlapping networks.
export function isValidNetworkList(list) {
  if (!Array.isArray(list) || list.length === 0 || !list.every((x) => typeof x === "string" && isCanonicalNetwork(x))) return false;
  const nets = list.map((x) => parseNetwork(x));
  return !nets.some((a, i) => nets.some((b, j) => j > i && networksOverlap(a, b)));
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

export function parseURL(s) {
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
