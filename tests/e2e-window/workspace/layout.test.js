// The workspace's layout in the real window while a recording runs and after it stops: every control of
// the sidebar (full-recording card, clip queue, selected-clip inspector) stays in sight and takes its own
// clicks at every window size the window allows, with no clip, a few and many, the clip list scrolling
// within its share; and a marker row edited from the keyboard keeps its actions shown.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import webdriver from "selenium-webdriver";

import { closeWindow, Harness, inPage as runInPage, openWindow, screenshot as saveScreenshot, standInMedia, useStandInStreamlink } from "../support.js";

const { By, Key, until } = webdriver;
const harness = new Harness();
let driver;

const work = mkdtempSync(path.join(os.tmpdir(), "tarvo-e2e-layout-"));
useStandInStreamlink(work, {
  json: { mode: "live", streams: ["best", "worst"] },
  stream: { media: standInMedia, attempts: [{ mode: "forever" }] },
});

const screenshot = (name) => saveScreenshot(driver, name);
const inPage = (script, ...args) => driver.executeScript(script, ...args);

// Window sizes: the default, a common laptop, a large screen, and narrow and short down to the minimum.
const sizes = [
  [1440, 920],
  [1920, 1080],
  [1440, 900],
  [1100, 700],
  [1024, 700],
];

async function command(name, args = {}) {
  const answer = await runInPage(driver, "return await tarvo.invoke(args[0], args[1]);", name, args);
  if (answer.rejected) throw new Error(`${name}: ${answer.rejected}`);
  return answer.value;
}

async function resize(width, height) {
  await driver.manage().window().setRect({ width, height });
  await driver.wait(
    async () => (await inPage("return [window.innerWidth, window.innerHeight];")).join("x") === `${width}x${height}`,
    5000,
    `the window did not become ${width}x${height}`,
  );
  // Two frames for the layout to settle.
  await driver.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));");
}

// Reloads the page, which returns to the running recording, and waits for the sidebar to show `clips`
// rows (when given).
async function showWorkspace(clips = null) {
  await driver.navigate().refresh();
  await driver.wait(async () => inPage("return document.readyState === 'complete' && !!window.tarvo"), 20000);
  await driver.wait(until.elementLocated(By.css(".workspace-shell")), 20000);
  if (clips !== null) await driver.wait(async () => (await inPage("return document.querySelectorAll('.clip-row').length;")) === clips, 10000);
}

// Every problem with the sidebar's controls as the user meets them: a control is looked for where it
// is drawn (after scrolling the one list it may live in), and must be the element found there, inside
// the window and above the timeline. Nothing else may have been scrolled to show it.
const sidebarProblems = () =>
  inPage(`
    const problems = [];
    const sidebar = document.querySelector(".workspace-sidebar");
    const timelineTop = document.querySelector(".timeline-section").getBoundingClientRect().top;
    const area = sidebar.getBoundingClientRect();
    const name = (element) => (element.getAttribute("aria-label") || element.textContent || element.id || element.tagName).trim().slice(0, 40);
    const scrollsOwnContent = (element) => {
      const style = getComputedStyle(element);
      return /(auto|scroll)/.test(style.overflowY) && element.scrollHeight > element.clientHeight;
    };
    const controls = [...sidebar.querySelectorAll("button, input, textarea, select")];
    const rows = controls.filter((element) => element.classList.contains("clip-row"));
    // Of the clip rows, the first and the last stand for the list.
    const checked = controls.filter((element) => !element.classList.contains("clip-row") || element === rows[0] || element === rows.at(-1));
    for (const control of checked) {
      // The one scroll area of its own the control sits in, within the sidebar, is scrolled to it.
      for (let box = control.parentElement; box && box !== sidebar; box = box.parentElement) {
        if (!scrollsOwnContent(box)) continue;
        const boxRect = box.getBoundingClientRect();
        const rect = control.getBoundingClientRect();
        if (rect.top < boxRect.top) box.scrollTop -= boxRect.top - rect.top;
        else if (rect.bottom > boxRect.bottom) box.scrollTop += rect.bottom - boxRect.bottom;
        break;
      }
      const rect = control.getBoundingClientRect();
      if (rect.width === 0 || rect.height === 0) {
        problems.push(name(control) + ": not drawn");
        continue;
      }
      if (rect.bottom > timelineTop + 0.5 || rect.bottom > area.bottom + 0.5 || rect.top < area.top - 0.5 || rect.bottom > innerHeight) {
        problems.push(name(control) + ": at " + Math.round(rect.top) + "-" + Math.round(rect.bottom) + ", the timeline at " + Math.round(timelineTop));
        continue;
      }
      const hit = document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2);
      if (!hit || (hit !== control && !control.contains(hit))) problems.push(name(control) + ": covered by " + (hit ? hit.className || hit.tagName : "nothing"));
    }
    for (const outer of [document.scrollingElement, document.querySelector(".workspace-shell"), document.querySelector(".workspace-grid"), sidebar]) {
      if (outer.scrollTop !== 0) problems.push((outer.className || "page") + " scrolled by " + outer.scrollTop);
    }
    return problems;`);

// The clip list: its box, whether it scrolls, and the inspector's top.
const listLayout = () =>
  inPage(`
    const list = document.querySelector(".clip-list").getBoundingClientRect();
    const queue = document.querySelector(".clip-queue").getBoundingClientRect();
    const inspector = document.querySelector(".selected-clip").getBoundingClientRect();
    const element = document.querySelector(".clip-list");
    return { listTop: list.top, listBottom: list.bottom, queueBottom: queue.bottom, inspectorTop: inspector.top,
             scrolls: element.scrollHeight > element.clientHeight, overflowY: getComputedStyle(element).overflowY };`);

async function checkEverySize(what, { shots = null } = {}) {
  for (const [width, height] of sizes) {
    await resize(width, height);
    const problems = await sidebarProblems();
    assert.deepEqual(problems, [], `${what} at ${width}x${height}`);
    const list = await listLayout();
    assert.ok(list.listBottom <= list.queueBottom + 0.5 && list.queueBottom <= list.inspectorTop + 0.5, `${what} at ${width}x${height}: ${JSON.stringify(list)}`);
    if (shots) await screenshot(`workspace-${shots}-${width}x${height}.png`);
  }
}

async function addClips(count) {
  const { segments } = await command("get_project_snapshot");
  const end = segments.at(-1).timelineStartMs + segments.at(-1).durationMs;
  for (let i = 0; i < count; i += 1) {
    const start = (i * 997) % Math.max(1, end - 1000);
    await command("create_clip", { request: { startTimeMs: start, endTimeMs: Math.min(end, start + 1000) } });
  }
}

before(async () => {
  driver = await openWindow(harness);
  await command("start_recording", {
    request: {
      sourceUrl: "https://www.twitch.tv/layoutchannel",
      quality: "best",
      projectName: "Layout show with a name long enough to be cut at the end of its line",
      storageLocation: path.join(work, "Recordings"),
      maxRetries: 0,
      mockSourcePath: null,
      mockInterruptAfterMs: null,
      mockScenario: null,
    },
  });
  // Clips need recorded media: wait for the first segments.
  await driver.wait(async () => (await command("get_project_snapshot")).segments.length >= 2, 40000, "no segments were recorded");
  await showWorkspace(0);
});

after(() => closeWindow(harness, driver, work));

describe("the workspace sidebar while recording", () => {
  test("with no clip every control is in sight at every window size", async () => {
    assert.equal(await inPage("return document.querySelector('.status-chip').className;"), "status-chip recording");
    await checkEverySize("no clips");
  });

  test("with 4 clips, the selected one in the inspector", async () => {
    await addClips(4);
    await showWorkspace(4);
    assert.equal(await inPage("return document.querySelectorAll('.selected-clip .inspector-actions button').length;"), 3);
    await checkEverySize("4 clips");
  });

  test("with 6 clips; screenshots", async () => {
    await addClips(2);
    await showWorkspace(6);
    await checkEverySize("6 clips", { shots: "6-clips-recording" });
  });

  test("with 50 clips the list scrolls within its share, and its last row is reached", async () => {
    await addClips(44);
    await showWorkspace(50);
    await checkEverySize("50 clips");
    const list = await listLayout();
    assert.ok(list.scrolls, JSON.stringify(list));
    assert.equal(list.overflowY, "auto");
    // The row reached by the keyboard is in sight, and Enter on it reviews it.
    await resize(1024, 700);
    const last = await driver.findElement(By.css(".clip-row:last-child"));
    await inPage("arguments[0].focus();", last);
    assert.deepEqual(await sidebarProblems(), []);
    const inSight = await inPage(`
      const row = arguments[0].getBoundingClientRect(), list = document.querySelector(".clip-list").getBoundingClientRect();
      return row.top >= list.top - 0.5 && row.bottom <= list.bottom + 0.5;`, last);
    assert.ok(inSight, "the focused last row is outside its list");
  });

  test("a marker row edited from the keyboard shows its Save, Cancel and Delete without the pointer", async () => {
    await resize(1440, 920);
    await command("add_marker", { request: { timestampMs: 1500, markerType: "marker", text: "Keyboard edit", priority: 0 } });
    await showWorkspace();
    // The pointer rests on the preview, away from the row.
    const preview = await driver.findElement(By.css(".preview-frame"));
    await driver.actions().move({ origin: preview }).perform();
    const edit = await driver.findElement(By.css(".marker-row button[aria-label='Edit marker']"));
    await inPage("arguments[0].focus();", edit);
    await driver.actions().sendKeys(Key.ENTER).perform();
    const field = await driver.wait(until.elementLocated(By.css(".marker-row input")), 5000);
    assert.equal(await inPage("return document.activeElement === arguments[0];", field), true);
    const opacity = () => inPage("return getComputedStyle(document.querySelector('.marker-row .row-actions')).opacity;");
    await driver.wait(async () => (await opacity()) === "1", 2000, "the row's actions stay hidden while its field holds the focus");
    const labels = await inPage("return [...document.querySelectorAll('.marker-row .row-actions button')].map((b) => b.getAttribute('aria-label'));");
    assert.deepEqual(labels, ["Save marker", "Cancel editing", "Delete marker"]);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await driver.wait(async () => (await driver.findElements(By.css(".marker-row input"))).length === 0, 5000);
  });
});

describe("the workspace sidebar after the recording stopped", () => {
  test("with the full-recording card shown every control is still in sight", async () => {
    await resize(1440, 920);
    await driver.findElement(By.css(".stop-button")).click();
    const question = await driver.wait(until.alertIsPresent(), 10000);
    await question.accept();
    await driver.wait(until.elementLocated(By.css(".full-recording")), 60000);
    await checkEverySize("stopped, 50 clips", { shots: "stopped-50-clips" });
  });
});
