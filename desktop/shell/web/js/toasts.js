// Toasts: one at a time, 4.2 seconds each; and the error toast of a failed operation.

import { PAGE_TEXTS } from "./texts.js";

const TOAST_MS = 4200;
const FADE_MS = 180;

export function toasts(page) {
  const { win, doc, $, t } = page;
  let toastTimer = 0;
  function show(message, kind = "info") {
    const box = $("toasts");
    const item = doc.createElement("div");
    item.className = `toast ${kind}`;
    item.setAttribute("role", kind === "error" ? "alert" : "status");
    item.textContent = message;
    box.replaceChildren(item);
    win.clearTimeout(toastTimer);
    toastTimer = win.setTimeout(() => { item.classList.add("leaving"); win.setTimeout(() => item.remove(), FADE_MS); }, TOAST_MS);
  }
  // The page's own failure texts (the preview's and the missing LAN key method's) are
  // shown in the page's language; the program's texts as they are.
  const OWN_ERRORS = { "invalid device invitation": "invalidInvitation",
    [PAGE_TEXTS.previewUnavailable[1]]: "previewUnavailable", [PAGE_TEXTS.lanKeyUnavailable[1]]: "lanKeyUnavailable" };
  function errorText(err) {
    const m = err && err.message !== undefined ? String(err.message) : String(err);
    return OWN_ERRORS[m.trim()] ? t(OWN_ERRORS[m.trim()]) : m;
  }
  const fail = (err) => show(`${t("operationFailed")}: ${errorText(err)}`, "error");
  return { show, errorText, fail };
}
