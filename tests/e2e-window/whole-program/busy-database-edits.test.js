// Another program holds the project's database while the user edits: notes and markers typed while
// an earlier one waits. What the user typed is saved once the lock goes, or said unsaved.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, test } from "node:test";

import webdriver from "selenium-webdriver";

import { closeWindow, Harness, inPage, openWindow, sqlRows, standInMedia, useStandInStreamlink } from "../support.js";
import { ForeignLock } from "../foreign-lock.js";

const { By, Key, until } = webdriver;
const harness = new Harness();
let driver;

const work = mkdtempSync(path.join(os.tmpdir(), "tarvo-e2e-busy-edits-"));
const storage = path.join(work, "Recordings");
const projectName = "Held edits";
const database = path.join(storage, projectName, "project.db");
useStandInStreamlink(work, {
  json: { mode: "live", streams: ["best"] },
  stream: { media: standInMedia, attempts: [{ mode: "forever" }] },
});

const script = (body, ...args) => driver.executeScript(body, ...args);
const count = (selector) => script("return document.querySelectorAll(arguments[0]).length;", selector);
const textOf = (selector) => script("return document.querySelector(arguments[0])?.textContent ?? null;", selector);
const storedEntries = () => sqlRows(database, "SELECT marker_type || ' ' || text AS entry FROM markers WHERE marker_type IN ('note', 'marker')").map((row) => row.entry).sort();

// Keys as a user types them, one action at a time, Ctrl held down with Enter (WebKitWebDriver drops
// Ctrl from a chord).
const type = (text) => driver.actions().sendKeys(text).perform();
const saveKeys = () => driver.actions().keyDown(Key.CONTROL).sendKeys(Key.ENTER).keyUp(Key.CONTROL).perform();
const focusPage = () => script("document.activeElement?.blur?.(); document.body.focus();");

const locks = [];

before(async () => {
  driver = await openWindow(harness);
  const started = await inPage(
    driver,
    `return (await tarvo.invoke("start_recording", { request: {
       sourceUrl: "https://www.twitch.tv/heldedits", quality: "best", projectName: args[1], storageLocation: args[0],
       maxRetries: 0, mockSourcePath: null, mockInterruptAfterMs: null, mockScenario: null } })).project.id;`,
    storage,
    projectName,
  );
  assert.ok(started.rejected === undefined, started.rejected);
  await driver.wait(until.elementLocated(By.css(".status-chip.recording")), 30000);
  await driver.wait(async () => sqlRows(database, "SELECT COUNT(*) AS n FROM segments")[0].n >= 3, 90000, "no three segments were indexed");
  await driver.wait(async () => script("return !document.querySelector('.action-bar button').disabled;"), 20000);
});

after(async () => {
  for (const lock of locks) await lock.release();
  await closeWindow(harness, driver, work);
});

describe("edits while another program holds the project's database", () => {
  test("a note typed while a marker waits is kept: both are saved once the lock goes", { timeout: 180000 }, async () => {
    const lock = await ForeignLock.take(database, locks);
    await focusPage();
    await type("m");
    await driver.wait(until.elementLocated(By.css(".quick-dialog textarea")), 10000, "M opened no dialog");
    await type("first marker");
    await saveKeys();
    // N, typed and saved at once as a user goes on: nothing of it lands in the marker's field.
    await type("n");
    await driver.wait(async () => (await textOf(".quick-dialog h2")) === "Add note", 10000, "N did not open the note dialog");
    await type("second note");
    await saveKeys();
    await driver.wait(async () => (await count(".quick-dialog")) === 0, 10000, "the note dialog stayed open");
    // Both wait where the user sees them, with their own words.
    const waiting = await script("return [...document.querySelectorAll('.marker-row.pending .marker-copy')].map((e) => e.textContent).sort();");
    assert.deepEqual(waiting, ["first marker", "second note"]);
    assert.deepEqual(storedEntries(), []);
    // Waiting on, each says what holds it.
    await sleep(5000);
    const said = await script("return [...document.querySelectorAll('.marker-row.pending .pending-note')].map((e) => e.textContent);");
    assert.equal(said.length, 2, JSON.stringify(said));
    for (const text of said) assert.match(text, /^Another program holds the project's database/);
    await lock.release();
    await driver.wait(async () => storedEntries().length >= 2, 60000, "the waiting entries were not saved after the lock went");
    await driver.wait(async () => (await count(".marker-row.pending")) === 0, 30000, "an entry still showed as waiting");
    assert.deepEqual(storedEntries(), ["marker first marker", "note second note"]);
    const shown = await script("return [...document.querySelectorAll('.marker-copy')].map((e) => e.textContent).sort();");
    assert.deepEqual(shown, ["first marker", "second note"]);
  });
});
