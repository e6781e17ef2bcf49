// The minimal page of the desktop window: the connection state, the recent log and the
// Disconnect and Quit actions, over the program's bridge (window.GUIApp for calls,
// window.corvelEvents for pushed events). Outside text is always set as text, never as
// markup.

const logLimit = 200;
const $ = (id) => document.getElementById(id);

function showState(state) {
  if (!state) return;
  const status = $("status");
  status.textContent = state.status || "unknown";
  status.dataset.status = state.status || "unknown";
  $("server").textContent = state.server || "—";
  $("address").textContent = state.assignedIP || "—";
  $("message").textContent = state.message || "—";
  document.body.dataset.stateLoaded = "true";
}

function addLog(entry) {
  const list = $("log");
  const item = document.createElement("li");
  item.textContent = `${entry.timestamp || ""} ${entry.level || ""} ${entry.message || ""}`;
  item.dataset.level = entry.level || "info";
  list.append(item);
  while (list.children.length > logLimit) list.firstElementChild.remove();
}

function showError(err) {
  const box = $("error");
  box.textContent = `Operation failed: ${err && err.message ? err.message : String(err)}`;
  box.hidden = false;
}

async function refresh() {
  try {
    showState(await window.GUIApp.GetState());
    const logs = await window.GUIApp.GetRecentLogs();
    $("log").replaceChildren();
    for (const entry of logs || []) addLog(entry);
  } catch (err) {
    showError(err);
  }
}

function start() {
  window.corvelEvents.on("vpn:state", showState);
  window.corvelEvents.on("vpn:log", addLog);
  window.corvelEvents.on("gui:visibility", (activity) => {
    if (activity && activity.visible) refresh();
  });
  $("disconnect").addEventListener("click", () => window.GUIApp.Disconnect().catch(showError));
  $("quit").addEventListener("click", () => window.GUIApp.Quit().catch(showError));
  refresh();
}

start();
