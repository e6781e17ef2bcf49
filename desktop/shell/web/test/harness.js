// Serves the page folder on loopback the way the program serves it (same policy headers)
// and drives Debian's Chromium through playwright-core; never a downloaded browser.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const WEB_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const CSP = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

export function servePage() {
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, "http://x").pathname).replace(/^\/+/, "") || "index.html";
    const file = path.join(WEB_DIR, name);
    // The page's own files: those at its root and its modules in js/.
    if (!/^(js\/)?[\w-][\w.-]*$/.test(name) || !TYPES[path.extname(name)] || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[path.extname(name)], "Content-Security-Policy": CSP, "X-Content-Type-Options": "nosniff" });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => {
    resolve({ url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) });
  }));
}

export async function launchBrowser() {
  // Playwright gives the browser a fresh, temporary profile folder of its own.
  const browser = await chromium.launch({
    executablePath: process.env.VELORA_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--no-first-run", "--disable-dev-shm-usage"],
  });
  return { browser, newContext: () => browser.newContext({ viewport: { width: 1200, height: 860 } }), close: () => browser.close() };
}

// The program's bridge as a fake: window.GUIApp answers from window.__fake (set by the
// test through `config`) and records each call in window.__calls; window.__emit pushes
// an event the way the program does.
export function fakeBridge(config) {
  const fake = JSON.parse(config);
  const calls = [];
  const listeners = new Map();
  window.__fake = fake;
  window.__calls = calls;
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const fail = (text) => Promise.reject(new Error(text));
  const handlers = {
    // With `holdState` set, the next read waits for window.__heldState(answer).
    GetState: () => (fake.holdState ? new Promise((resolve) => { fake.holdState = false; window.__heldState = resolve; }) : fake.state),
    GetRuntimeInfo: () => fake.runtime || { platform: "windows", version: "9.9.9" },
    // With `profilesError` set, the stored profiles cannot be read.
    LoadProfile: () => (fake.profilesError ? fail(fake.profilesError) : fake.profiles[0]),
    GetProfile: (id) => fake.profiles.find((p) => p.id === id) || fail(`profile ${id} not found`),
    ListProfiles: () => (fake.profilesError ? fail(fake.profilesError) : fake.profiles),
    SaveProfile: (p) => {
      const i = fake.profiles.findIndex((x) => x.id === p.id);
      if (i >= 0) fake.profiles[i] = p; else fake.profiles.push(p);
      return p;
    },
    DeleteProfile: (id) => { fake.profiles = fake.profiles.filter((p) => p.id !== id); },
    Connect: () => (fake.connectError ? fail(fake.connectError) : undefined),
    Disconnect: () => undefined,
    RepairNetwork: (dryRun) => ({ success: true, dryRun, message: "ok", actions: ["a"] }),
    GetRecentLogs: () => fake.logs || [],
    GetWindowActivityState: () => ({ visible: true, revision: 1, request: "", nativeStatus: "ok" }),
    ReportFrontendActivity: () => undefined,
    SetMenuBarLanguage: () => undefined,
    ListPhysicalInterfaces: () => fake.interfaces || [],
    GetNetworkExitSnapshot: () => fake.snapshot || { schemaVersion: 1, sdkVersion: "", runID: "", sequence: 0, state: "off", sessions: 0, bytesIn: 0, bytesOut: 0 },
    GetNetworkExitIdentity: () => fake.identity || { signedIn: false },
    OpenConnectionFile: () => fake.connectionFile || {},
    ReportGatewayRoutes: () => fake.report || { routes: [] },
    ListGatewayRoutes: () => fake.report || { routes: [] },
    EnrollProfile: () => fail("enrollment refused"),
    LoginNetworkExit: () => fail(fake.loginError || "authentication_failed"),
    // A start stays pending until the test settles it through window.__start.
    StartNetworkExit: () => new Promise((resolve, reject) => { window.__start = { resolve, reject }; }),
    StopLocalLANGateway: (id) => {
      const p = fake.profiles.find((x) => x.id === id);
      p.baseConfig.gateway.enabled = false;
      return p;
    },
    StopNetworkExit: () => (fake.stopError ? fail(fake.stopError) : undefined),
    ExportProfile: () => "/home/user/office.json",
    ExportLogs: () => "/home/user/logs.txt",
    Quit: () => undefined,
  };
  const app = {};
  for (const [name, fn] of Object.entries(handlers)) {
    if ((fake.missing || []).includes(name)) continue;
    app[name] = (...args) => {
      calls.push({ method: name, args: clone(args) });
      try { return Promise.resolve(fn(...args)).then(clone); } catch (err) { return Promise.reject(err); }
    };
  }
  Object.defineProperty(window, "GUIApp", { value: Object.freeze(app) });
  const events = {
    on(name, cb) { if (!listeners.has(name)) listeners.set(name, new Set()); listeners.get(name).add(cb); return () => events.off(name, cb); },
    off(name, cb) { const s = listeners.get(name); if (s) s.delete(cb); },
  };
  Object.defineProperty(window, "corvelEvents", { value: events });
  window.__emit = (name, payload) => { for (const cb of [...(listeners.get(name) || [])]) cb(clone(payload)); };
}

// Every toast the page shows, recorded as it appears in window.__toasts: its text, whether
// it is an error, and its left and right edge. A toast lives 4.2 s; a loaded machine can
// take longer than that between two steps of a test, so tests read this record, not the
// live toast (which may already be gone).
export function recordToasts() {
  window.__toasts = [];
  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node.nodeType !== Node.ELEMENT_NODE || !node.classList.contains("toast")) continue;
        const box = node.getBoundingClientRect();
        window.__toasts.push({ text: node.textContent, error: node.classList.contains("error"), left: box.left, right: box.right });
      }
    }
  }).observe(document, { childList: true, subtree: true });
}

export function defaultFake(overrides = {}) {
  return {
    state: { status: "disconnected" },
    profiles: [{ id: "office", name: "Office", server: "vpn.example.test", port: 443, username: "alice", rememberPassword: true,
      credentialAvailable: false, verifyCertificate: true, dnsServers: [], setDefaultRoute: true, mtu: 1400, routeMetric: 100,
      autoReconnect: true, language: "en", excludeRoutes: [], maxReconnectTries: 5, reconnectDelay: 5, logLevel: "info",
      baseConfig: { dns_proxy: { enabled: false, listen: "127.0.0.1:5353" }, mtu: 1400 } }],
    ...overrides,
  };
}

// Opens the page with the fake bridge (or none, for the preview) in a fresh page.
export async function openPage(context, url, fake, { language = "en" } = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  if (language) await page.addInitScript((lang) => localStorage.setItem("velorix:client-language", lang), language);
  if (fake) await page.addInitScript(fakeBridge, JSON.stringify(fake));
  await page.addInitScript(recordToasts);
  await page.goto(url);
  await page.waitForSelector("body[data-ready='true']");
  page.errors = errors;
  return page;
}
