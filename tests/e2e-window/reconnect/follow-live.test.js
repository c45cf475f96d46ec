// A viewer who only watches: the live preview starts by itself, and after each return of a stream that
// drops twice (the reconnect waiting 2 s, then 5 s) it plays on near the live edge by itself. On a busy
// machine this web view left the preview paused at the start of the gap after the second return, or
// playing half a minute behind the recording.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { closeWindow, Harness, openWindow, standInMedia, startRecording, useStandInStreamlink } from "../support.js";

const harness = new Harness();
let driver;

const work = mkdtempSync(path.join(os.tmpdir(), "tarvo-e2e-follow-"));
useStandInStreamlink(work, {
  json: { mode: "live", streams: ["best", "worst"] },
  stream: { media: standInMedia, attempts: [{ mode: "play", duration_ms: 25000 }, { mode: "play", duration_ms: 30000 }, { mode: "forever" }] },
});

// The live distance the timeline shows as live; and how long after a return the preview may take to be
// back within it, and how long it may stay paused by itself.
const liveDistanceMs = 10000;
const backWithinMs = 20000;
const longestPauseMs = 10000;

const inPage = (script, ...args) => driver.executeScript(script, ...args);
const now = () => inPage("return performance.now();");

// Every 100 ms the page notes the element's time and state, the timeline's position and the end of what
// is recorded (by the segments the back end reports); and when a segment comes after a gap.
async function watchThePage() {
  await inPage(`
    window.__seen = [];
    window.__returns = [];
    let recordedEnd = null;
    window.tarvo.listen("segment-completed", (segment) => {
      if (recordedEnd !== null && segment.timelineStartMs > recordedEnd + 1000) window.__returns.push(performance.now());
      recordedEnd = Math.max(recordedEnd ?? 0, segment.timelineStartMs + segment.durationMs);
    });
    setInterval(() => {
      const v = document.querySelector(".preview-frame video");
      const t = document.querySelector(".timeline-track");
      window.__seen.push({
        at: performance.now(),
        time: v ? v.currentTime : null,
        paused: v ? v.paused : null,
        readyState: v ? v.readyState : null,
        position: t ? Number(t.getAttribute("aria-valuenow")) : null,
        recordedEnd,
      });
    }, 100);`);
}

const seenSince = (from) => inPage("return window.__seen.filter((s) => s.at >= arguments[0]);", from);

before(async () => {
  driver = await openWindow(harness);
  await startRecording(driver, { url: "https://www.twitch.tv/followchannel", projectName: "Follow show", storage: path.join(work, "Recordings") });
  await watchThePage();
});

after(() => closeWindow(harness, driver, work));

describe("a viewer following the live edge across two drops", () => {
  test("starts by itself, and after each return plays on within the live distance", { timeout: 360000 }, async () => {
    await driver.wait(async () => (await seenSince(0)).some((s) => s.paused === false && s.time > 3), 60000, "the preview did not start by itself");
    const started = (await seenSince(0)).find((s) => s.paused === false && s.time > 3).at;

    await driver.wait(async () => (await inPage("return window.__returns.length;")) >= 2, 240000, "the stream did not come back twice");
    const returns = await inPage("return window.__returns.slice();");
    const last = returns[1] + backWithinMs + 4000;
    await driver.wait(async () => (await now()) > last, 60000);
    const seen = await seenSince(started);

    for (const [i, back] of returns.entries()) {
      // From 20 s after the return, for 3 s: playing, moving on, and within the live distance. (The page
      // takes its looks every 100 ms when it can; a busy machine leaves gaps between them.)
      const looks = seen.filter((s) => s.at >= back + backWithinMs && s.at <= back + backWithinMs + 3000);
      const first = looks[0];
      const end = looks[looks.length - 1];
      const state = JSON.stringify({ first, end });
      assert.ok(looks.length >= 5, `return ${i + 1}: only ${looks.length} looks`);
      assert.ok(!looks.some((s) => s.paused), `return ${i + 1}: the preview was paused ${backWithinMs / 1000} s after the return: ${state}`);
      assert.ok(end.time > first.time + 1, `return ${i + 1}: the preview did not move on ${backWithinMs / 1000} s after the return: ${state}`);
      const behind = Math.max(...looks.map((s) => s.recordedEnd - s.position));
      assert.ok(behind <= liveDistanceMs, `return ${i + 1}: the preview was ${behind} ms behind the recorded end ${backWithinMs / 1000} s after the return`);
    }

    // Once playing, a pause it did not ask for ends within a few seconds, also the one of a fresh
    // instance built when the stream came back.
    let pausedSince = null;
    let longest = 0;
    for (const s of seen) {
      pausedSince = s.paused ? (pausedSince ?? s.at) : null;
      if (pausedSince !== null) longest = Math.max(longest, s.at - pausedSince);
    }
    assert.ok(longest <= longestPauseMs, `the preview stayed paused by itself for ${Math.round(longest)} ms`);
  });
});
