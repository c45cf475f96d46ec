// The window when its web view's own process is lost: crashed in the middle of a recording, or stuck
// so that it no longer answers the user's keys. The program loads its page again by itself, and the
// recording goes on throughout. The WebDriver session ends with the lost process, so what follows is
// read from the program's log, its processes and the recording's folder.
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, readlinkSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { childPids, closeWindow, Harness, inPage, openWindow, standInMedia, useStandInStreamlink } from "./support.js";

const work = mkdtempSync(path.join(os.tmpdir(), "tarvo-e2e-page-lost-"));
useStandInStreamlink(work, {
  json: { mode: "live", streams: ["best", "worst"] },
  stream: { media: standInMedia, attempts: [{ mode: "forever" }] },
});
const recordingFolder = path.join(work, "Recordings", "Lost page show", "recording");

const webProcessPath = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess";

// A window of its own for each test, with the program's log kept as it arrives.
async function openLoggedWindow() {
  const harness = new Harness();
  const window = { harness, log: "" };
  const keep = (chunk) => {
    window.log += chunk.toString();
  };
  const driver = await openWindow(harness);
  harness.driverProcess.stdout.on("data", keep);
  harness.driverProcess.stderr.on("data", keep);
  window.driver = driver;
  window.program = harness.programPid();
  assert.ok(window.program, "the program's process was not found");
  return window;
}

function webProcesses(program) {
  return childPids(program).filter((pid) => {
    try {
      return readlinkSync(`/proc/${pid}/exe`) === webProcessPath;
    } catch {
      return false;
    }
  });
}

async function waitFor(what, condition, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`waited ${ms / 1000} s for ${what}`);
    await sleep(100);
  }
}

// The line `pattern` matches in the log, after the first `after` characters.
const logLine = (window, pattern, after = 0) => waitFor(`the log line ${pattern}`, () => window.log.slice(after).match(pattern)?.[0], 60000);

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

describe("the window's page lost with its web view's process", () => {
  test("a crash in the middle of a recording: the page is loaded again and the recording goes on", { timeout: 240000 }, async () => {
    const window = await openLoggedWindow();
    windows.push(window);
    const started = await inPage(
      window.driver,
      "return await tarvo.invoke('start_recording', { request: args[0] });",
      {
        sourceUrl: "https://www.twitch.tv/lostpagechannel",
        quality: "best",
        projectName: "Lost page show",
        storageLocation: path.join(work, "Recordings"),
        maxRetries: 0,
        mockSourcePath: null,
        mockInterruptAfterMs: null,
        mockScenario: null,
      },
    );
    assert.equal(started.rejected, undefined, started.rejected);
    await waitFor("the first segments", () => segmentFiles().length >= 2, 60000);

    const [crashed] = webProcesses(window.program);
    assert.ok(crashed, "no web view process");
    const logged = window.log.length;
    process.kill(crashed, "SIGKILL");
    await logLine(window, /The window's web view process crashed; loading the page again/, logged);
    await logLine(window, /The window's page is shown again/, logged);
    const [again] = await waitFor("a new web view process", () => webProcesses(window.program).filter((pid) => pid !== crashed), 30000);
    assert.ok(again);

    // The same FFmpeg goes on writing the same recording: more segments, numbered on.
    const before = segmentFiles().length;
    await waitFor("two more segments after the crash", () => segmentFiles().length >= before + 2, 60000);
    const numbers = segmentFiles().map((name) => Number(name.match(/\d+/)[0])).sort((a, b) => a - b);
    assert.deepEqual(numbers, numbers.map((_, index) => index));
    assert.doesNotMatch(window.log.slice(logged), /\[(error|critical)\]/);
  });

  test("a page that stops answering is ended and loaded again; one lost over and over is left", { timeout: 240000 }, async () => {
    const window = await openLoggedWindow();
    windows.push(window);
    const [stuck] = webProcesses(window.program);
    assert.ok(stuck, "no web view process");
    const logged = window.log.length;
    // Stopped, as a deadlocked process is: it answers nothing, and a key the user presses shows it.
    process.kill(stuck, "SIGSTOP");
    await window.driver
      .actions()
      .sendKeys("a")
      .perform()
      .catch(() => {});
    await logLine(window, /The window's web view process has not answered for 30 s; ending it/, logged);
    await logLine(window, /The window's web view process was ended after it stopped answering; loading the page again/, logged);
    await logLine(window, /The window's page is shown again/, logged);
    await waitFor("a new web view process", () => webProcesses(window.program).filter((pid) => pid !== stuck).length, 30000);

    // A page lost again and again within a minute is not loaded once more.
    let refused = null;
    for (let lost = 0; lost < 5 && !refused; lost += 1) {
      const from = window.log.length;
      const [current] = await waitFor("a web view process", () => webProcesses(window.program), 30000);
      process.kill(current, "SIGKILL");
      const line = await logLine(window, /crashed; loading the page again|crashed again \(\d+ times within a minute\); the page is not loaded again/, from);
      if (line.includes("not loaded again")) refused = line;
      else await logLine(window, /The window's page is shown again/, from);
    }
    assert.ok(refused, "the page was loaded again every time");
    await sleep(3000);
    assert.deepEqual(webProcesses(window.program), []);
  });
});
