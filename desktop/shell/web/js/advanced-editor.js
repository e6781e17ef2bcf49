// The advanced settings editor on the page: its section tabs, which rows each gateway
// mode shows, the direct-route presets and the LAN-pair key.

import { ADVANCED_TEXTS } from "./texts.js";
import { asText } from "./values.js";
import { isServiceMode } from "./advanced-fields.js";
import { allowsServiceModes, allowsLanPairing } from "./platform.js";

const CN_ROUTES_URL = "http://rules.velora.example/remote/cn-local-ipv4.txt";
const SECTIONS = ["device", "route", "authorized", "dns", "gateway", "pairing"];

export function advancedEditor(page) {
  const { doc, adapter, S, $, t, text } = page;

  // The pairing section: on the platforms with LAN pairing, and in the preview.
  const pairingShown = () => !adapter.native || allowsLanPairing(S.platform);

  function paintVisibility() {
    if (!S.shown) return;
    const cur = page.form.readAdvancedInputs();
    const stored = S.shown.gwMode;
    const services = allowsServiceModes(S.platform);
    const existingPlainNat = S.shown.gwEnabled && (!stored || stored === "nat");
    const routed = cur.gwRouted || stored === "routed";
    const serviceEditor = !routed && services && (cur.gwEnabled || isServiceMode(stored)) && (!existingPlainNat || cur.gwRestrict);
    const paired = pairingShown() && serviceEditor && (stored === "paired_services" || cur.gwPairing);
    const show = (id, on) => { $(id).hidden = !on; };
    show("row-grants", serviceEditor);
    show("row-restrict", existingPlainNat);
    show("row-pairing", pairingShown() && serviceEditor);
    show("row-pairing-saved", stored === "paired_services");
    show("row-forwarding", !paired && !routed);
    show("row-probes", !paired);
    show("row-paired-hint", paired);
    show("row-routed", cur.gwEnabled && !isServiceMode(stored));
    show("section-pairing", pairingShown());
    paintTabs();
  }

  function paintTabs() {
    const bar = $("adv-tabs");
    bar.replaceChildren();
    for (const name of SECTIONS) {
      const section = doc.querySelector(`fieldset[data-section="${name}"]`);
      if (section.id === "section-pairing" && section.hidden && S.advTab === "pairing") S.advTab = "route";
      if (section.id === "section-pairing" && !pairingShown()) continue;
      const b = doc.createElement("button");
      b.type = "button";
      b.setAttribute("role", "tab");
      b.dataset.section = name;
      b.setAttribute("aria-selected", String(S.advTab === name));
      b.textContent = text(ADVANCED_TEXTS, name);
      b.addEventListener("click", () => { S.advTab = name; paintTabs(); });
      bar.append(b);
    }
    for (const f of doc.querySelectorAll("#adv-sections fieldset")) f.classList.toggle("current", f.dataset.section === S.advTab);
  }

  async function showPublicKey() {
    try {
      const key = await adapter.lanPairPublicKey();
      const field = $("pairing-public-key");
      field.value = asText(key);
      field.select();
    } catch (err) {
      page.toasts.fail(err);
    }
  }

  function bind() {
    $("adv-sections").addEventListener("change", paintVisibility);
    $("use-cn-routes").addEventListener("click", () => {
      $("a-excludeRoutesURL").value = CN_ROUTES_URL;
      $("a-setDefaultRoute").checked = true;
      page.form.paintHints();
      page.toasts.show(t("cnRoutesReady"));
    });
    $("clear-direct-routes").addEventListener("click", () => {
      $("a-excludeRoutesURL").value = "";
      $("a-excludeRoutes").value = "";
      page.form.paintHints();
      page.toasts.show(t("directRoutesCleared"));
    });
    $("show-public-key").addEventListener("click", showPublicKey);
  }
  return { paintVisibility, bind };
}
