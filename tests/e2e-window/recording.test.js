// A recording started from the launch view in the real window: the stand-in streamlink plays a generated
// stream into the real FFmpeg segmenter, the workspace follows its segments, a reload finds the running
// recording again, and Stop (after its question) ends it.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readdirSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import webdriver from "selenium-webdriver";

import { closeWindow, fillLaunchForm, Harness, openWindow, screenshot as saveScreenshot, standInMedia, streamRuns, useStandInStreamlink } from "./support.js";
import { waitForQuestion } from "./question.js";

const { By, until } = webdriver;
const harness = new Harness();
let driver;

const work = mkdtempSync(path.join(os.tmpdir(), "tarvo-e2e-recording-"));
const storage = path.join(work, "Recordings");
const runLog = useStandInStreamlink(work, {
  json: { mode: "live", streams: ["720p60", "best", "1080p60", "worst"] },
  // The generated source the other stand-in tests share, played until killed.
  stream: { media: standInMedia, attempts: [{ mode: "forever" }] },
});

const screenshot = (name) => saveScreenshot(driver, name);

const textOf = (selector) => driver.executeScript(`return document.querySelector(arguments[0])?.textContent ?? null;`, selector);
const statusChip = () => driver.executeScript(`return document.querySelector(".status-chip")?.className ?? null;`);

before(async () => {
  driver = await openWindow(harness);
});

after(() => closeWindow(harness, driver, work));

describe("a recording from the launch view", () => {
  test("Start recording sends the resolved channel and opens its workspace", async () => {
    await fillLaunchForm(driver, { url: "https://www.twitch.tv/SomeChannel", projectName: "Window show", storage });
    assert.equal(await driver.findElement(By.id("storage-location")).getAttribute("value"), storage);
    await driver.findElement(By.css(".start-button")).click();

    await driver.wait(until.elementLocated(By.css(".workspace-shell")), 30000);
    // From the start's answer on (seconds before the first segment) the workspace shows a recording:
    // its status, Stop, and neither "New capture" nor the full-recording card.
    const shown = await driver.executeScript(`return {
      chip: document.querySelector(".status-chip").className,
      stop: !!document.querySelector(".stop-button"),
      newCapture: [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "New capture"),
      card: !!document.querySelector(".full-recording"),
    };`);
    assert.match(shown.chip, /^status-chip (starting|recording)$/);
    assert.deepEqual({ stop: shown.stop, newCapture: shown.newCapture, card: shown.card }, { stop: true, newCapture: false, card: false });
    assert.equal(await textOf(".project-identity strong"), "Window show");
    assert.equal(await textOf(".project-identity span"), "twitch / somechannel / best");
    // The project folder was made in the chosen storage, named after the project.
    assert.ok(existsSync(path.join(storage, "Window show", "project.db")), readdirSync(storage).join(","));
    // Streamlink records the channel's normalized address (not the typed text) in the chosen quality.
    const streamRun = await driver.wait(async () => streamRuns(runLog)[0], 20000);
    assert.deepEqual(streamRun.argv.slice(-2), ["https://www.twitch.tv/somechannel", "best"]);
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
    let question = await waitForQuestion(driver);
    // The program's own title over the question, and no dialog of the web view's (titled by its page address).
    assert.equal(await question.getTitle(), "Tarvo");
    assert.equal(await question.getText(), "Stop this recording? Completed segments and project data will be preserved.");
    await assert.rejects(driver.switchTo().alert(), (error) => error instanceof webdriver.error.NoSuchAlertError);
    await screenshot("stop-question-1440x920.png");
    await question.dismiss();
    assert.equal(await statusChip(), "status-chip recording");

    await driver.findElement(By.css(".stop-button")).click();
    question = await waitForQuestion(driver);
    await question.accept();
    await driver.wait(until.elementLocated(By.xpath("//button[normalize-space()='New capture']")), 60000);
    assert.notEqual(await statusChip(), "status-chip recording");
    assert.equal((await driver.findElements(By.css(".stop-button"))).length, 0);
    await screenshot("workspace-stopped-1440x920.png");

    await driver.findElement(By.xpath("//button[normalize-space()='New capture']")).click();
    await driver.wait(until.elementLocated(By.css(".launch-shell")), 10000);
    assert.equal(await driver.findElement(By.id("source-url")).getAttribute("value"), "");
  });

  test("a recording that runs while the launch view is shown is offered there, and leads back", async () => {
    // Begun without this view (as by another window's page): the view learns of it from its reports.
    const started = await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.tarvo.invoke("start_recording", { request: {
         sourceUrl: "https://www.twitch.tv/somechannel", quality: "best", projectName: "Hidden show",
         storageLocation: arguments[0], maxRetries: 0, mockSourcePath: null, mockInterruptAfterMs: null, mockScenario: null } })
         .then((snapshot) => done(snapshot.project.name), (error) => done("failed: " + error));`,
      storage,
    );
    assert.equal(started, "Hidden show");
    const notice = await driver.wait(until.elementLocated(By.css(".running-recording")), 20000);
    assert.match(await notice.getText(), /^Recording in progress: Hidden show\s*Back to recording$/);
    await screenshot("launch-running-recording.png");
    await driver.findElement(By.xpath("//button[normalize-space()='Back to recording']")).click();
    await driver.wait(until.elementLocated(By.css(".workspace-shell")), 10000);
    assert.equal(await textOf(".project-identity strong"), "Hidden show");
    await driver.findElement(By.css(".stop-button")).click();
    await (await waitForQuestion(driver)).accept();
    await driver.wait(until.elementLocated(By.xpath("//button[normalize-space()='New capture']")), 60000);
  });
});
