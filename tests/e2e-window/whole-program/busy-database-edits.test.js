// Another program holds the project's database while the user edits: notes and markers typed while
// an earlier one waits, and the clip editor's saves through a long lock. What the user typed is saved
// once the lock goes, or said unsaved; and the window outlives the quiet after the late answers.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, test } from "node:test";

import webdriver from "selenium-webdriver";

import { closeWindow, Harness, inPage, openWindow, processAlive, sqlRows, standInMedia, useStandInStreamlink } from "../support.js";
import { ForeignLock } from "../foreign-lock.js";
import { waitForQuestion } from "../question.js";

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
const button = (label, scope = "") => driver.findElement(By.xpath(`${scope}//button[normalize-space()='${label}']`));
const storedEntries = () => sqlRows(database, "SELECT marker_type || ' ' || text AS entry FROM markers WHERE marker_type IN ('note', 'marker')").map((row) => row.entry).sort();

// Keys as a user types them, one action at a time, Ctrl held down with Enter (WebKitWebDriver drops
// Ctrl from a chord).
const type = (text) => driver.actions().sendKeys(text).perform();
const saveKeys = () => driver.actions().keyDown(Key.CONTROL).sendKeys(Key.ENTER).keyUp(Key.CONTROL).perform();
const focusPage = () => script("document.activeElement?.blur?.(); document.body.focus();");

// The program the session started, still running.
function programRuns() {
  const pid = harness.programPid();
  return pid !== null && processAlive(pid);
}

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
  // Started through the bridge; after a reload the page returns to the recording that runs.
  const status = async () => (await inPage(driver, "return (await tarvo.invoke('get_project_snapshot')).project.status;")).value;
  await driver.wait(async () => (await status()) === "recording", 30000, "the recording did not start");
  await driver.navigate().refresh();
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

  test("the clip editor's saves wait through a 30 s lock; the window outlives 40 s of quiet after", { timeout: 240000 }, async (t) => {
    // A clip of the last 30 s, made live; the recording stopped; the clip in the editor.
    await focusPage();
    await type("1");
    await driver.wait(async () => (await count(".clip-row")) === 1, 10000, "no clip was made");
    await driver.findElement(By.css(".stop-button")).click();
    await (await waitForQuestion(driver)).accept();
    await driver.wait(until.elementLocated(By.xpath("//button[normalize-space()='New capture']")), 60000);
    if ((await count(".clip-row.selected")) === 0) await driver.findElement(By.css(".clip-row")).click();
    await button("Edit clip", "//section[contains(@class,'selected-clip')]").click();
    await driver.wait(until.elementLocated(By.css(".clip-editor-shell")), 10000);
    // Quiet first: nothing the page asked for is still under way when the lock comes.
    await sleep(3000);

    const lock = await ForeignLock.take(database, locks);
    const lockedAt = Date.now();
    // One change after another, each saved on its own while the one before still waits.
    for (const preset of ["9:16", "1:1", "16:9", "9:16", "Source", "1:1"]) {
      await button(preset).click();
      await sleep(1500);
    }
    const saveState = await textOf(".editor-save-state");
    assert.ok(["Saving", "Unsaved"].includes(saveState), `the editor's save under the lock: ${saveState} ${await textOf(".editor-error")}`);
    while (Date.now() - lockedAt < 30000) await sleep(500);
    await lock.release();
    await driver.wait(async () => (await textOf(".editor-save-state")) === "Saved", 90000, "the editor's saves did not end after the lock went");
    await button("Back to capture").click();
    await driver.wait(until.elementLocated(By.css(".workspace-shell")), 30000);

    // The quiet after: no command, no event; the program still runs and its page answers.
    const quietFrom = Date.now();
    while (Date.now() - quietFrom < 40000) {
      assert.ok(programRuns(), `the program ended ${Math.round((Date.now() - quietFrom) / 1000)} s into the quiet after the lock`);
      await sleep(1000);
    }
    assert.ok(programRuns(), "the program ended after the quiet");
    const snapshot = await inPage(driver, "return (await tarvo.invoke('get_project_snapshot')).project.status;");
    assert.equal(snapshot.value, "stopped");
    t.diagnostic(`editor saves through the lock: ${JSON.stringify(sqlRows(database, "SELECT json_extract(editor_state_json, '$.canvasPreset') AS preset FROM clips"))}`);
  });
});
