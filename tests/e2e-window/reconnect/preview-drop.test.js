// The live preview across a dropped stream, in the real window: the stand-in stream drops twice and
// comes back each time. While it is down the preview stays where the viewer was and says that the
// stream is reconnecting, for the whole outage; when media comes again a viewer who followed the live
// edge follows it again, and one who had stepped back stays where they were, or plays on from there.
// Nothing ever plays from the start of the recording again, nor skips ahead.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, test } from "node:test";

import webdriver from "selenium-webdriver";

import { closeWindow, Harness, openWindow, screenshot, standInMedia, startRecording, useStandInStreamlink } from "../support.js";

const { By, until } = webdriver;
const harness = new Harness();
let driver;

const work = mkdtempSync(path.join(os.tmpdir(), "tarvo-e2e-drop-"));
useStandInStreamlink(work, {
  json: { mode: "live", streams: ["best", "worst"] },
  // Three drops, the reconnect waiting 2 s, then 5 s, then 10 s.
  stream: {
    media: standInMedia,
    attempts: [
      { mode: "play", duration_ms: 24000 },
      { mode: "play", duration_ms: 40000 },
      // Long enough that the third case steps back and plays before this attempt drops, also on a busy machine.
      { mode: "play", duration_ms: 45000 },
      { mode: "forever" },
    ],
  },
});

const inPage = (script, ...args) => driver.executeScript(script, ...args);
const video = () =>
  inPage(`const v = document.querySelector(".preview-frame video");
    return v && { time: v.currentTime, paused: v.paused, seeking: v.seeking, readyState: v.readyState };`);
const liveButton = () => inPage("const b = document.querySelector('.go-live-button'); return b && { text: b.textContent, atLive: b.classList.contains('at-live') };");
const track = () =>
  inPage(`const t = document.querySelector(".timeline-track");
    return { value: Number(t.getAttribute("aria-valuenow")), max: Number(t.getAttribute("aria-valuemax")) };`);

// Every 100 ms the page notes what the viewer sees: the element's time and state, the timeline's
// position, the status chip and whether the preview says it is reconnecting. It also notes when the
// media of a new attempt arrives (a segment that starts after a gap).
async function watchThePage() {
  await inPage(`
    window.__seen = [];
    window.__returns = [];
    let recordedEnd = null;
    window.tarvo.listen("segment-completed", (segment) => {
      const end = segment.timelineStartMs + segment.durationMs;
      if (recordedEnd !== null && segment.timelineStartMs > recordedEnd + 1000) window.__returns.push(performance.now());
      recordedEnd = Math.max(recordedEnd ?? 0, end);
    });
    setInterval(() => {
      const v = document.querySelector(".preview-frame video");
      const t = document.querySelector(".timeline-track");
      const card = document.querySelector(".preview-reconnecting");
      window.__seen.push({
        at: performance.now(),
        // A fresh player swapped in holds no media for a moment and reads 0 then; it shows no picture.
        time: v && v.readyState >= 2 ? v.currentTime : null,
        paused: v ? v.paused : null,
        position: t ? Number(t.getAttribute("aria-valuenow")) : null,
        status: document.querySelector(".status-chip")?.className.replace("status-chip ", "") ?? null,
        reconnecting: !!card && card.getBoundingClientRect().height > 0,
      });
    }, 100);`);
}

const seenSince = (from) => inPage("return window.__seen.filter((s) => s.at >= arguments[0]);", from);
const now = () => inPage("return performance.now();");
const returns = () => inPage("return window.__returns.slice();");

// Waits for the next drop: the chip reads "reconnecting". Answers the page's time of it.
async function nextDrop(after) {
  let at = null;
  await driver.wait(async () => {
    const seen = await seenSince(after);
    at = seen.find((s) => s.status === "reconnecting")?.at ?? null;
    return at !== null;
  }, 90000, "the stream never dropped");
  return at;
}

// Waits for the media of the attempt after that drop; answers the page's time of its first segment.
async function nextReturn(drop) {
  let at = null;
  await driver.wait(async () => {
    at = (await returns()).find((t) => t > drop) ?? null;
    return at !== null;
  }, 90000, "the stream never came back");
  return at;
}

// The outage as the viewer lives it: from the drop to the new attempt's first segment the chip says
// "reconnecting" and the preview says so too (a moment is allowed for the page to draw each change).
function assertReconnectingThroughout(seen, drop, back) {
  const during = seen.filter((s) => s.at > drop + 300 && s.at < back);
  assert.ok(during.length >= 20, `only ${during.length} looks during the outage`);
  const chip = during.filter((s) => s.status !== "reconnecting");
  assert.equal(chip.length, 0, `the chip left "reconnecting" during the outage: ${JSON.stringify(chip.slice(0, 3))} (outage ${Math.round(back - drop)} ms)`);
  const silent = during.filter((s) => !s.reconnecting);
  assert.equal(silent.length, 0, `the preview did not say it was reconnecting: ${JSON.stringify(silent.slice(0, 3))}`);
}

// The element's time and the timeline's position never step back on their own.
function assertNoJumpBack(seen, what) {
  for (let i = 1; i < seen.length; i += 1) {
    const [before, after] = [seen[i - 1], seen[i]];
    if (before.time !== null && after.time !== null) {
      assert.ok(after.time >= before.time - 0.5, `${what}: the preview jumped back from ${before.time} s to ${after.time} s`);
    }
    if (before.position !== null && after.position !== null) {
      assert.ok(after.position >= before.position - 500, `${what}: the timeline jumped back from ${before.position} ms to ${after.position} ms`);
    }
  }
}

before(async () => {
  driver = await openWindow(harness);
  await startRecording(driver, { url: "https://www.twitch.tv/dropchannel", projectName: "Drop show", storage: path.join(work, "Recordings") });
  await watchThePage();
});

after(() => closeWindow(harness, driver, work));

describe("the preview across a dropped stream", () => {
  test("following the live edge: stays at the end while the stream is down, says so, and follows live again", { timeout: 150000 }, async () => {
    await driver.wait(async () => {
      const state = await video();
      return state && !state.paused && state.time > 3;
    }, 60000, "the preview did not start by itself");
    const playing = await now();

    const drop = await nextDrop(playing);
    await driver.wait(async () => (await seenSince(drop)).some((s) => s.reconnecting), 5000).catch(() => {});
    await screenshot(driver, "preview-reconnecting-1440x920.png");
    const back = await nextReturn(drop);

    // Following live again: playing past the drop, within the timeline's live distance.
    let state = null;
    await driver
      .wait(async () => {
        const button = await liveButton();
        const [{ value, max }, media] = [await track(), await video()];
        state = { button, value, max, media };
        return !media.paused && button.atLive && max - value <= 10000 && value > 24000;
      }, 45000)
      .catch(() => assert.fail(`the preview did not follow live after the return: ${JSON.stringify(state)}`));
    console.log(`# outage ${Math.round(back - drop)} ms; following live again ${Math.round((await now()) - back)} ms after the return`);

    const seen = await seenSince(playing);
    assertNoJumpBack(seen, "following live");
    assertReconnectingThroughout(seen, drop, back);
    // The looks from 1 s to 3 s after the return: the player may follow live before they are taken.
    await driver.wait(async () => (await now()) > back + 3200, 10000);
    const after = (await seenSince(back + 1000)).filter((s) => s.at < back + 3000);
    assert.ok(after.length > 0 && !after.some((s) => s.reconnecting), "the preview still says reconnecting after the return");
  });

  test("stepped back and paused: stays there through the drop and the return", { timeout: 150000 }, async () => {
    // The viewer steps back into the first part and pauses there (a press on the timeline pauses).
    const { max } = await track();
    const rect = await driver.findElement(By.css(".timeline-track")).getRect();
    const x = rect.x + (8000 / max) * rect.width;
    await driver.actions().move({ x: Math.round(x), y: Math.round(rect.y + rect.height - 3) }).press().release().perform();
    let stood = null;
    await driver
      .wait(async () => {
        stood = await video();
        return stood.paused && !stood.seeking && stood.readyState >= 2;
      }, 20000)
      .catch(() => assert.fail(`the step back did not settle: ${JSON.stringify(stood)}`));
    await sleep(500);
    stood = await video();
    const { value: position } = await track();
    assert.ok(position > 5000 && position < 11000, `the step back stands at ${position} ms`);

    await driver.manage().window().setRect({ width: 1024, height: 700 });
    await driver.wait(async () => (await inPage("return window.innerWidth;")) <= 1024, 5000);
    const steppedBack = await now();

    const drop = await nextDrop(steppedBack);
    await driver.wait(async () => (await seenSince(drop)).some((s) => s.reconnecting), 5000).catch(() => {});
    await screenshot(driver, "preview-reconnecting-1024x700.png");
    const back = await nextReturn(drop);
    await sleep(4000);

    const seen = await seenSince(steppedBack);
    assertReconnectingThroughout(seen, drop, back);
    const moved = seen.filter((s) => s.paused !== true || Math.abs(s.time - stood.time) > 0.1 || Math.abs(s.position - position) > 300);
    assert.equal(moved.length, 0, `the paused preview moved from ${stood.time} s (${position} ms): ${JSON.stringify(moved.slice(0, 3))}`);

    await driver.manage().window().setRect({ width: 1440, height: 920 });
  });

  test("stepped back and playing: plays on through the drop and the return, never skipping ahead", { timeout: 150000 }, async () => {
    // Back to following live, then 5 s back with J, playing on.
    await driver.findElement(By.css(".go-live-button")).click();
    await driver.wait(async () => {
      const state = await video();
      return state && !state.paused && state.readyState >= 3;
    }, 30000, "Go live did not play");
    await driver.actions().sendKeys("j").perform();
    await sleep(1000);
    const steppedBack = await now();

    const drop = await nextDrop(steppedBack);
    const back = await nextReturn(drop);
    // The viewer played into the end of what was recorded before the drop and waited there; after the
    // return the element plays on from there, into the new media.
    // Where it stood at the return: the page's first look after it (which may not be taken yet).
    let atReturn = null;
    let last = null;
    await driver
      .wait(async () => {
        atReturn ??= (await seenSince(back)).find((s) => s.time !== null)?.time ?? null;
        last = await video();
        return atReturn !== null && !last.paused && last.time > atReturn + 3;
      }, 45000)
      .catch(() => assert.fail(`the preview did not play on after the return: from ${atReturn} s to ${JSON.stringify(last)}`));

    const seen = await seenSince(steppedBack);
    assertNoJumpBack(seen, "stepped back, playing");
    assertReconnectingThroughout(seen, drop, back);
    for (let i = 1; i < seen.length; i += 1) {
      const [before, after] = [seen[i - 1], seen[i]];
      if (before.time === null || after.time === null) continue;
      const played = (after.at - before.at) / 1000;
      assert.ok(after.time - before.time <= played + 2, `the preview skipped ahead from ${before.time} s to ${after.time} s in ${played} s`);
    }
  });
});
