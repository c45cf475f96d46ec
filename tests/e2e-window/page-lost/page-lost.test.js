// The window when its web view's own process is lost: crashed in the middle of a recording, or stuck
// so that it no longer answers the user's keys. The program loads its page again by itself, and the
// recording goes on throughout. The WebDriver session ends with the lost process, so what follows is
// read from the program's log, its processes and the recording's folder.
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { closeWindow, Harness, inPage, openWindow, standInMedia, useStandInStreamlink, webProcessesOf } from "../support.js";

// This file loses the web view on purpose: a failure here is never the web engine's, and must not be
// run again as one.
delete process.env.TARVO_E2E_LOST_MARKER;

const work = mkdtempSync(path.join(os.tmpdir(), "tarvo-e2e-page-lost-"));
useStandInStreamlink(work, {
  json: { mode: "live", streams: ["best", "worst"] },
  stream: { media: standInMedia, attempts: [{ mode: "forever" }] },
});
const recordingFolder = path.join(work, "Recordings", "Lost page show", "recording");

// A window of its own for each test; the harness keeps the program's log.
async function openLoggedWindow() {
  const harness = new Harness();
  const driver = await openWindow(harness);
  const program = harness.programPid();
  assert.ok(program, "the program's process was not found");
  return { harness, driver, program, log: () => harness.log };
}

const webProcesses = (program) => webProcessesOf(program).map(([pid]) => pid);

// Polls `condition` until it answers a value (an empty list counts as none).
async function waitFor(what, condition, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = condition();
    if (value && !(Array.isArray(value) && value.length === 0)) return value;
    if (Date.now() > deadline) throw new Error(`waited ${ms / 1000} s for ${what}`);
    await sleep(100);
  }
}

// The line `pattern` matches in the log, after the first `after` characters.
const logLine = (window, pattern, after = 0) => waitFor(`the log line ${pattern}`, () => window.log().slice(after).match(pattern)?.[0], 60000);

const segmentFiles = () => {
  try {
    return readdirSync(recordingFolder).filter((name) => /^segment_\d+\.ts$/.test(name));
  } catch {
    return [];
  }
};

const windows = [];
after(async () => {
  for (const { harness, driver } of windows) await closeWindow(harness, driver);
  rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

// The one web view process, once there is one other than `not`.
async function onlyWebProcess(program, not = null) {
  const found = await waitFor("the web view's process", () => webProcesses(program).filter((pid) => pid !== not), 30000);
  assert.equal(found.length, 1, `web view processes: ${found.join(", ")}`);
  return found[0];
}

describe("the window's page lost with its web view's process", () => {
  test("a crash in the middle of a recording: the page is loaded again and the recording goes on", { timeout: 240000 }, async () => {
    const window = await openLoggedWindow();
    try {
      const started = await inPage(window.driver, "return await tarvo.invoke('start_recording', { request: args[0] });", {
        sourceUrl: "https://www.twitch.tv/lostpagechannel",
        quality: "best",
        projectName: "Lost page show",
        storageLocation: path.join(work, "Recordings"),
        maxRetries: 0,
        mockSourcePath: null,
        mockInterruptAfterMs: null,
        mockScenario: null,
      });
      assert.equal(started.rejected, undefined, started.rejected);
      await waitFor("the first segments", () => segmentFiles().length >= 2, 60000);

      const crashed = await onlyWebProcess(window.program);
      const logged = window.log().length;
      process.kill(crashed, "SIGKILL");
      await logLine(window, /The window's web view process crashed; loading the page again/, logged);
      await logLine(window, /The window's page is shown again/, logged);
      await waitFor("a new web view process", () => webProcesses(window.program).filter((pid) => pid !== crashed), 30000);

      // The same FFmpeg goes on writing the same recording: more segments, numbered on.
      const before = segmentFiles().length;
      await waitFor("two more segments after the crash", () => segmentFiles().length >= before + 2, 60000);
      const numbers = segmentFiles()
        .map((name) => Number(name.match(/\d+/)[0]))
        .sort((a, b) => a - b);
      assert.deepEqual(numbers, numbers.map((_, index) => index));
      assert.doesNotMatch(window.log().slice(logged), /\[(error|critical)\]/);
    } finally {
      // Its recording would otherwise load the machine through the next test.
      await closeWindow(window.harness, window.driver);
    }
  });

  test("a page that stops answering is ended and loaded again; one lost over and over waits a minute", { timeout: 420000 }, async (t) => {
    const window = await openLoggedWindow();
    windows.push(window);
    const stuck = await onlyWebProcess(window.program);
    const logged = window.log().length;
    // Stopped, as a deadlocked process is: it answers nothing, and a key the user presses shows it.
    process.kill(stuck, "SIGSTOP");
    await window.driver
      .actions()
      .sendKeys("a")
      .perform()
      .catch(() => {});
    await logLine(window, /The window's web view process has not answered for 30 s; ending it/, logged);
    const losses = [Date.now()];
    await logLine(window, /The window's web view process was ended after it stopped answering; loading the page again/, logged);
    await logLine(window, /The window's page is shown again/, logged);

    // Lost again each time it is back, the page is loaded at once three times within a minute, then
    // only a minute later. (Each is killed once its page has loaded: the web engine aborts the whole
    // program when a web process it is still starting dies.) Times are the test's own, with a margin
    // either way; on a machine too slow for four losses within a minute there is nothing to refuse.
    let waiting = null;
    let killed = stuck;
    for (let round = 0; round < 8 && !waiting; round += 1) {
      killed = await onlyWebProcess(window.program, killed);
      const from = window.log().length;
      process.kill(killed, "SIGKILL");
      losses.push(Date.now());
      const line = await logLine(window, /crashed; loading the page again$|crashed again \(\d+ times within a minute\); loading the page again in 60 s/m, from);
      const fourWithin = losses.length >= 4 ? losses.at(-1) - losses.at(-4) : Infinity;
      if (line.endsWith("in 60 s")) {
        assert.ok(fourWithin < 65000, `refused after four losses over ${fourWithin} ms`);
        waiting = { line, at: Date.now(), from };
      } else {
        assert.ok(fourWithin > 55000, `loaded again at once after four losses within ${fourWithin} ms`);
        await logLine(window, /The window's page is shown again/, from);
      }
    }
    if (!waiting) {
      t.diagnostic("no four losses fell within a minute on this machine; the wait was not reached");
      return;
    }
    await sleep(3000);
    assert.deepEqual(webProcesses(window.program), []);
    // A minute later the page is there again.
    await waitFor("the page a minute later", () => window.log().slice(waiting.from).match(/in 60 s[\s\S]*The window's page is shown again/), 120000);
    const after = Date.now() - waiting.at;
    assert.ok(after > 50000, `loaded again ${after} ms after the refusal`);
    await onlyWebProcess(window.program);
  });
});
