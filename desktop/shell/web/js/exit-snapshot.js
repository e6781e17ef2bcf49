// Network exit snapshots: the exit's observable state, and which of two snapshots to keep.

import { isObject, asText } from "./values.js";

const EXIT_STATES = ["off", "authorizing", "connecting", "ready", "in_use", "reconnecting", "stopping", "unavailable", "auth_required"];
export const EXIT_ACTIVE = ["authorizing", "connecting", "ready", "in_use", "reconnecting", "stopping"];

export function emptySnapshot() {
  return { schemaVersion: 1, sdkVersion: "", runID: "", sequence: 0, state: "off", sessions: 0, bytesIn: 0, bytesOut: 0 };
}

export function readSnapshot(raw) {
  if (!isObject(raw) || !EXIT_STATES.includes(raw.state) || !Number.isSafeInteger(raw.sequence) || raw.sequence < 0) return null;
  if (typeof raw.runID !== "string") return null;
  const counters = ["sessions", "bytesIn", "bytesOut"];
  if (!counters.every((k) => typeof raw[k] === "number" && Number.isFinite(raw[k]) && raw[k] >= 0)) return null;
  const s = { schemaVersion: 1, sdkVersion: asText(raw.sdkVersion), runID: raw.runID, sequence: raw.sequence, state: raw.state,
    sessions: Math.min(raw.sessions, 1), bytesIn: raw.bytesIn, bytesOut: raw.bytesOut };
  if (typeof raw.code === "string" && raw.code) s.code = raw.code;
  return s;
}

// The snapshot to keep after `incoming` arrives: older sequences and other runs at the same
// sequence are ignored.
export function acceptSnapshot(current, incoming) {
  const s = readSnapshot(incoming);
  if (!s) return current;
  if (s.sequence < current.sequence || (s.sequence === current.sequence && s.runID !== current.runID && current.sequence > 0)) return current;
  return s;
}
