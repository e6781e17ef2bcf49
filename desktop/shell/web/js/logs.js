// The activity log: entries from events and from the recent-log read, merged by sequence
// (at most 200), rendered newest first at most once a frame and only while shown; clear
// and export.

import { LOG_LIMIT, readLogEntry, mergeLogs } from "./records.js";
import { formatLogTime } from "./format.js";

export function logs(page) {
  const { win, doc, adapter, S, $ } = page;

  function add(entries) {
    const fresh = entries.map((e) => readLogEntry(e)).filter((e) => e.sequence === undefined || e.sequence > S.clearedSeq);
    if (!fresh.length) return;
    const last = S.logs[S.logs.length - 1];
    const appendOnly = fresh.length === 1 && fresh[0].sequence !== undefined && (!last || last.sequence === undefined || fresh[0].sequence > last.sequence);
    S.logs = appendOnly ? [...S.logs, fresh[0]].slice(-LOG_LIMIT) : mergeLogs(S.logs, fresh);
    $("log-badge").textContent = String(S.logs.length);
    scheduleRender();
  }

  function scheduleRender() {
    $("log-badge").textContent = String(S.logs.length);
    if (S.renderFrame || !page.activity.isOpen() || S.tab !== "logs" || !S.uiActive) return;
    S.renderFrame = win.requestAnimationFrame(() => { S.renderFrame = 0; render(); });
  }

  function render() {
    S.logRenders++;
    const list = $("log-list");
    const shown = S.logs.filter((e) => S.filter === "all" || e.level === S.filter).reverse();
    const items = shown.map((e) => {
      const li = doc.createElement("li");
      li.dataset.level = e.level;
      if (e.sequence !== undefined) li.dataset.sequence = String(e.sequence);
      const time = doc.createElement("time");
      time.textContent = formatLogTime(e.timestamp, S.lang);
      const level = doc.createElement("span");
      level.className = "level";
      level.textContent = e.level.toUpperCase();
      const msg = doc.createElement("span");
      msg.className = "msg";
      msg.textContent = e.message;
      li.append(time, level, msg);
      return li;
    });
    list.replaceChildren(...items);
    $("log-empty").hidden = items.length > 0;
  }

  // Hides everything up to the newest sequence seen; older late lines stay hidden.
  function clear() {
    const seqs = S.logs.map((e) => e.sequence).filter((s) => s !== undefined);
    S.clearedSeq = Math.max(S.clearedSeq, ...seqs, 0);
    S.logs = [];
    scheduleRender();
    if (page.activity.isOpen()) render();
  }

  async function fetchRecent() {
    try { add(await adapter.recentLogs() || []); } catch { /* a background read */ }
  }

  function bind() {
    $("log-filter").addEventListener("change", (e) => { S.filter = e.target.value; scheduleRender(); });
    $("clear-logs").addEventListener("click", clear);
    $("export-logs").addEventListener("click", async () => {
      try { const path = await adapter.exportLogs(); if (path) page.toasts.show(String(path)); } catch (err) { page.toasts.fail(err); }
    });
  }
  return { add, scheduleRender, fetchRecent, bind };
}
