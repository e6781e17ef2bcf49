// Languages: tags normalised to the seven the page speaks, and the lookup of a text in one.

import { LOCALE_TABLES } from "../locales.js";

export const LANGUAGES = ["en", "zh-CN", "zh-Hant", "ja", "pt", "ar", "ru"];
export const LANGUAGE_NAMES = {
  en: "English", "zh-CN": "简体中文", "zh-Hant": "繁體中文", ja: "日本語", pt: "Português", ar: "العربية", ru: "Русский",
};

export function normalizeLanguage(tag) {
  if (typeof tag !== "string") return "";
  let t = tag.trim().toLowerCase().replaceAll("_", "-");
  const cut = t.search(/[.@]/);
  if (cut >= 0) t = t.slice(0, cut);
  const is = (base) => t === base || t.startsWith(base + "-");
  if (is("zh-hant") || is("zh-hk") || is("zh-mo") || is("zh-tw")) return "zh-Hant";
  for (const simple of ["ja", "pt", "ar", "ru", "en"]) if (is(simple)) return simple;
  if (t === "zh" || is("zh-cn") || is("zh-sg") || is("zh-hans")) return "zh-CN";
  return "";
}

// The text of a [Chinese, English] pair in `lang`, placeholders {name} filled from `vars`.
export function translate(pair, lang, vars, tables = LOCALE_TABLES) {
  const [zh, en] = pair;
  let text = lang === "zh-CN" ? zh : lang === "en" ? en : (tables[lang] && tables[lang][en]) || en;
  if (vars) text = text.replace(/\{(\w+)\}/g, (m, k) => (k in vars ? String(vars[k]) : m));
  return text;
}
