// A scripted pan of the zoomed timeline in the real window, for bench/timeline_window_bench.cpp: it opens
// the project folder given as the first argument (through the test build's folder-picker answer), pauses
// the preview, zooms the timeline in to 1 h and drags the overview's window across the recording, at
// each window size given after the folder ("1280x800 1920x1080" by default), to the left across nearly
// half the recording and back. It prints one JSON line:
// per size, the animation-frame intervals over the drag and the page's own work per pointer move (the
// move's handling, React's render and the style and layout it causes, paint not included), and the
// processor time the web process and the program (which draws the web process's frames into the
// window) used per move: a figure a busy machine changes less than the frame intervals.
import { readFileSync } from "node:fs";

import { Harness, webProcessesOf } from "./support.js";

import webdriver from "selenium-webdriver";

const { By, until, Origin } = webdriver;
const projectFolder = process.argv[2];
if (!projectFolder) throw new Error("usage: timeline-pan.bench.js <project folder> [<width>x<height>...]");
const sizes = (process.argv.length > 3 ? process.argv.slice(3) : ["1280x800", "1920x1080"]).map((size) => size.split("x").map(Number));

const steps = 120;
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
    Object.assign(bench, { work: [], frames: [], running: true });
    let last = 0;
    const frame = (t) => {
      if (last) bench.frames.push(t - last);
      last = t;
      if (bench.running) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);`);
}

async function collect() {
  await driver.executeAsyncScript("const done = arguments[0]; setTimeout(done, 300);");
  const measured = await driver.executeScript("window.__bench.running = false; return { work: window.__bench.work, frames: window.__bench.frames };");
  return { work: summary(measured.work), frames: summary(measured.frames), droppedFrames: measured.frames.filter((ms) => ms > 25).length };
}

// The processor time a process has used so far, all its threads, in ms.
function cpuMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
}

async function resize(width, height) {
  await driver.manage().window().setRect({ width, height });
  await driver.wait(
    async () => (await driver.executeScript("return [window.innerWidth, window.innerHeight];")).join("x") === `${width}x${height}`,
    5000,
    `the window did not become ${width}x${height}`,
  );
  await driver.executeAsyncScript("const done = arguments[0]; setTimeout(done, 500);");
}

// What the timeline shows, to tell that the pan moved its window.
const shown = () =>
  driver.executeScript(
    "return { start: document.querySelector('.timeline-ruler span')?.textContent, markers: document.querySelectorAll('.timeline-marker').length, clips: document.querySelectorAll('.timeline-clip').length };",
  );

// Drags the overview's window from its place by `stepPx` per move, `steps` moves, measured.
async function pan(stepPx) {
  const handle = await driver.findElement(By.css(".overview-window"));
  await instrument();
  const program = harness.programPid();
  const web = webProcessesOf(program)[0][0];
  const before = [cpuMs(web), cpuMs(program)];
  let actions = driver.actions().move({ origin: handle }).press();
  for (let i = 0; i < steps; i += 1) actions = actions.move({ origin: Origin.POINTER, x: stepPx, y: 0, duration: 0 });
  await actions.release().perform();
  const measured = await collect();
  measured.webCpuMsPerMove = (cpuMs(web) - before[0]) / steps;
  measured.programCpuMsPerMove = (cpuMs(program) - before[1]) / steps;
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
  await driver.wait(until.elementLocated(By.css(".workspace-shell")), 60000);
  // The pan measures the timeline: the preview stands still (it may start by itself once loaded).
  await driver
    .wait(async () => driver.executeScript("return (document.querySelector('video')?.readyState ?? 0) >= 2;"), 30000)
    .catch(() => {});
  await driver.executeScript("document.querySelector('video')?.pause();");
  const project = await driver.executeScript(
    "return { notes: document.querySelectorAll('.marker-row').length, clips: document.querySelectorAll('.clip-row').length };",
  );

  // Zoom in from Fit to 1 h.
  while ((await driver.findElement(By.css(".zoom-label")).getText()) !== "1h") {
    await driver.findElement(By.css("button[aria-label='Zoom in']")).click();
  }

  const results = [];
  for (const [width, height] of sizes) {
    await resize(width, height);
    // The window starts at the recording's end: it goes left across nearly half the recording, then back
    // (each move shows another 6 to 8 minutes).
    const overviewWidth = (await driver.findElement(By.css(".timeline-overview")).getRect()).width;
    const stepPx = Math.max(1, Math.round((0.45 * overviewWidth) / steps));
    const before = await shown();
    const left = await pan(-stepPx);
    const middle = await shown();
    const right = await pan(stepPx);
    const after = await shown();
    results.push({ size: `${width}x${height}`, left, right, shown: [before, middle, after] });
  }
  console.log(JSON.stringify({ pan: results, project, steps }));
} finally {
  if (driver) await driver.quit().catch(() => {});
  await harness.stop();
}
