// The network exit panel: the exit's state and traffic, the exit account (sign in, refresh,
// sign out), sharing with consent, its options, and the exit's failures in the page's
// words. Actions are numbered; a stop outdates a pending start, whose late answer is
// ignored.

import { EXIT_CODE_TEXTS } from "./texts.js";
import { isObject, asText } from "./values.js";
import { formatBytes } from "./format.js";
import { EXIT_ACTIVE, acceptSnapshot } from "./exit-snapshot.js";
import { isDesktopPlatform, exitDeviceName } from "./platform.js";

const EXIT_API_DEFAULT = "https://exit.velora.example:8443";

export function exitPanel(page) {
  const { adapter, S, $, text, tx } = page;
  const X = S.exit;

  const supported = () => adapter.native && isDesktopPlatform(S.platform);
  const active = () => EXIT_ACTIVE.includes(X.snapshot.state);
  const codeMessage = (code) => (EXIT_CODE_TEXTS[code] ? text(EXIT_CODE_TEXTS, code) : "");
  const explain = (err) => {
    const m = String(err && err.message !== undefined ? err.message : err).trim();
    return codeMessage(m) || tx("failure");
  };

  function accept(raw) {
    X.snapshot = acceptSnapshot(X.snapshot, raw);
    paint();
  }

  function readIdentity(raw) {
    if (!isObject(raw)) return;
    X.identity = { ...X.identity, ...raw, signedIn: raw.signedIn === true, resumeOnLaunch: raw.resumeOnLaunch === true,
      requested: raw.requested === true, credentialCleanupRequired: raw.credentialCleanupRequired === true };
  }

  // One refresh at a time; a request meanwhile runs one more after it.
  async function refresh() {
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
      paint();
    } while (X.refreshAgain);
    X.refreshing = false;
  }

  async function action(run, { force = false } = {}) {
    if (X.busy && !force) return;
    const epoch = ++X.epoch;
    X.busy = true;
    X.error = "";
    paint();
    try {
      await run();
    } catch (err) {
      if (epoch === X.epoch) X.error = explain(err);
    }
    if (epoch === X.epoch) {
      X.busy = false;
      X.pendingIPv6 = null;
      X.pendingResume = null;
      paint();
      refresh();
    }
  }

  function login() {
    const req = { apiBase: $("x-api").value.trim(), account: $("x-account").value.trim(), password: $("x-password").value,
      deviceName: exitDeviceName(S.platform) };
    $("x-password").value = "";
    return action(async () => {
      try { readIdentity(await adapter.exitLogin(req)); } finally { req.password = ""; }
    });
  }

  function start() {
    if (!$("x-consent").checked) { X.error = tx("consentError"); paint(); return undefined; }
    return action(() => adapter.exitStart("platform_pool", X.identity.resumeOnLaunch));
  }

  function stop() {
    X.epoch++;
    X.busy = false;
    return action(() => adapter.exitStop(), { force: true });
  }

  function paint() {
    if (!$("panel-exit")) return;
    const snap = X.snapshot, id = X.identity, isSupported = supported(), isActive = active();
    $("x-state").textContent = tx(snap.state);
    $("x-hint").textContent = isSupported ? (isActive ? tx("activeHint") : tx("idleHint")) : adapter.native ? tx("unsupported") : tx("preview");
    $("x-sessions").textContent = String(snap.sessions);
    $("x-in").textContent = formatBytes(snap.bytesIn);
    $("x-out").textContent = formatBytes(snap.bytesOut);
    const errorLine = X.error || (id.credentialCleanupRequired ? tx("cleanup") : snap.code ? codeMessage(snap.code) : "");
    $("x-error").textContent = errorLine;
    $("x-error").hidden = !errorLine;
    $("x-account-label").textContent = id.signedIn ? asText(id.accountLabel) || tx("signedIn") : tx("signedOut");
    const expires = id.signedIn && id.expiresAt ? new Date(id.expiresAt) : null;
    $("x-expiry").hidden = !expires || Number.isNaN(expires.getTime());
    if (!$("x-expiry").hidden) $("x-expiry").textContent = `${tx("expired")} · ${expires.toLocaleString(S.lang === "zh-CN" ? "zh-Hans" : S.lang)}`;
    const signedOrCleanup = id.signedIn || id.credentialCleanupRequired;
    $("x-login-form").hidden = signedOrCleanup;
    $("x-account-actions").hidden = !signedOrCleanup;
    const off = !isSupported || X.busy;
    for (const key of ["x-login", "x-account", "x-password", "x-api", "x-refresh", "x-logout", "x-resume", "x-diagnostics"]) $(key).disabled = off;
    $("x-refresh").disabled = off || isActive;
    $("x-ipv6").disabled = off || isActive || id.requested || !id.signedIn;
    $("x-resume").disabled = off || !id.signedIn;
    $("x-ipv6").checked = X.pendingIPv6 !== null ? X.pendingIPv6 : id.enableIPv6 === true;
    $("x-resume").checked = X.pendingResume !== null ? X.pendingResume : id.resumeOnLaunch;
    if (isActive || id.requested) $("x-consent").checked = true;
    $("x-consent").disabled = isActive || X.busy || !isSupported;
    $("x-start").disabled = !isSupported || X.busy || isActive || !id.signedIn || snap.code === "closed";
    $("x-stop").disabled = !isSupported || !(isActive || X.busy || id.requested);
    $("x-stop").textContent = X.busy && !isActive ? tx("cancel") : tx("stop");
  }

  function bind() {
    $("open-exit").addEventListener("click", () => page.panels.open("exit"));
    $("x-api").value = EXIT_API_DEFAULT;
    $("x-login").addEventListener("click", login);
    $("x-refresh").addEventListener("click", () => action(async () => readIdentity(await adapter.exitRefresh())));
    $("x-logout").addEventListener("click", () => { $("x-consent").checked = false; return action(() => adapter.exitLogout()); });
    $("x-start").addEventListener("click", start);
    $("x-stop").addEventListener("click", stop);
    $("x-ipv6").addEventListener("change", (e) => { X.pendingIPv6 = e.target.checked; action(() => adapter.exitSetIPv6(e.target.checked)); });
    $("x-resume").addEventListener("change", (e) => { X.pendingResume = e.target.checked; action(() => adapter.exitSetResume(e.target.checked)); });
    $("x-diagnostics").addEventListener("click", () => action(async () => { const path = await adapter.exitDiagnostics(); if (path) page.toasts.show(String(path)); }));
  }
  return { accept, refresh, paint, bind };
}
