// The web process's processor time while a clip exports, for bench/export_window_bench.cpp: it opens the
// project folder given as the first argument (through the test build's folder-picker answer), pauses the
// preview, selects the first clip and exports it a number of times (the second argument, 5 by default),
// the window left alone meanwhile. Only the project's database is looked at while an export runs (any
// look into the page is work of the process measured). It prints one JSON line: per export, the
// processor time of the web process and of the program (which shows the web process's frames) from the
// export's row leaving the queue to its end, the same over the press's first moments (the start), and
// over a quiet stretch as long as the export before it (the floor); then the same while the preview
// plays for six seconds, and how far it played.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";

import { Harness, webProcessesOf } from "./support.js";

import webdriver from "selenium-webdriver";

const { By, until } = webdriver;
const projectFolder = process.argv[2];
if (!projectFolder) throw new Error("usage: export-cpu.bench.js <project folder> [<exports>]");
const rounds = Number(process.argv[3] ?? 5);
const database = path.join(projectFolder, "project.db");

const harness = new Harness();
let driver;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const ticksPerSecond = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());

// The processor time a process has used so far, all its threads, in ms.
function cpuMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / ticksPerSecond;
}

// The newest export's row, through the sqlite3 shell (it waits on the program's writes).
function newestExport() {
  const out = execFileSync("sqlite3", ["-json", "-cmd", ".timeout 5000", database, "SELECT id, status FROM exports ORDER BY created_at_utc DESC, rowid DESC LIMIT 1"], {
    encoding: "utf8",
  });
  return out.trim() === "" ? null : JSON.parse(out)[0];
}

async function rowUntil(done, ms, what) {
  const until = Date.now() + ms;
  for (;;) {
    const row = newestExport();
    if (row && done(row)) return row;
    if (Date.now() > until) throw new Error(`${what}: ${JSON.stringify(row)}`);
    await sleep(50);
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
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
  await driver.wait(async () => driver.executeScript("return (document.querySelector('.preview-frame video')?.readyState ?? 0) >= 2;"), 30000);
  await driver.findElement(By.css(".clip-row")).click();
  const exportButton = By.xpath("//section[contains(@class,'selected-clip')]//button[normalize-space()='Export MP4']");
  await driver.wait(until.elementLocated(exportButton), 10000);
  const web = webProcessesOf(harness.programPid())[0][0];
  const program = harness.programPid();
  const sample = () => ({ web: cpuMs(web), program: cpuMs(program), at: Date.now() });
  const spent = (from, to) => ({ webMs: to.web - from.web, programMs: to.program - from.program, wallMs: to.at - from.at });

  const exports = [];
  for (let round = 0; round < rounds; round += 1) {
    // The window at rest: the preview paused, nothing moving.
    await driver.executeScript("const v = document.querySelector('.preview-frame video'); v.pause();");
    await driver.wait(async () => driver.executeScript("return document.getAnimations().length === 0 && document.querySelector('.preview-frame video').paused;"), 20000);
    const button = await driver.wait(until.elementLocated(exportButton), 20000);
    await driver.wait(until.elementIsEnabled(button), 20000);
    await sleep(1500);
    const previous = newestExport()?.id ?? null;

    const pressed = sample();
    await button.click();
    const running = await rowUntil((row) => row.id !== previous && row.status !== "queued", 60000, "the export did not start");
    const from = sample();
    // The web process's time in steps of a tenth of a second, for a look at where it goes.
    const trace = [];
    let last = from;
    const tracer = setInterval(() => {
      const now = sample();
      trace.push(Math.round(now.web - last.web));
      last = now;
    }, 100);
    const ended = await rowUntil((row) => row.id === running.id && !["queued", "exporting"].includes(row.status), 300000, "the export did not end");
    const to = sample();
    clearInterval(tracer);
    if (ended.status !== "completed") throw new Error(`the export ended ${ended.status}`);
    // The window shows the end; then a stretch as long as the export with nothing happening.
    await sleep(2000);
    const quietFrom = sample();
    await sleep(Math.max(1000, to.at - from.at));
    const quietTo = sample();
    exports.push({ start: spent(pressed, from), run: spent(from, to), trace, quiet: spent(quietFrom, quietTo) });
  }
  // The preview playing for a while with nothing else moving: what the window costs while the video
  // plays, beside what it costs while an export runs.
  const video = (expression) => driver.executeScript(`const v = document.querySelector(".preview-frame video"); return ${expression};`);
  await video("(v.currentTime = 1, v.play(), null)");
  await driver.wait(async () => (await video("v.currentTime")) > 1.5, 20000);
  const playFrom = { ...sample(), media: await video("v.currentTime") };
  await sleep(6000);
  const playTo = { ...sample(), media: await video("v.currentTime") };
  await video("(v.pause(), null)");
  const playing = { ...spent(playFrom, playTo), mediaAdvancedS: playTo.media - playFrom.media };
  const share = (part) => median(exports.map((e) => e[part].webMs / e[part].wallMs));
  console.log(
    JSON.stringify({
      exports,
      webShare: share("run"),
      programShare: median(exports.map((e) => e.run.programMs / e.run.wallMs)),
      quietWebShare: share("quiet"),
      playing,
      exportWallMs: median(exports.map((e) => e.run.wallMs)),
      startWebMs: median(exports.map((e) => e.start.webMs)),
    }),
  );
} finally {
  if (driver) await driver.quit().catch(() => {});
  await harness.stop();
}
