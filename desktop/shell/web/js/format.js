// Formats of counters, durations and log times.

export function formatBytes(n) {
  const v = Number(n);
  if (!Number.isFinite(v) || v <= 0) return "0 B";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let i = 0, x = v;
  while (x >= 1024 && i < units.length - 1) { x /= 1024; i++; }
  const digits = i === 0 || x >= 100 ? 0 : x >= 10 ? 1 : 2;
  return `${x.toFixed(digits)} ${units[i]}`;
}

export function formatDuration(connectedAt, now = Date.now()) {
  const start = Date.parse(connectedAt || "");
  if (!Number.isFinite(start) || start > now) return "—";
  const s = Math.floor((now - start) / 1000);
  const pad = (x) => String(x).padStart(2, "0");
  return `${pad(Math.floor(s / 3600))}:${pad(Math.floor(s / 60) % 60)}:${pad(s % 60)}`;
}

export function formatLogTime(timestamp, lang) {
  const d = new Date(timestamp);
  if (!timestamp || Number.isNaN(d.getTime())) return "--:--:--";
  try {
    return d.toLocaleTimeString(lang === "zh-CN" ? "zh-Hans" : lang, { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" });
  } catch {
    return d.toISOString().slice(11, 19);
  }
}
