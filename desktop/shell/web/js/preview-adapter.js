// The preview adapter: in an ordinary browser (no window.GUIApp) it simulates profiles,
// connecting and repair, keeping profiles in local storage and never a password.

import { PAGE_TEXTS } from "./texts.js";
import { PROFILE_DEFAULTS, emptyState } from "./records.js";
import { isSecretKey } from "./secrets.js";
import { emptySnapshot } from "./exit-snapshot.js";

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
