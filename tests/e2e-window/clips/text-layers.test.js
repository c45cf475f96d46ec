// A text layer in the clip editor stands where, and as large as, the export draws it: the editor's
// canvas, scaled to the output, and a frame of the exported MP4 show the layer's box at the same place.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import webdriver from "selenium-webdriver";

import { closeWindow, Harness, openWindow, screenshot, standInMedia, startRecording, useStandInStreamlink } from "../support.js";

const { By, Key, until } = webdriver;
const harness = new Harness();
let driver;

const work = mkdtempSync(path.join(os.tmpdir(), "tarvo-e2e-text-"));
const storage = path.join(work, "Recordings");
const database = path.join(storage, "Text show", "project.db");
const artifacts = process.env.TARVO_E2E_ARTIFACTS || path.join(os.tmpdir(), "tarvo-e2e-artifacts");
useStandInStreamlink(work, { json: { mode: "live", streams: ["best"] }, stream: { media: standInMedia, attempts: [{ mode: "forever" }] } });

// A brown the stand-in's test picture does not hold: the layer's opaque box is found by it.
const boxColour = [0x80, 0x30, 0x10];

function query(sql) {
  const out = execFileSync("sqlite3", ["-json", "-cmd", ".timeout 5000", database, sql], { encoding: "utf8" });
  return out.trim() === "" ? [] : JSON.parse(out);
}

/** An image file's pixels as RGB bytes, with its size (FFmpeg decodes the PNG or the video frame). */
function pixels(args, width, height) {
  const data = execFileSync("ffmpeg", ["-nostdin", "-hide_banner", "-loglevel", "error", ...args, "-frames:v", "1", "-pix_fmt", "rgb24", "-f", "rawvideo", "pipe:1"], { maxBuffer: 256 * 1024 * 1024 });
  return { data, width, height };
}

/**
 * The layer's box inside [x0, y0, x1, y1): the rows and columns that hold a run of pixels near the box
 * colour at least `run` long (stray pixels of the test picture near that colour never form one), or null.
 */
function boxOf({ data, width }, [x0, y0, x1, y1], run) {
  const near = (x, y) => {
    const i = (y * width + x) * 3;
    return boxColour.every((c, k) => Math.abs(data[i + k] - c) <= 24);
  };
  const longest = (length, at) => {
    let best = 0;
    let current = 0;
    for (let j = 0; j < length; j += 1) {
      current = at(j) ? current + 1 : 0;
      best = Math.max(best, current);
    }
    return best;
  };
  const rows = [];
  for (let y = y0; y < y1; y += 1) if (longest(x1 - x0, (j) => near(x0 + j, y)) >= run) rows.push(y);
  const columns = [];
  for (let x = x0; x < x1; x += 1) if (longest(y1 - y0, (j) => near(x, y0 + j)) >= run / 4) columns.push(x);
  if (rows.length === 0 || columns.length === 0) return null;
  return { left: columns[0], top: rows[0], width: columns.at(-1) + 1 - columns[0], height: rows.at(-1) + 1 - rows[0] };
}

async function setControl(selector, value) {
  await driver.executeScript(
    `const element = document.querySelector(arguments[0]);
     const prototype = element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(prototype, "value").set.call(element, arguments[1]);
     element.dispatchEvent(new Event("input", { bubbles: true }));
     element.dispatchEvent(new Event("change", { bubbles: true }));`,
    selector,
    String(value),
  );
}

before(async () => {
  driver = await openWindow(harness);
});

after(() => closeWindow(harness, driver, work));

describe("text layers", () => {
  test("the editor shows a layer where and as large as the exported frame has it", { timeout: 300000 }, async () => {
    await startRecording(driver, { url: "https://www.twitch.tv/textchannel", projectName: "Text show", storage });
    await driver.wait(async () => (await driver.executeScript("return document.querySelector('.metric-time')?.textContent")) >= "00:00:14", 60000);
    const made = await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.tarvo.invoke("create_clip", { request: { startTimeMs: 1000, endTimeMs: 5000 } }).then((c) => done(c.id), (e) => done("failed: " + e));`,
    );
    assert.ok(!made.startsWith("failed"), made);
    await driver.navigate().refresh();
    await driver.wait(until.elementLocated(By.xpath("//button[normalize-space()='Edit clip']")), 20000);
    await driver.findElement(By.xpath("//button[normalize-space()='Edit clip']")).click();
    await driver.wait(until.elementLocated(By.css(".clip-editor-shell")), 10000);

    await driver.findElement(By.xpath("//button[normalize-space()='16:9']")).click();
    await driver.findElement(By.xpath("//button[@role='tab' and normalize-space()='text']")).click();
    await driver.findElement(By.css("button[aria-label='Add text']")).click();
    const field = driver.findElement(By.id("layer-text"));
    await field.sendKeys(Key.chord(Key.CONTROL, "a"));
    await field.sendKeys("GOAL! Un but magnifique");
    await setControl("#layer-opacity", 1);
    await setControl(".color-fields label:nth-of-type(2) input", "#803010");
    await driver.wait(async () => (await driver.executeScript("return document.querySelector('.editor-save-state').textContent")) === "Saved", 10000);
    const stored = JSON.parse(query("SELECT editor_state_json FROM clips")[0].editor_state_json).textLayers[0];
    assert.equal(stored.backgroundColor, "#803010");

    // The layer shows once the player has its first picture and with it the playhead inside the
    // layer's time; on a busy machine that can come after the draft was saved.
    await driver.wait(
      async () => driver.executeScript("return (document.querySelector('.editor-canvas video')?.readyState ?? 0) >= 2 && !!document.querySelector('.editor-canvas .editor-text-layer');"),
      30000,
      "the editor's canvas shows no picture with the layer",
    );
    // The canvas on screen, scaled to the 1920 × 1080 output. The box is looked for in screenshots
    // for a few seconds: on a busy machine the web view paints the layer some frames after the page
    // holds it.
    const canvas = await driver.executeScript("const r = document.querySelector('.editor-canvas').getBoundingClientRect(); return { left: r.left, top: r.top, width: r.width, height: r.height };");
    const shot = path.join(artifacts, "text-layer-editor-1440x920.png");
    let onScreen = null;
    await driver
      .wait(async () => {
        await screenshot(driver, "text-layer-editor-1440x920.png");
        const header = readFileSync(shot);
        const shotWidth = header.readUInt32BE(16);
        const shotHeight = header.readUInt32BE(20);
        onScreen = boxOf(pixels(["-i", shot], shotWidth, shotHeight), [Math.ceil(canvas.left), Math.ceil(canvas.top), Math.floor(canvas.left + canvas.width), Math.floor(canvas.top + canvas.height)], 80);
        return onScreen !== null;
      }, 10000)
      .catch(() => {});
    assert.ok(onScreen, "no layer box on the editor's canvas");
    const scale = 1920 / canvas.width;
    const editor = { left: (onScreen.left - canvas.left) * scale, top: (onScreen.top - canvas.top) * scale, width: onScreen.width * scale, height: onScreen.height * scale };

    await driver.findElement(By.xpath("//button[normalize-space()='Export MP4']")).click();
    await driver.wait(async () => query("SELECT status FROM exports").some((row) => row.status === "completed"), 200000, "the export did not complete");
    const output = query("SELECT output_path FROM exports WHERE status = 'completed'")[0].output_path;
    const exported = boxOf(pixels(["-ss", "1", "-i", output], 1920, 1080), [0, 0, 1920, 1080], 160);
    assert.ok(exported, "no layer box in the exported frame");

    // Within a few percent of the box's width, for its place and its size.
    const tolerance = 0.04 * exported.width;
    for (const key of ["left", "top", "width", "height"]) {
      assert.ok(Math.abs(editor[key] - exported[key]) <= tolerance, `${key}: editor ${editor[key].toFixed(1)}, export ${exported[key]} (editor ${JSON.stringify(editor)}, export ${JSON.stringify(exported)})`);
    }
  });
});
