// The page's shared context: its window and document, the adapter it talks through, the
// page state, the text lookup in the page's language, and the one-operation-at-a-time
// rule. Each panel module takes this object and is reached through it by the others
// under its own name (main.js wires them), so no panel imports another.

import { PAGE_TEXTS, EXIT_TEXTS, ADVANCED_TEXTS } from "./texts.js";
import { translate } from "./language.js";
import { readProfile, emptyState } from "./records.js";
import { emptySnapshot } from "./exit-snapshot.js";
import { nativeAdapter } from "./native-adapter.js";
import { previewAdapter } from "./preview-adapter.js";

const TABLES = { p: PAGE_TEXTS, a: ADVANCED_TEXTS, x: EXIT_TEXTS };

export function createPage(win) {
  const doc = win.document;
  const storage = (() => { try { return win.localStorage; } catch { return null; } })() || {
    getItem: () => null, setItem: () => {} };
  const adapter = win.GUIApp ? nativeAdapter(win.GUIApp, win.corvelEvents) : previewAdapter(storage, win);
  const S = {
    profile: readProfile({}), profiles: [], state: emptyState(), logs: [], langPref: "system", lang: "en",
    panel: "connection", tab: "logs", filter: "all", pending: false, repairing: false, uiActive: false,
    lastRevision: -1, windowVisible: true, ready: false, platform: "windows", interfaces: [], ifLoading: false,
    ifReady: false, ifFailed: false, stateReads: 0, logRenders: 0, clearedSeq: 0, stateEpoch: 0, readToken: 0,
    timer: null, renderFrame: 0, shown: null, deferredPaint: false, advTab: "route",
    exit: { snapshot: emptySnapshot(), identity: { schemaVersion: 1, signedIn: false, resumeOnLaunch: false, requested: false,
      scope: "platform_pool", credentialCleanupRequired: false }, busy: false, error: "", epoch: 0, pendingIPv6: null,
      pendingResume: null, refreshing: false, refreshAgain: false },
  };
  const text = (table, id, vars) => translate(table[id] || ["", id], S.lang, vars);
  const page = {
    win, doc, storage, adapter, S,
    $: (id) => doc.getElementById(id),
    // An input's value as a number; NaN when empty.
    num: (id) => { const v = doc.getElementById(id).value.trim(); return v === "" ? NaN : Number(v); },
    text,
    t: (id, vars) => text(PAGE_TEXTS, id, vars),
    tx: (id) => text(EXIT_TEXTS, id),
    // A reference of the markup ("p.save", "a.route", "x.title") in the page's language.
    lookupRef: (ref) => { const [k, id] = ref.split("."); return text(TABLES[k], id); },
    // Runs `fn` unless another operation runs; a failure is shown as an error toast.
    async operation(fn) {
      if (S.pending) return undefined;
      S.pending = true;
      page.status.paint();
      try {
        return await fn();
      } catch (err) {
        page.toasts.fail(err);
        return undefined;
      } finally {
        S.pending = false;
        page.status.paint();
      }
    },
  };
  return page;
}
