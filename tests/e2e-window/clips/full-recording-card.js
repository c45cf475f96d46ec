// The full-recording card in every state, in the smallest window and on common laptop screens: its
// title, its length and quality (or its state) and its buttons can be read and pressed, and a failed
// build's long FFmpeg message stays inside the card, wrapped and cut, covering nothing of the clip
// queue below, until Show all shows all of it at once. The completed state is the real build's; the other
// states arrive as the back end's own events would bring them, and a last "master-completed" brings
// the real record back.
import assert from "node:assert/strict";

import webdriver from "selenium-webdriver";

import { inPage, screenshot } from "../support.js";

const { By } = webdriver;

// As FFmpeg words a failure: several lines naming streams, addresses and the project's files.
export const longFailure =
  "FFmpeg exited with status 1: [mp4 @ 0x55d0c8a4e2c0] Could not find tag for codec pcm_s16le in stream #1, codec not currently " +
  "supported in container [out#0/mp4 @ 0x55d0c8a3f140] Could not write header (incorrect codec parameters ?): Invalid argument " +
  "Error opening output file /home/user/Documents/Tarvo Projects/cardchannel_2026-08-01_14-30/temp/full-recording.partial.mp4. " +
  "Error opening output files: Invalid argument";
const note =
  "The full recording leaves out 2 segments that were not recorded whole (recording/segment_000006.ts, recording/segment_000007.ts); their files are kept in the project folder.";

const sizes = [
  [1024, 700],
  [1280, 800],
  [1366, 768],
];

const completedDetail = /^\d\d:\d\d:\d\d · (original quality|optimized) MP4$/;

async function resize(driver, width, height) {
  await driver.manage().window().setRect({ width, height });
  await driver.wait(
    async () => (await driver.executeScript("return [innerWidth, innerHeight];")).join("x") === `${width}x${height}`,
    15000,
    `the window did not become ${width}x${height}`,
  );
  await driver.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));");
}

// Every way the card fails its user: the card outside the window or over the queue's heading; a text
// of it cut (an ellipsis, or lines running past the card with no way to read them); a button or text
// not found at its own centre (covered), or outside the card.
const cardProblems = (driver) =>
  driver.executeScript(`
    const problems = [];
    const card = document.querySelector(".full-recording");
    if (!card) return ["no card"];
    const box = card.getBoundingClientRect();
    const name = (element) => (element.textContent || element.className).trim().slice(0, 40);
    if (box.top < -0.5 || box.bottom > innerHeight + 0.5 || box.left < -0.5 || box.right > innerWidth + 0.5)
      problems.push("the card at " + [box.left, box.top, box.right, box.bottom].map(Math.round) + " in " + innerWidth + "x" + innerHeight);
    const heading = document.querySelector(".clip-queue .panel-heading").getBoundingClientRect();
    if (heading.top < box.bottom - 0.5) problems.push("the queue's heading at " + Math.round(heading.top) + ", above the card's end at " + Math.round(box.bottom));
    const parts = [card.querySelector(".full-recording-copy > strong"), ...card.querySelectorAll(".full-recording-copy > span, button, .master-backed")];
    for (const part of parts) {
      const rect = part.getBoundingClientRect();
      if (rect.width === 0 || rect.height === 0) { problems.push(name(part) + ": not drawn"); continue; }
      if (rect.left < box.left - 0.5 || rect.right > box.right + 0.5 || rect.top < box.top - 0.5 || rect.bottom > box.bottom + 0.5)
        problems.push(name(part) + ": outside the card");
      if (part.scrollWidth > part.clientWidth + 1) problems.push(name(part) + ": cut at its end");
      // A cut message must offer its whole text; one shown whole may scroll in its own box.
      const scrolls = /(auto|scroll)/.test(getComputedStyle(part).overflowY);
      if (part.scrollHeight > part.clientHeight + 1 && !scrolls && !(part.id && card.querySelector("[aria-controls='" + part.id + "']")))
        problems.push(name(part) + ": cut with no way to read the rest");
      const hit = document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2);
      if (!hit || (hit !== part && !part.contains(hit))) problems.push(name(part) + ": covered by " + (hit ? hit.className || hit.tagName : "nothing"));
    }
    const headingHit = document.elementFromPoint(heading.left + heading.width / 2, heading.top + 6);
    if (!headingHit || !headingHit.closest(".clip-queue")) problems.push("the queue's heading covered by " + (headingHit ? headingHit.className || headingHit.tagName : "nothing"));
    return problems;`);

// What keeps a failure's message, shown whole, from being read at once: a text other than the whole
// message; lines hidden in its own box (a scrollbar to move) or cut off by the sidebar or the window;
// a line covered by something drawn over it.
const wholeMessageProblems = (driver) =>
  driver.executeScript(`
    const message = document.querySelector(".full-recording-error");
    if (!message) return ["no message"];
    const problems = [];
    if (message.textContent !== arguments[0]) problems.push("the message shown is not the whole message");
    if (message.scrollHeight > message.clientHeight + 1)
      problems.push("only " + message.clientHeight + " of the message's " + message.scrollHeight + " px in its box");
    let view = { top: 0, bottom: innerHeight };
    for (let box = message.parentElement; box; box = box.parentElement) {
      if (!/(auto|scroll|hidden)/.test(getComputedStyle(box).overflowY)) continue;
      const rect = box.getBoundingClientRect();
      view = { top: Math.max(view.top, rect.top), bottom: Math.min(view.bottom, rect.bottom) };
    }
    const range = document.createRange();
    range.selectNodeContents(message);
    const lines = [...range.getClientRects()];
    lines.forEach((line, index) => {
      if (line.top < view.top - 0.5 || line.bottom > view.bottom + 0.5) {
        problems.push("line " + (index + 1) + " of " + lines.length + " out of sight");
        return;
      }
      const hit = document.elementFromPoint(line.left + line.width / 2, line.top + line.height / 2);
      if (!hit || (hit !== message && !message.contains(hit)))
        problems.push("line " + (index + 1) + " covered by " + (hit ? hit.className || hit.tagName : "nothing"));
    });
    return problems;`, longFailure);

const detail = (driver) => driver.executeScript("return document.querySelector('.full-recording-copy > span')?.textContent ?? null;");
const cardButtons = (driver) => driver.executeScript("return [...document.querySelectorAll('.full-recording button')].map((b) => b.textContent.trim());");

// The problems of one state at each size, kept under "state at size" in `found`.
async function checkEverySize(driver, found, state, shot) {
  for (const [width, height] of sizes) {
    await resize(driver, width, height);
    await screenshot(driver, `card-${shot}-${width}x${height}.png`);
    const problems = await cardProblems(driver);
    if (problems.length > 0) found[`${state} at ${width}x${height}`] = problems;
  }
}

/**
 * Checks the card of the open project, whose full recording has completed, in every state.
 * `withSelectedClip` runs the check of a failure's message shown whole with a clip selected.
 */
export async function checkCardInEveryState(driver, { withSelectedClip = (check) => check() } = {}) {
  const call = async (name, args = {}) => {
    const answer = await inPage(driver, "return await tarvo.invoke(args[0], args[1]);", name, args);
    if (answer.rejected) throw new Error(`${name}: ${answer.rejected}`);
    return answer.value;
  };
  const { masterRecording, project } = await call("get_project_snapshot");
  // A full-recording event as the back end sends it, for the open project's build.
  const emit = (name, fields) =>
    call("e2e_emit_events", {
      events: [{ name, payloadJson: JSON.stringify({ id: masterRecording.id, projectId: project.id, progress: 0, outputPath: null, encodingPath: null, error: null, ...fields }) }],
    });
  const showing = (expected) => driver.wait(async () => (typeof expected === "string" ? (await detail(driver)) === expected : expected.test((await detail(driver)) ?? "")), 10000);

  // Every state is looked at before any is judged, so that a failure names all of them.
  const found = {};

  // Completed, as built: its length and quality whole, Show file and Remove sources free.
  assert.match(await detail(driver), completedDetail);
  assert.deepEqual(await cardButtons(driver), ["Show file", "Remove sources"]);
  await checkEverySize(driver, found, "completed", "completed");

  // Failed with FFmpeg's long message: inside the card, Retry free, the whole message a press away.
  await emit("master-failed", { status: "failed", error: longFailure });
  await showing(longFailure);
  await checkEverySize(driver, found, "failed", "failed-long-message");
  // Show all, at every size: the whole message in sight at once, and Retry still free.
  await withSelectedClip(async () => {
    for (const [width, height] of sizes) {
      const state = `failed, shown whole, at ${width}x${height}`;
      await resize(driver, width, height);
      const [more] = await driver.findElements(By.css(".full-recording-more"));
      if (!more) {
        found[state] = ["no way to show the whole message"];
        continue;
      }
      assert.equal(await more.getText(), "Show all");
      assert.deepEqual(await cardButtons(driver), ["Show all", "Retry"]);
      await more.click();
      // The card draws itself again as it opens: the button is looked up anew after each press.
      const showMore = () => driver.findElement(By.css(".full-recording-more"));
      assert.equal(await (await showMore()).getAttribute("aria-expanded"), "true");
      await screenshot(driver, `card-failed-shown-whole-${width}x${height}.png`);
      const problems = [...(await cardProblems(driver)), ...(await wholeMessageProblems(driver))];
      if (problems.length > 0) found[state] = problems;
      await (await showMore()).click();
      assert.equal(await (await showMore()).getText(), "Show all");
    }
  });

  // Queued, building, canceled and completed with a note.
  await emit("master-progress", { status: "queued", progress: 0 });
  await showing("Queued · 0%");
  await checkEverySize(driver, found, "queued", "queued");
  await emit("master-progress", { status: "finalizing", progress: 0.42 });
  await showing("Finalizing · 42%");
  assert.deepEqual(await cardButtons(driver), ["Cancel"]);
  await checkEverySize(driver, found, "building", "building");
  await emit("master-progress", { status: "canceled", progress: 0.42 });
  await showing("Finalization canceled");
  assert.deepEqual(await cardButtons(driver), ["Retry"]);
  await checkEverySize(driver, found, "canceled", "canceled");
  await emit("master-progress", { status: "completed", progress: 1, error: note });
  await showing(completedDetail);
  await checkEverySize(driver, found, "completed with a note", "completed-note");

  // The real record back: "master-completed" makes the page fetch the project again.
  await emit("master-completed", { status: "completed", progress: 1 });
  // Counted in the page: a lookup by the driver can meet the card while it is drawn again.
  await driver.wait(async () => (await driver.executeScript("return document.querySelectorAll('.full-recording-note').length;")) === 0, 10000);
  await showing(completedDetail);
  assert.deepEqual(found, {});
}
