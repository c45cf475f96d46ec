// The workspace in the real window, on a live recording from the stand-in streamlink: the preview plays
// the growing playlist through hls.js over the web view's media source extensions, the keys make clips,
// markers and notes, the timeline follows the live edge, and a dropped stream leaves its gap.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, test } from "node:test";

import webdriver from "selenium-webdriver";

import { closeWindow, Harness, openWindow, screenshot as saveScreenshot, standInMedia, streamRuns as standInStreamRuns, useStandInStreamlink } from "../support.js";
import { waitForQuestion } from "../question.js";

const { By, Key, until } = webdriver;
const harness = new Harness();
let driver;

const work = mkdtempSync(path.join(os.tmpdir(), "tarvo-e2e-workspace-"));
const runLog = useStandInStreamlink(work, {
  json: { mode: "live", streams: ["best", "worst"] },
  // The stream drops after 20 s (time enough for the page to be found again after its reload); the recording reconnects 2 s later and then records until stopped.
  stream: { media: standInMedia, attempts: [{ mode: "play", duration_ms: 20000 }, { mode: "forever" }] },
});

const screenshot = (name) => saveScreenshot(driver, name);

const inPage = (script, ...args) => driver.executeScript(script, ...args);
const textOf = (selector) => inPage("return document.querySelector(arguments[0])?.textContent ?? null;", selector);
const count = (selector) => inPage("return document.querySelectorAll(arguments[0]).length;", selector);
const video = () => inPage("const v = document.querySelector('video'); return v && { time: v.currentTime, paused: v.paused, readyState: v.readyState };");
const pressKeys = (...keys) => driver.actions().sendKeys(...keys).perform();
// The stored entries' texts (an entry whose save is under way shows apart, as waiting).
const markerTexts = () => inPage("return [...document.querySelectorAll('.marker-row:not(.pending) .marker-copy')].map((e) => e.textContent);");
const liveButton = () => inPage("const b = document.querySelector('.go-live-button'); return { text: b.textContent, atLive: b.classList.contains('at-live'), disabled: b.disabled };");

const streamRuns = () => standInStreamRuns(runLog).length;

// Waits until the preview has played on by `seconds` of media. Right after the reconnection the
// preview plays close to the end of what was recorded, and may have to wait there for the next
// segment (6 s of media, recorded in real time) to be written, listed, fetched and decoded: on a busy
// machine that takes far longer than the seconds it then plays.
async function playsOn(seconds, timeout = 60000) {
  const from = (await video()).time;
  await driver.wait(async () => (await video()).time >= from + seconds, timeout, `the preview did not play on from ${from}`).catch(async (error) => {
    const state = await inPage(
      "const v = document.querySelector('video'); return v && { time: v.currentTime, paused: v.paused, readyState: v.readyState, buffered: [...Array(v.buffered.length).keys()].map((i) => [v.buffered.start(i), v.buffered.end(i)]) };",
    );
    throw new Error(`${error.message}; the preview now: ${JSON.stringify(state)}`);
  });
}

// Keys go to the page itself, not to a field: the body takes the focus first.
async function focusPage() {
  await inPage("document.activeElement?.blur?.(); document.body.focus();");
}

before(async () => {
  driver = await openWindow(harness);
  // The recording is started through the bridge; after a reload the page returns to a recording
  // that runs, so the workspace is reached without driving the launch view (its own test does that).
  const started = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.tarvo.invoke("start_recording", { request: {
       sourceUrl: "https://www.twitch.tv/somechannel", quality: "best", projectName: "Workspace show",
       storageLocation: arguments[0], maxRetries: 0, mockSourcePath: null, mockInterruptAfterMs: null, mockScenario: null } })
       .then((snapshot) => done(snapshot.project.status), (error) => done("failed: " + error));`,
    path.join(work, "Recordings"),
  );
  assert.ok(!started.startsWith("failed"), started);
  await driver.wait(
    async () =>
      (await driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         window.tarvo.invoke("get_project_snapshot").then((s) => done(s.project.status), (e) => done(String(e)));`,
      )) === "recording",
    20000,
    "the recording did not start",
  );
  await driver.navigate().refresh();
  await driver.wait(until.elementLocated(By.css(".workspace-shell")), 20000);
  // The recording reports "reconnecting" for a moment only: note every status the page is told of and
  // every status the chip shows. (On a busy machine both updates of a short reconnect may reach the page
  // in one turn, and the chip then goes straight from one "recording" to the next.)
  await inPage(`
    window.__statuses = new Set();
    window.__reported = new Set();
    window.tarvo.listen("recording-update", (update) => window.__reported.add(update.status));
    const note = () => { const chip = document.querySelector(".status-chip"); if (chip) window.__statuses.add(chip.className); };
    note();
    new MutationObserver(note).observe(document.body, { subtree: true, attributes: true, attributeFilter: ["class"], childList: true });`);
});

after(() => closeWindow(harness, driver, work));

describe("the workspace of a live recording", () => {
  test("the preview plays the live playlist", async () => {
    // The playlist appears with the first segment, some seconds in; until then the player retries.
    await driver.wait(async () => (await count(".preview-state")) === 0, 40000, "the preview never became ready");
    // A first load starts playing by itself once the element can play; a player that had to wait for
    // the playlist resumes paused, as it was, and Space plays it.
    await driver.wait(async () => (await video()).readyState >= 3, 40000, "the preview never got media to play");
    await sleep(1000);
    let state = await video();
    if (state.paused) {
      await focusPage();
      await pressKeys(" ");
    }
    await driver.wait(async () => (await video()).time > 0.5, 45000, "playback did not start");
    state = await video();
    await sleep(2500);
    const later = await video();
    assert.equal(later.paused, false);
    assert.ok(later.time - state.time > 1, `currentTime went from ${state.time} to ${later.time}`);
    assert.equal(await textOf(".preview-delay"), "Local preview · several seconds behind platform");
  });

  test("a dropped stream reconnects, and the preview plays on past the drop", async () => {
    await driver.wait(async () => streamRuns() >= 2, 40000, "the stream was not started again");
    await driver.wait(async () => (await textOf(".status-chip")) === "recording", 30000);
    const [seen, reported] = await inPage("return [[...window.__statuses], [...window.__reported]];");
    assert.ok(reported.includes("reconnecting"), reported.join(", "));
    if (!seen.includes("status-chip reconnecting")) console.log(`# the chip showed only ${seen.join(", ")}`);
    // The first part held about 20 s of media; the preview goes on into what was recorded after it.
    await driver.wait(async () => (await video()).time > 23, 50000, "the preview stopped at the drop");
    await playsOn(1);
    assert.equal((await video()).paused, false);
  });

  test("1, 2 and 3 make retrospective clips", async () => {
    await driver.wait(async () => inPage("return !document.querySelector('.action-bar button').disabled;"), 20000);
    await focusPage();
    await pressKeys("1");
    await driver.wait(async () => (await count(".timeline-clip")) === 1, 10000);
    await pressKeys("2");
    await driver.wait(async () => (await count(".timeline-clip")) === 2, 10000);
    await pressKeys("3");
    await driver.wait(async () => (await count(".timeline-clip")) === 3, 10000);
    assert.equal(await count(".timeline-clip.selected"), 1);
    assert.equal(await count(".workspace-notice.error"), 0);
  });

  test("C twice makes a manual clip between its IN and OUT markers", async () => {
    await focusPage();
    await pressKeys("c");
    await driver.wait(async () => (await count(".manual-start")) === 1, 10000);
    assert.match(await textOf(".action-bar .active"), /End clip/);
    await playsOn(2);
    await pressKeys("c");
    await driver.wait(async () => (await count(".timeline-clip")) === 4, 10000);
    await driver.wait(async () => (await markerTexts()).includes("Manual clip end"), 10000);
    assert.equal(await count(".manual-start"), 0);
    assert.ok((await markerTexts()).includes("Manual clip start"));
  });

  test("N opens the note dialog and Ctrl+Enter saves the note", async () => {
    await focusPage();
    await pressKeys("n");
    const field = await driver.wait(until.elementLocated(By.css(".quick-dialog textarea")), 5000);
    assert.equal(await textOf(".quick-dialog h2"), "Add note");
    // Typed in the dialog, the shortcut keys are only text.
    await field.sendKeys("Crowd goes wild 1 2 c");
    await field.sendKeys(Key.chord(Key.CONTROL, Key.ENTER));
    await driver.wait(async () => (await count(".quick-dialog")) === 0, 10000);
    await driver.wait(async () => (await markerTexts()).includes("Crowd goes wild 1 2 c"), 5000);
    assert.equal(await count(".timeline-clip"), 4);
  });

  test("M adds a marker through its dialog", async () => {
    await focusPage();
    await pressKeys("m");
    const field = await driver.wait(until.elementLocated(By.css(".quick-dialog textarea")), 5000);
    assert.equal(await textOf(".quick-dialog h2"), "Add marker");
    await field.sendKeys("Corner kick");
    await driver.findElement(By.xpath("//button[normalize-space()='Save marker']")).click();
    await driver.wait(async () => (await markerTexts()).includes("Corner kick"), 10000);
    assert.equal(await count(".timeline-marker.marker"), 1);
  });

  test("the timeline follows the live edge, and Go live returns to it after a seek", async () => {
    if ((await liveButton()).text === "Go live") await driver.findElement(By.css(".go-live-button")).click();
    // At the live edge the button reads Live, disabled. (Playback that stalls for the next segment may
    // fall more than 10 s behind for a moment on a busy machine, and the button then offers Go live.)
    const atLiveEdge = async () => {
      const state = await liveButton();
      return state.text === "Live" && state.atLive && state.disabled;
    };
    await driver.wait(atLiveEdge, 20000, "never reached the live edge");
    // In Fit the window always ends at the recording's end, which moves on with every segment.
    const end = async () => inPage("return [...document.querySelectorAll('.timeline-ruler span')].at(-1).textContent;");
    const [first, elapsed] = await inPage(
      "return [[...document.querySelectorAll('.timeline-ruler span')].at(-1).textContent, document.querySelector('.metric-time').textContent];",
    );
    assert.equal(first, elapsed);
    await driver.wait(async () => (await end()) > first, 20000, "the window did not move on");

    const track = await driver.findElement(By.css(".timeline-track"));
    const rect = await track.getRect();
    // Pressed under the clips (which start at 0 and would only be selected), at the track's foot.
    await driver.actions().move({ x: Math.round(rect.x + 3), y: Math.round(rect.y + rect.height - 3) }).press().release().perform();
    await driver.wait(async () => (await liveButton()).text === "Go live", 5000);
    const behind = await video();
    assert.equal(behind.paused, true);
    assert.ok(behind.time < 2, `a seek to the start left the preview at ${behind.time}`);

    // The seek back started a fresh player: Go live moves on and plays once it has its first picture.
    await driver.findElement(By.css(".go-live-button")).click();
    let back = null;
    await driver
      .wait(async () => {
        back = await video();
        return !back.paused && back.time > behind.time + 5;
      }, 10000)
      .catch(() => assert.fail(`Go live left the preview at ${JSON.stringify(back)}`));
    await driver.wait(atLiveEdge, 20000, "Go live did not return to the live edge");
  });

  test("the reconnection's gap is drawn; screenshots at 1440 and 1100 px wide", async () => {
    assert.equal(await count(".workspace-notice"), 0, await textOf(".workspace-notice"));
    await screenshot("workspace-live-1440x920.png");

    // The gap is part of the project's snapshot: the reload that follows a reconnection brings it.
    await driver.navigate().refresh();
    await driver.wait(until.elementLocated(By.css(".timeline-gap")), 20000);
    const gap = await inPage("const g = document.querySelector('.timeline-gap'); return { title: g.title, width: g.getBoundingClientRect().width };");
    assert.match(gap.title, /\S/);
    assert.ok(gap.width >= 4, `gap drawn ${gap.width} px wide`);
    assert.equal(await count(".timeline-clip"), 4);
    await screenshot("workspace-gap-1440x920.png");

    await driver.manage().window().setRect({ width: 1100, height: 920 });
    await driver.wait(async () => (await inPage("return window.innerWidth;")) <= 1100, 5000);
    assert.equal(await inPage("return getComputedStyle(document.querySelector('.disk-metric')).display;"), "none");
    assert.equal(await inPage("return document.querySelector('.workspace-sidebar').getBoundingClientRect().width;"), 315);
    await screenshot("workspace-1100.png");

    await driver.findElement(By.css(".stop-button")).click();
    const question = await waitForQuestion(driver);
    await question.accept();
    await driver.wait(until.elementLocated(By.xpath("//button[normalize-space()='New capture']")), 60000);
    assert.ok((await count(".timeline-gap")) >= 1);
  });
});
