// Where the time of a clip drag goes while the preview plays: the same drag as timeline-drag.bench.js,
// repeated under several conditions in one window, each dragged back afterwards (unmeasured) so that
// every run starts from the same clip. Per condition it prints one JSON line: the frame intervals, the
// work per move, the position reports the drag saw and how long their handling took (the listeners,
// React's render and the style and layout it causes), the DOM changes by part of the page, the web
// process's page faults per frame and its main thread's processor time. The "spots" conditions make
// no drag: a few tiny squares change colour on every frame instead, to show what a rendering update
// costs that holds a video frame and a change elsewhere in the window. With PERF_DIR set, `perf record`
// samples the web process during each measured run into PERF_DIR/<condition>.data.
// The project is one that bench/timeline_window_bench.cpp makes (it records its recording folder's
// absolute path, so a copy must sit at the same place). Run it with bench.sh's environment:
//   TARVO_E2E_BINARY=build/tarvo-e2e WEBKIT_DISABLE_COMPOSITING_MODE=1 xvfb-run -a -s "-screen 0 1600x1000x24" \
//     dbus-run-session -- node timeline-drag.profile.js <project folder> [condition...]
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";

import { Harness, selectedClipEndGrip, webProcessesOf } from "./support.js";

import webdriver from "selenium-webdriver";

const { By, until, Origin } = webdriver;
const projectFolder = process.argv[2];
if (!projectFolder) throw new Error("usage: timeline-drag.profile.js <project folder> [condition...]");

const conditions = {
  // The bench's drag while playing.
  playing: { play: true },
  // The video element drawn nowhere: what the video's own painting costs.
  "playing, video hidden": { play: true, hideVideo: true },
  // The player's position reports held back from the page: what their handling costs.
  "playing, no position reports": { play: true, blockReports: true },
  paused: { play: false },
  // No drag: small spots at the foot of the window change colour on every frame, to see what a
  // rendering update costs that holds both a video frame and changes elsewhere.
  "playing, no drag": { play: true, spots: 0 },
  "playing, 1 spot": { play: true, spots: 1 },
  "playing, 3 spots": { play: true, spots: 3 },
  "playing, 12 spots": { play: true, spots: 12 },
  "playing, 12 spots in one row": { play: true, spots: 12, row: true },
  "playing, 1 spot beside the video": { play: true, spots: 1, top: true },
  // The spot changes only in a frame after one that drew a new video frame.
  "playing, 1 spot between video frames": { play: true, spots: 1, betweenVideoFrames: true },
  "playing, 1 spot, timeline icons hidden": { play: true, spots: 1, css: ".timeline-track svg { visibility: hidden }" },
  "playing, 1 spot, sidebar and notes hidden": { play: true, spots: 1, css: ".marker-list, .workspace-sidebar { visibility: hidden }" },
  "playing, timeline icons hidden": { play: true, css: ".timeline-track svg { visibility: hidden }" },
  "paused, timeline icons hidden": { play: false, css: ".timeline-track svg { visibility: hidden }" },
  "playing, 1 spot, panels hidden": { play: true, spots: 1, css: ".marker-list, .workspace-sidebar, .timeline-section, .action-bar { visibility: hidden }" },
  "playing, no drag, no video background": { play: true, spots: 0, css: ".preview-frame video { background: none }" },
  "playing, no drag, no frame background": { play: true, spots: 0, css: ".preview-frame { background: none }" },
  "playing, no drag, no backgrounds": { play: true, spots: 0, css: ".preview-frame, .preview-frame video { background: none }" },
};
const chosen = process.argv.length > 3 ? process.argv.slice(3) : Object.keys(conditions);
const repeats = Number(process.env.REPEATS ?? 1);

const steps = 120;
const stepPx = 5;
const harness = new Harness();
let driver;

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];
  return { count: sorted.length, p50: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1], sum: Math.round(sorted.reduce((a, b) => a + b, 0)) };
}

function webProcessPid() {
  const program = harness.programPid();
  return program ? (webProcessesOf(program)[0]?.[0] ?? null) : null;
}

async function instrument(condition) {
  await driver.executeScript(
    `
    const condition = arguments[0];
    if (!window.__profile) {
      const profile = (window.__profile = {});
      const channel = new MessageChannel();
      const pending = [];
      channel.port1.onmessage = () => {
        const started = pending.shift();
        document.querySelector(".timeline-track").getBoundingClientRect();
        if (profile.running) profile.work.push(performance.now() - started);
      };
      window.addEventListener("pointermove", () => pending.push(performance.now()), true);
      window.addEventListener("pointermove", () => channel.port2.postMessage(0));
      // Position reports: from the capture at the window to the end of the microtasks queued by the
      // handlers (React renders a store update in a microtask), then style and layout of the page.
      let reportStart = 0;
      window.addEventListener("timeupdate", (event) => {
        if (profile.blockReports) {
          event.stopImmediatePropagation();
          return;
        }
        reportStart = performance.now();
      }, true);
      const afterReport = () => {
        if (profile.blockReports || !profile.running) return;
        queueMicrotask(() => queueMicrotask(() => {
          document.body.getBoundingClientRect();
          document.querySelector(".timeline-track").getBoundingClientRect();
          profile.reports.push(performance.now() - reportStart);
        }));
      };
      profile.video = document.querySelector("video");
      profile.video.addEventListener("timeupdate", afterReport);
      const observer = new MutationObserver((records) => {
        if (!profile.running) return;
        for (const record of records) {
          const element = record.target.nodeType === 1 ? record.target : record.target.parentElement;
          const part = element?.closest(".timeline-clip") ? "clip"
            : element?.closest(".timeline-marker, .timeline-markers") ? "marker"
            : element?.closest(".timeline-track") ? "track"
            : element?.closest(".timeline-section") ? "timeline other"
            : element?.closest(".workspace-sidebar") ? "sidebar"
            : element?.closest(".preview-frame") ? "preview"
            : "other";
          profile.mutations[part] = (profile.mutations[part] ?? 0) + 1;
        }
      });
      observer.observe(document.body, { subtree: true, attributes: true, characterData: true, childList: true });
    }
    const profile = window.__profile;
    profile.video.style.visibility = condition.hideVideo ? "hidden" : "";
    profile.css ??= document.head.appendChild(document.createElement("style"));
    profile.css.textContent = condition.css ?? "";
    profile.blockReports = !!condition.blockReports;
    Object.assign(profile, { work: [], frames: [], reports: [], mutations: {}, running: true });
    let last = 0;
    const frame = (t) => {
      if (last) profile.frames.push(t - last);
      last = t;
      if (profile.running) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);`,
    condition,
  );
}

const videoState = () =>
  driver.executeScript("const v = document.querySelector('video'); return v ? { time: v.currentTime, playing: !v.paused && !v.ended } : null;");

async function collect() {
  await driver.executeAsyncScript("const done = arguments[0]; setTimeout(done, 300);");
  const measured = await driver.executeScript(`
    const p = window.__profile;
    p.running = false;
    p.blockReports = false;
    p.video.style.visibility = "";
    p.css.textContent = "";
    return { work: p.work, frames: p.frames, reports: p.reports, mutations: p.mutations, spotChanges: p.spotChanges, hasVideoFrameCallback: p.hasVideoFrameCallback };`);
  return {
    frames: summary(measured.frames),
    droppedFrames: measured.frames.filter((ms) => ms > 25).length,
    work: summary(measured.work),
    reports: summary(measured.reports),
    mutations: measured.mutations,
    spotChanges: measured.spotChanges,
    hasVideoFrameCallback: measured.hasVideoFrameCallback,
  };
}

async function drag(element, from, dx) {
  let actions = driver.actions().move({ origin: element, x: from.x, y: from.y }).press();
  for (let i = 0; i < steps; i += 1) actions = actions.move({ origin: Origin.POINTER, x: dx, y: 0, duration: 0 });
  await actions.release().perform();
}

const grip = () => selectedClipEndGrip(driver);

const settle = () => driver.executeAsyncScript("const done = arguments[0]; setTimeout(done, 1000);");

async function measureCondition(name) {
  const condition = conditions[name];
  const video = await videoState();
  if (condition.play !== video?.playing) {
    await driver.executeScript("document.activeElement?.blur?.();");
    await driver.actions().sendKeys(condition.play ? " " : "k").perform();
    await driver.wait(async () => (await videoState())?.playing === condition.play, 20000, `the preview did not ${condition.play ? "play" : "pause"}`);
    await driver.executeAsyncScript("const done = arguments[0]; setTimeout(done, 1000);");
  }
  await driver.executeScript(
    "const clips = document.querySelectorAll('.timeline-clip'); clips[Math.floor(clips.length / 4)].dispatchEvent(new MouseEvent('click', { bubbles: true }));",
  );
  const selected = await driver.findElement(By.css(".timeline-clip.selected"));
  const from = await grip();
  if (!from) throw new Error("the selected clip's end handle is covered");
  await instrument(condition);
  let perf = null;
  const web = webProcessPid();
  const faults = () => (web ? Number(readFileSync(`/proc/${web}/stat`, "utf8").split(") ")[1].split(" ")[7]) : 0);
  const faultsBefore = faults();
  // The web process's main thread: user and system time in clock ticks (10 ms).
  const mainCpu = () => {
    if (!web) return 0;
    const fields = readFileSync(`/proc/${web}/task/${web}/stat`, "utf8").split(") ")[1].split(" ");
    return (Number(fields[11]) + Number(fields[12])) * 10;
  };
  const cpuBefore = mainCpu();
  const wallBefore = Date.now();
  const pid = process.env.PERF_DIR ? web : null;
  if (pid) {
    const file = path.join(process.env.PERF_DIR, `${name.replace(/[^a-z]+/g, "-")}.data`);
    perf = spawn("perf", ["record", "-q", "-F", "1999", "-g", "-p", String(pid), "-o", file], { stdio: "ignore" });
    await new Promise((resolve) => setTimeout(resolve, 300));
  }
  const before = await videoState();
  if (condition.spots !== undefined) {
    await driver.executeAsyncScript(`
      const [count, row, top, between, done] = arguments;
      const video = document.querySelector("video");
      let videoFrameAt = -1;
      let rafCount = 0;
      const onVideoFrame = () => {
        videoFrameAt = rafCount;
        if (frames < 150) video.requestVideoFrameCallback(onVideoFrame);
      };
      window.__profile.hasVideoFrameCallback = typeof video.requestVideoFrameCallback === "function";
      if (between && window.__profile.hasVideoFrameCallback) video.requestVideoFrameCallback(onVideoFrame);
      let changes = 0;
      const spots = [];
      for (let i = 0; i < count; i += 1) {
        const spot = document.createElement("div");
        spot.style.cssText = "position:fixed;width:4px;height:4px;z-index:100;left:" + (40 + i * 110) + "px;" +
          (top ? "top:120px;left:" + (1100 + i * 20) + "px" : "bottom:" + (row ? 60 : 40 + (i % 3) * 30) + "px");
        document.body.append(spot);
        spots.push(spot);
      }
      let frames = 0;
      const tick = () => {
        frames += 1;
        rafCount += 1;
        // A video frame drawn in the previous frame: the next one is not due yet.
        if (!between || videoFrameAt === rafCount - 1) {
          changes += 1;
          for (const spot of spots) spot.style.background = changes % 2 ? "#f00" : "#0f0";
        }
        if (frames < 150) requestAnimationFrame(tick);
        else { for (const spot of spots) spot.remove(); window.__profile.spotChanges = changes; done(); }
      };
      requestAnimationFrame(tick);`, condition.spots, !!condition.row, !!condition.top, !!condition.betweenVideoFrames);
  } else {
    await drag(selected, from, stepPx);
  }
  const measured = await collect();
  if (perf) {
    perf.kill("SIGINT");
    await new Promise((resolve) => perf.once("exit", resolve));
  }
  measured.faultsPerFrame = Math.round((faults() - faultsBefore) / measured.frames.count);
  measured.mainThreadBusy = Math.round(((mainCpu() - cpuBefore) / (Date.now() - wallBefore)) * 100) / 100;
  measured.cpuPerFrame = Math.round((mainCpu() - cpuBefore) / measured.frames.count * 10) / 10;
  measured.videoBox = await driver.executeScript("const r = document.querySelector('video').getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height), innerWidth, innerHeight];");
  const after = await videoState();
  measured.mediaAdvancedS = before && after ? Math.round((after.time - before.time) * 10) / 10 : 0;
  await settle();
  if (condition.spots !== undefined) return measured;
  // Back to where it was, unmeasured.
  const back = await grip();
  if (back) await drag(await driver.findElement(By.css(".timeline-clip.selected")), back, -stepPx);
  await settle();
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
  await driver.wait(until.elementLocated(By.css(".workspace-shell")), 30000).catch(async (error) => {
    console.error(await driver.executeScript("return document.body.innerText"));
    throw error;
  });
  await driver.wait(
    async () => driver.executeScript("return (document.querySelector('video')?.readyState ?? 0) >= 3;"),
    60000,
    "the preview never got media to play",
  );
  await driver.executeAsyncScript("const done = arguments[0]; setTimeout(done, 1000);");
  for (let round = 0; round < repeats; round += 1) {
    for (const name of chosen) {
      const measured = await measureCondition(name);
      console.log(JSON.stringify({ condition: name, load: readFileSync("/proc/loadavg", "utf8").split(" ")[0], ...measured }));
    }
  }
} finally {
  if (driver) await driver.quit().catch(() => {});
  await harness.stop();
}
