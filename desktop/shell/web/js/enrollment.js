// The enrollment panel: a device registered with a control service from the form or from
// an imported invitation; the one-time token never stays in the page.

import { asText } from "./values.js";

export function enrollment(page) {
  const { adapter, $, num, t } = page;

  // Opens the panel filled from an invitation (outside text: set as values only).
  function fill(inv) {
    page.panels.open("enroll");
    $("e-server").value = asText(inv.server);
    $("e-port").value = asText(inv.port);
    $("e-control").value = asText(inv.control_url);
    $("e-account").value = asText(inv.account_id);
    $("e-name").value = asText(inv.name);
    $("e-token").value = asText(inv.token);
    $("e-ca").value = "";
    $("e-sync").checked = false;
    if (!inv.name) $("e-name").focus();
  }

  // Opened empty, the panel starts from the connection form's server.
  function opened() {
    if ($("e-server").value) return;
    $("e-server").value = $("f-server").value;
    $("e-port").value = $("f-port").value;
    $("e-ca").value = $("f-ca").value;
  }

  const forgetToken = () => { $("e-token").value = ""; };

  async function enroll() {
    await page.operation(async () => {
      const req = { controlURL: $("e-control").value.trim(), account: $("e-account").value.trim(), name: $("e-name").value.trim(),
        token: $("e-token").value, host: $("e-server").value.trim(), port: num("e-port"), caCert: $("e-ca").value.trim(),
        routeSync: $("e-sync").checked };
      forgetToken();
      const result = await adapter.enroll(req);
      page.form.show(result.profile);
      await page.profiles.refresh();
      const role = result.role === "client" ? t("clientRole") : result.role === "gateway" ? t("interfaceGateway") : asText(result.role);
      page.toasts.show(`${t("enrollmentSaved")}${asText(result.deviceID)} · ${asText(result.fixedIP)} · ${role}`);
      page.panels.open("connection");
    });
  }

  function bind() {
    $("open-enroll").addEventListener("click", () => page.panels.open("enroll"));
    $("e-submit").addEventListener("click", enroll);
  }
  return { fill, opened, forgetToken, bind };
}
