// Secret-like keys never leave the page's copy of a configuration.

import { isObject } from "./values.js";

const SECRET_WORDS = ["password", "passwd", "secret", "token", "privatekey", "apikey", "authorization", "credentials"];

export function isSecretKey(key) {
  const k = String(key).replace(/[-_]/g, "").toLowerCase();
  return SECRET_WORDS.some((w) => k.includes(w));
}

export function stripSecrets(value) {
  if (Array.isArray(value)) return value.map(stripSecrets);
  if (!isObject(value)) return value;
  const out = {};
  for (const [k, v] of Object.entries(value)) if (!isSecretKey(k)) out[k] = stripSecrets(v);
  return out;
}
