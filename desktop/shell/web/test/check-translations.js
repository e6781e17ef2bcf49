// The page's translation check: every English text of the page has an entry in each of
// the five English-keyed tables, no table has a key the page does not use, and every
// {placeholder} of the English text survives translation.
//   node check-translations.js [locales module]     (default: ../locales.js)
import path from "node:path";
import { pathToFileURL, fileURLToPath } from "node:url";
import { englishTexts } from "../js/texts.js";

export const TRANSLATED = ["zh-Hant", "ja", "pt", "ar", "ru"];
const placeholders = (text) => [...String(text).matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

export function checkTranslations(english, tables) {
  const problems = [];
  const wanted = new Set(english);
  for (const lang of TRANSLATED) {
    const table = tables[lang];
    if (!table || typeof table !== "object") {
      problems.push(`${lang}: no table`);
      continue;
    }
    for (const en of english) {
      if (typeof table[en] !== "string" || !table[en].trim()) problems.push(`${lang}: missing ${JSON.stringify(en)}`);
      else if (placeholders(table[en]).join() !== placeholders(en).join()) problems.push(`${lang}: placeholders differ in ${JSON.stringify(en)}`);
    }
    for (const key of Object.keys(table)) if (!wanted.has(key)) problems.push(`${lang}: orphan ${JSON.stringify(key)}`);
  }
  return problems;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const file = path.resolve(process.argv[2] || path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "locales.js"));
  const { LOCALE_TABLES } = await import(pathToFileURL(file).href);
  const english = englishTexts();
  const problems = checkTranslations(english, LOCALE_TABLES);
  for (const p of problems) console.error(p);
  console.log(problems.length ? `translation check: ${problems.length} problems` :
    `translation check: ${english.length} texts in ${TRANSLATED.length} tables, all present`);
  process.exitCode = problems.length ? 1 : 0;
}
