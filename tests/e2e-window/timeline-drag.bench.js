// A scripted drag across the timeline in the real window, for bench/timeline_window_bench.cpp: it opens
// the project folder given as the first argument (through the test build's folder-picker answer), then
// drags the selected clip's end and then the playhead across the track in Fit, where every marker and
// clip is drawn, and prints one JSON line with what the page measured. The drag "while playing" starts
// once the preview has been playing for a second, so that it measures playback rather than the
// preview's start (the playlist's first load, the first segments' buffering).
//
// Before the drags it measures the frames of the preview playing on its own, without a drag: what the
// window's drawing of the video costs by itself, the floor under the drag while playing.
//
// Per pointer move the page measures its own work: from the move's arrival (a capturing listener on the
// window) to the end of the work it caused — a task queued behind React's render runs and forces style
// and layout of the track. Paint is not included. It also records the animation-frame intervals over the
// whole drag, whose long tail shows dropped frames.
import { Harness, selectedClipEndGrip } from "./support.js";

import webdriver from "selenium-webdriver";

const { By, until, Origin } = webdriver;
const projectFolder = process.argv[2];
if (!projectFolder) throw new Error("usage: timeline-drag.bench.js <project folder>");

const steps = 120;
const stepPx = 5;

const harness = new Harness();
let driver;

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];
  return { count: sorted.length, p50: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1] };
}

// Installs the page's measuring once; each call starts a fresh set of measurements.
async function instrument() {
  await driver.executeScript(`
    if (!window.__bench) {
      window.__bench = {};
      const bench = window.__bench;
      for (const type of ["pointerdown", "pointermove", "pointerup", "pointercancel", "lostpointercapture"]) {
        window.addEventListener(type, (event) => {
          const seen = (bench.events[type] ??= { count: 0, first: String(event.target.className?.baseVal ?? event.target.className) });
          seen.count += 1;
        }, true);
      }
      const channel = new MessageChannel();
      const pending = [];
      channel.port1.onmessage = () => {
        const started = pending.shift();
        document.querySelector(".timeline-track").getBoundingClientRect();
        bench.work.push(performance.now() - started);
      };
      window.addEventListener("pointermove", () => pending.push(performance.now()), true);
      // Queued after React has handled the move (its listener sits below the window).
      window.addEventListener("pointermove", () => channel.port2.postMessage(0));
    }
    const bench = window.__bench;
    Object.assign(bench, { work: [], frames: [], events: {}, running: true });
    let last = 0;
    const frame = (t) => {
      if (last) bench.frames.push(t - last);
      last = t;
      if (bench.running) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);`);
}

// The preview's media time, and whether it is playing.
const videoState = () =>
  driver.executeScript("const v = document.querySelector('video'); return v ? { time: v.currentTime, playing: !v.paused && !v.ended } : null;");

async function collect() {
  await driver.executeAsyncScript("const done = arguments[0]; setTimeout(done, 300);");
  const measured = await driver.executeScript(
    "window.__bench.running = false; return { work: window.__bench.work, frames: window.__bench.frames, events: window.__bench.events };",
  );
  return {
    work: summary(measured.work),
    frames: summary(measured.frames),
    droppedFrames: measured.frames.filter((ms) => ms > 25).length,
    events: measured.events,
  };
}

async function drag(element, from) {
  let actions = driver.actions().move({ origin: element, x: from.x, y: from.y }).press();
  for (let i = 0; i < steps; i += 1) actions = actions.move({ origin: Origin.POINTER, x: stepPx, y: 0, duration: 0 });
  await actions.release().perform();
}

// Selects the clip at 1/nth of the list and drags its end handle to the right, measured.
async function dragClipEnd(nth) {
  // In Fit the clips overlap each other and the markers, so the selection is made by a click event.
  await driver.executeScript(
    "const clips = document.querySelectorAll('.timeline-clip'); clips[Math.floor(clips.length / arguments[0])].dispatchEvent(new MouseEvent('click', { bubbles: true }));",
    nth,
  );
  const selected = await driver.findElement(By.css(".timeline-clip.selected"));
  // In Fit a clip of 30 s is a few pixels wide and its handles cover it: the drag takes its end handle
  // and pulls the end across the timeline, where it is on top (neighbouring clips overlap it).
  const grip = await selectedClipEndGrip(driver);
  if (!grip) throw new Error("the selected clip's end handle is covered");
  await instrument();
  const before = await driver.executeScript("return document.querySelector('.timeline-clip.selected').style.width;");
  const videoBefore = await videoState();
  await drag(selected, grip);
  const measured = await collect();
  const videoAfter = await videoState();
  // How far the preview played during the drag (0 when paused).
  measured.mediaAdvancedS = videoBefore && videoAfter ? videoAfter.time - videoBefore.time : 0;
  // The dragged clip's width once its save has come back.
  await driver.executeAsyncScript("const done = arguments[0]; setTimeout(done, 1000);");
  measured.widthBefore = before;
  measured.widthAfter = await driver.executeScript("return document.querySelector('.timeline-clip.selected').style.width;");
  return measured;
}

try {
  await harness.start();
  driver = await harness.session();
  await driver.wait(until.elementLocated(By.css(".launch-shell")), 20000);
  await driver.executeAsyncScript(
    "const done = arguments[arguments.length - 1]; window.tarvo.invoke('e2e_answer_dialog', { path: arguments[0] }).then(done, done);",
    projectFolder,
  );
  await driver.findElement(By.xpath("//button[contains(., 'Open project')]")).click();
  await driver.wait(until.elementLocated(By.css(".workspace-shell")), 30000);
  const drawn = await driver.executeScript(
    "return { clips: document.querySelectorAll('.timeline-clip').length, markers: document.querySelectorAll('.timeline-marker').length };",
  );

  // The preview starts by itself once it can play, unless the web view's autoplay policy holds it
  // back until the user's first gesture: then Space (a key press) starts it, as a user would.
  await driver.wait(
    async () => driver.executeScript("return (document.querySelector('video')?.readyState ?? 0) >= 3;"),
    60000,
    "the preview never got media to play",
  );
  await driver.executeAsyncScript("const done = arguments[0]; setTimeout(done, 1000);");
  if (!(await videoState())?.playing) {
    await driver.executeScript("document.activeElement?.blur?.();");
    await driver.actions().sendKeys(" ").perform();
  }
  let started = null;
  await driver.wait(async () => {
    const video = await videoState();
    if (!video?.playing) return false;
    started ??= video.time;
    return video.time - started >= 1;
  }, 60000, "the preview did not start playing");
  // The same length of time as a drag, with nothing but the preview moving.
  await instrument();
  const videoBefore = await videoState();
  await driver.executeAsyncScript("const done = arguments[0]; setTimeout(done, 2500);");
  const playingAlone = await collect();
  const videoAfter = await videoState();
  playingAlone.mediaAdvancedS = videoBefore && videoAfter ? videoAfter.time - videoBefore.time : 0;
  const clipDragWhilePlaying = await dragClipEnd(4);
  // With the preview paused (K), the same drag measures the timeline without the video's decoding.
  await driver.executeScript("document.activeElement?.blur?.();");
  await driver.actions().sendKeys("k").perform();
  const clipDrag = await dragClipEnd(2);

  // The seek drag: press on the track's foot, under the clips, and drag the playhead along.
  const track = await driver.findElement(By.css(".timeline-track"));
  const rect = await track.getRect();
  await instrument();
  await drag(track, { x: -Math.round(rect.width / 2) + 40, y: Math.round(rect.height / 2) - 3 });
  const seekDrag = await collect();

  console.log(JSON.stringify({ drawn, steps, playingAlone, clipDrag, clipDragWhilePlaying, seekDrag }));
} finally {
  if (driver) await driver.quit().catch(() => {});
  await harness.stop();
}
