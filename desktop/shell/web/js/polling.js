// Visibility and polling: the page is active while the window says it is visible and the
// document is not hidden; only then does it poll the state each second, render logs and
// refresh the exit panel. Each change of activity is reported to the program.

import { readState, readWindowActivity } from "./records.js";

const TICK_MS = 1000;

export function polling(page) {
  const { win, doc, adapter, S } = page;

  const isActive = () => S.windowVisible && !doc.hidden;

  // `starting`: the page has just become ready, so an already active page starts its
  // polling without reporting an unchanged activity again.
  function activityChanged(starting = false) {
    const active = isActive();
    if (active === S.uiActive && !starting) return;
    const changed = active !== S.uiActive;
    S.uiActive = active;
    win.clearInterval(S.timer);
    S.timer = null;
    S.readToken++;
    S.reading = false;
    if (S.renderFrame) { win.cancelAnimationFrame(S.renderFrame); S.renderFrame = 0; }
    if (changed) adapter.reportActivity({ active, stateReads: S.stateReads, logRenders: S.logRenders }).catch(() => {});
    if (!active || !S.ready) return;
    if (S.deferredPaint) { S.deferredPaint = false; page.form.show(S.profile); }
    page.status.paint();
    page.logs.scheduleRender();
    S.timer = win.setInterval(tick, TICK_MS);
    pollState();
    page.exit.refresh();
    page.logs.fetchRecent();
  }

  function tick() {
    page.status.tickDuration();
    pollState();
    if (S.panel === "exit") page.exit.refresh();
  }

  // One read at a time; its result is dropped when the activity changed (which forgets
  // the read), a newer read started, or a state event arrived meanwhile.
  async function pollState() {
    if (S.reading) return;
    S.reading = true;
    const token = ++S.readToken;
    const epoch = S.stateEpoch;
    S.stateReads++;
    try {
      const st = await adapter.getState();
      if (token !== S.readToken || epoch !== S.stateEpoch || !S.uiActive) return;
      S.state = readState(st);
      page.status.paint();
    } catch { /* a background read */ } finally {
      if (token === S.readToken) S.reading = false;
    }
  }

  // A window-activity record counts only with a revision above the last one accepted.
  function onWindowActivity(raw) {
    const a = readWindowActivity(raw);
    if (!a || a.revision <= S.lastRevision) return;
    S.lastRevision = a.revision;
    S.windowVisible = a.visible;
    activityChanged();
  }

  function bind() {
    doc.addEventListener("visibilitychange", () => activityChanged());
  }
  return { activityChanged, onWindowActivity, bind };
}
