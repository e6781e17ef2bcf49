// The page's language: the stored preference ("system" or a language), the language in
// effect, the selector, and every text of the page repainted in it.

import { LANGUAGES, LANGUAGE_NAMES, normalizeLanguage } from "./language.js";

const LANGUAGE_KEY = "velorix:client-language";

export function languageChoice(page) {
  const { win, doc, storage, adapter, S, $, t, lookupRef } = page;

  function systemLanguage() {
    for (const tag of win.navigator.languages || [win.navigator.language]) {
      const n = normalizeLanguage(tag);
      if (n) return n;
    }
    return "en";
  }
  // The stored preference; one that does not normalise counts as none (null).
  function readStored() {
    const v = storage.getItem(LANGUAGE_KEY);
    if (v === "system") return "system";
    return normalizeLanguage(v || "") || null;
  }
  function choose(pref) {
    S.langPref = pref;
    S.lang = pref === "system" ? systemLanguage() : pref;
  }
  const store = (pref) => storage.setItem(LANGUAGE_KEY, pref);

  function paint() {
    doc.documentElement.lang = S.lang === "zh-CN" ? "zh-Hans" : S.lang;
    doc.documentElement.dir = S.lang === "ar" ? "rtl" : "ltr";
    doc.title = t("productName");
    for (const el of doc.querySelectorAll("[data-t]")) el.textContent = lookupRef(el.dataset.t);
    for (const el of doc.querySelectorAll("[data-ph]")) el.placeholder = lookupRef(el.dataset.ph);
    for (const el of doc.querySelectorAll("[data-aria]")) el.setAttribute("aria-label", lookupRef(el.dataset.aria));
    const select = $("language");
    select.replaceChildren();
    for (const value of ["system", ...LANGUAGES]) {
      const o = doc.createElement("option");
      o.value = value;
      o.textContent = value === "system" ? t("systemLanguage") : LANGUAGE_NAMES[value];
      select.append(o);
    }
    select.value = S.langPref;
    $("runtime").textContent = adapter.native ? t("nativeMode") : t("previewMode");
    $("close-notice").textContent = adapter.native ? t("closeNotice") : t("previewNotice");
    page.profiles.paintList();
    page.status.paint();
    page.form.paintHints();
    page.interfaces.paint();
    page.advanced.paintVisibility();
    page.exit.paint();
    page.logs.scheduleRender();
  }

  function set(pref) {
    store(pref);
    choose(pref);
    S.profile = { ...S.profile, language: S.lang };
    paint();
    adapter.setMenuBarLanguage(S.lang).catch(() => {});
  }

  function bind() {
    $("language").addEventListener("change", (e) => set(e.target.value));
  }
  return { readStored, choose, store, paint, bind };
}
