// The workspace's layout in the real window while a recording runs and after it stops: every control of
// the sidebar (full-recording card, clip queue, selected-clip inspector) stays in sight and takes its own
// clicks at every window size the window allows, with no clip, a few and many, the clip list scrolling
// within its share; and a marker row edited from the keyboard keeps its actions shown. With many clips
// of long titles: the queue keeps two rows and the selected one in sight, every inspector field can be
// read whole; the clip editor leaves every control free of the account button and takes typed numbers
// as typed; and the note dialog keeps the keyboard to itself.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import webdriver from "selenium-webdriver";

import { closeWindow, Harness, inPage as runInPage, openWindow, screenshot as saveScreenshot, standInMedia, useStandInStreamlink } from "../support.js";
import { waitForQuestion } from "../question.js";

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

// The queue as the user sees it: how many whole rows its list has room for, and whether the selected
// row is in its sight.
const queueInSight = () =>
  inPage(`
    const list = document.querySelector(".clip-list");
    const top = list.getBoundingClientRect().top + list.clientTop, bottom = top + list.clientHeight;
    const whole = (row) => { const box = row.getBoundingClientRect(); return box.top >= top - 0.5 && box.bottom <= bottom + 0.5; };
    const rows = [...list.querySelectorAll(".clip-row")];
    const selected = list.querySelector(".clip-row.selected");
    const rowHeight = rows.length ? rows[0].getBoundingClientRect().height : 1;
    return { rows: rows.length, room: Math.floor((list.clientHeight + 0.5) / rowHeight), selected: rows.indexOf(selected) + 1, selectedInSight: !!selected && whole(selected) };`);

// Every field of the inspector (its label and its control) that cannot be seen whole even when its
// scroll area is scrolled to it.
const inspectorFieldProblems = () =>
  inPage(`
    const problems = [];
    const body = document.querySelector(".inspector-body");
    if (!body) return problems;
    const top = body.getBoundingClientRect().top + body.clientTop, bottom = top + body.clientHeight;
    for (const field of body.querySelectorAll(".field")) {
      let box = field.getBoundingClientRect();
      if (box.top < top) body.scrollTop -= top - box.top;
      else if (box.bottom > bottom) body.scrollTop += box.bottom - bottom;
      box = field.getBoundingClientRect();
      if (box.top < top - 0.5 || box.bottom > bottom + 0.5) {
        problems.push(field.querySelector("label").textContent + ": " + Math.round(box.height) + " px high in " + Math.round(bottom - top) + " px");
      }
    }
    body.scrollTop = 0;
    return problems;`);

// Every problem with the clip editor's controls as the user meets them: each control (the trim rail's
// range and handles included) is looked for where it is drawn, after scrolling the tab's body to it,
// and must be inside the window and the element found there; the account button may cover none of
// the editor's working parts.
const editorProblems = () =>
  inPage(`
    const problems = [];
    const shell = document.querySelector(".clip-editor-shell");
    const name = (element) => (element.getAttribute("aria-label") || element.textContent || element.id || element.className || element.tagName).trim().slice(0, 40);
    const account = document.querySelector(".account-control").getBoundingClientRect();
    const overlaps = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
    for (const part of [".clip-editor-header", ".editor-transport", ".editor-inspector", ".editor-trim-heading", ".editor-trim-rail"]) {
      if (overlaps(account, document.querySelector(part).getBoundingClientRect())) problems.push("the account button overlaps " + part);
    }
    const body = document.querySelector(".editor-inspector-body");
    const controls = [...shell.querySelectorAll("button, input, textarea, select, .trim-handle, .editor-trim-range")];
    for (const control of controls) {
      if (body.contains(control)) {
        const top = body.getBoundingClientRect().top + body.clientTop, bottom = top + body.clientHeight;
        const box = control.getBoundingClientRect();
        if (box.top < top) body.scrollTop -= top - box.top;
        else if (box.bottom > bottom) body.scrollTop += box.bottom - bottom;
      }
      const rect = control.getBoundingClientRect();
      if (rect.width === 0 || rect.height === 0) continue;
      if (rect.top < -0.5 || rect.left < -0.5 || rect.bottom > innerHeight + 0.5 || rect.right > innerWidth + 0.5) {
        problems.push(name(control) + ": outside the window at " + Math.round(rect.left) + "," + Math.round(rect.top) + "-" + Math.round(rect.right) + "," + Math.round(rect.bottom));
        continue;
      }
      const hit = document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2);
      if (!hit || (hit !== control && !control.contains(hit))) problems.push(name(control) + ": covered by " + (hit ? hit.className || hit.tagName : "nothing"));
    }
    body.scrollTop = 0;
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
    const queue = await queueInSight();
    assert.ok(queue.room >= Math.min(2, queue.rows), `${what} at ${width}x${height}: the queue has room for ${queue.room} whole rows`);
    assert.deepEqual(await inspectorFieldProblems(), [], `${what} at ${width}x${height}: inspector fields`);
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

  test("with 32 clips of long titles the queue shows two rows and the newest, selected; screenshots", { timeout: 180000 }, async () => {
    await addClips(26);
    const { clips } = await command("get_project_snapshot");
    assert.equal(clips.length, 32);
    for (const [index, clip] of clips.entries()) {
      const title = `Clip ${index + 1}: the streamer's long reaction to the raid, with the chat going wild over it`;
      await command("update_clip", { request: { id: clip.id, title, notes: clip.notes, startTimeMs: clip.startTimeMs, endTimeMs: clip.endTimeMs } });
    }
    // Opened at the smallest and at the default size: the list starts at its top, the newest clip is
    // selected and must be brought into sight.
    for (const [width, height] of [sizes.at(-1), sizes[0]]) {
      await resize(width, height);
      await showWorkspace(32);
      // The list is scrolled to the selected row when the rows come, and again when its share of the
      // sidebar settles a frame or more later: until then the row may stand outside.
      let queue = null;
      await driver.wait(async () => (queue = await queueInSight()).selectedInSight, 5000).catch(() => {});
      assert.equal(queue.selected, 32);
      assert.ok(queue.selectedInSight, `at ${width}x${height} clip 32 is selected outside the queue's sight: ${JSON.stringify(queue)}`);
    }
    await checkEverySize("32 long-titled clips", { shots: "32-clips-recording" });
  });

  test("the clip editor in the smallest window: every control free, and the account button beside the trim rail", { timeout: 120000 }, async () => {
    await resize(1024, 700);
    await showWorkspace(32);
    await driver.findElement(By.xpath("//section[contains(@class,'selected-clip')]//button[normalize-space()='Edit clip']")).click();
    await driver.wait(until.elementLocated(By.css(".clip-editor-shell")), 10000);
    for (const [width, height] of [sizes.at(-1), [1100, 700], sizes[0]]) {
      await resize(width, height);
      for (const tab of ["canvas", "text", "audio", "details"]) {
        await driver.findElement(By.xpath(`//button[@role='tab' and normalize-space()='${tab}']`)).click();
        if (tab === "text" && (await driver.findElements(By.id("layer-text"))).length === 0) {
          await driver.findElement(By.css("button[aria-label='Add text']")).click();
        }
        assert.deepEqual(await editorProblems(), [], `the ${tab} tab at ${width}x${height}`);
        if (tab === "text") await screenshot(`editor-text-tab-${width}x${height}.png`);
      }
    }
  });

  test("every tab stop of the clip editor can be seen, with its focus ring", { timeout: 90000 }, async () => {
    await driver.findElement(By.xpath("//button[@role='tab' and normalize-space()='canvas']")).click();
    await inPage("document.querySelector('.editor-back').focus();");
    const stops = [];
    for (let i = 0; i < 60; i += 1) {
      await driver.actions().sendKeys(Key.TAB).perform();
      const stop = await inPage(`
        const element = document.activeElement;
        if (!element || element === document.body) return null;
        const rect = element.getBoundingClientRect();
        const hit = document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2);
        const style = getComputedStyle(element);
        return { name: (element.getAttribute("aria-label") || element.textContent || element.id || element.tagName).trim().slice(0, 30),
                 back: element.classList.contains("editor-back"),
                 seen: rect.width > 0 && rect.height > 0 && !!hit && (hit === element || element.contains(hit)),
                 ring: style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 1 };`);
      if (stop === null) continue;
      if (stop.back) break;
      stops.push(stop);
    }
    assert.ok(stops.length >= 15, `only ${stops.length} tab stops: ${JSON.stringify(stops)}`);
    assert.deepEqual(stops.filter((stop) => !stop.seen || !stop.ring), [], "tab stops that cannot be seen or show no ring");
  });

  test("the editor's End takes 30 typed after Start 21, not the clamped prefix", { timeout: 120000 }, async () => {
    // The end may run up to the recorded media the editor was given: 32 s of segments, then the
    // workspace anew with them.
    const recorded = async () => {
      const { segments } = await command("get_project_snapshot");
      return segments.length ? segments.at(-1).timelineStartMs + segments.at(-1).durationMs : 0;
    };
    await driver.wait(async () => (await recorded()) >= 32000, 90000, "the recording does not hold 32 s of segments yet");
    await showWorkspace(32);
    await driver.findElement(By.xpath("//section[contains(@class,'selected-clip')]//button[normalize-space()='Edit clip']")).click();
    await driver.wait(until.elementLocated(By.css(".clip-editor-shell")), 10000);
    await driver.findElement(By.xpath("//button[@role='tab' and normalize-space()='details']")).click();
    const start = driver.findElement(By.id("editor-start"));
    const end = driver.findElement(By.id("editor-end"));
    // The field's whole text selected as Ctrl+A does (a chord sent to an element arrives without Ctrl).
    const selectAll = async (field) => {
      await inPage("arguments[0].focus();", field);
      await driver.actions().keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).perform();
    };
    await selectAll(end);
    await driver.actions().sendKeys("31", Key.ENTER).perform();
    await selectAll(start);
    await driver.actions().sendKeys("21", Key.ENTER).perform();
    assert.deepEqual([await start.getAttribute("value"), await end.getAttribute("value")], ["21", "31"]);
    // As a person types: "3", a moment, then "0", then on to the next field.
    await selectAll(end);
    await driver.actions().sendKeys("3").perform();
    await driver.sleep(300);
    assert.equal(await end.getAttribute("value"), "3");
    await driver.actions().sendKeys("0").perform();
    await driver.sleep(300);
    await driver.actions().sendKeys(Key.TAB).perform();
    assert.equal(await end.getAttribute("value"), "30");
    assert.equal(await start.getAttribute("value"), "21");
    await driver.wait(async () => (await inPage("return document.querySelector('.editor-save-state').textContent;")) === "Saved", 10000);
    const { clips } = await command("get_project_snapshot");
    const stored = clips.at(-1);
    assert.deepEqual([stored.startTimeMs, stored.endTimeMs], [21000, 30000]);
    await driver.findElement(By.xpath("//button[normalize-space()='Back to capture']")).click();
    await driver.wait(until.elementLocated(By.css(".workspace-shell")), 10000);
  });

  test("the note dialog keeps Tab and Shift+Tab inside it; Stop behind it is never reached", { timeout: 60000 }, async () => {
    await resize(1440, 920);
    await showWorkspace();
    await inPage("document.activeElement?.blur();");
    await driver.actions().sendKeys("n").perform();
    const dialog = await driver.wait(until.elementLocated(By.css(".quick-dialog")), 5000);
    await driver.findElement(By.css(".quick-dialog textarea")).sendKeys("Seen from the keyboard");
    const focused = () =>
      inPage(`
        const element = document.activeElement;
        const style = getComputedStyle(element);
        return { inside: !!element.closest(".quick-dialog"), name: (element.getAttribute("aria-label") || element.textContent || element.tagName).trim().slice(0, 30),
                 ring: style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 1 };`);
    const seen = new Set();
    for (const keys of [[Key.TAB], [Key.SHIFT, Key.TAB]]) {
      for (let i = 0; i < 5; i += 1) {
        const press = driver.actions();
        for (const key of keys.slice(0, -1)) press.keyDown(key);
        press.sendKeys(keys.at(-1));
        for (const key of keys.slice(0, -1).reverse()) press.keyUp(key);
        await press.perform();
        const now = await focused();
        assert.ok(now.inside, `${keys.length > 1 ? "Shift+Tab" : "Tab"} ${i + 1} reached ${now.name} outside the dialog`);
        assert.ok(now.ring, `${now.name} shows no focus ring`);
        seen.add(now.name);
      }
    }
    assert.deepEqual([...seen].sort(), ["Close", "Add note", "Save note"].sort());
    assert.equal(await inPage("return document.querySelector('.status-chip').className;"), "status-chip recording");
    await dialog.findElement(By.css("button[aria-label='Close']")).click();
    await driver.wait(async () => (await driver.findElements(By.css(".quick-dialog"))).length === 0, 5000);
  });

  test("with 50 clips the list scrolls within its share, and its last row is reached", async () => {
    await addClips(18);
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
    const question = await waitForQuestion(driver);
    await question.accept();
    await driver.wait(until.elementLocated(By.css(".full-recording")), 60000);
    await checkEverySize("stopped, 50 clips", { shots: "stopped-50-clips" });
  });
});
