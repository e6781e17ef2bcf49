// The page in Debian's Chromium against a fake bridge (and once without one, for the
// preview adapter). Screenshots go to $VELORA_PAGE_SHOTS when it is set.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { servePage, launchBrowser, openPage, defaultFake } from "./harness.js";

let server, browser;
before(async () => {
  server = await servePage();
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
  await server.close();
});

const open = async (fake, options) => openPage(await browser.newContext(), server.url, fake, options);
const calls = (page, method) => page.evaluate((m) => window.__calls.filter((c) => !m || c.method === m), method);
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__emit(n, p), [name, payload]);
const textOf = (page, selector) => page.locator(selector).textContent();
// The first toast (with `error`, the first error toast) that `action` brings, from the
// page's record of the toasts it showed (harness.js): the toast itself may be gone.
async function toastAfter(page, action, { error = false } = {}) {
  const seen = await page.evaluate(() => window.__toasts.length);
  await action();
  const found = await page.waitForFunction(([n, e]) => window.__toasts.slice(n).find((x) => !e || x.error), [seen, error]);
  return found.jsonValue();
}

// Each test has a browser context of its own, so a few run side by side.
describe("desktop page", { concurrency: 4 }, () => {
  test("connect saves the profile, then connects with profile, password and remember flag", async () => {
    const page = await open(defaultFake());
    await page.fill("#f-password", "s3cret");
    await page.click("#main-button");
    await page.waitForFunction(() => window.__calls.some((c) => c.method === "Connect"));
    const order = (await calls(page)).map((c) => c.method).filter((m) => m === "SaveProfile" || m === "Connect");
    assert.deepEqual(order, ["SaveProfile", "Connect"]);
    const [request] = (await calls(page, "Connect"))[0].args;
    assert.equal(request.password, "s3cret");
    assert.equal(request.rememberPassword, true);
    assert.equal(request.profile.id, "office");
    assert.equal(request.profile.server, "vpn.example.test");
    assert.deepEqual(page.errors, []);
  });

  test("a missing password stops connecting with the form's message", async () => {
    const page = await open(defaultFake());
    const toast = await toastAfter(page, () => page.click("#main-button"), { error: true });
    assert.equal(toast.text, "Enter a password");
    assert.equal((await calls(page, "Connect")).length, 0);
  });

  // The state is repainted on every read (once a second): a press released after a repaint
  // still clicks, on the main button and on a profile of the list.
  test("a click pressed before a state repaint and released after it still counts", async () => {
    const fake = defaultFake();
    fake.profiles.push({ ...fake.profiles[0], id: "home", name: "Home" });
    const page = await open(fake);
    const clickAcrossRepaint = async (selector) => {
      const box = await page.locator(selector).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await emit(page, "vpn:state", { status: "disconnected" });
      await page.mouse.up();
    };
    const toast = await toastAfter(page, () => clickAcrossRepaint("#main-button"), { error: true });
    assert.equal(toast.text, "Enter a password");
    await clickAcrossRepaint("#profile-list button[data-id='home']");
    await page.waitForFunction(() => window.__calls.some((c) => c.method === "GetProfile" && c.args[0] === "home"));
    assert.equal(await page.inputValue("#f-name"), "Home");
  });

  test("a pushed connected state updates title, address, duration and traffic", async () => {
    const page = await open(defaultFake());
    const since = new Date(Date.now() - 65_000).toISOString();
    const state = { status: "Connected", activeProfileId: "office", assigned_ip: "10.9.8.7", connectedAt: since,
      bytesIn: 1536, bytesOut: 5 * 1024 * 1024 };
    // The program's own state follows (the page also polls it once a second).
    await page.evaluate((st) => { window.__fake.state = st; }, state);
    await emit(page, "vpn:state", state);
    assert.equal(await textOf(page, "#status-title"), "Securely connected");
    assert.equal(await textOf(page, "#st-address"), "10.9.8.7");
    assert.match(await textOf(page, "#st-duration"), /^00:01:[0-5]\d$/);
    assert.equal(await textOf(page, "#st-in"), "1.50 KB");
    assert.equal(await textOf(page, "#st-out"), "5.00 MB");
    assert.equal(await page.getAttribute("#main-button", "data-action"), "disconnect");
    await page.click("#main-button");
    await page.waitForFunction(() => window.__calls.some((c) => c.method === "Disconnect"));
  });

  test("logs merge by sequence, newest first, at most 200", async () => {
    const fake = defaultFake({ logs: [1, 2, 3].map((s) => ({ sequence: s, timestamp: "2026-01-01T10:00:0" + s + "Z", level: "info", message: `line ${s}` })) });
    const page = await open(fake);
    await page.click("#activity-toggle");
    await page.waitForSelector("#log-list li");
    await emit(page, "vpn:log", { sequence: 2, timestamp: "2026-01-01T10:00:02Z", level: "info", message: "line 2" });
    await emit(page, "vpn:log", { sequence: 5, timestamp: "2026-01-01T10:00:05Z", level: "WARN", message: "line 5" });
    await emit(page, "vpn:log", { sequence: 4, timestamp: "2026-01-01T10:00:04Z", level: "info", message: "line 4" });
    await page.waitForFunction(() => document.querySelectorAll("#log-list li").length === 5);
    const seqs = await page.$$eval("#log-list li", (items) => items.map((li) => Number(li.dataset.sequence)));
    assert.deepEqual(seqs, [5, 4, 3, 2, 1]);
    assert.equal(await textOf(page, "#log-list li[data-sequence='5'] .level"), "WARN");
    await page.evaluate(() => { for (let s = 6; s < 300; s++) window.__emit("vpn:log", { sequence: s, level: "info", message: `bulk ${s}` }); });
    await page.waitForFunction(() => document.querySelector("#log-list li").dataset.sequence === "299");
    assert.equal(await page.locator("#log-list li").count(), 200);
    assert.equal(await page.getAttribute("#log-list li:last-child", "data-sequence"), "100");
    // Clearing hides everything seen so far; a late older line does not come back.
    await page.click("#clear-logs");
    await emit(page, "vpn:log", { sequence: 250, level: "info", message: "late" });
    await emit(page, "vpn:log", { sequence: 301, level: "info", message: "new" });
    await page.waitForFunction(() => document.querySelectorAll("#log-list li").length === 1);
    assert.equal(await textOf(page, "#log-list li .msg"), "new");
  });

  test("network exit: an older snapshot is ignored and sessions show at most one", async () => {
    const page = await open(defaultFake());
    await page.click("#open-exit");
    const snap = (sequence, state, extra = {}) => ({ schemaVersion: 1, sdkVersion: "1", runID: "run-a", sequence, state, sessions: 3,
      bytesIn: 2048, bytesOut: 0, ...extra });
    await emit(page, "network-exit:state", snap(7, "in_use"));
    await emit(page, "network-exit:state", snap(5, "off"));
    await emit(page, "network-exit:state", snap(7, "reconnecting", { runID: "run-b" }));
    assert.equal(await textOf(page, "#x-state"), "In use");
    assert.equal(await textOf(page, "#x-sessions"), "1");
    assert.equal(await textOf(page, "#x-in"), "2.00 KB");
    await emit(page, "network-exit:state", snap(8, "off", { code: "authentication_failed" }));
    assert.equal(await textOf(page, "#x-state"), "Off");
    assert.equal(await textOf(page, "#x-error"), "Authentication failed. Check the account.");
  });

  test("language ar turns the page right to left; screenshots in English, Japanese and Arabic", async () => {
    const shots = process.env.VELORA_PAGE_SHOTS;
    if (shots) fs.mkdirSync(shots, { recursive: true });
    for (const lang of ["en", "ja", "ar"]) {
      const page = await open(defaultFake({ state: { status: "connected", assignedIP: "10.25.0.18", connectedAt: new Date().toISOString(), bytesIn: 123456, bytesOut: 7890 } }), { language: lang });
      assert.equal(await page.getAttribute("html", "dir"), lang === "ar" ? "rtl" : "ltr");
      assert.equal(await page.getAttribute("html", "lang"), lang);
      if (lang === "ja") assert.notEqual(await textOf(page, "#status-title"), "Securely connected");
      if (shots) await page.screenshot({ path: path.join(shots, `desktop-page-${lang}.png`), fullPage: true });
    }
    const page = await open(defaultFake());
    await page.selectOption("#language", "ar");
    assert.equal(await page.getAttribute("html", "dir"), "rtl");
    assert.equal(await page.evaluate(() => localStorage.getItem("velorix:client-language")), "ar");
    const menu = await calls(page, "SetMenuBarLanguage");
    assert.deepEqual(menu[menu.length - 1].args, ["ar"]);
  });

  test("the tray gets the page's language at start, not only on a change", async () => {
    const page = await open(defaultFake(), { language: "ar" });
    await page.waitForFunction(() => window.__calls.some((c) => c.method === "SetMenuBarLanguage"));
    assert.deepEqual((await calls(page, "SetMenuBarLanguage"))[0].args, ["ar"]);
  });

  test("the interface lock note goes when the tunnel is down again", async () => {
    const page = await open(defaultFake({ interfaces: [{ name: "eth0", serviceName: "Ethernet", available: true, automatic: true }] }));
    const connected = { status: "connected", activeProfileId: "office", assignedIP: "10.9.8.7", connectedAt: new Date().toISOString() };
    await page.evaluate((st) => { window.__fake.state = st; }, connected);
    await emit(page, "vpn:state", connected);
    assert.match(await textOf(page, "#iface-hint"), /Cannot be changed while connected\./);
    await page.evaluate(() => { window.__fake.state = { status: "disconnected" }; });
    await emit(page, "vpn:state", { status: "disconnected" });
    assert.doesNotMatch(await textOf(page, "#iface-hint"), /Cannot be changed/);
  });

  test("the page names the platform it runs on: Linux's adapter example, interfaces, exit device name", async () => {
    for (const [platform, example, device] of [["linux", "eth0", "Linux Corvel"], ["windows", "Ethernet", "Windows Corvel"]]) {
      const page = await open(defaultFake({ runtime: { platform, version: "9.9.9" },
        interfaces: [{ name: "eth0", serviceName: "eth0", available: true, automatic: true }] }));
      await page.waitForFunction((e) => document.getElementById("a-gwLan").placeholder === e, example);
      assert.equal(await page.isHidden("#iface-field"), false, platform);
      await page.click("#open-exit");
      await page.waitForSelector("#x-login-form:not([hidden])");
      await page.fill("#x-account", "alice");
      await page.fill("#x-password", "pw");
      await page.click("#x-login");
      await page.waitForFunction(() => window.__calls.some((c) => c.method === "LoginNetworkExit"));
      assert.equal((await calls(page, "LoginNetworkExit"))[0].args[0].deviceName, device);
    }
  });

  test("an unreadable profile file is said so, with where it is, never shown as no profiles", async () => {
    const error = "the profile file /home/user/.config/Corvel/profiles.json cannot be read; nothing was changed: parse GUI profiles: x";
    for (const lang of ["en", "ar"]) {
      const page = await open(defaultFake({ profilesError: error }), { language: lang });
      await page.waitForSelector("#profiles-error");
      assert.equal(await textOf(page, "#profiles-error"), error);
      const count = await textOf(page, "#profile-count");
      if (lang === "en") assert.equal(count, "Saved profiles cannot be read. Nothing was changed.");
      assert.doesNotMatch(count, /0/);
      assert.doesNotMatch(await textOf(page, "#profile-list"), /No profiles yet/);
    }
  });

  test("layout: a long unbroken profile name stays in the sidebar; toasts stay inside the window, also in Arabic", async () => {
    const shots = process.env.VELORA_PAGE_SHOTS;
    for (const lang of ["en", "ja", "ar"]) {
      const fake = defaultFake({ connectError: "refused" });
      fake.profiles[0].name = "N".repeat(52);
      const page = await open(fake, { language: lang });
      await page.click("#new-profile");
      await page.fill("#f-password", "x");
      const toast = await toastAfter(page, () => page.click("#main-button"), { error: true });
      const boxes = await page.evaluate(() => {
        const box = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
        return { sidebar: box(document.querySelector(".sidebar")), main: box(document.getElementById("panel-connection")),
          newButton: box(document.getElementById("new-profile")), server: box(document.getElementById("f-server").closest("label")),
          width: window.innerWidth };
      });
      const apart = (a, b) => a.right <= b.left || b.right <= a.left;
      assert.ok(apart(boxes.sidebar, boxes.main), `${lang}: sidebar and main column overlap`);
      assert.ok(boxes.newButton.right <= boxes.sidebar.right && boxes.newButton.left >= boxes.sidebar.left, `${lang}: new-connection button leaves the sidebar`);
      assert.ok(apart(boxes.newButton, boxes.server), `${lang}: new-connection button covers the server field`);
      assert.ok(toast.left >= 0 && toast.right <= boxes.width, `${lang}: toast outside the window`);
      if (shots) await page.screenshot({ path: path.join(shots, `desktop-page-long-name-${lang}.png`) });
    }
  });

  test("saving an unchanged profile writes no new key", async () => {
    const fake = defaultFake();
    const page = await open(fake);
    await page.click("#save");
    await page.waitForFunction(() => window.__calls.some((c) => c.method === "SaveProfile"));
    const [saved] = (await calls(page, "SaveProfile"))[0].args;
    assert.deepEqual(saved.baseConfig, fake.profiles[0].baseConfig);
  });

  test("turning on the DNS proxy stores the shown defaults", async () => {
    const fake = defaultFake();
    fake.profiles[0].baseConfig = { mtu: 1400 };
    const page = await open(fake);
    await page.click("#adv-tabs button[data-section='dns']");
    await page.check("#a-dnsEnabled");
    await page.click("#save");
    await page.waitForFunction(() => window.__calls.some((c) => c.method === "SaveProfile"));
    const [saved] = (await calls(page, "SaveProfile"))[0].args;
    assert.deepEqual(saved.baseConfig.dns_proxy, {
      enabled: true, listen: "127.0.0.1:53", local_country: "CN", cache_size: 4096, timeout_ms: 3000,
      local_upstreams: [{ weight: 5, bind_addr: "", proto: "udp", addr: "223.5.5.5:53" }, { weight: 5, bind_addr: "", proto: "udp", addr: "119.29.29.29:53" }],
      remote_upstreams: [{ weight: 5, bind_addr: "", proto: "udp", addr: "8.8.8.8:53" }, { weight: 5, bind_addr: "", proto: "udp", addr: "1.1.1.1:53" }],
      policies: [], policies_url: "", enable_log: false,
    });
    assert.equal(saved.baseConfig.mtu, 1400);
  });

  test("an http rules address is accepted with the warning shown beside it", async () => {
    const fake = defaultFake();
    fake.profiles[0].baseConfig = { dns_proxy: { enabled: true } };
    const page = await open(fake);
    await page.click("#adv-tabs button[data-section='dns']");
    assert.equal(await page.isVisible("#warn-dnsPoliciesURL"), false);
    await page.fill("#a-dnsPoliciesURL", "http://rules.example.test/list.txt");
    assert.equal(await page.isVisible("#warn-dnsPoliciesURL"), true);
    await page.click("#save");
    await page.waitForFunction(() => window.__calls.some((c) => c.method === "SaveProfile"));
    const [saved] = (await calls(page, "SaveProfile"))[0].args;
    assert.equal(saved.baseConfig.dns_proxy.policies_url, "http://rules.example.test/list.txt");
  });

  test("an advanced check failure stops the save with its message", async () => {
    const page = await open(defaultFake());
    await page.click("#adv-tabs button[data-section='route']");
    await page.fill("#a-excludeRoutes", "10.0.0.0/8\nnot-a-network");
    const toast = await toastAfter(page, () => page.click("#save"), { error: true });
    assert.equal(toast.text, "Direct rules under IP routing must be IPv4/IPv6 addresses or CIDRs, e.g. 192.168.1.0/24.");
    assert.equal((await calls(page, "SaveProfile")).length, 0);
  });

  test("the preview adapter connects after 2.2 seconds with 10.25.0.18", async () => {
    const page = await open(null);
    assert.equal(await textOf(page, "#runtime"), "Browser preview");
    const started = Date.now();
    await page.click("#main-button");
    await page.waitForFunction(() => document.querySelector("#status-title").dataset.status === "connected", null, { timeout: 5000 });
    const took = Date.now() - started;
    assert.ok(took >= 2100, `connected after ${took} ms`);
    assert.equal(await textOf(page, "#st-address"), "10.25.0.18");
    const stored = await page.evaluate(() => localStorage.getItem("corvel.mock-profiles"));
    assert.doesNotMatch(stored, /password"/i);
    const toast = await toastAfter(page, () => page.click("#quit"), { error: true });
    assert.equal(toast.text, "Operation failed: This operation needs the desktop program.");
  });

  test("keyboard: Escape closes the activity panel, Tab cycles inside it, arrows switch tabs", async () => {
    const page = await open(defaultFake());
    await page.click("#activity-toggle");
    assert.equal(await page.isVisible("#activity-panel"), true);
    const focusedId = () => page.evaluate(() => document.activeElement && document.activeElement.id);
    assert.equal(await focusedId(), "tab-logs");
    const inside = () => page.evaluate(() => document.getElementById("activity-panel").contains(document.activeElement));
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press("Tab");
      assert.equal(await inside(), true, `after ${i + 1} Tab presses`);
    }
    await page.focus("#activity-close");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await inside(), true);
    await page.focus("#tab-logs");
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.isVisible("#pane-diagnostics"), true);
    await page.keyboard.press("Home");
    assert.equal(await page.isVisible("#pane-logs"), true);
    await page.keyboard.press("Escape");
    assert.equal(await page.isVisible("#activity-panel"), false);
  });

  test("outside text never becomes markup", async () => {
    const evil = "<img src=x onerror=\"window.__xss=1\">";
    const fake = defaultFake({
      connectError: evil,
      connectionFile: { invitation: { kind: "device", version: 1, token: evil, control_url: evil, account_id: evil, server: evil, port: 443, name: evil } },
      report: { routes: [{ cidr: evil, approval: evil, interface: evil }] },
      identity: { signedIn: true, accountLabel: evil },
      logs: [{ sequence: 1, level: "error", message: evil }],
    });
    const page = await open(fake);
    const noImages = async (where) => {
      assert.equal(await page.evaluate(() => document.querySelectorAll("img").length), 0, where);
      assert.equal(await page.evaluate(() => window.__xss), undefined, where);
    };
    await page.click("#activity-toggle");
    await page.waitForSelector("#log-list li");
    assert.equal(await textOf(page, "#log-list li .msg"), evil);
    await page.keyboard.press("Escape");
    await noImages("log line");
    await page.fill("#f-password", "x");
    const toast = await toastAfter(page, () => page.click("#main-button"), { error: true });
    assert.equal(toast.text, `Operation failed: ${evil}`);
    await noImages("error text");
    await page.click("#import");
    await page.waitForSelector("#panel-enroll:not([hidden])");
    assert.equal(await page.inputValue("#e-name"), evil);
    await noImages("invitation");
    await page.click("#panel-enroll .back");
    await page.click("#adv-tabs button[data-section='gateway']");
    await page.click("#report-routes");
    await page.waitForSelector("#gateway-report .route-line");
    assert.equal(await textOf(page, "#gateway-report .route-line"), `${evil} · ${evil} · ${evil}`);
    await noImages("route report");
    await page.click("#open-exit");
    await page.waitForFunction((e) => document.getElementById("x-account-label").textContent === e, evil);
    await noImages("account label");
  });

  test("the page never passes a file path to the export methods", async () => {
    const page = await open(defaultFake());
    await page.click("#export");
    await page.waitForFunction(() => window.__calls.some((c) => c.method === "ExportProfile"));
    assert.deepEqual((await calls(page, "ExportProfile"))[0].args, ["office", ""]);
  });

  test("error texts: an invalid invitation shows the page's own message; a missing method its error", async () => {
    const page = await open(defaultFake({ connectError: "invalid device invitation", missing: ["OpenConnectionFile"] }));
    await page.fill("#f-password", "x");
    const connectToast = await toastAfter(page, () => page.click("#main-button"), { error: true });
    assert.equal(connectToast.text, "Operation failed: The device invitation is invalid or damaged.");
    const importToast = await toastAfter(page, () => page.click("#import"), { error: true });
    assert.equal(importToast.text, 'Operation failed: unknown method "OpenConnectionFile"');
  });

  test("a hidden window stops polling; showing it again fetches state and logs", async () => {
    const page = await open(defaultFake());
    await emit(page, "gui:visibility", { visible: false, revision: 2 });
    const reports = await calls(page, "ReportFrontendActivity");
    assert.equal(reports[reports.length - 1].args[0].active, false);
    await page.evaluate(() => { window.__calls.length = 0; });
    await page.waitForTimeout(1500);
    assert.equal((await calls(page, "GetState")).length, 0, "no polling while hidden");
    // An older revision is ignored; a newer one makes the page active again.
    await emit(page, "gui:visibility", { visible: true, revision: 1 });
    await page.waitForTimeout(300);
    assert.equal((await calls(page, "GetState")).length, 0);
    await page.evaluate(() => { window.__fake.logs = [{ sequence: 9, level: "info", message: "missed" }]; });
    await emit(page, "gui:visibility", { visible: true, revision: 3 });
    await page.waitForFunction(() => window.__calls.some((c) => c.method === "GetRecentLogs"));
    assert.ok((await calls(page, "GetState")).length >= 1);
    await page.waitForFunction(() => document.getElementById("log-badge").textContent === "1");
  });

  test("network exit: stop during a pending start shows the stop's outcome, not the start's", async () => {
    const page = await open(defaultFake({ identity: { signedIn: true, accountLabel: "exit-user", resumeOnLaunch: true },
      stopError: "administrator_disabled" }));
    await page.click("#open-exit");
    await page.waitForFunction(() => document.getElementById("x-account-label").textContent === "exit-user");
    await page.click("#x-start");
    assert.equal(await textOf(page, "#x-error"), "Tick the consent box first.");
    await page.check("#x-consent");
    await page.click("#x-start");
    await page.waitForFunction(() => window.__start !== undefined);
    const [scope, resume] = (await calls(page, "StartNetworkExit"))[0].args;
    assert.deepEqual([scope, resume], ["platform_pool", true]);
    assert.equal(await textOf(page, "#x-stop"), "Cancel");
    await page.click("#x-stop");
    await page.waitForFunction(() => document.getElementById("x-error").textContent === "An administrator disabled this exit.");
    await page.evaluate(() => window.__start.reject(new Error("backend_unavailable")));
    await page.waitForTimeout(300);
    assert.equal(await textOf(page, "#x-error"), "An administrator disabled this exit.");
  });

  test("a state event that arrives while a poll is in flight wins", async () => {
    const page = await open(defaultFake());
    // Hold the next state read until the test releases it with an older answer.
    await page.evaluate(() => {
      window.__fake.holdState = true;
    });
    await page.waitForFunction(() => window.__heldState !== undefined, null, { timeout: 5000 });
    // The program's own state follows the event; only the held, older answer is stale.
    await page.evaluate(() => { window.__fake.state = { status: "connected", assignedIP: "10.1.1.1" }; });
    await emit(page, "vpn:state", { status: "connected", assignedIP: "10.1.1.1" });
    await page.evaluate(() => window.__heldState({ status: "disconnected" }));
    await page.waitForTimeout(100);
    assert.equal(await page.getAttribute("#status-title", "data-status"), "connected");
    assert.equal(await textOf(page, "#st-address"), "10.1.1.1");
  });

  test("LAN sharing: the stop asks first, then stops sharing on the live connection", async () => {
    const fake = defaultFake({ state: { status: "connected", activeProfileId: "office", assignedIP: "10.8.0.9" } });
    fake.profiles[0].setDefaultRoute = false;
    fake.profiles[0].baseConfig = { gateway: { enabled: true, mode: "nat_services", published_cidrs: ["192.168.1.0/24"] } };
    const page = await open(fake);
    await page.waitForSelector("#lan-sharing:not([hidden])");
    assert.equal(await textOf(page, "#lan-sharing-status"), "Sharing LAN services");
    await page.click("#lan-stop");
    assert.equal(await textOf(page, "#dialog-text"), "Stop LAN sharing for this connection? The VPN stays connected.");
    await page.click("#dialog-cancel");
    assert.equal((await calls(page, "StopLocalLANGateway")).length, 0);
    await page.click("#lan-stop");
    const toast = await toastAfter(page, () => page.click("#dialog-ok"));
    assert.deepEqual((await calls(page, "StopLocalLANGateway"))[0].args, ["office"]);
    assert.equal(toast.text, "LAN sharing stopped");
    assert.equal(await textOf(page, "#lan-sharing-status"), "LAN sharing stopped");
  });

  test("gateway reports: saved first, then one line per route with its approval", async () => {
    const fake = defaultFake({ report: { operation: "list", routes: [
      { cidr: "192.168.1.0/24", approval: "approved", interface: "Ethernet" }, { cidr: "10.5.0.0/16", approval: "pending", interface: "LAN 2" }] } });
    const page = await open(fake, { language: "pt" });
    await page.click("#adv-tabs button[data-section='gateway']");
    await page.click("#list-routes");
    await page.waitForSelector("#gateway-report .route-line");
    const order = (await calls(page)).map((c) => c.method).filter((m) => m === "SaveProfile" || m === "ListGatewayRoutes");
    assert.deepEqual(order, ["SaveProfile", "ListGatewayRoutes"]);
    assert.equal(await textOf(page, "#gateway-report strong"), "Status de aprovação das rotas");
    assert.deepEqual(await page.$$eval("#gateway-report .route-line", (l) => l.map((e) => e.textContent)),
      ["192.168.1.0/24 · Aprovada · Ethernet", "10.5.0.0/16 · Pendente · LAN 2"]);
  });

  test("language: a stored unknown tag counts as none; the program's message shows only in English", async () => {
    const page = await open(defaultFake({ state: { status: "connected", message: "Tunnel up via 10.0.0.1" } }), { language: "fr" });
    // The profile has a server, so its language ("en") becomes the stored preference.
    assert.equal(await page.evaluate(() => localStorage.getItem("velorix:client-language")), "en");
    assert.equal(await textOf(page, "#status-message"), "Tunnel up via 10.0.0.1");
    await page.selectOption("#language", "ru");
    assert.equal(await textOf(page, "#status-message"), "Трафик идёт через зашифрованный туннель.");
    await page.selectOption("#language", "zh-CN");
    assert.equal(await page.getAttribute("html", "lang"), "zh-Hans");
    assert.equal(await textOf(page, "#status-title"), "已安全连接");
  });
});
