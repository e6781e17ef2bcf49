// Network repair in the activity panel: a preview or a run (asked first), only while the
// VPN is down and needs no clean-up; the result with its actions.

import { asText } from "./values.js";

export function diagnostics(page) {
  const { doc, adapter, S, $, t } = page;

  function paint() {
    const ok = page.status.idle() && !S.repairing;
    $("repair-preview").disabled = !ok;
    $("repair-run").disabled = !ok;
    if (S.repairing) { $("repair-preview").textContent = t("working"); $("repair-run").textContent = t("working"); }
  }

  async function repair(dryRun) {
    if (!page.status.idle()) { page.toasts.show(t("repairConnected"), "error"); return; }
    if (S.repairing) return;
    if (!dryRun && !(await page.dialog.confirm(t("repairConfirm"), t("repairNow")))) return;
    S.repairing = true;
    page.status.paint();
    try {
      const r = await adapter.repair(dryRun);
      const box = $("repair-result");
      box.replaceChildren();
      const head = doc.createElement("strong");
      head.textContent = r && r.success ? t("repairSuccess") : t("repairFailed");
      const msg = doc.createElement("p");
      msg.textContent = asText(r && r.message);
      const ul = doc.createElement("ul");
      for (const a of (r && Array.isArray(r.actions) ? r.actions : [])) {
        const li = doc.createElement("li");
        li.textContent = asText(a);
        ul.append(li);
      }
      box.append(head, msg, ul);
      box.hidden = false;
    } catch (err) {
      page.toasts.fail(err);
    } finally {
      S.repairing = false;
      $("repair-preview").textContent = t("previewRepair");
      $("repair-run").textContent = t("repairNow");
      page.status.paint();
    }
  }

  function bind() {
    $("repair-preview").addEventListener("click", () => repair(true));
    $("repair-run").addEventListener("click", () => repair(false));
  }
  return { paint, bind };
}
