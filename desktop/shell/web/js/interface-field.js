// The form's network interface choice: the interfaces the program offers, the automatic
// choice with the detected one, and its hint.

import { isObject, asText } from "./values.js";
import { isDesktopPlatform } from "./platform.js";

const GUID = /^\{?[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}?$/;
const VIRTUAL = ["utun", "tun", "tap", "lo", "awdl", "llw", "ap", "p2p"];

// The program's interface list: physical ones only (a GUID or a simple name), once each.
export function readInterfaces(list) {
  const out = [], seen = new Set();
  for (const raw of Array.isArray(list) ? list : []) {
    if (!isObject(raw)) continue;
    const name = asText(raw.name).trim();
    const guid = GUID.test(name);
    const simple = name.length <= 64 && /^[A-Za-z]/.test(name) && !VIRTUAL.some((v) => name.toLowerCase().startsWith(v));
    if (!name || seen.has(name) || !(guid || simple)) continue;
    seen.add(name);
    const display = asText(raw.serviceName).trim() || name;
    out.push({ name, label: display + (!guid && display !== name ? ` (${name})` : ""), ipAddress: asText(raw.ipAddress),
      gateway: asText(raw.gateway), available: raw.available !== false, automatic: raw.automatic === true });
  }
  return out;
}

export function interfaceField(page) {
  const { doc, adapter, S, $, t } = page;

  // Offered on the desktop program's platforms and in the preview.
  const offered = () => isDesktopPlatform(S.platform) || !adapter.native;

  async function load() {
    S.ifLoading = true; S.ifFailed = false;
    paint();
    try {
      S.interfaces = readInterfaces(await adapter.listInterfaces());
      S.ifReady = true;
    } catch {
      S.ifFailed = true;
    }
    S.ifLoading = false;
    paint();
  }

  function paint() {
    $("iface-field").hidden = !offered();
    const select = $("f-iface");
    const chosen = S.profile.physicalInterface;
    select.replaceChildren();
    const auto = doc.createElement("option");
    auto.value = "";
    auto.textContent = t("automaticInterface");
    select.append(auto);
    for (const i of S.interfaces) {
      const o = doc.createElement("option");
      o.value = i.name;
      o.textContent = i.available ? i.label : `${i.label} · ${S.lang === "zh-CN" ? "不可用" : t("unavailable")}`;
      o.disabled = !i.available;
      select.append(o);
    }
    if (chosen && !S.interfaces.some((i) => i.name === chosen)) {
      const o = doc.createElement("option");
      o.value = chosen;
      o.textContent = `${chosen} · ${t("unavailable")}`;
      o.disabled = true;
      select.append(o);
    }
    select.value = chosen;
    paintHint();
  }

  // Also repainted with the state: the lock note goes when the tunnel is down again.
  function paintHint() {
    const chosen = S.profile.physicalInterface;
    const hint = $("iface-hint");
    const picked = S.interfaces.find((i) => i.name === chosen);
    let h = "";
    if (S.ifLoading) h = t("interfacesLoading");
    else if (S.ifFailed) h = t("interfacesFailed");
    else if (chosen && (!picked || !picked.available)) h = t("unavailable");
    else if (!chosen) {
      const detected = S.interfaces.find((i) => i.automatic) || S.interfaces.find((i) => i.available);
      if (detected) h = t("networkInterfaceHint", { label: [detected.label, detected.ipAddress, detected.gateway].filter(Boolean).join(" · ") });
    }
    if (page.status.locked() || S.pending) h = `${h} ${t("interfaceLocked")}`.trim();
    hint.textContent = h;
  }

  function bind() {
    $("f-iface").addEventListener("change", () => { S.profile = { ...S.profile, physicalInterface: $("f-iface").value }; paint(); });
    $("refresh-ifaces").addEventListener("click", load);
  }
  return { offered, load, paint, paintHint, bind };
}
