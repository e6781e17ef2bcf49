// The activity panel: a modal side panel with a logs tab and a diagnostics tab. Escape
// closes it, Tab cycles inside it, arrow keys, Home and End switch tabs.

const TABS = ["logs", "diagnostics"];

export function activityPanel(page) {
  const { doc, S, $ } = page;
  let lastFocus = null;

  const isOpen = () => !$("activity-panel").hidden;

  function open() {
    lastFocus = doc.activeElement;
    $("activity-panel").hidden = false;
    $("activity-backdrop").hidden = false;
    selectTab(S.tab);
    $(`tab-${S.tab}`).focus();
  }
  function close() {
    $("activity-panel").hidden = true;
    $("activity-backdrop").hidden = true;
    if (lastFocus && lastFocus.focus) lastFocus.focus();
  }
  function selectTab(name) {
    S.tab = name;
    for (const tab of TABS) {
      $(`tab-${tab}`).setAttribute("aria-selected", String(tab === name));
      $(`tab-${tab}`).tabIndex = tab === name ? 0 : -1;
      $(`pane-${tab}`).hidden = tab !== name;
    }
    page.logs.scheduleRender();
  }
  // The page's keys while the panel is open.
  function keys(ev) {
    if (!isOpen()) return;
    if (ev.key === "Escape") { ev.preventDefault(); close(); return; }
    if (ev.key === "Tab") {
      const items = [...$("activity-panel").querySelectorAll("button, select, [tabindex]")]
        .filter((el) => !el.disabled && el.tabIndex >= 0 && !el.closest("[hidden]"));
      if (!items.length) return;
      const first = items[0], last = items[items.length - 1];
      const inside = $("activity-panel").contains(doc.activeElement);
      if (ev.shiftKey && (doc.activeElement === first || !inside)) { ev.preventDefault(); last.focus(); }
      else if (!ev.shiftKey && (doc.activeElement === last || !inside)) { ev.preventDefault(); first.focus(); }
    }
  }
  function tabKeys(ev) {
    const i = TABS.indexOf(S.tab);
    let next = null;
    if (ev.key === "ArrowRight" || ev.key === "ArrowDown") next = TABS[(i + 1) % TABS.length];
    if (ev.key === "ArrowLeft" || ev.key === "ArrowUp") next = TABS[(i + TABS.length - 1) % TABS.length];
    if (ev.key === "Home") next = TABS[0];
    if (ev.key === "End") next = TABS[TABS.length - 1];
    if (next) { ev.preventDefault(); selectTab(next); $(`tab-${next}`).focus(); }
  }

  function bind() {
    $("activity-toggle").addEventListener("click", open);
    $("activity-close").addEventListener("click", close);
    $("activity-backdrop").addEventListener("click", close);
    for (const tab of TABS) $(`tab-${tab}`).addEventListener("click", () => selectTab(tab));
    $("activity-tabs").addEventListener("keydown", tabKeys);
  }
  return { isOpen, keys, bind };
}
