// Another program holds the project's database (a database browser, a backup tool, a second program
// on a shared project) while the user records: it takes the write lock with BEGIN IMMEDIATE and keeps
// it. The user presses the marker and note keys more times than the program has runtime threads. The
// window answers throughout, the stream goes on into FFmpeg's files, and once the lock goes every
// press is saved exactly once and shown. Stop, pressed while another lock is held, ends the capture
// within seconds; the session's end is written once the database allows.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readdirSync, readFileSync, statSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, test } from "node:test";

import webdriver from "selenium-webdriver";

import { closeWindow, Harness, inPage, openWindow, processesMentioning, sqlRows, standInMedia, useStandInStreamlink } from "../support.js";
import { ForeignLock } from "../foreign-lock.js";
import { waitForQuestion } from "../question.js";

const { By, Key, until } = webdriver;
const harness = new Harness();
let driver;

const work = mkdtempSync(path.join(os.tmpdir(), "tarvo-e2e-busy-database-"));
const storage = path.join(work, "Recordings");
const projectName = "Busy database";
const folder = path.join(storage, projectName);
const database = path.join(folder, "project.db");
const recording = path.join(folder, "recording");
useStandInStreamlink(work, {
  json: { mode: "live", streams: ["best"] },
  stream: { media: standInMedia, attempts: [{ mode: "forever" }] },
});

// More presses of P than the program has runtime threads (one per processor, at least two).
const priorityPresses = Math.max(12, os.availableParallelism() + 4);

const script = (body, ...args) => driver.executeScript(body, ...args);
const count = (selector) => script("return document.querySelectorAll(arguments[0]).length;", selector);
const textOf = (selector) => script("return document.querySelector(arguments[0])?.textContent ?? null;", selector);
const pressKeys = (...keys) => driver.actions().sendKeys(...keys).perform();
const markerTexts = () => script("return [...document.querySelectorAll('.marker-row:not(.pending) .marker-copy')].map((e) => e.textContent);");

// A command through the page's bridge, timed in the page itself (the WebDriver round trip aside).
async function timedInvoke(name, args) {
  const answer = await inPage(
    driver,
    "const started = performance.now(); const value = await tarvo.invoke(args[0], args[1]); return { value, ms: performance.now() - started };",
    name,
    args,
  ).catch((error) => {
    throw new Error(`${name} did not answer: ${error.message}`);
  });
  if (answer.rejected !== undefined) throw new Error(`${name}: ${answer.rejected}`);
  return answer.value;
}

// Keys go to the page itself, not to a field: the body takes the focus first.
const focusPage = () => script("document.activeElement?.blur?.(); document.body.focus();");

// The bytes FFmpeg has written into the recording folder, the segment it is writing included.
function recordedBytes() {
  let bytes = 0;
  for (const name of readdirSync(recording)) if (!name.endsWith(".m3u8")) bytes += statSync(path.join(recording, name)).size;
  return bytes;
}

// The segments FFmpeg's playlist lists (finished ones), and whether FFmpeg ended it.
function playlist() {
  const file = path.join(recording, "live.m3u8");
  const lines = existsSync(file) ? readFileSync(file, "utf8").split("\n").map((line) => line.trim()) : [];
  return { segments: lines.filter((line) => line.endsWith(".ts")), ended: lines.includes("#EXT-X-ENDLIST") };
}

// Every lock taken, released at the end whatever failed: a lock left held would keep the program's
// edits, and with them its exit, waiting.
const locks = [];

before(async () => {
  driver = await openWindow(harness);
  // Started through the bridge; after a reload the page returns to the recording that runs.
  const started = await inPage(
    driver,
    `return (await tarvo.invoke("start_recording", { request: {
       sourceUrl: "https://www.twitch.tv/busychannel", quality: "best", projectName: args[1], storageLocation: args[0],
       maxRetries: 0, mockSourcePath: null, mockInterruptAfterMs: null, mockScenario: null } })).project.id;`,
    storage,
    projectName,
  );
  assert.ok(started.rejected === undefined, started.rejected);
  await driver.wait(async () => (await timedInvoke("get_project_snapshot")).value.project.status === "recording", 30000, "the recording did not start");
  await driver.navigate().refresh();
  await driver.wait(until.elementLocated(By.css(".workspace-shell")), 30000);
});

after(async () => {
  for (const lock of locks) await lock.release();
  await closeWindow(harness, driver, work);
});

describe("a recording while another program holds its database", () => {
  const sentTexts = { note: "Held note", marker: "Held marker" };

  test("presses wait for the lock while the window and the stream go on; each is saved once after it", { timeout: 300000 }, async (t) => {
    await driver.wait(async () => sqlRows(database, "SELECT COUNT(*) AS n FROM segments")[0].n >= 2, 90000, "no two segments were indexed");
    await driver.wait(async () => script("return !document.querySelector('.action-bar button').disabled;"), 20000);
    const { previewUrl } = (await timedInvoke("get_project_snapshot")).value;
    const elapsedAtLock = await textOf(".metric-time");

    const lock = await ForeignLock.take(database, locks);
    const lockedAt = Date.now();
    const bytesAtLock = recordedBytes();

    // P adds a priority marker at once, each press its own save, none waiting for the one before.
    await focusPage();
    await pressKeys("p".repeat(priorityPresses));
    // N and M open their dialogs over the waiting saves; Ctrl+Enter hands the entry over and closes the
    // dialog at once, and the entry shows as waiting until the database allows.
    for (const kind of ["note", "marker"]) {
      await focusPage();
      await pressKeys(kind[0]);
      const field = await driver.wait(until.elementLocated(By.css(".quick-dialog textarea")), 10000, `${kind[0].toUpperCase()} opened no dialog`);
      assert.equal(await textOf(".quick-dialog h2"), `Add ${kind}`);
      await field.sendKeys(sentTexts[kind]);
      await field.sendKeys(Key.chord(Key.CONTROL, Key.ENTER));
      await driver.wait(async () => (await count(".quick-dialog")) === 0, 10000, `the ${kind} dialog stayed open`);
      const waiting = await script("return [...document.querySelectorAll('.marker-row.pending .marker-copy')].map((e) => e.textContent);");
      assert.ok(waiting.includes(sentTexts[kind]), `the ${kind} was not shown as waiting: ${JSON.stringify(waiting)}`);
    }

    // The window answers: a snapshot, and the preview's playlist, each within 2 s.
    const snapshot = await timedInvoke("get_project_snapshot");
    assert.ok(snapshot.ms < 2000, `the snapshot took ${Math.round(snapshot.ms)} ms under the lock`);
    assert.equal(snapshot.value.project.status, "recording");
    const asked = Date.now();
    const response = await fetch(previewUrl, { signal: AbortSignal.timeout(30000) });
    const body = await response.text();
    const playlistMs = Date.now() - asked;
    assert.equal(response.status, 200);
    assert.match(body, /^#EXTM3U/);
    assert.ok(playlistMs < 2000, `the preview's playlist took ${playlistMs} ms under the lock`);

    // The stream flows on into FFmpeg's files for the lock's 20 s; nothing was saved, nothing refused.
    while (Date.now() - lockedAt < 20000) await sleep(500);
    const bytesLater = recordedBytes();
    assert.ok(bytesLater > bytesAtLock + 100000, `the recording grew from ${bytesAtLock} to ${bytesLater} bytes under the lock`);
    assert.equal(sqlRows(database, "SELECT COUNT(*) AS n FROM markers")[0].n, 0, "a marker was written under another program's lock");
    assert.equal(await count(".workspace-notice.error"), 0, await textOf(".workspace-notice.error"));
    assert.equal(await textOf(".status-chip"), "recording");
    const later = await timedInvoke("get_project_snapshot");
    assert.ok(later.ms < 2000, `the snapshot took ${Math.round(later.ms)} ms after 20 s of the lock`);
    t.diagnostic(`under the lock: snapshots in ${Math.round(snapshot.ms)} and ${Math.round(later.ms)} ms, the playlist in ${playlistMs} ms, ${bytesLater - bytesAtLock} bytes recorded`);

    await lock.release();

    // Every press is saved exactly once, and the window shows each.
    const expected = [...Array(priorityPresses).fill("priority_moment Priority moment"), `note ${sentTexts.note}`, `marker ${sentTexts.marker}`].sort();
    const stored = () => sqlRows(database, "SELECT marker_type || ' ' || text AS entry FROM markers").map((row) => row.entry).sort();
    await driver.wait(async () => stored().length >= expected.length, 90000, "the waiting presses were not saved after the lock went");
    await driver.wait(async () => (await count(".marker-row:not(.pending) .marker-copy")) >= expected.length, 30000, "the window did not show the saved presses");
    await sleep(3000);
    assert.deepEqual(stored(), expected);
    const shown = (await markerTexts()).sort();
    assert.deepEqual(shown, [...Array(priorityPresses).fill("Priority moment"), sentTexts.marker, sentTexts.note].sort());
    assert.equal(await count(".workspace-notice.error"), 0, await textOf(".workspace-notice.error"));
    // The segments finished under the lock are indexed now: the elapsed time moves on.
    await driver.wait(async () => (await textOf(".metric-time")) !== elapsedAtLock, 60000, "the elapsed time stayed where the lock found it");
  });

  test("Stop under another lock ends the capture within 15 s; the session's end is written after it", { timeout: 240000 }, async (t) => {
    const segmentsBefore = sqlRows(database, "SELECT COUNT(*) AS n FROM segments")[0].n;
    const lock = await ForeignLock.take(database, locks);
    await driver.findElement(By.css(".stop-button")).click();
    const question = await waitForQuestion(driver);
    await question.accept();
    const asked = Date.now();
    await driver.wait(until.elementLocated(By.xpath("//button[normalize-space()='New capture']")), 120000, "Stop never answered");
    const stopMs = Date.now() - asked;
    t.diagnostic(`Stop answered in ${stopMs} ms under the lock`);
    assert.ok(stopMs < 15000, `Stop answered ${stopMs} ms after it was asked, under the lock`);
    assert.equal(await textOf(".status-chip"), "stopped");
    // The capture has ended: no tool writes into the project any more.
    const toolsLeft = () => processesMentioning(folder).filter((found) => found.pid !== lock.child.pid);
    await driver.wait(async () => toolsLeft().length === 0, 15000, "a tool still ran after Stop").catch((error) => {
      throw new Error(`${error.message}: ${JSON.stringify(toolsLeft())}`);
    });
    const bytesAtStop = recordedBytes();
    const snapshot = await timedInvoke("get_project_snapshot");
    assert.ok(snapshot.ms < 2000, `the snapshot took ${Math.round(snapshot.ms)} ms after Stop under the lock`);
    assert.equal(snapshot.value.project.status, "stopped");

    await sleep(5000);
    assert.equal(recordedBytes(), bytesAtStop, "the recording grew after Stop");
    await lock.release();

    // The session's end and its last segments are written once the database allows.
    await driver.wait(async () => sqlRows(database, "SELECT status FROM recording_sessions")[0].status === "stopped", 60000, "the session was not written as stopped");
    await driver.wait(async () => playlist().segments.length > 0 && sqlRows(database, "SELECT COUNT(*) AS n FROM segments")[0].n >= playlist().segments.length, 60000, "the last segments were not indexed");
    const indexed = sqlRows(database, "SELECT file_path FROM segments ORDER BY sequence_number").map((row) => path.basename(row.file_path));
    const listed = playlist();
    assert.ok(listed.ended, "FFmpeg's playlist was not ended");
    assert.deepEqual(indexed, listed.segments);
    assert.ok(indexed.length > segmentsBefore, `${indexed.length} segments indexed, ${segmentsBefore} before Stop`);
    assert.deepEqual(sqlRows(database, "SELECT status, ended_at_utc IS NOT NULL AS ended FROM projects")[0], { status: "stopped", ended: 1 });
    assert.equal(sqlRows(database, "SELECT COUNT(*) AS n FROM markers")[0].n, priorityPresses + 2);
  });
});
