// The window of corveldesk: profiles, connect and disconnect, status and traffic,
// enrollment, the activity log and network repair, the advanced settings editor, the LAN
// gateway controls and the network exit, in seven languages. It talks to the program only
// through window.GUIApp and window.corvelEvents (docs/desktop-page-bridge.md); without
// them (an ordinary browser) it runs against a preview adapter that simulates everything.
// Outside text (log lines, invitation fields, route reports, account labels, error texts)
// is always set as text, never as markup.
//
// This entry module wires the panels: each module below owns one part of the page and
// reaches the others through the shared page object, under the names given here.

import { createPage } from "./page.js";
import { icon } from "./icons.js";
import { toasts } from "./toasts.js";
import { dialog } from "./dialog.js";
import { languageChoice } from "./language-choice.js";
import { profileForm } from "./profile-form.js";
import { profiles } from "./profiles.js";
import { statusCard } from "./status-card.js";
import { interfaceField } from "./interface-field.js";
import { advancedEditor } from "./advanced-editor.js";
import { gatewayReport } from "./gateway-report.js";
import { lanSharing } from "./lan-sharing.js";
import { enrollment } from "./enrollment.js";
import { panels } from "./panels.js";
import { activityPanel } from "./activity-panel.js";
import { logs } from "./logs.js";
import { diagnostics } from "./diagnostics.js";
import { exitPanel } from "./exit-panel.js";
import { polling } from "./polling.js";
import { start } from "./startup.js";

const page = createPage(window);
const parts = {
  toasts: toasts(page), dialog: dialog(page), texts: languageChoice(page), form: profileForm(page), profiles: profiles(page),
  status: statusCard(page), interfaces: interfaceField(page), advanced: advancedEditor(page), gatewayReport: gatewayReport(page),
  lanSharing: lanSharing(page), enrollment: enrollment(page), panels: panels(page), activity: activityPanel(page),
  logs: logs(page), diagnostics: diagnostics(page), exit: exitPanel(page), polling: polling(page),
};
Object.assign(page, parts);

const { doc, adapter, $ } = page;
doc.querySelectorAll("[data-icon]").forEach((el) => el.replaceChildren(icon(doc, el.dataset.icon)));
for (const part of Object.values(parts)) if (part.bind) part.bind();
$("quit").addEventListener("click", () => adapter.quit().catch(page.toasts.fail));
// An open dialog takes Escape before the activity panel does.
doc.addEventListener("keydown", (ev) => page.dialog.escape(ev) || page.activity.keys(ev));

start(page);
