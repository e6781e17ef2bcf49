// The connection settings form: a profile shown in it, read back from it (with the
// advanced editor's changes), checked, and saved.

import { readProfile } from "./records.js";
import { asList } from "./values.js";
import { translate } from "./language.js";
import { CHECK_TEXTS } from "./texts.js";
import { isHTTPAddress } from "./addresses.js";
import { advancedFields, collectAdvanced } from "./advanced-fields.js";
import { checkAdvanced } from "./advanced-checks.js";

// The form's checks; the text id of the first failure and its field.
export function checkForm(p, { connecting = false, password = "", interfaces = null } = {}) {
  const intIn = (v, lo, hi) => Number.isInteger(v) && v >= lo && v <= hi;
  if (connecting && p.physicalInterface && interfaces) {
    const found = interfaces.find((i) => i.name === p.physicalInterface);
    if (!found || !found.available) return { id: "networkInterfaceUnavailable", field: "physicalInterface" };
  }
  if (!p.server) return { id: "serverRequired", field: "server" };
  if (!intIn(p.port, 1, 65535)) return { id: "invalidPort", field: "port" };
  if (!p.username) return { id: "usernameRequired", field: "username" };
  if (p.enableIPv6 && p.mtu > 0 && p.mtu < 1280) return { id: "invalidIPv6MTU", field: "mtu" };
  if (!intIn(p.mtu, 576, 65535)) return { id: "invalidMTU", field: "mtu" };
  if (!intIn(p.routeMetric, 0, 65535)) return { id: "invalidRouteMetric", field: "routeMetric" };
  if (connecting && !password && !(p.rememberPassword && p.credentialAvailable)) return { id: "passwordRequired", field: "password" };
  return null;
}

const FIELD_INPUTS = { physicalInterface: "f-iface", server: "f-server", port: "f-port", username: "f-username",
  mtu: "f-mtu", routeMetric: "f-metric", password: "f-password" };

export function profileForm(page) {
  const { win, doc, adapter, S, $, num, t } = page;

  function show(raw) {
    S.profile = readProfile(raw);
    const p = S.profile;
    $("f-name").value = p.name;
    $("f-server").value = p.server;
    $("f-port").value = String(p.port);
    $("f-username").value = p.username;
    $("f-remember").checked = p.rememberPassword;
    $("f-verify").checked = p.verifyCertificate;
    $("f-dns").value = p.dnsServers.join(", ");
    $("f-mtu").value = String(p.mtu);
    $("f-metric").value = String(p.routeMetric);
    $("f-retries").value = String(p.maxReconnectTries);
    $("f-delay").value = String(p.reconnectDelay);
    $("f-loglevel").value = ["error", "warn", "info", "debug", "trace"].includes(p.logLevel) ? p.logLevel : "info";
    $("f-ca").value = p.caCertFile;
    $("f-autoreconnect").checked = p.autoReconnect;
    $("f-ipv6").checked = p.enableIPv6;
    $("f-blockipv6").checked = p.manageIPv6 !== false;
    const base = p.baseConfig || {};
    const identity = $("identity-line");
    identity.hidden = !base.device_id;
    if (base.device_id) {
      const rs = base.route_sync || {};
      identity.textContent = `Account: ${base.account_id || ""} · Device: ${base.device_id} · Route sync: ${rs.enabled ? "Enabled" : "Disabled"} · ${rs.control_url || ""}`;
    }
    S.shown = advancedFields(p);
    for (const [key, value] of Object.entries(S.shown)) {
      const el = $(`a-${key}`);
      if (!el) continue;
      if (el.type === "checkbox") el.checked = value; else el.value = value;
    }
    $("gateway-report").hidden = true;
    page.interfaces.paint();
    paintHints();
    page.advanced.paintVisibility();
    page.profiles.paintList();
  }

  // The advanced editor's fields as they are now.
  function readAdvancedInputs() {
    const cur = { ...S.shown };
    for (const key of Object.keys(cur)) {
      const el = $(`a-${key}`);
      if (!el) continue;
      cur[key] = el.type === "checkbox" ? el.checked : el.value;
    }
    return cur;
  }

  // The form as a profile, with the advanced editor's changes merged in.
  function read() {
    const p = { ...S.profile };
    p.name = $("f-name").value.trim() || "Profile";
    p.server = $("f-server").value.trim();
    p.port = num("f-port");
    p.username = $("f-username").value.trim();
    p.rememberPassword = $("f-remember").checked;
    p.verifyCertificate = $("f-verify").checked;
    p.dnsServers = asList($("f-dns").value);
    p.mtu = num("f-mtu");
    p.routeMetric = num("f-metric");
    p.maxReconnectTries = num("f-retries");
    p.reconnectDelay = num("f-delay");
    p.logLevel = $("f-loglevel").value;
    p.caCertFile = $("f-ca").value.trim();
    p.autoReconnect = $("f-autoreconnect").checked;
    p.enableIPv6 = $("f-ipv6").checked;
    p.manageIPv6 = $("f-blockipv6").checked;
    p.physicalInterface = $("f-iface").value;
    if (!p.rememberPassword) p.credentialAvailable = false;
    p.language = S.lang;
    const collected = collectAdvanced(p, S.shown, readAdvancedInputs(), S.platform);
    // The interface is also the base configuration's; written when chosen or already there.
    const base = collected.profile.baseConfig;
    if (p.physicalInterface || (base && base.physical_interface !== undefined)) {
      collected.profile.baseConfig = { ...(base || {}), physical_interface: p.physicalInterface };
    }
    return collected;
  }

  // Runs the form and advanced checks; false (after telling the user) when one fails.
  async function check(collected, connecting) {
    const p = collected.profile;
    for (const el of doc.querySelectorAll(".invalid")) el.classList.remove("invalid");
    const bad = checkForm(p, { connecting, password: $("f-password").value,
      interfaces: S.ifReady ? S.interfaces : null });
    if (bad) {
      const input = $(FIELD_INPUTS[bad.field]);
      input.classList.add("invalid");
      const details = input.closest("details");
      if (details) details.open = true;
      input.focus();
      page.toasts.show(t(bad.id), "error");
      return false;
    }
    const adv = checkAdvanced(p, { platform: S.platform });
    if (adv) {
      page.toasts.show(translate(CHECK_TEXTS[adv.number], S.lang, adv.vars), "error");
      return false;
    }
    if (collected.migrate && !(await page.dialog.confirm(t("gatewayServicesMigrationConfirm"), t("save")))) return false;
    return true;
  }

  // Reads, checks and saves the form (inside an operation) and shows the saved profile:
  // { saved } with the program's answer, or null when a check stopped it.
  async function saveChecked() {
    const collected = read();
    if (!(await check(collected, false))) return null;
    const saved = await adapter.saveProfile(collected.profile);
    show(saved);
    return { saved };
  }

  async function save() {
    await page.operation(async () => {
      if (!(await saveChecked())) return;
      await page.profiles.refresh();
      const mark = $("saved-mark");
      mark.hidden = false;
      win.setTimeout(() => { mark.hidden = true; }, 1800);
    });
  }

  function paintHints() {
    const verify = $("f-verify").checked;
    const note = $("security-note");
    note.textContent = verify ? t("certificateEnabled") : t("certificateDisabled");
    note.classList.toggle("warn", !verify);
    const remember = $("f-remember").checked, typed = $("f-password").value !== "";
    const hint = $("credential-hint");
    hint.hidden = !remember || (!typed && !S.profile.credentialAvailable);
    hint.textContent = typed ? t("passwordStoredOnConnect") : t("savedPassword");
    $("f-toggle-password").textContent = $("f-password").type === "password" ? t("show") : t("hide");
    for (const key of ["excludeRoutesURL", "dnsPoliciesURL"]) $(`warn-${key}`).hidden = !isHTTPAddress($(`a-${key}`).value);
  }

  function bind() {
    $("save").addEventListener("click", save);
    $("f-toggle-password").addEventListener("click", () => {
      $("f-password").type = $("f-password").type === "password" ? "text" : "password";
      paintHints();
    });
    for (const id of ["f-verify", "f-remember", "f-password", "a-excludeRoutesURL", "a-dnsPoliciesURL"]) $(id).addEventListener("input", paintHints);
  }
  return { show, read, check, saveChecked, readAdvancedInputs, paintHints, bind };
}
