// The LAN gateway's route report: submitted or listed while disconnected (the form is
// saved first), one line per route with its approval.

import { isObject, asText } from "./values.js";

// The report block's lines from a report result.
export function gatewayReportLines(result) {
  const routes = isObject(result) && Array.isArray(result.routes) ? result.routes : [];
  return routes.filter(isObject).map((r) => ({
    network: asText(r.cidr !== undefined ? r.cidr : r.network !== undefined ? r.network : r.prefix),
    approval: asText(r.approval !== undefined ? r.approval : r.status !== undefined ? r.status : r.state),
    iface: asText(r.interface !== undefined ? r.interface : r.lan_interface),
  }));
}

const APPROVALS = { pending: "routePending", approved: "routeApproved", revoked: "routeRevoked" };

export function gatewayReport(page) {
  const { doc, adapter, S, $, t } = page;

  async function run(report) {
    if (!page.status.idle()) {
      page.toasts.show(t("repairConnected"), "error");
      return;
    }
    await page.operation(async () => {
      if (!(await page.form.saveChecked())) return;
      const result = await adapter.gatewayRoutes(S.profile, report);
      const box = $("gateway-report");
      box.replaceChildren();
      const head = doc.createElement("strong");
      head.textContent = report ? t("gatewayReportSubmitted") : t("gatewayReportStatus");
      box.append(head);
      const routes = gatewayReportLines(result);
      if (!routes.length) {
        const p = doc.createElement("p");
        p.textContent = t("gatewayNoReports");
        box.append(p);
      }
      for (const r of routes) {
        const line = doc.createElement("p");
        line.className = "route-line";
        line.textContent = `${r.network} · ${APPROVALS[r.approval] ? t(APPROVALS[r.approval]) : r.approval} · ${r.iface}`;
        box.append(line);
      }
      box.hidden = false;
    });
  }

  function bind() {
    $("report-routes").addEventListener("click", () => run(true));
    $("list-routes").addEventListener("click", () => run(false));
  }
  return { bind };
}
