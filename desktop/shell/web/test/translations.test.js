// The translation check itself: it passes on the page's tables and fails on a table with
// a removed entry, an orphan key or a lost placeholder.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { englishTexts } from "../js/texts.js";
import { LOCALE_TABLES } from "../locales.js";
import { checkTranslations, TRANSLATED } from "./check-translations.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const script = path.join(here, "check-translations.js");
const copy = () => JSON.parse(JSON.stringify(LOCALE_TABLES));

test("the page's tables are complete", () => {
  assert.deepEqual(checkTranslations(englishTexts(), LOCALE_TABLES), []);
});

test("broken tables are reported", () => {
  const english = englishTexts();
  const cases = [
    ["removed entry", (t) => { delete t.ja["Operation failed"]; }, /ja: missing "Operation failed"/],
    ["orphan key", (t) => { t.ru["No such text"] = "Нет"; }, /ru: orphan "No such text"/],
    ["lost placeholder", (t) => { t.pt["{count} profiles"] = "perfis"; }, /pt: placeholders differ/],
    ["missing table", (t) => { delete t.ar; }, /ar: no table/],
  ];
  for (const [name, breakIt, expected] of cases) {
    const tables = copy();
    breakIt(tables);
    const problems = checkTranslations(english, tables);
    assert.equal(problems.length, 1, name);
    assert.match(problems[0], expected, name);
  }
});

test("the command fails on a table with a removed entry", () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velora-locales-"));
  try {
    const tables = copy();
    const removed = englishTexts()[10];
    for (const lang of TRANSLATED) assert.ok(removed in tables[lang]);
    delete tables["zh-Hant"][removed];
    const broken = path.join(dir, "locales.mjs");
    fs.writeFileSync(broken, `export const LOCALE_TABLES = ${JSON.stringify(tables)};\n`);
    const bad = spawnSync(process.execPath, [script, broken], { encoding: "utf8" });
    assert.equal(bad.status, 1, bad.stderr);
    assert.match(bad.stderr, new RegExp(`zh-Hant: missing ${JSON.stringify(removed).replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}`));
    const good = spawnSync(process.execPath, [script], { encoding: "utf8" });
    assert.equal(good.status, 0, good.stderr);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
