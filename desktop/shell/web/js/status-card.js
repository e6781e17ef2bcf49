// The status card and its main button: the connection's status, address, duration and
// traffic; connect (after saving the form) or disconnect; and which controls lock while
// the tunnel is up.

import { readProfile } from "./records.js";
import { formatBytes, formatDuration } from "./format.js";
import { icon } from "./icons.js";

const BUSY_STATUSES = ["connecting", "authenticating", "configuring_network", "connected", "reconnecting"];
const STATUS_HINTS = { disconnected: "disconnectedHint", connecting: "connectingHint", authenticating: "authenticatingHint",
  configuring_network: "configuringNetworkHint", connected: "connectedHint", reconnecting: "reconnectingHint",
  disconnecting: "disconnectingHint", error: "connectionErrorHint" };

export function statusCard(page) {
  const { doc, adapter, S, $, t } = page;

  // The main button disconnects; the form and the sidebar are locked.
  const disconnects = () => BUSY_STATUSES.includes(S.state.status) || S.state.cleanupRequired;
  const locked = () => disconnects() || S.state.status === "disconnecting";
  // The sidebar also waits for a running operation.
  const sidebarLocked = () => locked() || S.pending;
  // Down and clean: repairs and gateway reports may run.
  const idle = () => ["disconnected", "error"].includes(S.state.status) && !S.state.cleanupRequired;

  function paint() {
    const st = S.state;
    const title = st.status === "disconnected" && st.recoveryPending ? t("disconnectedRecoveryPending") : t(st.status);
    $("status-title").textContent = title;
    $("status-title").dataset.status = st.status;
    $("status-card").dataset.status = st.status;
    $("status-message").textContent = st.error || (st.recoveryPending ? t("recoveryPendingHint")
      : S.lang === "en" && st.message ? st.message : t(STATUS_HINTS[st.status]));
    $("st-address").textContent = st.assignedIP || "—";
    $("st-duration").textContent = st.status === "connected" ? formatDuration(st.connectedAt) : "—";
    $("st-in").textContent = formatBytes(st.bytesIn);
    $("st-out").textContent = formatBytes(st.bytesOut);
    $("footer-status").textContent = title;
    const main = $("main-button");
    const action = disconnects() ? "disconnect" : "connect";
    // The button's icon and label are replaced only when its action changes: a press on a
    // child replaced before the release (each state read repaints) would click nothing.
    if (main.dataset.action !== action || main.childElementCount !== 2) {
      main.replaceChildren(icon(doc, action === "disconnect" ? "power" : "shield"), doc.createElement("span"));
      main.dataset.action = action;
    }
    main.lastElementChild.textContent = disconnects() ? (st.status === "connected" || st.cleanupRequired ? t("disconnect") : t(st.status)) : st.status === "disconnecting" ? t("disconnecting") : t("connectNow");
    main.disabled = st.status === "disconnecting" || S.pending;
    const lock = locked();
    for (const el of doc.querySelectorAll("#profile-form input, #profile-form select, #profile-form button, #enroll-form input, #enroll-form button, #adv-sections input, #adv-sections textarea")) {
      el.disabled = lock;
    }
    for (const el of doc.querySelectorAll("#sidebar button")) el.disabled = sidebarLocked();
    const reportOK = !S.pending && !lock;
    $("report-routes").disabled = !reportOK;
    $("list-routes").disabled = !reportOK;
    $("show-public-key").disabled = S.pending;
    $("open-exit").disabled = false;
    page.diagnostics.paint();
    page.lanSharing.paint();
    page.profiles.paintList();
    page.interfaces.paintHint();
  }

  function tickDuration() {
    if (S.state.status === "connected") $("st-duration").textContent = formatDuration(S.state.connectedAt);
  }

  async function connectOrDisconnect() {
    if (disconnects()) {
      await page.operation(() => adapter.disconnect());
      return;
    }
    await page.operation(async () => {
      const collected = page.form.read();
      if (!(await page.form.check(collected, true))) return;
      const password = $("f-password").value;
      const saved = readProfile(await adapter.saveProfile(collected.profile));
      await adapter.connect({ profile: saved, password, rememberPassword: saved.rememberPassword });
      let again;
      try {
        again = await adapter.getProfile(saved.id);
      } catch {
        again = { ...saved, credentialAvailable: saved.rememberPassword && (!!password || saved.credentialAvailable) };
      }
      page.form.show(again);
      await page.profiles.refresh();
    });
  }

  function bind() {
    $("main-button").addEventListener("click", connectOrDisconnect);
  }
  return { disconnects, locked, sidebarLocked, idle, paint, tickDuration, bind };
}
