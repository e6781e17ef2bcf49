// The page's pure parts: tolerant readers, log merging, formatting, languages, the
// network-exit snapshot rule, the advanced editor's collection and its 41 checks.
import { test } from "node:test";
import assert from "node:assert/strict";
import { CHECK_TEXTS } from "../js/texts.js";
import { normalizeLanguage, translate } from "../js/language.js";
import { readProfile, readState, readLogEntry, readWindowActivity, mergeLogs } from "../js/records.js";
import { formatBytes, formatDuration } from "../js/format.js";
import { acceptSnapshot, emptySnapshot } from "../js/exit-snapshot.js";
import { advancedFields, collectAdvanced } from "../js/advanced-fields.js";
import { checkAdvanced } from "../js/advanced-checks.js";
import { checkForm } from "../js/profile-form.js";
import { stripSecrets } from "../js/secrets.js";
import { parseUpstreamLine, parseRuleLine } from "../js/advanced-lines.js";
import { isCanonicalNetwork, isValidNetworkList, isEd25519Key } from "../js/addresses.js";
import { readInterfaces } from "../js/interface-field.js";
import { nativeAdapter } from "../js/native-adapter.js";
import { previewAdapter } from "../js/preview-adapter.js";

test("profile reader takes aliases, defaults and loose types", () => {
  const p = readProfile({ ServerHost: "vpn.test", server_port: "8443", verify_cert: "false", dns: "1.1.1.1, ,8.8.8.8",
    mtu: "abc", routeMetric: Infinity, autoReconnect: 0, language: "ZH_tw.UTF-8", baseConfig: { physical_interface: "eth1", enable_ipv6: true } });
  assert.equal(p.server, "vpn.test");
  assert.equal(p.port, 8443);
  assert.equal(p.verifyCertificate, false);
  assert.deepEqual(p.dnsServers, ["1.1.1.1", "8.8.8.8"]);
  assert.equal(p.mtu, 1450);
  assert.equal(p.routeMetric, 100);
  assert.equal(p.autoReconnect, false);
  assert.equal(p.language, "zh-Hant");
  assert.equal(p.physicalInterface, "eth1");
  assert.equal(p.enableIPv6, true);
  assert.equal("manageIPv6" in p, false);
  const d = readProfile(null);
  assert.equal(d.id, "default");
  assert.equal(d.port, 11443);
  assert.equal(d.language, "zh-CN");
});

test("state reader normalises the status", () => {
  const cases = [["Connected", "connected"], ["configuring-network", "configuring_network"], ["Configuring", "configuring_network"],
    ["configuringnetwork", "configuring_network"], ["RE CONNECTING", "disconnected"], ["reconnecting", "reconnecting"], [42, "disconnected"]];
  for (const [raw, want] of cases) assert.equal(readState({ State: raw }).status, want, String(raw));
  const st = readState({ status: "connected", local_ip: "10.0.0.2", received_bytes: 10, bytes_out: -5, cleanup_required: "true" });
  assert.deepEqual([st.assignedIP, st.bytesIn, st.bytesOut, st.cleanupRequired], ["10.0.0.2", 10, 0, true]);
});

test("log entry and window activity readers", () => {
  const now = new Date("2026-01-02T03:04:05Z");
  assert.deepEqual(readLogEntry("plain", now), { timestamp: now.toISOString(), level: "info", message: "plain" });
  assert.equal(readLogEntry({ level: "FATAL", message: "x" }).level, "info");
  assert.equal(readLogEntry({ level: "WARN", message: "x" }).level, "warn");
  assert.equal(readLogEntry({ sequence: 0 }).sequence, undefined);
  assert.equal(readLogEntry({ sequence: 1.5 }).sequence, undefined);
  assert.equal(readLogEntry({ sequence: 9 }).sequence, 9);
  assert.deepEqual(readWindowActivity({ visible: true, revision: 3 }), { visible: true, revision: 3, request: "", nativeStatus: "" });
  for (const bad of [{ visible: "yes", revision: 1 }, { visible: true, revision: -1 }, { visible: true, revision: 1.5 }, null]) {
    assert.equal(readWindowActivity(bad), null);
  }
});

test("logs merge by sequence without duplicates and keep the newest", () => {
  const e = (s, m = `m${s}`) => ({ sequence: s, timestamp: "t", level: "info", message: m });
  assert.deepEqual(mergeLogs([e(1), e(3)], [e(2), e(3), e(5)]).map((x) => x.sequence), [1, 2, 3, 5]);
  const plain = { timestamp: "t", level: "info", message: "same" };
  assert.equal(mergeLogs([plain], [{ ...plain }]).length, 1);
  const many = Array.from({ length: 250 }, (_, i) => e(i + 1));
  const kept = mergeLogs([], many);
  assert.equal(kept.length, 200);
  assert.equal(kept[0].sequence, 51);
});

test("byte and duration formats", () => {
  const cases = [[0, "0 B"], [-1, "0 B"], [NaN, "0 B"], [1023, "1023 B"], [1024, "1.00 KB"], [1536, "1.50 KB"], [10 * 1024, "10.0 KB"],
    [150 * 1024, "150 KB"], [5 * 1024 ** 3, "5.00 GB"], [3 * 1024 ** 5, "3072 TB"]];
  for (const [n, want] of cases) assert.equal(formatBytes(n), want, String(n));
  const now = Date.parse("2026-01-01T12:00:00Z");
  assert.equal(formatDuration("2026-01-01T10:58:57Z", now), "01:01:03");
  assert.equal(formatDuration("2026-01-01T12:00:01Z", now), "—");
  assert.equal(formatDuration("", now), "—");
});

test("language tags normalise", () => {
  const cases = [["zh-TW", "zh-Hant"], ["zh_HK", "zh-Hant"], ["zh-Hant-TW", "zh-Hant"], ["zh-mo", "zh-Hant"], ["zh", "zh-CN"],
    ["zh-SG", "zh-CN"], ["zh-Hans-CN", "zh-CN"], [" ja-JP ", "ja"], ["pt_BR.UTF-8", "pt"], ["ar-EG@calendar", "ar"], ["ru", "ru"],
    ["en-GB", "en"], ["fr", ""], ["english", ""], [null, ""]];
  for (const [tag, want] of cases) assert.equal(normalizeLanguage(tag), want, String(tag));
  const tables = { ja: { "Hello {name}": "こんにちは {name}" } };
  assert.equal(translate(["你好 {name}", "Hello {name}"], "ja", { name: "A" }, tables), "こんにちは A");
  assert.equal(translate(["你好", "Hello"], "zh-CN", null, tables), "你好");
  assert.equal(translate(["你好", "Missing"], "ru", null, tables), "Missing");
});

test("network exit snapshots: older or foreign ones are ignored, sessions at most one", () => {
  const s = (sequence, runID = "a", extra = {}) => ({ state: "ready", sequence, runID, sessions: 3, bytesIn: 1, bytesOut: 2, ...extra });
  let cur = acceptSnapshot(emptySnapshot(), s(7));
  assert.equal(cur.sequence, 7);
  assert.equal(cur.sessions, 1);
  assert.equal(acceptSnapshot(cur, s(5)), cur);
  assert.equal(acceptSnapshot(cur, s(7, "b")), cur);
  assert.equal(acceptSnapshot(cur, s(8, "b")).runID, "b");
  for (const bad of [s(9, "a", { state: "weird" }), s(-1), s(9, 5), s(9, "a", { bytesIn: -1 }), s(9, "a", { sessions: Infinity })]) {
    assert.equal(acceptSnapshot(cur, bad), cur);
  }
  assert.equal("code" in acceptSnapshot(cur, s(9, "a", { code: 5 })), false);
});

test("form checks in order", () => {
  const ok = readProfile({ server: "s", username: "u", port: 443, mtu: 1400, routeMetric: 1, rememberPassword: true, credentialAvailable: true });
  const cases = [
    [{}, {}, null],
    [{ server: "" }, {}, "serverRequired"],
    [{ port: 0 }, {}, "invalidPort"],
    [{ port: 1.5 }, {}, "invalidPort"],
    [{ username: "" }, {}, "usernameRequired"],
    [{ enableIPv6: true, mtu: 1279 }, {}, "invalidIPv6MTU"],
    [{ enableIPv6: false, mtu: 575 }, {}, "invalidMTU"],
    [{ enableIPv6: true, mtu: 1280 }, {}, null],
    [{ routeMetric: 65536 }, {}, "invalidRouteMetric"],
    [{ credentialAvailable: false }, { connecting: true }, "passwordRequired"],
    [{ credentialAvailable: false }, { connecting: true, password: "p" }, null],
    [{ physicalInterface: "eth9" }, { connecting: true, interfaces: [{ name: "eth9", available: false }] }, "networkInterfaceUnavailable"],
  ];
  for (const [patch, opts, want] of cases) {
    const r = checkForm({ ...ok, ...patch }, opts);
    assert.equal(r && r.id, want, JSON.stringify(patch));
  }
});

test("interfaces: virtual and odd names are dropped, labels carry the name", () => {
  const list = readInterfaces([{ name: "eth0", serviceName: "Ethernet" }, { name: "tun0" }, { name: "lo" }, { name: "eth0" },
    { name: "{12345678-abcd-abcd-abcd-1234567890ab}", serviceName: "Wi-Fi", available: false }, { name: "9bad" }]);
  assert.deepEqual(list.map((i) => i.label), ["Ethernet (eth0)", "Wi-Fi"]);
  assert.equal(list[1].available, false);
});

test("secret-like keys are stripped at any depth", () => {
  const doc = { a: 1, Password: "x", nested: { api_key: "k", "private-key": "p", keep: [{ Access_Token: "t", name: "n" }] }, Authorization: "b" };
  assert.deepEqual(stripSecrets(doc), { a: 1, nested: { keep: [{ name: "n" }] } });
});

const edit = (profile, change, platform = "windows") => {
  const shown = advancedFields(profile);
  return collectAdvanced(profile, shown, { ...shown, ...change }, platform);
};

test("collecting writes only changed keys", () => {
  const profile = readProfile({ setDefaultRoute: false, baseConfig: { mtu: 1400, dns_proxy: { listen: "127.0.0.1:5353" }, route_sync: { enabled: false },
    gateway: { enabled: true, mode: "nat", id: "gw", published_cidrs: ["192.168.1.0/24"] }, token: "secret" } });
  const same = edit(profile, {});
  assert.deepEqual(same.profile.baseConfig, { mtu: 1400, dns_proxy: { listen: "127.0.0.1:5353" }, route_sync: { enabled: false },
    gateway: { enabled: true, mode: "nat", id: "gw", published_cidrs: ["192.168.1.0/24"] } });
  assert.equal(same.migrate, false);
  const changed = edit(profile, { routeSyncURL: "https://control.test" });
  assert.deepEqual(changed.profile.baseConfig.route_sync, { enabled: false, control_url: "https://control.test" });
  const direct = edit(profile, { excludeRoutes: "10.0.0.0/8, 192.168.0.0/16\n172.16.0.0/12" });
  assert.deepEqual(direct.profile.excludeRoutes, ["10.0.0.0/8", "192.168.0.0/16", "172.16.0.0/12"]);
  assert.deepEqual(direct.profile.baseConfig.exclude_routes, direct.profile.excludeRoutes);
});

test("turning on the DNS proxy stores the shown defaults; clearing a list empties the older key", () => {
  const on = edit(readProfile({}), { dnsEnabled: true });
  const dp = on.profile.baseConfig.dns_proxy;
  assert.equal(dp.listen, "127.0.0.1:53");
  assert.equal(dp.local_country, "CN");
  assert.equal(dp.cache_size, 4096);
  assert.equal(dp.timeout_ms, 3000);
  assert.deepEqual(dp.local_upstreams.map((u) => u.addr), ["223.5.5.5:53", "119.29.29.29:53"]);
  assert.deepEqual(dp.remote_upstreams.map((u) => [u.proto, u.addr, u.weight]), [["udp", "8.8.8.8:53", 5], ["udp", "1.1.1.1:53", 5]]);
  const legacy = readProfile({ baseConfig: { dns_proxy: { enabled: true, cn_upstreams: [{ addr: "9.9.9.9:53", proto: "udp", weight: 2 }] } } });
  assert.equal(advancedFields(legacy).dnsLocal, "udp 9.9.9.9:53");
  const cleared = edit(legacy, { dnsLocal: "" }).profile.baseConfig.dns_proxy;
  assert.deepEqual(cleared.local_upstreams, []);
  assert.deepEqual(cleared.cn_upstreams, []);
});

test("gateway mode rules", () => {
  const nat = readProfile({ setDefaultRoute: false, baseConfig: { gateway: { enabled: true, mode: "nat" } } });
  const cases = [
    ["switched on, windows", readProfile({}), { gwEnabled: true }, "windows", "nat_services", false],
    ["switched on, linux", readProfile({}), { gwEnabled: true }, "linux", undefined, false],
    ["existing nat stays", nat, { gwID: "x" }, "windows", "nat", false],
    ["existing nat restricted", nat, { gwRestrict: true }, "windows", "nat_services", true],
    ["routed ticked", nat, { gwRouted: true }, "windows", "routed", false],
    ["pairing required", readProfile({}), { gwEnabled: true, gwPairing: true }, "darwin", "paired_services", false],
  ];
  for (const [name, profile, change, platform, mode, migrate] of cases) {
    const r = edit(profile, change, platform);
    assert.equal(r.profile.baseConfig.gateway.mode, mode, name);
    assert.equal(r.migrate, migrate, name);
  }
  const paired = edit(readProfile({}), { gwEnabled: true, gwPairing: true, gwKeys: "k1\nk2" }, "windows").profile.baseConfig.gateway;
  assert.deepEqual(paired.pairing, { port: 24443, visitor_public_keys: ["k1", "k2"] });
  assert.equal(paired.manage_forwarding, false);
  const routed = edit(nat, { gwRouted: true, gwForwarding: true }).profile.baseConfig.gateway;
  assert.equal(routed.manage_forwarding, false);
});

test("line syntaxes", () => {
  const existing = [{ proto: "tcp", addr: "1.1.1.1:53", weight: 9, bind_addr: "10.0.0.1" }];
  assert.deepEqual(parseUpstreamLine("TCP 1.1.1.1:53", existing, 3), { weight: 9, bind_addr: "10.0.0.1", proto: "tcp", addr: "1.1.1.1:53" });
  assert.deepEqual(parseUpstreamLine("tls://9.9.9.9:853", existing, 0), { weight: 9, bind_addr: "10.0.0.1", proto: "tls", addr: "9.9.9.9:853" });
  assert.deepEqual(parseUpstreamLine("https://dns.test/q", [], 0), { weight: 5, bind_addr: "", proto: "doh", addr: "https://dns.test/q" });
  assert.equal(parseUpstreamLine("8.8.8.8:53").proto, "udp");
  assert.deepEqual(parseRuleLine("suffix example.com; keyword ads = Remote"), { suffix: "example.com", keyword: "ads", group: "remote" });
  assert.deepEqual(parseRuleLine("garbage line"), { suffix: "", keyword: "", group: "garbage line" });
  assert.deepEqual(parseRuleLine("suffix a.test = block", [{ full: "x", group: "local" }], 0), { full: "x", suffix: "a.test", keyword: "", group: "block" });
});

test("address forms", () => {
  assert.equal(isCanonicalNetwork("10.0.0.1/8"), false);
  assert.equal(isCanonicalNetwork("10.0.0.0/8"), true);
  assert.equal(isValidNetworkList(["10.0.0.0/8", "10.1.0.0/16"]), false);
  assert.equal(isCanonicalNetwork("96.0.0.0/3"), false);
  assert.equal(isCanonicalNetwork("fd00::/8"), true);
  assert.equal(isCanonicalNetwork("fc00::/6"), false);
  assert.equal(isCanonicalNetwork("2001:DB8::/32"), false);
  assert.equal(isCanonicalNetwork("fe80::/64"), false);
  const key = "A".repeat(42);
  assert.equal(isEd25519Key(`${key}A=`), true);
  assert.equal(isEd25519Key(`${key}B=`), false);
  assert.equal(isEd25519Key(`${key}A==`), false);
});

// The 41 checks: each case is built from a profile that passes every check.
const DEV = "0123456789abcdef0123456789abcdef";
const KEY = `${"Q".repeat(42)}g=`;
const ok = () => ({ verifyCertificate: true, setDefaultRoute: false, username: `device_${DEV}`, excludeRoutes: [], excludeRoutesURL: "",
  baseConfig: { account_id: "acct-1", device_id: DEV } });
const withBase = (base, top = {}) => { const p = ok(); p.baseConfig = { ...p.baseConfig, ...base }; return { ...p, ...top }; };
const gw = (g, top, extra) => withBase({ gateway: { enabled: true, id: "gw1", lan_interface: "Ethernet", published_cidrs: ["192.168.1.0/24"],
  allowed_sources: ["10.8.0.0/16"], ...g }, ...extra }, top);
const sync = (rs = {}, top, extra) => withBase({ route_sync: { enabled: true, control_url: "https://control.test/api", ...rs }, ...extra }, top);
const pv = (v = {}, top, extra) => withBase({ lan_pair_visitor: { enabled: true, gateway_endpoint: "10.77.0.1:24443", gateway_public_key: KEY,
  forwards: [{ protocol: "tcp", local_port: 8080, target: "192.168.1.10:80" }], ...v }, ...extra }, top);
const dns = (d = {}, top, extra) => withBase({ dns_proxy: { enabled: true, ...d }, ...extra }, top);
const fullTunnel = (d) => dns(d, { setDefaultRoute: true }, { route_sync: { enabled: true, control_url: "https://control.test" } });
const paired = (g = {}) => gw({ mode: "paired_services", control_url: "https://control.test", pairing: { port: 24443, visitor_public_keys: [KEY] }, ...g });
const withProbe = { health_probes: { "192.168.1.0/24": "192.168.1.1:80" } };

const CHECK_CASES = [
  // [name, profile, platform, expected check number or null]
  ["valid base", ok(), "windows", null],
  ["direct rule with too long prefix", { ...ok(), excludeRoutes: ["10.0.0.0/33"] }, "windows", 1],
  ["direct rule not an address", { ...ok(), excludeRoutes: ["example.com"] }, "windows", 1],
  ["direct rules plain address and v6", { ...ok(), excludeRoutes: ["1.2.3.4", "2001:db8::/32"] }, "windows", null],
  ["subscription ftp", { ...ok(), excludeRoutesURL: "ftp://lists.test/a" }, "windows", 2],
  ["subscription with credentials", { ...ok(), excludeRoutesURL: "http://u:p@lists.test/a" }, "windows", 2],
  ["subscription with fragment", { ...ok(), excludeRoutesURL: "https://lists.test/a#x" }, "windows", 2],
  ["subscription plain http", { ...ok(), excludeRoutesURL: "http://lists.test/a?v=1" }, "windows", null],
  ["sync and gateway", gw({}, {}, { route_sync: { enabled: true } }), "windows", 3],
  ["sync with upper-case device id", withBase({ device_id: DEV.toUpperCase(), route_sync: { enabled: true, control_url: "https://c.test" } }, { username: `device_${DEV.toUpperCase()}` }), "windows", 4],
  ["sync with untrimmed account", sync({}, {}, { account_id: " acct" }), "windows", 4],
  ["sync with another user name", sync({}, { username: "alice" }), "windows", 4],
  ["gateway control without identity", gw({ control_url: "https://c.test", ...withProbe }, {}, { device_id: "" }), "windows", 4],
  ["sync without certificate check", sync({}, { verifyCertificate: false }), "windows", 5],
  ["sync with userspace routing", sync({}, {}, { userspace_routing: true }), "windows", 6],
  ["sync over http", sync({ control_url: "http://control.test" }), "windows", 7],
  ["sync with query", sync({ control_url: "https://control.test/?a=1" }), "windows", 7],
  ["sync valid", sync(), "windows", null],
  ["gateway with default route", gw({}, { setDefaultRoute: true }), "windows", 8],
  ["gateway mode unknown", gw({ mode: "bridge" }), "windows", 9],
  ["service mode on linux", gw({ mode: "nat_services" }), "linux", 10],
  ["service mode on macOS", gw({ mode: "nat_services" }), "darwin", null],
  ["paired without control", paired({ control_url: "" }), "windows", 11],
  ["paired with forwarding", paired({ manage_forwarding: true }), "windows", 11],
  ["gateway name with leading dash", gw({ id: "-gw" }), "windows", 12],
  ["gateway name too long", gw({ id: "g".repeat(16) }), "windows", 12],
  ["adapter name empty", gw({ lan_interface: "" }), "windows", 13],
  ["network not canonical", gw({ published_cidrs: ["10.0.0.1/8"] }), "windows", 14],
  ["networks overlap", gw({ published_cidrs: ["10.0.0.0/8", "10.1.0.0/16"] }), "windows", 14],
  ["published overlaps source", gw({ allowed_sources: ["192.168.0.0/16"] }), "windows", 14],
  ["too many pairs", gw({ published_cidrs: Array.from({ length: 65 }, (_, i) => `192.168.${i}.0/24`) }), "linux", 14],
  ["no sources", gw({ allowed_sources: [] }), "windows", 14],
  ["routed with forwarding", gw({ mode: "routed", manage_forwarding: true }), "windows", 15],
  ["IPv6 network in NAT mode", gw({ published_cidrs: ["192.168.1.0/24", "fd00:1::/64"] }), "windows", 16],
  ["IPv6 network routed", gw({ mode: "routed", published_cidrs: ["fd00:1::/64"] }), "windows", null],
  ["windows with two sources", gw({ allowed_sources: ["10.8.0.0/16", "10.9.0.0/16"] }), "windows", 17],
  ["linux with two sources", gw({ allowed_sources: ["10.8.0.0/16", "10.9.0.0/16"] }), "linux", null],
  ["gateway control over http", gw({ control_url: "http://control.test", ...withProbe }), "windows", 18],
  ["gateway control over http on loopback", gw({ control_url: "http://127.0.0.1:8080", ...withProbe }), "windows", null],
  ["managed gateway without probe", gw({ control_url: "https://control.test" }), "windows", 19],
  ["probe outside its network", gw({ health_probes: { "192.168.1.0/24": "192.168.2.1:80" } }), "windows", 20],
  ["probe for an unpublished network", gw({ health_probes: { "192.168.9.0/24": "192.168.9.1:80" } }), "windows", 20],
  ["probe without port", gw({ health_probes: { "192.168.1.0/24": "192.168.1.1" } }), "windows", 20],
  ["grants outside a service mode", gw({ service_grants: [{ protocol: "tcp", address: "192.168.1.5", port: 445 }] }), "windows", 21],
  ["grants not a list", gw({ mode: "nat_services", service_grants: {} }), "windows", 21],
  ["grant outside published", gw({ mode: "nat_services", service_grants: [{ protocol: "tcp", address: "192.168.2.5", port: 445 }] }), "windows", 22],
  ["grant with icmp", gw({ mode: "nat_services", service_grants: [{ protocol: "icmp", address: "192.168.1.5", port: 1 }] }), "windows", 22],
  ["duplicate grants", gw({ mode: "nat_services", service_grants: [{ protocol: "tcp", address: "192.168.1.5", port: 445 }, { protocol: "tcp", address: "192.168.1.5", port: 445 }] }), "windows", 23],
  ["valid grants", gw({ mode: "nat_services", service_grants: [{ protocol: "tcp", address: "192.168.1.5", port: 445 }, { protocol: "udp", address: "192.168.1.5", port: 445 }] }), "windows", null],
  ["pairing port zero", paired({ pairing: { port: 0, visitor_public_keys: [KEY] } }), "windows", 24],
  ["visitor key with a non-canonical end", paired({ pairing: { port: 24443, visitor_public_keys: [`${"Q".repeat(42)}h=`] } }), "windows", 25],
  ["duplicate visitor keys", paired({ pairing: { port: 24443, visitor_public_keys: [KEY, KEY] } }), "windows", 25],
  ["valid paired gateway", paired(), "windows", null],
  ["paired access on linux", pv(), "linux", 26],
  ["paired access with default route", pv({}, { setDefaultRoute: true }), "windows", 27],
  ["paired access with route sync", pv({}, {}, { route_sync: { enabled: true, control_url: "https://c.test" } }), "windows", 27],
  ["paired access to a name", pv({ gateway_endpoint: "gw.test:24443" }), "windows", 28],
  ["paired access to loopback", pv({ gateway_endpoint: "127.0.0.1:24443" }), "windows", 28],
  ["paired access with a bad key", pv({ gateway_public_key: "short=" }), "windows", 28],
  ["no forwards", pv({ forwards: [] }), "windows", 29],
  ["forward target without port", pv({ forwards: [{ protocol: "tcp", local_port: 8080, target: "192.168.1.10" }] }), "windows", 30],
  ["forward with port 0", pv({ forwards: [{ protocol: "udp", local_port: 0, target: "192.168.1.10:53" }] }), "windows", 30],
  ["forwards share a port", pv({ forwards: [{ protocol: "tcp", local_port: 8080, target: "192.168.1.10:80" }, { protocol: "tcp", local_port: 8080, target: "192.168.1.11:80" }] }), "windows", 31],
  ["valid paired access", pv(), "darwin", null],
  ["listen on a name", dns({ listen: "localhost:53" }), "windows", 32],
  ["cache size zero", dns({ cache_size: 0 }), "windows", 33],
  ["timeout as text", dns({ timeout_ms: "3000ms" }), "windows", 33],
  ["three-letter country", dns({ local_country: "CHN" }), "windows", 34],
  ["no local upstream", dns({ local_upstreams: [] }), "windows", 35],
  ["no local upstream in authorized full tunnel", fullTunnel({ local_upstreams: [] }), "windows", null],
  ["no remote upstream", dns({ remote_upstreams: [] }), "windows", 36],
  ["unknown upstream protocol", dns({ local_upstreams: [{ proto: "quic", addr: "1.1.1.1:853" }] }), "windows", 37],
  ["doh over http", dns({ remote_upstreams: [{ proto: "doh", addr: "http://dns.test/q" }] }), "windows", 37],
  ["udp upstream without port", dns({ remote_upstreams: [{ proto: "udp", addr: "8.8.8.8" }] }), "windows", 37],
  ["named upstream in full tunnel", fullTunnel({ local_upstreams: [{ proto: "dot", addr: "dns.test:853" }] }), "windows", 38],
  ["multicast upstream in full tunnel", fullTunnel({ local_upstreams: [{ proto: "udp", addr: "224.0.0.251:53" }] }), "windows", 38],
  ["named upstream with bootstrap in full tunnel", fullTunnel({ local_upstreams: [{ proto: "dot", addr: "dns.test:853", bootstrap_address: "9.9.9.9" }] }), "windows", null],
  ["same address local and remote in full tunnel", fullTunnel({ local_upstreams: [{ proto: "tcp", addr: "1.1.1.1:53" }], remote_upstreams: [{ proto: "udp", addr: "1.1.1.1:53" }] }), "windows", 39],
  ["same address outside full tunnel", dns({ local_upstreams: [{ proto: "tcp", addr: "1.1.1.1:53" }], remote_upstreams: [{ proto: "udp", addr: "1.1.1.1:53" }] }), "windows", null],
  ["rules address ftp", dns({ policies_url: "ftp://rules.test/x" }), "windows", 40],
  ["rules address http", dns({ policies_url: "http://rules.test/x" }), "windows", null],
  ["rule with unknown group", dns({ policies: [{ suffix: "a.test", group: "proxy" }] }), "windows", 41],
  ["rule without terms", dns({ policies: [{ suffix: "", keyword: "", group: "local" }] }), "windows", 41],
  ["keyword with a blank", dns({ policies: [{ keyword: "a b", group: "block" }] }), "windows", 41],
  ["valid rules", dns({ policies: [{ suffix: "a.test", group: "remote" }, { keyword: "ads", group: "block" }, { suffix: "cn", group: "cn" }] }), "windows", null],
];

test("the 41 advanced checks", () => {
  const seen = new Set();
  for (const [name, profile, platform, want] of CHECK_CASES) {
    const got = checkAdvanced(profile, { platform });
    assert.equal(got && got.number, want, name);
    if (want) seen.add(want);
  }
  for (let n = 1; n <= 41; n++) assert.ok(seen.has(n), `check ${n} has a failing case`);
  assert.equal(Object.keys(CHECK_TEXTS).length, 41);
  const adapter = checkAdvanced(gw({ lan_interface: "" }), { platform: "windows" });
  assert.equal(translate(CHECK_TEXTS[adapter.number], "en", adapter.vars), "Enter a valid LAN adapter name, such as Ethernet.");
});

test("native adapter: fallbacks for missing optional methods, fixed errors for the others", async () => {
  const seen = [];
  const app = { Connect: async (...args) => { seen.push(args); } };
  const adapter = nativeAdapter(app, null);
  assert.deepEqual(await adapter.runtimeInfo(), { platform: "windows", version: "1.2.31" });
  assert.deepEqual(await adapter.recentLogs(), []);
  assert.deepEqual(await adapter.listInterfaces(), []);
  assert.deepEqual(await adapter.windowActivity(), { visible: true, revision: 0, nativeStatus: "unsupported" });
  await assert.rejects(adapter.lanPairPublicKey(), { message: "LAN public key pairing requires an updated desktop client." });
  for (const call of [adapter.exitStart("platform_pool", false), adapter.exitLogin({}), adapter.exitStop(), adapter.exitDiagnostics()]) {
    await assert.rejects(call, { message: "unsupported_platform" });
  }
  await assert.rejects(adapter.gatewayRoutes({}, true), { message: 'unknown method "ReportGatewayRoutes"' });
  assert.equal(typeof adapter.on("vpn:state", () => {}), "function");
  await adapter.connect({ profile: { id: "p", server: "s" }, password: "pw", rememberPassword: true });
  assert.deepEqual(seen, [[{ id: "p", server: "s", profile: { id: "p", server: "s" }, password: "pw", rememberPassword: true }]]);
});

test("preview adapter: simulated connection and storage without secrets", async () => {
  const store = new Map();
  const storage = { getItem: (k) => (store.has(k) ? store.get(k) : null), setItem: (k, v) => store.set(k, String(v)) };
  const pending = [];
  const timers = { setTimeout: (fn, ms) => { pending.push({ fn, ms }); return pending.length; }, clearTimeout: () => {},
    setInterval: () => 0, clearInterval: () => {} };
  const adapter = previewAdapter(storage, timers);
  const states = [];
  adapter.on("vpn:state", (s) => states.push(s.status));
  const profile = await adapter.loadProfile();
  assert.equal(profile.username, "demo.user");
  await adapter.saveProfile({ ...profile, password: "never", apiToken: "never" });
  assert.doesNotMatch(store.get("corvel.mock-profiles"), /never/);
  await adapter.connect({ profile, password: "", rememberPassword: true });
  assert.deepEqual(pending.map((p) => p.ms), [700, 1400, 2200]);
  pending.forEach((p) => p.fn());
  assert.deepEqual(states, ["connecting", "authenticating", "configuring_network", "connected"]);
  assert.equal((await adapter.getState()).assignedIP, "10.25.0.18");
  await assert.rejects(adapter.quit(), /desktop program/);
  assert.equal((await adapter.runtimeInfo()).platform, "browser");
});
