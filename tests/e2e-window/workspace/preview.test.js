// The preview player as a user meets it during and after a recording from the stand-in streamlink:
// it starts by itself, every recorded second can be reached even when the player started near the live
// edge, Go live lands where there is media to play, the clip editor opens on its clip, the gap of a drop
// is drawn while the recording runs, and after Stop nothing claims to be live.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, test } from "node:test";

import webdriver from "selenium-webdriver";

import { closeWindow, coloursShownIn, Harness, openWindow, screenshot as saveScreenshot, standInMedia, startRecording, useStandInStreamlink } from "../support.js";
import { waitForQuestion } from "../question.js";

const { By, until } = webdriver;
const harness = new Harness();
let driver;

const work = mkdtempSync(path.join(os.tmpdir(), "tarvo-e2e-preview-"));
useStandInStreamlink(work, {
  json: { mode: "live", streams: ["best", "worst"] },
  // The stream drops after 20 s and the recording reconnects: a gap on the timeline.
  stream: { media: standInMedia, attempts: [{ mode: "play", duration_ms: 20000 }, { mode: "forever" }] },
});

const inPage = (script, ...args) => driver.executeScript(script, ...args);
const textOf = (selector) => inPage("return document.querySelector(arguments[0])?.textContent ?? null;", selector);
const count = (selector) => inPage("return document.querySelectorAll(arguments[0]).length;", selector);
const video = () =>
  inPage(`const v = document.querySelector("video"); if (!v) return null;
    const b = v.buffered; let ahead = 0;
    for (let i = 0; i < b.length; i += 1) if (b.start(i) <= v.currentTime + 0.1 && b.end(i) > v.currentTime) ahead = b.end(i) - v.currentTime;
    return { time: v.currentTime, paused: v.paused, seeking: v.seeking, readyState: v.readyState, ahead };`);
// The timeline's playhead position and the recording's length, in ms, as the track reports them.
const track = () =>
  inPage(`const t = document.querySelector(".timeline-track");
    return { value: Number(t.getAttribute("aria-valuenow")), min: Number(t.getAttribute("aria-valuemin")), max: Number(t.getAttribute("aria-valuemax")) };`);

// Waits until the element has the picture of where it stands (not seeking, data at the position) and,
// when `at` is given, stands within that range of media seconds; a timeout tells the state it ended in.
async function settled(what, { at = null, timeout = 20000 } = {}) {
  let state = null;
  try {
    await driver.wait(async () => {
      state = await video();
      return state && !state.seeking && state.readyState >= 2 && (!at || (state.time >= at[0] && state.time <= at[1]));
    }, timeout);
  } catch (error) {
    throw new Error(`${what}: the preview never got the picture${at ? ` at ${at[0]}-${at[1]} s` : ""} (${JSON.stringify(state)})`, { cause: error });
  }
  return state;
}

// A press on the timeline's track at a timeline position (the track shows the whole recording in Fit).
async function pressTimelineAt(ms) {
  const { min, max } = await track();
  const rect = await driver.findElement(By.css(".timeline-track")).getRect();
  const x = rect.x + ((ms - min) / (max - min)) * rect.width;
  await driver.actions().move({ x: Math.round(x), y: Math.round(rect.y + rect.height - 3) }).press().release().perform();
}

// Opens the clip editor from a fresh workspace, and tells whether the window shows its canvas with a
// picture (more than 1000 colours) within 10 s of the element having the clip's first picture.
async function openEditorOnClip() {
  await driver.navigate().refresh();
  await driver.wait(until.elementLocated(By.css(".workspace-shell")), 20000);
  await driver.wait(until.elementLocated(By.xpath("//button[normalize-space()='Edit clip']")), 10000);
  await driver.findElement(By.xpath("//button[normalize-space()='Edit clip']")).click();
  await driver.wait(until.elementLocated(By.css(".clip-editor-shell")), 10000);
  // The clip starts at 4 s of media.
  await settled("the editor", { at: [3, 5] });
  const picture = await driver.findElement(By.css(".clip-editor-shell video"));
  let colours = 0;
  const shown = await driver.wait(async () => (colours = await coloursShownIn(driver, picture)) > 1000, 10000).then(
    () => true,
    () => false,
  );
  return { picture, colours, shown };
}

before(async () => {
  driver = await openWindow(harness);
  await startRecording(driver, { url: "https://www.twitch.tv/previewchannel", projectName: "Preview show", storage: path.join(work, "Recordings") });
});

after(() => closeWindow(harness, driver, work));

describe("the preview of a recording", () => {
  test("starts playing by itself once the first segment is there", { timeout: 90000 }, async () => {
    // The workspace opens before the playlist exists: the player retries until it does, and then plays
    // without being asked.
    await driver.wait(async () => {
      const state = await video();
      return state && !state.paused && state.time > 0.5;
    }, 60000, "the preview did not start by itself");
  });

  test("draws the gap of the drop while the recording goes on", { timeout: 90000 }, async () => {
    await driver.wait(until.elementLocated(By.css(".timeline-gap")), 60000);
    assert.equal(await textOf(".status-chip"), "recording");
    const gap = await inPage("const g = document.querySelector('.timeline-gap'); return { title: g.title, width: g.getBoundingClientRect().width };");
    assert.match(gap.title, /\S/);
    assert.ok(gap.width >= 4, `gap drawn ${gap.width} px wide`);
  });

  test("reaches the first seconds after the player started near the live edge", { timeout: 120000 }, async () => {
    await driver.wait(async () => (await track()).max >= 45000, 60000, "the recording did not reach 45 s");
    // A reload builds a new player, which starts loading near the live edge, far after the start.
    await driver.navigate().refresh();
    await driver.wait(until.elementLocated(By.css(".workspace-shell")), 20000);
    await driver.wait(async () => (await count(".preview-state")) === 0, 30000, "the preview never became ready");
    await settled("the reloaded preview");
    assert.ok((await video()).time > 20, `the reloaded preview started at ${(await video()).time}`);

    await pressTimelineAt(3500);
    await settled("a seek to 3.5 s");
    const sought = await track();
    assert.ok(sought.value >= 2500 && sought.value <= 4500, `the seek to 3.5 s stands at ${sought.value} ms`);
    await driver.findElement(By.css(".transport-play")).click();
    await driver.wait(async () => (await track()).value > sought.value + 1000, 20000, "playback did not go on from the seek");
    const played = await track();
    assert.ok(played.value < 12000, `playing from 3.5 s reached ${played.value} ms`);
  });

  test("Go live lands where there is media to play", { timeout: 60000 }, async () => {
    await driver.findElement(By.css(".go-live-button")).click();
    await settled("Go live");
    const state = await video();
    assert.equal(state.paused, false);
    assert.ok(state.ahead > 1, `Go live left ${state.ahead} s of media ahead`);
  });

  test("the clip editor opens on its clip's first picture", { timeout: 180000 }, async (t) => {
    // A clip of the first seconds, far behind the live edge.
    const made = await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.tarvo.invoke("create_clip", { request: { startTimeMs: 4000, endTimeMs: 12000 } }).then((c) => done(c.id), (e) => done("failed: " + e));`,
    );
    assert.ok(!made.startsWith("failed"), made);
    // The element having the picture is not enough: the window must show it, not a black canvas. A fault
    // of this web view a user can meet: on a loaded 2-core machine a few openings in a hundred stay black
    // for over 10 s, paused on their data, with the web view reporting a frame handed over for display;
    // a later move to the same spot usually paints them. Such an opening is reported and the editor
    // opened once more: an editor black at both openings fails, a single black opening passes.
    try {
      let opening = await openEditorOnClip();
      const first = opening;
      if (!opening.shown) {
        t.diagnostic(`the editor's first opening stayed black (${opening.colours} colours, ${JSON.stringify(await video())}); opening it once more`);
        await saveScreenshot(driver, "preview-editor-black-first-1440x920.png");
        opening = await openEditorOnClip();
      }
      if (!opening.shown) {
        // Tells the next reader whether the web view still reports frames for the element and whether one
        // more move to the same spot paints it; the test fails either way.
        const reported = await driver.executeAsyncScript(
          `const done = arguments[arguments.length - 1]; const v = arguments[0]; let frames = 0;
           if (typeof v.requestVideoFrameCallback !== "function") { done("no frame reports"); return; }
           v.requestVideoFrameCallback(() => (frames += 1)); v.currentTime = v.currentTime;
           setTimeout(() => done(frames + " frame(s) reported after one more same-spot move"), 1000);`,
          opening.picture,
        );
        const after = await coloursShownIn(driver, opening.picture);
        await saveScreenshot(driver, "preview-editor-black-1440x920.png");
        assert.fail(
          `the editor's canvas shows no picture at two openings (${first.colours}, then ${opening.colours} colours; ${JSON.stringify(await video())}; ${reported}, then ${after} colours)`,
        );
      }
      await saveScreenshot(driver, "preview-editor-first-frame-1440x920.png");
      await driver.findElement(By.xpath("//button[normalize-space()='Back to capture']")).click();
      await driver.wait(until.elementLocated(By.css(".workspace-shell")), 10000);
    } finally {
      // Whatever failed, the tests that follow start from the workspace: a reload leaves the editor.
      if ((await count(".clip-editor-shell")) > 0) {
        await driver.navigate().refresh();
        await driver.wait(until.elementLocated(By.css(".workspace-shell")), 20000);
      }
    }
  });

  test("after Stop nothing claims to be live, and the badge leaves the video's controls free", { timeout: 90000 }, async () => {
    await driver.findElement(By.css(".stop-button")).click();
    await (await waitForQuestion(driver)).accept();
    await driver.wait(until.elementLocated(By.xpath("//button[normalize-space()='New capture']")), 60000);
    assert.equal(await count(".go-live-button"), 0);
    assert.equal(await textOf(".preview-delay"), "Local preview · recorded segments");
    // The video's own controls start at its top-left corner.
    const covered = await inPage(`const v = document.querySelector(".preview-frame video").getBoundingClientRect();
      const hit = document.elementFromPoint(v.left + 28, v.top + 28); return hit?.tagName ?? null;`);
    assert.equal(covered, "VIDEO");
    await saveScreenshot(driver, "preview-stopped-1440x920.png");
    await driver.manage().window().setRect({ width: 1100, height: 700 });
    await driver.wait(async () => (await inPage("return window.innerWidth;")) <= 1100, 5000);
    await saveScreenshot(driver, "preview-stopped-1100x700.png");
  });

  test("after Remove sources the full recording plays in the same view, seeks and runs its whole length", { timeout: 150000 }, async () => {
    const { max } = await track();
    // Stop builds the full recording by itself.
    await driver.wait(async () => /MP4$/.test((await textOf(".full-recording-copy > span")) ?? ""), 90000, "the full recording was not built");

    // A viewer presses L (5 s on) just as the preview starts loading the full recording: the player then
    // works out positions before the file's length is known.
    await inPage(`document.addEventListener("loadstart", (event) => {
      if (event.target.currentSrc?.endsWith("/master.mp4")) document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "l", bubbles: true }));
    }, { capture: true, once: true });`);
    await driver.findElement(By.xpath("//button[normalize-space()='Remove sources']")).click();
    await (await waitForQuestion(driver)).accept();
    await driver.wait(until.elementLocated(By.css(".master-backed")), 30000);
    const media = () => inPage(`const v = document.querySelector(".preview-frame video");
      return { src: v.currentSrc, duration: v.duration, readyState: v.readyState, overlays: document.querySelectorAll(".preview-state").length };`);
    let loaded = null;
    await driver
      .wait(async () => {
        loaded = await media();
        return loaded.src.endsWith("/master.mp4") && loaded.readyState >= 1 && loaded.overlays === 0;
      }, 30000)
      .catch(() => assert.fail(`the full recording never became ready: ${JSON.stringify(loaded)}`));
    // The media holds the recording without its gap: far more than a few hundredths of a second.
    assert.ok(loaded.duration > 40 && loaded.duration * 1000 <= max + 1000, `the full recording plays as ${loaded.duration} s long; the timeline is ${max} ms`);
    await pressTimelineAt(10000);
    const sought = await settled("a seek in the full recording", { at: [9, 11] });
    await driver.findElement(By.css(".transport-play")).click();
    await driver.wait(async () => (await video()).time > sought.time + 1, 20000, "the full recording did not play on from the seek");
    await saveScreenshot(driver, "preview-full-recording-1100x700.png");
  });
});
