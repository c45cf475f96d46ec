// A recording started from the launch view in the real window: the stand-in streamlink plays a generated
// stream into the real FFmpeg segmenter, the workspace follows its segments, a reload finds the running
// recording again, and Stop (after its question) ends it.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import webdriver from "selenium-webdriver";

import { Harness, programPath } from "./support.js";

const { By, Key, until } = webdriver;
const repository = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const harness = new Harness();
let driver;

const work = mkdtempSync(path.join(os.tmpdir(), "tarvo-e2e-recording-"));
const storage = path.join(work, "Recordings");
const planPath = path.join(work, "plan.json");
const runLog = path.join(work, "streamlink-args.log");
writeFileSync(
  planPath,
  JSON.stringify({
    log: runLog,
    json: { mode: "live", streams: ["720p60", "best", "1080p60", "worst"] },
    // The generated source the other stand-in tests share (made on first use), played until killed.
    stream: {
      media: path.join(path.dirname(programPath), "test-tmp", "media", "stream-2s-keyframes.ts"),
      attempts: [{ mode: "forever" }],
    },
  }),
);
process.env.TARVO_STREAMLINK_PATH = path.join(repository, "tests/fakes/streamlink");
process.env.TARVO_FAKE_STREAMLINK_PLAN = planPath;

async function screenshot(name) {
  await driver.executeAsyncScript(
    "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 250)));",
  );
  const folder = process.env.TARVO_E2E_ARTIFACTS || path.join(harness.home, "artifacts");
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, name), Buffer.from(await driver.takeScreenshot(), "base64"));
}

async function replaceText(element, text) {
  await element.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
  if (text) await element.sendKeys(text);
}

const textOf = (selector) => driver.executeScript(`return document.querySelector(arguments[0])?.textContent ?? null;`, selector);
const statusChip = () => driver.executeScript(`return document.querySelector(".status-chip")?.className ?? null;`);

before(async () => {
  await harness.start();
  driver = await harness.session();
  await driver.wait(until.elementLocated(By.css(".launch-shell")), 20000);
});

after(async () => {
  if (driver) await driver.quit().catch(() => {});
  await harness.stop();
  rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

describe("a recording from the launch view", () => {
  test("Start recording sends the resolved channel and opens its workspace", async () => {
    await driver.wait(async () => (await driver.findElements(By.css(".dependency-row.found"))).length === 3, 20000);
    await replaceText(driver.findElement(By.id("source-url")), "https://www.twitch.tv/SomeChannel");
    await driver.findElement(By.css(".resolve-button")).click();
    await driver.wait(until.elementLocated(By.css(".source-facts .live-text")), 20000);
    await replaceText(driver.findElement(By.id("project-name")), "Window show");
    // Typed over the selection: an emptied storage field would refill with the default at once.
    const field = driver.findElement(By.id("storage-location"));
    await field.sendKeys(Key.chord(Key.CONTROL, "a"));
    await field.sendKeys(storage);
    assert.equal(await field.getAttribute("value"), storage);
    await driver.findElement(By.css(".start-button")).click();

    await driver.wait(until.elementLocated(By.css(".workspace-shell")), 30000);
    assert.equal(await textOf(".project-identity strong"), "Window show");
    assert.equal(await textOf(".project-identity span"), "twitch / somechannel / best");
    // The project folder was made in the chosen storage, named after the project.
    assert.ok(existsSync(path.join(storage, "Window show", "project.db")), readdirSync(storage).join(","));
    // Streamlink records the channel's normalized address (not the typed text) in the chosen quality.
    const streamRun = await driver.wait(
      async () =>
        existsSync(runLog) &&
        readFileSync(runLog, "utf8")
          .split("\n")
          .filter(Boolean)
          .map((line) => JSON.parse(line))
          .find((run) => run.argv[0] === "--stdout"),
      20000,
    );
    assert.deepEqual(streamRun.argv.slice(3), ["https://www.twitch.tv/somechannel", "best"]);
  });

  test("follows the recording: status, segments, elapsed time and disk use", async () => {
    await driver.wait(async () => (await statusChip()) === "status-chip recording", 30000);
    // The first segments are indexed a few seconds in; each one moves the clock and the disk figure.
    await driver.wait(async () => (await textOf(".metric-time")) >= "00:00:04", 40000);
    assert.match(await textOf(".disk-metric"), /^\d+(\.\d+)? (B|KB|MB)$/);
    assert.notEqual(await textOf(".disk-metric"), "0 B");
    assert.ok(await driver.findElement(By.css(".stop-button")).isEnabled());
    await screenshot("workspace-recording-1440x920.png");
  });

  test("after a reload the page returns to the recording that still runs", async () => {
    const before = await textOf(".metric-time");
    await driver.navigate().refresh();
    await driver.wait(async () => driver.executeScript("return document.readyState === 'complete' && !!window.tarvo"), 20000);
    await driver.wait(until.elementLocated(By.css(".workspace-shell")), 20000);
    assert.equal(await textOf(".project-identity strong"), "Window show");
    assert.equal(await statusChip(), "status-chip recording");
    assert.ok((await textOf(".metric-time")) >= before, `${await textOf(".metric-time")} after ${before}`);
    await driver.findElement(By.css(".stop-button"));
  });

  test("Stop asks first; declined it records on, confirmed it ends the recording", async () => {
    await driver.findElement(By.css(".stop-button")).click();
    let question = await driver.wait(until.alertIsPresent(), 10000);
    assert.equal(await question.getText(), "Stop this recording? Completed segments and project data will be preserved.");
    await question.dismiss();
    assert.equal(await statusChip(), "status-chip recording");

    await driver.findElement(By.css(".stop-button")).click();
    question = await driver.wait(until.alertIsPresent(), 10000);
    await question.accept();
    await driver.wait(until.elementLocated(By.xpath("//button[normalize-space()='New capture']")), 60000);
    assert.notEqual(await statusChip(), "status-chip recording");
    assert.equal((await driver.findElements(By.css(".stop-button"))).length, 0);
    await screenshot("workspace-stopped-1440x920.png");

    await driver.findElement(By.xpath("//button[normalize-space()='New capture']")).click();
    await driver.wait(until.elementLocated(By.css(".launch-shell")), 10000);
    assert.equal(await driver.findElement(By.id("source-url")).getAttribute("value"), "");
  });
});
