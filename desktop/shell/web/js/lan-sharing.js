// LAN sharing on the live connection (a gateway in a service mode): its status, and the
// stop, asked first.

import { isServiceMode } from "./advanced-fields.js";

export function lanSharing(page) {
  const { adapter, S, $, t } = page;

  function paint() {
    const gw = (S.profile.baseConfig || {}).gateway || {};
    const shown = S.state.status === "connected" && S.state.activeProfileId === S.profile.id && isServiceMode(gw.mode);
    $("lan-sharing").hidden = !shown;
    if (shown) {
      $("lan-sharing-status").textContent = gw.mode === "paired_services" ? t("localLANGatewayPaired")
        : gw.enabled ? t("localLANGatewaySharing") : t("localLANGatewayStopped");
    }
  }

  async function stop() {
    if (!(await page.dialog.confirm(t("stopLocalLANGatewayConfirm"), t("stopLocalLANGateway")))) return;
    await page.operation(async () => {
      page.form.show(await adapter.stopLocalLANGateway(S.profile.id));
      page.toasts.show(t("localLANGatewayStopped"));
    });
  }

  function bind() {
    $("lan-stop").addEventListener("click", stop);
  }
  return { paint, bind };
}
