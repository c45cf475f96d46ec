// Clips and the full recording in the real window: a short recording from the stand-in streamlink
// through the real FFmpeg segmenter, stopped; its full recording built; a clip edited in the clip
// editor, exported (the web process well under a processor meanwhile), canceled and made out of
// date; a text layer checked in the exported pictures; and the source segments removed while the full
// recording plays on.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import webdriver from "selenium-webdriver";

import { closeWindow, Harness, openWindow, screenshot as screenshotOf, standInMedia, startRecording, useStandInStreamlink, webProcessesOf } from "../support.js";
import { waitForQuestion } from "../question.js";
import { checkCardInEveryState } from "./full-recording-card.js";

const { By, Key, until } = webdriver;
const harness = new Harness();
let driver;

const work = mkdtempSync(path.join(os.tmpdir(), "tarvo-e2e-clips-"));
const storage = path.join(work, "Recordings");
const projectFolder = path.join(storage, "Clip show");
const database = path.join(projectFolder, "project.db");
useStandInStreamlink(work, {
  json: { mode: "live", streams: ["best", "worst"] },
  stream: { media: standInMedia, attempts: [{ mode: "forever" }] },
});

const screenshot = (name) => screenshotOf(driver, name);

/** Rows of an SQL query on the project's database, through the sqlite3 shell in JSON mode; it waits
 * for the program's own writes as the program's connections do. */
function query(sql) {
  const out = execFileSync("sqlite3", ["-json", "-cmd", ".timeout 5000", database, sql], { encoding: "utf8" });
  return out.trim() === "" ? [] : JSON.parse(out);
}

const textOf = (selector) => driver.executeScript("return document.querySelector(arguments[0])?.textContent ?? null;", selector);
const button = (label, scope = "") => driver.findElement(By.xpath(`${scope}//button[normalize-space()='${label}']`));
const buttons = (label, scope = "") => driver.findElements(By.xpath(`${scope}//button[normalize-space()='${label}']`));
const inspector = "//section[contains(@class,'selected-clip')]";
const badge = () => textOf(".clip-row.selected .queue-status");
// Counted in the page: a wait on elements that are coming or going must not ask for handles to them
// (WebDriver answers a find whose element went meanwhile with a stale-element error).
const countOf = (selector) => driver.executeScript("return document.querySelectorAll(arguments[0]).length;", selector);

/** Types over the whole text of a field (select all, then the new text replaces it). */
async function typeOver(element, text) {
  await element.sendKeys(Key.chord(Key.CONTROL, "a"));
  await element.sendKeys(text);
}

/** Sets a range or colour control the way a drag of its knob would: its value, then an input event. */
async function setControl(selector, value) {
  await driver.executeScript(
    `const element = document.querySelector(arguments[0]);
     const prototype = element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(prototype, "value").set.call(element, arguments[1]);
     element.dispatchEvent(new Event("input", { bubbles: true }));`,
    selector,
    String(value),
  );
}

/** A key pressed with nothing focused, as the workspace's shortcuts expect it. */
async function pressKey(key) {
  await driver.executeScript("document.activeElement?.blur();");
  await driver.actions().sendKeys(key).perform();
}

/** One frame of a video file at a time, scaled down, as RGB bytes. */
function frameOf(file, seconds, width, height) {
  return execFileSync(
    "ffmpeg",
    ["-nostdin", "-hide_banner", "-loglevel", "error", "-ss", String(seconds), "-i", file, "-frames:v", "1", "-vf", `scale=${width}:${height}`, "-pix_fmt", "rgb24", "-f", "rawvideo", "pipe:1"],
    { maxBuffer: 64 * 1024 * 1024 },
  );
}

/** Mean absolute difference of two frames inside a box given as fractions of the width and height. */
function regionDifference(a, b, width, height, [left, top, right, bottom]) {
  let sum = 0;
  let count = 0;
  for (let y = Math.floor(top * height); y < Math.floor(bottom * height); y += 1) {
    for (let x = Math.floor(left * width); x < Math.floor(right * width); x += 1) {
      for (let i = (y * width + x) * 3; i < (y * width + x) * 3 + 3; i += 1) {
        sum += Math.abs(a[i] - b[i]);
        count += 1;
      }
    }
  }
  return sum / count;
}

const completedExports = () => query("SELECT output_path FROM exports WHERE status = 'completed' ORDER BY created_at_utc");

/** Waits for an export to reach a state; a timeout tells where the exports and the workspace stand. */
async function waitForExports(condition, ms) {
  await driver.wait(condition, ms).catch(async (error) => {
    const rows = query("SELECT status, progress, error_message FROM exports ORDER BY created_at_utc");
    throw new Error(`${error.message}; exports ${JSON.stringify(rows)}; badge ${await badge()}; notice ${await textOf(".workspace-notice")}`);
  });
}

// The processor time, in ms, the program's web processes have used so far (every thread of each).
const ticksPerSecond = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());
function webProcessorMs() {
  let ms = 0;
  for (const [pid] of webProcessesOf(harness.programPid())) {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    ms += ((Number(fields[11]) + Number(fields[12])) * 1000) / ticksPerSecond;
  }
  return ms;
}

/** The web process's processor time over the one export's run, from the moment its row leaves the
 * queue to the row's end: only the database is looked at meanwhile (every look into the page is work
 * of the process measured). */
async function webProcessorWhileExporting() {
  const rowsUntil = async (done, ms, what) => {
    const until = Date.now() + ms;
    for (;;) {
      const rows = query("SELECT status, progress, error_message FROM exports WHERE status != 'canceled'");
      if (rows.length === 1 && done(rows[0])) return rows[0];
      if (Date.now() > until) throw new Error(`${what}: exports ${JSON.stringify(rows)}`);
      await driver.sleep(100);
    }
  };
  await rowsUntil((row) => row.status !== "queued", 60000, "the export did not start");
  const [cpuFrom, from] = [webProcessorMs(), Date.now()];
  const row = await rowsUntil((row) => !["queued", "exporting"].includes(row.status), 200000, "the export did not end");
  const [cpuMs, wallMs] = [webProcessorMs() - cpuFrom, Date.now() - from];
  assert.equal(row.status, "completed", JSON.stringify(row));
  console.log(`# the web process used ${Math.round(cpuMs)} ms of processor time over the export's ${wallMs} ms`);
  return { cpuMs, wallMs };
}

/** A clip of the last 30 s (key 1) at 14 s into the recording, selected. */
async function clipTheLastMoments() {
  // The preview starts from the beginning after the stop: step forward by 5 s (L) until it stands past
  // 14 s, then keep the last 30 s. A step taken while the player still loads its new source is lost.
  const position = () => driver.executeScript("return document.querySelector('.preview-frame video')?.currentTime ?? 0;");
  await driver.wait(async () => {
    if ((await position()) >= 14) return true;
    await pressKey("l");
    await driver.sleep(300);
    return false;
  }, 20000);
  await pressKey("1");
  await driver.wait(async () => (await countOf(".clip-row.selected")) === 1, 10000);
}

before(async () => {
  driver = await openWindow(harness);
});

after(() => closeWindow(harness, driver, work));

describe("clips and the full recording", () => {
  test("a recording from the stand-in channel, stopped in the workspace", { timeout: 120000 }, async () => {
    await startRecording(driver, { url: "https://www.twitch.tv/clipchannel", projectName: "Clip show", storage });
    // While recording there is no card at all.
    await driver.wait(until.elementLocated(By.css(".status-chip.recording")), 30000);
    assert.equal((await driver.findElements(By.css(".full-recording"))).length, 0);
    await driver.wait(async () => (await textOf(".metric-time")) >= "00:00:16", 60000);

    // Every detail text the card shows from now on.
    await driver.executeScript(`
      window.cardTexts = [];
      const note = () => {
        const text = document.querySelector(".full-recording-copy > span")?.textContent;
        if (text && window.cardTexts[window.cardTexts.length - 1] !== text) window.cardTexts.push(text);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });`);
    await driver.findElement(By.css(".stop-button")).click();
    await (await waitForQuestion(driver)).accept();
    await driver.wait(until.elementLocated(By.xpath("//button[normalize-space()='New capture']")), 60000);
    await driver.findElement(By.css(".full-recording"));
  });

  test("after the stop the full-recording card goes from queued to a completed MP4", { timeout: 90000 }, async () => {
    await driver.wait(async () => /^\d\d:\d\d:\d\d · (original quality|optimized) MP4$/.test((await textOf(".full-recording-copy > span")) ?? ""), 60000);
    const seen = await driver.executeScript("return window.cardTexts;");
    assert.ok(seen.some((text) => /^(Queued|Finalizing) · \d+%$/.test(text)), JSON.stringify(seen));
    assert.equal(await textOf(".full-recording-copy > strong"), "Full Recording");
    await button("Show file", "//section[@aria-label='Full recording']");
    await button("Remove sources", "//section[@aria-label='Full recording']");
    assert.equal(query("SELECT status FROM recording_masters")[0].status, "completed");
    await screenshot("clips-full-recording-completed.png");
  });

  test("the full-recording card in every state reads whole and takes its presses at 1024x700, 1280x800 and 1366x768", { timeout: 180000 }, async () => {
    // A failure's whole message is read beside a selected clip, as a user has it: the inspector at its
    // full height leaves the card the least room. The clip goes again afterwards; the tests below make
    // their own.
    const withSelectedClip = async (check) => {
      await clipTheLastMoments();
      await check();
      await driver.manage().window().setRect({ width: 1440, height: 920 });
      await button("Delete", inspector).click();
      await (await waitForQuestion(driver)).accept();
      await driver.wait(async () => (await countOf(".clip-row")) === 0, 10000);
    };
    await checkCardInEveryState(driver, { withSelectedClip });
    await driver.manage().window().setRect({ width: 1440, height: 920 });
  });

  test("the editor's 9:16 preset saves itself and the database holds it", { timeout: 60000 }, async () => {
    await clipTheLastMoments();
    assert.equal(await badge(), "Ready");
    await screenshot("clips-workspace-selected-clip.png");
    await button("Edit clip", inspector).click();
    await driver.wait(until.elementLocated(By.css(".clip-editor-shell")), 10000);
    await button("9:16").click();
    await driver.wait(async () => (await textOf(".editor-save-state")) === "Saved", 10000);
    assert.equal(await textOf(".editor-title span").then((text) => text.split(" · ")[1]), "1080 × 1920");
    const [row] = query("SELECT editor_state_json FROM clips");
    assert.equal(JSON.parse(row.editor_state_json).canvasPreset, "vertical");
    await screenshot("clips-editor-vertical.png");
    await button("Back to capture").click();
    await driver.wait(until.elementLocated(By.css(".workspace-shell")), 10000);
  });

  test("a canceled export shows the clip ready again", { timeout: 60000 }, async () => {
    // Cancel is pressed as soon as the running export shows some progress.
    await driver.executeScript(`
      new MutationObserver((_, observer) => {
        const cancel = [...document.querySelectorAll(".selected-clip button")].find((b) => /^Cancel [1-9]\\d*%$/.test(b.textContent));
        if (cancel) {
          observer.disconnect();
          cancel.click();
        }
      }).observe(document.body, { subtree: true, childList: true, characterData: true });`);
    await button("Export MP4", inspector).click();
    await waitForExports(async () => query("SELECT status FROM exports").some((row) => row.status === "canceled"), 30000);
    await driver.wait(async () => (await badge()) === "Ready", 10000);
    assert.equal((await buttons("Export MP4", inspector)).length, 1);
    assert.ok(await button("Delete", inspector).isEnabled());
    assert.equal((await buttons("Show file", inspector)).length, 0);
  });

  test("an exported clip shows Exported and Show file, its export costing the web process well under a processor; a new range makes it out of date", { timeout: 240000 }, async () => {
    // A five-second clip keeps the export short, and long enough that the few changes at its start
    // and end do not make most of what the window shows meanwhile.
    const start = Math.ceil(Number(await driver.findElement(By.id("clip-start")).getAttribute("value")));
    await typeOver(driver.findElement(By.id("clip-start")), String(start));
    await typeOver(driver.findElement(By.id("clip-end")), String(start + 5));
    await button("Save", inspector).click();
    await driver.wait(async () => (await textOf(".selected-clip .count-badge")) === "00:00:05", 10000);
    // The badge follows the fields as they are typed; the export waits for the stored range and
    // for the inspector to take clicks again (a click while the save runs meets a disabled button).
    await driver.wait(
      async () =>
        query("SELECT end_time_ms FROM clips").some((row) => row.end_time_ms === (start + 5) * 1000) &&
        (await button("Export MP4", inspector).isEnabled()),
      10000,
    );

    // The window at rest while the clip exports: a playing preview costs the same with or without an
    // export, and nothing else may move (the preview's loading sign, say).
    const video = (expression) => driver.executeScript(`const v = document.querySelector(".preview-frame video"); return ${expression};`);
    if (!(await video("v.paused"))) await pressKey("k");
    await driver.wait(async () => video("v.paused"), 10000);
    const moving = () => driver.executeScript("return document.getAnimations().map((a) => a.animationName ?? a.transitionProperty);");
    await driver.wait(async () => (await moving()).length === 0, 20000).catch(async () => {
      throw new Error(`the window keeps moving before the export: ${JSON.stringify(await moving())}`);
    });

    await button("Export MP4", inspector).click();
    // A 1080 x 1920 re-encode: some seconds, or two minutes on a busy machine. Under Xvfb (no GPU) the
    // program has the web view paint only the boxes that change, a few hundredths of a second of
    // processor time each: the export's start, a percentage at most every two seconds, its end. That
    // took about 0.03 of a processor on two quiet processors (0.11 while the window was composited in
    // software). A window drawn anew on every frame (a turning symbol, a fade) takes a whole processor
    // where one is free. bench/export_window_bench.cpp holds the figure to its goal.
    const { cpuMs, wallMs } = await webProcessorWhileExporting();
    assert.ok(cpuMs < 0.6 * wallMs, `the web process used ${(cpuMs / wallMs).toFixed(2)} of a processor during the export (${Math.round(cpuMs)} ms in ${wallMs} ms)`);
    await waitForExports(async () => (await badge()) === "Exported", 20000);
    await button("Show file", inspector);
    assert.equal(completedExports().length, 1);
    assert.ok(existsSync(completedExports()[0].output_path));
    await screenshot("clips-exported.png");

    await typeOver(driver.findElement(By.id("clip-end")), String(start + 2));
    await button("Save", inspector).click();
    await driver.wait(async () => (await badge()) === "Out of date", 10000);
    assert.equal(
      await textOf(".selected-clip .stale-warning"),
      "The existing export is out of date. Export again to include current edits.",
    );
    await screenshot("clips-out-of-date.png");
  });

  test("ten text layers, and then Add text is disabled", { timeout: 60000 }, async () => {
    await button("Edit clip", inspector).click();
    await driver.wait(until.elementLocated(By.css(".clip-editor-shell")), 10000);
    await driver.findElement(By.xpath("//button[@role='tab' and normalize-space()='text']")).click();
    const add = driver.findElement(By.css("button[aria-label='Add text']"));
    for (let i = 0; i < 10; i += 1) await add.click();
    assert.equal(await add.isEnabled(), false);
    assert.equal((await driver.findElements(By.css(".text-layer-list button"))).length, 10);
    await driver.wait(async () => (await textOf(".editor-save-state")) === "Saved", 10000);
    assert.equal(JSON.parse(query("SELECT editor_state_json FROM clips")[0].editor_state_json).textLayers.length, 10);
    await screenshot("clips-editor-ten-layers.png");

    // Back to one layer: large white text on an opaque black box near the top.
    const undo = driver.findElement(By.css("button[aria-label='Undo']"));
    for (let i = 0; i < 9; i += 1) await undo.click();
    assert.ok(await add.isEnabled());
    await driver.findElement(By.css(".text-layer-list button")).click();
    await typeOver(driver.findElement(By.id("layer-text")), "TARVO");
    await setControl("#layer-size", 120);
    await setControl("#layer-opacity", 1);
    assert.equal(await textOf(".editor-text-layer"), "TARVO");
    await driver.wait(async () => (await textOf(".editor-save-state")) === "Saved", 10000);
    const state = JSON.parse(query("SELECT editor_state_json FROM clips")[0].editor_state_json);
    assert.deepEqual(
      state.textLayers.map((layer) => [layer.text, layer.fontSize, layer.backgroundOpacity, layer.x, layer.y]),
      [["TARVO", 120, 1, 0.5, 0.15]],
    );
    await screenshot("clips-editor-text-layer.png");
    await button("Back to capture").click();
    await driver.wait(until.elementLocated(By.css(".workspace-shell")), 10000);
  });

  test("the text layer shows in the exported pictures", { timeout: 180000 }, async () => {
    // The editor's export button saves the draft first, then exports it.
    await button("Edit clip", inspector).click();
    await driver.wait(until.elementLocated(By.css(".clip-editor-shell")), 10000);
    await button("Export MP4").click();
    await waitForExports(async () => completedExports().length === 2, 150000);
    await button("Back to capture").click();
    await driver.wait(async () => (await badge()) === "Exported", 20000);

    // The same clip start and canvas with and without the layer: the pictures differ where the layer
    // stands, and hardly elsewhere.
    const [plain, layered] = completedExports().map((row) => row.output_path);
    const width = 108;
    const height = 192;
    const a = frameOf(plain, 1, width, height);
    const b = frameOf(layered, 1, width, height);
    // The layer is centred at 50 % of the width and 15 % of the height.
    const atLayer = regionDifference(a, b, width, height, [0.35, 0.12, 0.65, 0.18]);
    const below = regionDifference(a, b, width, height, [0, 0.5, 1, 0.9]);
    assert.ok(atLayer > 40 && atLayer > 10 * below, `difference at the layer ${atLayer}, below it ${below}`);
  });

  test("Remove sources leaves the full recording as the source, and it plays", { timeout: 60000 }, async () => {
    await button("Remove sources").click();
    const question = await waitForQuestion(driver);
    assert.equal(
      await question.getText(),
      "Remove the crash-safe source segments? This cannot be undone. The completed MP4 will become this project's remaining media source.",
    );
    await question.accept();
    await driver.wait(until.elementLocated(By.css(".master-backed")), 20000);
    assert.equal(await textOf(".master-backed"), "MP4 source");
    assert.equal((await buttons("Remove sources")).length, 0);
    assert.deepEqual(readdirSync(path.join(projectFolder, "recording")).filter((name) => name.endsWith(".ts")), []);
    assert.match(await textOf(".preview-delay"), /Full recording · gaps removed/);

    // The preview now loads the full recording and starts it by itself; Space starts it where the web
    // view held it back.
    const video = (expression) => driver.executeScript(`const v = document.querySelector(".preview-frame video"); return ${expression};`);
    await driver.wait(async () => (await video("v.currentSrc")).endsWith("/master.mp4") && (await video("v.readyState")) >= 1, 20000);
    if (await video("v.paused")) await pressKey(Key.SPACE);
    await driver.wait(async () => !(await video("v.paused")) && (await video("v.currentTime")) > 0.5, 20000);
    await screenshot("clips-master-playing.png");
  });
});
