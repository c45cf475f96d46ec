// The live preview past several drops, in the real window: the stand-in stream drops three times, and
// every picture of it carries its frame's number. A press on the timeline straight past a drop, into
// media the player has not read yet, must show the picture the timeline names, within two frames.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, renameSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, test } from "node:test";

import webdriver from "selenium-webdriver";

import { closeWindow, decodePng, Harness, openWindow, screenshot, standInMedia, startRecording, useStandInStreamlink, windowShot } from "../support.js";

const { By, until } = webdriver;

// The source: 60 pictures a second, a key frame every 2 s, sound throughout. Each picture shows its
// number in 16 cells of 16 px across (bit 0 at the left; white for 1) and, below, the same cells
// inverted, so that a cell that reads the same in both rows is known to be unreadable.
const fps = 60;
const width = 256;
const height = 144;
const cellRows = { bits: [40, 72], inverted: [72, 104] };
const numberedMedia = path.join(path.dirname(standInMedia), "stream-numbered-60fps.ts");

function makeNumberedMedia() {
  if (existsSync(numberedMedia)) return;
  mkdirSync(path.dirname(numberedMedia), { recursive: true });
  const bit = "mod(floor(N/pow(2,floor(X/16))),2)";
  const [b0, b1] = cellRows.bits;
  const [i0, i1] = cellRows.inverted;
  const luma = `if(between(Y,${b0},${b1 - 1}),255*${bit},if(between(Y,${i0},${i1 - 1}),255*(1-${bit}),128))`;
  const partial = `${numberedMedia}.${process.pid}.partial.ts`;
  execFileSync("ffmpeg", [
    "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
    "-f", "lavfi", "-i", `color=c=black:size=${width}x${height}:rate=${fps},geq=lum='${luma}':cb=128:cr=128`,
    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
    "-t", "14", "-c:v", "libx264", "-preset", "ultrafast", "-g", "120", "-keyint_min", "120", "-sc_threshold", "0",
    "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-f", "mpegts", partial,
  ]);
  renameSync(partial, numberedMedia); // whole or not at all
}
makeNumberedMedia();

const harness = new Harness();
let driver;
const work = mkdtempSync(path.join(os.tmpdir(), "tarvo-e2e-frames-"));
const projectFolder = path.join(work, "Recordings", "Frames show");
useStandInStreamlink(work, {
  json: { mode: "live", streams: ["best", "worst"] },
  // Three drops; each attempt ends inside a segment, whose sound then runs past its last picture.
  stream: {
    media: numberedMedia,
    attempts: [
      { mode: "play", duration_ms: 8500 },
      { mode: "play", duration_ms: 7300 },
      { mode: "play", duration_ms: 9100 },
      { mode: "forever" },
    ],
  },
});

const inPage = (script, ...args) => driver.executeScript(script, ...args);

// The pictures of a recorded segment: each one's time from the segment's earliest packet (the start
// the timeline gives the segment), in ms, and the number it shows.
function picturesOf(segmentFile) {
  const start = Number(execFileSync("ffprobe", ["-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", segmentFile], { encoding: "utf8" }).trim());
  const row = (cellRows.bits[0] + cellRows.bits[1]) / 2;
  // One picture row of each, and showinfo's time of each (on standard error), in presentation order.
  const decoded = spawnSync(
    "ffmpeg",
    ["-nostdin", "-hide_banner", "-copyts", "-i", segmentFile, "-an", "-vf", `format=gray,crop=${width}:1:0:${row},showinfo`, "-fps_mode", "passthrough", "-f", "rawvideo", "-"],
    { maxBuffer: 64 * 1024 * 1024 },
  );
  assert.equal(decoded.status, 0, `ffmpeg could not read ${segmentFile}: ${decoded.stderr}`);
  const listing = decoded.stdout;
  const info = decoded.stderr.toString();
  const times = [...info.matchAll(/n:\s*\d+\s+pts:\s*-?\d+\s+pts_time:(-?[\d.]+)/g)].map((m) => (Number(m[1]) - start) * 1000);
  const count = listing.length / width;
  assert.equal(times.length, count, `${segmentFile}: ${times.length} times for ${count} pictures`);
  const pictures = [];
  for (let i = 0; i < count; i += 1) {
    let number = 0;
    for (let b = 0; b < 16; b += 1) if (listing[i * width + b * 16 + 8] > 128) number |= 1 << b;
    pictures.push({ atMs: times[i], number });
  }
  return pictures.sort((a, b) => a.atMs - b.atMs);
}

// The number of the picture that belongs at `timelineMs`: the last one of its segment that starts at
// or before it.
function pictureAt(segments, timelineMs) {
  const segment = segments.find((s) => timelineMs >= s.timelineStartMs && timelineMs < s.timelineStartMs + s.durationMs);
  assert.ok(segment, `no segment at ${timelineMs} ms: ${JSON.stringify(segments.map((s) => [s.timelineStartMs, s.durationMs]))}`);
  const offset = timelineMs - segment.timelineStartMs;
  const pictures = picturesOf(path.join(projectFolder, segment.filePath));
  const shown = pictures.filter((p) => p.atMs <= offset + 0.5).at(-1) ?? pictures[0];
  return shown.number;
}

// Which run of the stream (0 before the first drop) holds `timelineMs`; -1 for none.
function runHolding(runs, timelineMs) {
  return runs.findIndex((run) => timelineMs >= run[0].timelineStartMs && timelineMs < run.at(-1).timelineStartMs + run.at(-1).durationMs);
}

// The number the preview shows, read from a screenshot of the window; null when unreadable.
async function numberShown() {
  const box = await inPage(`
    const v = document.querySelector(".preview-frame video");
    const r = v.getBoundingClientRect();
    if (!v.videoWidth || !v.videoHeight) return null;
    const scale = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
    const w = v.videoWidth * scale, h = v.videoHeight * scale;
    return { x: r.x + (r.width - w) / 2, y: r.y + (r.height - h) / 2, w, h };`);
  if (!box) return null;
  const shot = decodePng(Buffer.from(await windowShot(driver), "base64"));
  const luma = (x, y) => {
    const at = (Math.round(y) * shot.width + Math.round(x)) * shot.channels;
    return shot.pixels[at + 1];
  };
  const rowY = ([from, to]) => box.y + (((from + to) / 2) / height) * box.h;
  let number = 0;
  for (let b = 0; b < 16; b += 1) {
    const x = box.x + ((b * 16 + 8) / width) * box.w;
    const [bit, inverted] = [luma(x, rowY(cellRows.bits)) > 128, luma(x, rowY(cellRows.inverted)) > 128];
    if (bit === inverted) return null;
    if (bit) number |= 1 << b;
  }
  return number;
}

// The number of the picture the video element holds, drawn into a canvas in the page: what the
// element would paint. Used where a loaded machine leaves the paused picture unpainted (black) long
// after the seek ended with its data there. Null when unreadable.
async function numberDecoded() {
  return inPage(
    `const v = document.querySelector(".preview-frame video");
     if (!v || !v.videoWidth || v.readyState < 2) return null;
     const [w, h, rows] = [arguments[0], arguments[1], arguments[2]];
     const canvas = document.createElement("canvas");
     canvas.width = w;
     canvas.height = h;
     const g = canvas.getContext("2d");
     g.drawImage(v, 0, 0, w, h);
     let pixels;
     try { pixels = g.getImageData(0, 0, w, h).data; } catch { return null; }
     const luma = (x, y) => pixels[(y * w + x) * 4 + 1];
     const middle = ([from, to]) => Math.floor((from + to) / 2);
     let number = 0;
     for (let b = 0; b < 16; b += 1) {
       const x = b * 16 + 8;
       const bit = luma(x, middle(rows.bits)) > 128;
       if (bit === luma(x, middle(rows.inverted)) > 128) return null;
       if (bit) number |= 1 << b;
     }
     return number;`,
    width,
    height,
    cellRows,
  );
}

// Keeps the page's list of recorded segments, in timeline order.
async function keepSegments() {
  await inPage(`
    window.__segments = [];
    window.tarvo.listen("segment-completed", (segment) => {
      window.__segments.push({ timelineStartMs: segment.timelineStartMs, durationMs: segment.durationMs, filePath: segment.filePath });
      window.__segments.sort((a, b) => a.timelineStartMs - b.timelineStartMs);
    });`);
}
// Every segment the page has been told of so far, also before the page was loaded again, and those
// the project holds (one finished while the page loaded again is told to neither page).
const told = new Map();
async function segmentsSoFar() {
  const held = await inPage(`return (await window.tarvo.invoke("get_project_snapshot", {})).segments
    .map((s) => ({ timelineStartMs: s.timelineStartMs, durationMs: s.durationMs, filePath: s.filePath }));`);
  for (const segment of [...held, ...(await inPage("return window.__segments.slice();"))]) told.set(segment.filePath, segment);
  return [...told.values()].sort((a, b) => a.timelineStartMs - b.timelineStartMs);
}

// The segments in runs of the stream: a run ends where a gap begins.
function runsOf(segments) {
  const runs = [];
  let end = null;
  for (const segment of segments) {
    if (end === null || segment.timelineStartMs > end + 500) runs.push([]);
    runs.at(-1).push(segment);
    end = segment.timelineStartMs + segment.durationMs;
  }
  return runs;
}

const video = () =>
  inPage(`const v = document.querySelector(".preview-frame video");
    return v && { time: v.currentTime, paused: v.paused, seeking: v.seeking, readyState: v.readyState };`);
// The media the preview holds, as [from, to] seconds.
const bufferedRanges = () =>
  inPage(`const b = document.querySelector(".preview-frame video").buffered;
    return Array.from({ length: b.length }, (_, i) => [b.start(i), b.end(i)]);`);
const track = () =>
  inPage(`const t = document.querySelector(".timeline-track");
    return { value: Number(t.getAttribute("aria-valuenow")), max: Number(t.getAttribute("aria-valuemax")) };`);

// One press on the timeline at `timelineMs` (as near as a pixel gets), as a user makes it; once the
// paused picture has settled, answers the position the timeline names and the number the preview shows.
async function pressTimelineAt(timelineMs) {
  const { max } = await track();
  const rect = await driver.findElement(By.css(".timeline-track")).getRect();
  const x = rect.x + (timelineMs / max) * rect.width;
  await driver.actions().move({ x: Math.round(x), y: Math.round(rect.y + rect.height - 3) }).press().release().perform();
  let state = null;
  await driver
    .wait(async () => {
      state = await video();
      return state.paused && !state.seeking && state.readyState >= 2;
    }, 30000)
    .catch(async () => {
      await screenshot(driver, `preview-past-drops-stuck-${timelineMs}.png`);
      assert.fail(`the press at ${timelineMs} ms never finished its seek: ${JSON.stringify(state)}`);
    });
  // The same number twice in a row, half a second apart: the picture of the move, not one before it.
  // A loaded machine may take many seconds to paint the first picture of a fresh instance.
  // After ten seconds of an unreadable screen, the element's own picture is read instead.
  let last = null;
  for (let look = 0; look < 60; look += 1) {
    await sleep(500);
    let shown = await numberShown();
    let from = "screen";
    if (shown === null && look >= 20) [shown, from] = [await numberDecoded(), "element"];
    if (shown !== null && shown === last) return { position: (await track()).value, shown, media: (await video()).time, from };
    last = shown;
  }
  await screenshot(driver, `preview-past-drops-unreadable-${timelineMs}.png`);
  assert.fail(`the picture at ${timelineMs} ms did not settle into a readable number (last read: ${last}; ${JSON.stringify(await video())})`);
}

before(async () => {
  driver = await openWindow(harness);
  await startRecording(driver, { url: "https://www.twitch.tv/framechannel", projectName: "Frames show", storage: path.join(work, "Recordings") });
  await keepSegments();
});

after(() => closeWindow(harness, driver, work));

// Media seconds of a timeline position: the preview lays the segments end to end.
function mediaAt(segments, timelineMs) {
  let before = 0;
  for (const segment of segments) {
    if (timelineMs < segment.timelineStartMs + segment.durationMs) return (before + Math.max(0, timelineMs - segment.timelineStartMs)) / 1000;
    before += segment.durationMs;
  }
  return before / 1000;
}

// The library reads 30 s of media ahead of where the player stands, the last segment it reads ending up
// to one segment (6 s) later; past that (and a margin for a busy machine) lies media it has not read.
const readAheadS = 30 + 6 + 4;

describe("the live preview past several drops", () => {
  test("a press on the timeline straight past the drops shows the picture the timeline names", { timeout: 360000 }, async () => {
    const middleOf = (segment) => segment.timelineStartMs + Math.round(segment.durationMs / 2);
    // The first press goes after the first drop; the second past the last drop, into a segment of the
    // fourth run (after the third drop) beyond what the library reads ahead of the first press.
    let runs = [];
    let pastLastDrop = null;
    await driver
      .wait(async () => {
        const segments = await segmentsSoFar();
        runs = runsOf(segments);
        if (runs.length < 4) return false;
        const unreadFrom = mediaAt(segments, middleOf(runs[1][0])) + readAheadS;
        pastLastDrop = runs[3].find((segment) => mediaAt(segments, segment.timelineStartMs) >= unreadFrom) ?? null;
        return pastLastDrop !== null;
      }, 200000)
      .catch(() => assert.fail(`the stream did not come back a third time for long enough: ${runs.map((r) => r.length).join(", ")} segments per run`));
    console.log(`# runs of the stream: ${JSON.stringify(runs.map((run) => run.map((s) => [s.timelineStartMs, s.durationMs])))}`);
    // A fresh page: its player starts near the live edge, after the third drop, and has read nothing
    // before it; the first press then starts the player over after the first drop.
    await driver.navigate().refresh();
    await driver.wait(until.elementLocated(By.css(".workspace-shell")), 30000);
    await keepSegments();
    let state = null;
    await driver
      .wait(async () => {
        state = await video();
        return state && !state.paused && state.readyState >= 3;
      }, 60000)
      .catch(() => assert.fail(`the fresh page's preview did not play: ${JSON.stringify(state)}`));
    // Each straight from where the last press left it.
    const targets = [
      { what: "after the first drop", run: 1, at: middleOf(runs[1][0]) },
      { what: "after the third drop", run: 3, at: middleOf(pastLastDrop) },
      { what: "after the second drop", run: 2, at: middleOf(runs[2][0]) },
      { what: "before any drop", run: 0, at: middleOf(runs[0][0]) },
    ];
    const seen = [];
    for (const { what, run, at } of targets) {
      const held = await bufferedRanges();
      const { position, shown, media, from } = await pressTimelineAt(at);
      // A press the timeline's growth carried into the newest segment waits for that segment's file.
      let segments = [];
      await driver.wait(async () => {
        segments = await segmentsSoFar();
        return segments.some((s) => position >= s.timelineStartMs && position < s.timelineStartMs + s.durationMs);
      }, 30000);
      // The timeline growing under the press moves it by far less than a run.
      assert.equal(runHolding(runsOf(segments), position), run, `the press ${what} landed at ${position} ms, outside that run`);
      const read = held.some(([from, to]) => media >= from && media < to);
      if (run === 3) assert.ok(!read, `the press ${what} was meant for media the player had not read, but it held ${JSON.stringify(held)}`);
      const named = pictureAt(segments, position);
      // The numbers of one run count on from 0 at its start; a source of 14 s repeats after 840.
      const frames = ((shown - named + 1260) % 840) - 420;
      seen.push({ what, at, position, media, read, named, shown, frames, from, element: await numberDecoded() });
      console.log(`# ${JSON.stringify(seen.at(-1))}`);
    }
    await screenshot(driver, "preview-past-three-drops.png");
    const off = seen.filter((s) => Math.abs(s.frames) > 2);
    assert.equal(off.length, 0, `the picture is more than two frames from what the timeline names: ${JSON.stringify(off)}`);
  });
});
