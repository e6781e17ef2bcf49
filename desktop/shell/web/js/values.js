// Tolerant readers of loose values: the program's records come with aliased keys and
// numbers or booleans written as text.

export const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// The first present value among `keys`.
export function pick(raw, keys) {
  for (const k of keys) if (raw[k] !== undefined && raw[k] !== null) return raw[k];
  return undefined;
}
export function asText(v, fallback = "") {
  return typeof v === "string" ? v : typeof v === "number" && Number.isFinite(v) ? String(v) : fallback;
}
export function asNumber(v, fallback) {
  const n = typeof v === "string" && v.trim() !== "" ? Number(v) : v;
  return typeof n === "number" && Number.isFinite(n) ? n : fallback;
}
export function asBool(v, fallback) {
  if (typeof v === "boolean") return v;
  if (v === "true" || v === 1) return true;
  if (v === "false" || v === 0) return false;
  return fallback;
}
// A list of texts from an array or a comma-separated string; items trimmed, empty ones dropped.
export function asList(v) {
  const items = Array.isArray(v) ? v : typeof v === "string" ? v.split(",") : [];
  return items.filter((x) => typeof x === "string").map((x) => x.trim()).filter(Boolean);
}
// A list of texts: an array's strings as they are, else as `asList` reads it.
export const textList = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === "string") : asList(v));
// A configuration's section by name, or an empty one.
export const sectionOf = (base, name) => (isObject(base[name]) ? base[name] : {});
