// The program killed with SIGKILL in the middle of a recording: no tool it started outlives it, and
// after a restart the project opens with every segment that was finished before the kill on its
// timeline, the recording marked as interrupted.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import webdriver from "selenium-webdriver";

import {
  closeWindow,
  Harness,
  inPage,
  openWindow,
  pickInNextDialog,
  processAlive,
  processesMentioning,
  screenshot,
  standInMedia,
  startRecording,
  useStandInStreamlink,
} from "../support.js";

const { By, until } = webdriver;
const harness = new Harness();
let driver;

const work = mkdtempSync(path.join(os.tmpdir(), "tarvo-e2e-crash-"));
const storage = path.join(work, "Recordings");
const projectFolder = path.join(storage, "Crash show");
useStandInStreamlink(work, {
  json: { mode: "live", streams: ["best", "worst"] },
  stream: { media: standInMedia, attempts: [{ mode: "forever" }] },
});

// The page's own timecode form: hours, minutes and seconds of two digits each.
const timecode = (ms) => {
  const t = Math.round(ms);
  return [Math.floor(t / 3600000), Math.floor((t % 3600000) / 60000), Math.floor((t % 60000) / 1000)]
    .map((n) => String(n).padStart(2, "0"))
    .join(":");
};

const textOf = (selector) => driver.executeScript(`return document.querySelector(arguments[0])?.textContent ?? null;`, selector);

// The segments the HLS playlist lists: FFmpeg adds a segment to it only once the file is complete.
function playlistSegments() {
  const playlist = path.join(projectFolder, "recording", "live.m3u8");
  if (!existsSync(playlist)) return [];
  return readFileSync(playlist, "utf8")
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line.endsWith(".ts"));
}

before(async () => {
  driver = await openWindow(harness);
});

after(() => closeWindow(harness, driver, work));

describe("a recording cut short by SIGKILL", () => {
  let finishedBeforeKill = [];

  test("records until several segments are finished", { timeout: 90000 }, async () => {
    await startRecording(driver, { url: "https://www.twitch.tv/crashchannel", projectName: "Crash show", storage });
    await driver.wait(async () => playlistSegments().length >= 3, 60000);
  });

  test("SIGKILL ends the program and, with it, every tool it started", { timeout: 30000 }, async () => {
    const pid = harness.programPid();
    assert.ok(pid, "the program's process was not found");
    // Killed the moment FFmpeg finishes the next segment, before the indexing pass (every 750 ms) can
    // have taken it: the reopened project must find that one on its own.
    const listed = playlistSegments().length;
    while (playlistSegments().length === listed) await new Promise((resolve) => setTimeout(resolve, 10));
    finishedBeforeKill = playlistSegments();
    process.kill(pid, "SIGKILL");
    const deadline = Date.now() + 10000;
    while (Date.now() < deadline && (processAlive(pid) || processesMentioning(projectFolder).length > 0)) {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.equal(processAlive(pid), false);
    // FFmpeg writes into the project folder; nothing may still be writing there.
    assert.deepEqual(processesMentioning(projectFolder), []);
    assert.ok(finishedBeforeKill.length >= 3, finishedBeforeKill.join(","));
    await driver.quit().catch(() => {});
    driver = null;
  });

  test("after a restart the project opens with every finished segment on its timeline", { timeout: 60000 }, async () => {
    driver = await harness.session();
    await driver.wait(until.elementLocated(By.css(".launch-shell")), 20000);
    await pickInNextDialog(driver, projectFolder);
    await driver.findElement(By.xpath("//button[normalize-space()='Open project']")).click();
    await driver.wait(until.elementLocated(By.css(".workspace-shell")), 30000);
    assert.equal(await textOf(".project-identity strong"), "Crash show");
    assert.equal(await textOf(".workspace-notice[role='status'] span"), "Recovered completed segments from an interrupted recording.");
    assert.equal((await driver.findElements(By.css(".stop-button"))).length, 0);

    const snapshot = (await inPage(driver, `return await tarvo.invoke("get_project_snapshot");`)).value;
    assert.equal(snapshot.project.status, "interrupted");
    const indexed = snapshot.segments.map((segment) => path.basename(segment.filePath));
    for (const name of finishedBeforeKill) assert.ok(indexed.includes(name), `${name} is missing from ${indexed.join(",")}`);
    // The segments lie end to end from the start, and the timeline is as long as they are.
    let end = 0;
    for (const segment of snapshot.segments) {
      assert.equal(segment.timelineStartMs, end);
      end += segment.durationMs;
    }
    assert.equal(snapshot.elapsedMs, end);
    assert.equal(await textOf(".metric-time"), timecode(end));
    // The timeline runs to the end of the last of them.
    assert.equal(await textOf(".clock-duration"), `/ ${timecode(end)}`);
    await screenshot(driver, "crash-reopened-1440x920.png");
  });
});
