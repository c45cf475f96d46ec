// The launch view in the real window: the tools the program found, a channel URL resolved through the
// stand-in streamlink, the quick URL check, and screenshots at the window's size and at 1100 px wide.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import webdriver from "selenium-webdriver";

import { closeWindow, Harness, openWindow, pickInNextDialog, replaceText, screenshot as saveScreenshot, standInRuns, useStandInStreamlink } from "./support.js";

const { By, Key, until } = webdriver;
const harness = new Harness();
let driver;

// The program finds its tools through the override variables; streamlink is the stand-in, which answers
// "--json" for a live channel from its plan and never touches the network.
const planFolder = mkdtempSync(path.join(os.tmpdir(), "tarvo-e2e-launch-"));
const slowChannel = "https://www.twitch.tv/slowchannel";
const runLog = useStandInStreamlink(planFolder, {
  json: {
    mode: "live",
    streams: ["720p60", "best", "160p", "1080p60", "worst"],
    // A resolver that would take half a minute: long enough to be canceled.
    by_url: { [slowChannel]: { delay_ms: 30000 } },
  },
});

const screenshot = (name) => saveScreenshot(driver, name);

const text = (selector) => driver.findElement(By.css(selector)).getText();

before(async () => {
  driver = await openWindow(harness);
});

after(() => closeWindow(harness, driver, planFolder));

describe("the launch view", () => {
  test("lists the three tools the program found, with their versions and paths", async () => {
    await driver.wait(async () => (await driver.findElements(By.css(".dependency-row"))).length === 3, 20000);
    const rows = await driver.executeScript(`
      return [...document.querySelectorAll(".dependency-row")].map((row) => ({
        className: row.className,
        name: row.querySelector("strong").textContent,
        version: row.querySelector(".dependency-status").textContent,
        detail: row.querySelector("small").textContent,
      }));`);
    assert.deepEqual(
      rows.map((row) => [row.name, row.className]),
      [
        ["streamlink", "dependency-row found"],
        ["ffmpeg", "dependency-row found"],
        ["ffprobe", "dependency-row found"],
      ],
    );
    assert.equal(rows[0].version, "streamlink 5.2.1");
    assert.equal(rows[0].detail, process.env.TARVO_STREAMLINK_PATH);
    assert.match(rows[1].version, /^ffmpeg version /);
    assert.match(rows[2].version, /^ffprobe version /);
  });

  test("fills the storage field with the default location under the user's documents", async () => {
    const storage = driver.findElement(By.id("storage-location"));
    await driver.wait(async () => (await storage.getAttribute("value")) !== "", 10000);
    assert.match(await storage.getAttribute("value"), /Tarvo Projects$/);
  });

  test("shows the quick check's messages under the URL field and keeps Resolve disabled", async () => {
    const url = driver.findElement(By.id("source-url"));
    const resolve = driver.findElement(By.css(".resolve-button"));
    for (const [typed, message] of [
      ["https://www.twitch.tv/somechannel/videos", "Use a Twitch or Kick channel homepage URL."],
      ["https://example.com/somechannel", "Use a Twitch or Kick channel homepage URL."],
      ["twitch.tv/somechannel", "Enter a full Twitch or Kick channel URL."],
    ]) {
      await replaceText(url, typed);
      assert.equal(await text(".source-field .field-error"), message);
      assert.equal(await url.getAttribute("aria-invalid"), "true");
      assert.equal(await resolve.isEnabled(), false);
    }
    await screenshot("launch-invalid-url-1440.png");
    await replaceText(url, "");
    assert.equal((await driver.findElements(By.css(".field-error"))).length, 0);
  });

  test("resolves a live channel to its qualities, best first, and names the project", async () => {
    const url = driver.findElement(By.id("source-url"));
    await replaceText(url, "https://www.twitch.tv/SomeChannel/");
    await driver.findElement(By.css(".resolve-button")).click();
    await driver.wait(until.elementLocated(By.css(".source-facts .live-text")), 20000);

    const facts = await driver.executeScript(
      `return [...document.querySelectorAll(".source-facts strong")].map((cell) => cell.textContent);`,
    );
    assert.equal(facts[1].toLowerCase(), "somechannel");
    assert.equal(facts[2], "Live");
    const options = await driver.executeScript(`return [...document.getElementById("quality").options].map((o) => o.value);`);
    assert.equal(options[0], "best");
    assert.ok(options.indexOf("1080p60") < options.indexOf("720p60"), options.join(","));
    assert.equal(await driver.findElement(By.id("quality")).getAttribute("value"), "best");
    assert.match(await driver.findElement(By.id("project-name")).getAttribute("value"), /^somechannel_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}$/i);
    assert.equal(await driver.findElement(By.css(".start-button")).isEnabled(), true);
    assert.equal((await driver.findElements(By.css(".inline-notice.error"))).length, 0);

    await driver.manage().window().setRect({ width: 1440, height: 920 });
    await screenshot("launch-resolved-1440x920.png");
    await driver.manage().window().setRect({ width: 1100, height: 920 });
    await driver.wait(
      async () => driver.executeScript("return innerWidth <= 1100 && document.querySelector('.launch-header').getBoundingClientRect().right <= innerWidth;"),
      5000,
    );
    await screenshot("launch-resolved-1100.png");
    await driver.manage().window().setRect({ width: 1440, height: 920 });
  });

  test("on a 1366x768 screen the whole form is in view; in the smallest window the focus brings each control into view", async () => {
    // The form as the user sees it after resolving: every control and the rights line inside the
    // window, found at its own centre, and nothing scrolled.
    const formProblems = () =>
      driver.executeScript(`
        const problems = [];
        const parts = [...document.querySelectorAll(".launch-header button, .capture-form :is(input, select, button), .rights-notice")];
        for (const part of parts) {
          const rect = part.getBoundingClientRect();
          const name = (part.id || part.getAttribute("aria-label") || part.textContent).trim().slice(0, 30);
          if (rect.top < -0.5 || rect.bottom > innerHeight + 0.5 || rect.left < -0.5 || rect.right > innerWidth + 0.5) {
            problems.push(name + " at " + Math.round(rect.top) + "-" + Math.round(rect.bottom) + " in a window " + innerHeight + " px high");
            continue;
          }
          const hit = document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2);
          if (!hit || (hit !== part && !part.contains(hit))) problems.push(name + " covered by " + (hit ? hit.className || hit.tagName : "nothing"));
        }
        if (document.scrollingElement.scrollTop !== 0) problems.push("the page scrolled by " + document.scrollingElement.scrollTop);
        return problems;`);
    const resize = async (width, height) => {
      await driver.manage().window().setRect({ width, height });
      await driver.wait(async () => (await driver.executeScript("return innerWidth + 'x' + innerHeight;")) === `${width}x${height}`, 5000);
      await driver.executeScript("scrollTo(0, 0);");
    };
    await resize(1366, 768);
    assert.equal(await driver.findElement(By.css(".start-button")).isEnabled(), true);
    assert.deepEqual(await formProblems(), []);
    await screenshot("launch-resolved-1366x768.png");

    // The smallest window may scroll: each control reached by Tab (and back by Shift+Tab) is brought
    // into view, whole and uncovered.
    await resize(1024, 700);
    await screenshot("launch-resolved-1024x700.png");
    const focused = () =>
      driver.executeScript(`
        const element = document.activeElement;
        const rect = element.getBoundingClientRect();
        const hit = document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2);
        return {
          name: (element.id || element.getAttribute("aria-label") || element.textContent).trim().slice(0, 30),
          inForm: !!element.closest(".launch-header, .capture-form"),
          inView: rect.top >= -0.5 && rect.bottom <= innerHeight + 0.5,
          free: !!hit && (hit === element || element.contains(hit)),
        };`);
    await driver.executeScript("document.querySelector('.launch-header button').focus();");
    const reached = [];
    for (const key of [webdriver.Key.TAB, webdriver.Key.SHIFT]) {
      for (let step = 0; step < 12; step += 1) {
        const now = await focused();
        if (!now.inForm) break;
        reached.push(now.name);
        assert.ok(now.inView && now.free, `${now.name} focused ${now.inView ? "but covered" : "out of view"} at 1024x700`);
        if (key === webdriver.Key.TAB) await driver.actions().sendKeys(webdriver.Key.TAB).perform();
        else await driver.actions().keyDown(webdriver.Key.SHIFT).sendKeys(webdriver.Key.TAB).keyUp(webdriver.Key.SHIFT).perform();
      }
      // Back into the form from below for the way up.
      if (key === webdriver.Key.TAB) await driver.actions().keyDown(webdriver.Key.SHIFT).sendKeys(webdriver.Key.TAB).keyUp(webdriver.Key.SHIFT).perform();
    }
    for (const name of ["source-url", "quality", "project-name", "max-retries", "storage-location", "Start recording"]) {
      assert.ok(reached.includes(name), `${name} never reached by the keyboard: ${reached.join(", ")}`);
    }
    await driver.manage().window().setRect({ width: 1440, height: 920 });
  });

  test("shows the back end's own message for a channel it refuses", async () => {
    const url = driver.findElement(By.id("source-url"));
    // Passes the page's quick check (one path part on a channel host); the back end decides finally.
    await replaceText(url, "https://www.twitch.tv/bad*name");
    await driver.findElement(By.css(".resolve-button")).click();
    const notice = await driver.wait(until.elementLocated(By.css(".inline-notice.error")), 20000);
    assert.equal(await notice.getText(), "The channel name is not valid");
    const status = await driver.executeScript(`return document.querySelectorAll(".source-facts strong")[2].textContent;`);
    assert.equal(status, "Not checked");
    await screenshot("launch-backend-error-1440.png");
  });

  test("cancels a running resolution: the back end's text, the resolver ended, Resolve back", async () => {
    const url = driver.findElement(By.id("source-url"));
    await replaceText(url, slowChannel);
    await driver.findElement(By.css(".resolve-button")).click();
    // Cancel only once the resolver runs, so that the back end has a resolution to cancel.
    const resolverRun = () => standInRuns(runLog).find((run) => run.argv[0] === "--json" && run.argv[1] === slowChannel);
    const run = await driver.wait(async () => resolverRun(), 20000);
    const status = () => driver.executeScript(`return document.querySelectorAll(".source-facts strong")[2].textContent;`);
    assert.equal(await status(), "Resolving…");

    await driver.findElement(By.css(".resolve-button.cancel")).click();
    const notice = await driver.wait(until.elementLocated(By.css(".inline-notice.error")), 20000);
    assert.equal(await notice.getText(), "The requested operation was canceled");
    const resolve = driver.findElement(By.css(".resolve-button"));
    assert.equal(await resolve.getText(), "Resolve");
    assert.equal(await resolve.isEnabled(), true);
    assert.equal(await status(), "Not checked");
    // The canceled resolver does not run on for its thirty seconds.
    await driver.wait(async () => {
      try {
        process.kill(run.pid, 0);
        return false;
      } catch {
        return true;
      }
    }, 10000);
  });

  test("in the smallest window, Open project's error shows inside the window, where the user looks", async () => {
    await driver.manage().window().setRect({ width: 1024, height: 700 });
    await driver.wait(async () => (await driver.executeScript("return innerWidth + 'x' + innerHeight;")) === "1024x700", 5000);
    // The user is at the top of the page, where "Open project" is, and picks a folder without a project.
    await driver.executeScript("scrollTo(0, 0);");
    const empty = path.join(planFolder, "not-a-project");
    mkdirSync(empty);
    await pickInNextDialog(driver, empty);
    await driver.findElement(By.xpath("//button[normalize-space()='Open project']")).click();
    // The press first clears the notice left by the last step, and the new one comes with the back end's
    // answer: until then there is no notice to read.
    const notice = () => driver.executeScript("return document.querySelector('.inline-notice.error')?.textContent ?? null;");
    await driver.wait(async () => (await notice()) === "The selected folder does not contain project.db", 20000);
    const box = await driver.executeScript(`
      const notice = document.querySelector(".inline-notice.error").getBoundingClientRect();
      return { top: notice.top, bottom: notice.bottom, height: innerHeight };`);
    assert.ok(box.top >= 0 && box.bottom <= box.height, `the error is drawn at ${Math.round(box.top)}-${Math.round(box.bottom)} in a window ${box.height} px high`);
    await screenshot("launch-open-project-error-1024x700.png");
    await driver.manage().window().setRect({ width: 1440, height: 920 });
  });
});
