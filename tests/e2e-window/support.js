// Starts WebKitWebDriver and opens sessions on the test build of the program (build/tarvo-e2e),
// each in a fresh program process with its own data folders under one temporary home.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, renameSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { afterEach } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { inflateSync } from "node:zlib";

import { engineCrashIn, noteLostWebView } from "./runner/lost-web-view.js";

import webdriver from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

const { By, Key, until } = webdriver;

export const programPath = process.env.TARVO_E2E_BINARY;
if (!programPath) throw new Error("TARVO_E2E_BINARY must name build/tarvo-e2e");

const repository = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

// The generated source the stand-in streamlink plays in every suite (the test build makes it on first use).
export const standInMedia = path.join(path.dirname(programPath), "test-tmp", "media", "stream-2s-keyframes.ts");

// Points the program at the stand-in streamlink for this test file: its plan (what "--json" answers,
// what the stream plays) goes into `folder`. Answers the file in which the stand-in notes its runs.
export function useStandInStreamlink(folder, plan) {
  const planPath = path.join(folder, "plan.json");
  const runLog = path.join(folder, "streamlink-args.log");
  writeFileSync(planPath, JSON.stringify({ log: runLog, ...plan }));
  process.env.TARVO_STREAMLINK_PATH = path.join(repository, "tests/fakes/streamlink");
  process.env.TARVO_FAKE_STREAMLINK_PLAN = planPath;
  return runLog;
}

// A folder for LOCPATH holding the Pashto locale, "ps_AF.UTF-8", whose decimal point is the two bytes
// of "٫": made once from the sources of Debian's `locales` package and kept in the build tree.
export function pashtoLocaleFolder() {
  const folder = path.join(path.dirname(programPath), "test-tmp", "locales");
  const made = path.join(folder, "ps_AF.UTF-8");
  if (existsSync(made)) return folder;
  mkdirSync(folder, { recursive: true });
  // Made aside and moved in whole: suites running side by side may make it at once.
  const aside = mkdtempSync(path.join(folder, "making-"));
  execFileSync("localedef", ["-i", "ps_AF", "-f", "UTF-8", path.join(aside, "ps_AF.UTF-8")], { stdio: "pipe" });
  try {
    renameSync(path.join(aside, "ps_AF.UTF-8"), made);
  } catch (error) {
    if (!existsSync(made)) throw error;
  }
  rmSync(aside, { recursive: true, force: true });
  return folder;
}

// The full path of a program found on the search path.
export const toolOnPath = (name) => execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();

// The rows of a query on a project's database, as objects (sqlite3 waits up to 5 s for a writer).
export function sqlRows(database, sql) {
  const out = execFileSync("sqlite3", ["-json", "-cmd", ".timeout 5000", database, sql], { encoding: "utf8" });
  return out.trim() === "" ? [] : JSON.parse(out);
}

// Every run of the stand-in so far, in order: its arguments (`argv`), process id and attempt.
export function standInRuns(runLog) {
  if (!existsSync(runLog)) return [];
  return readFileSync(runLog, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

// The stand-in's stream runs so far, its "--json" answers left out.
export const streamRuns = (runLog) => standInRuns(runLog).filter((run) => run.argv[0] === "--stdout");

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForDriver(url, child) {
  for (let i = 0; i < 200; i += 1) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
    try {
      const response = await fetch(`${url}/status`);
      if (response.ok) return;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  throw new Error("WebKitWebDriver did not start");
}

// How long one WebDriver command may go unanswered. The longest ones wait for a page load or a
// script, each limited to 60 s on the driver's side (see `session`); a web process that stops
// answering would otherwise hold the call, with nothing said about which, until the whole file's limit.
const commandLimitMs = 120000;

// The web view's own process can crash (seen in Mesa's software renderer) or stop answering (seen
// deadlocked in GStreamer while a video seeks) on a loaded machine without a GPU. The session cannot
// go on without it. When the program itself shows that this is what happened (see
// Harness.lostWebView), it is noted for the runner (runner/lost-web-view.js), which then runs the
// test file once more if nothing of it had failed before; the session's later commands (its end too:
// Harness.stop ends what is left) fail at once instead of each waiting out its limit. An answer to
// ending a session is no sign: a test may have ended the program on purpose.
export class LimitedHttpClient extends HttpClient {
  constructor(url, harness) {
    super(url);
    this.harness = harness;
    // The commands sent and not yet answered, oldest first.
    this.unanswered = new Set();
    liveClients.add(this);
  }

  // The session is over: what it left unanswered is no longer looked at.
  close() {
    liveClients.delete(this);
  }

  async send(request) {
    if (this.lost) throw new Error(`the web view's process was lost earlier: ${this.lost}`);
    const what = `${request.method} ${request.path}`;
    const ending = request.method === "DELETE" && /^\/session\/[^/]+$/.test(request.path);
    const command = { what, ending };
    this.unanswered.add(command);
    let response;
    try {
      response = await withTimeout(super.send(request), commandLimitMs, `waiting for WebDriver's answer to ${what}`);
    } catch (error) {
      if (error.message.startsWith("timed out waiting for WebDriver")) await this.lose("no answer", command);
      throw error;
    } finally {
      this.unanswered.delete(command);
    }
    if (response.status !== 200 && String(response.body).includes("page crash or hang")) await this.lose("page gone", command);
    return response;
  }

  // A test that ends with a command still unanswered (its own time limit, or a wait's, ran out first)
  // may have ended on a web view that stopped answering: that is looked at before its failure is
  // reported, so that the runner knows the loss came first.
  async lookAtUnanswered() {
    const [oldest] = this.unanswered;
    if (oldest) await this.lose("no answer", oldest);
  }

  async lose(sign, { what, ending }) {
    if (ending || this.lost) return;
    const seen = await this.harness.lostWebView(sign);
    if (!seen || this.lost) return;
    this.lost = `${seen}, at ${what}`;
    noteLostWebView(this.lost);
  }
}

// The clients of the sessions still open. Under node's test runner, looked at after each test.
const liveClients = new Set();
if (process.env.NODE_TEST_CONTEXT) {
  afterEach(async () => {
    for (const client of liveClients) await client.lookAtUnanswered();
  });
}

const harnesses = new Set();
process.once("SIGTERM", () => {
  for (const harness of harnesses) harness.killNow();
  process.exit(143);
});

export class Harness {
  async start() {
    this.home = mkdtempSync(path.join(os.tmpdir(), "tarvo-e2e-window-"));
    const port = await freePort();
    this.url = `http://127.0.0.1:${port}`;
    // Its output (and the program's, which inherits it) passes through this process, never straight
    // into the test runner's: a driver or program outliving this file cannot hold the runner open.
    this.driverProcess = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
      stdio: ["ignore", "pipe", "pipe"],
      env: this.environment(),
    });
    this.driverProcess.stdout.pipe(process.stdout, { end: false });
    this.driverProcess.stderr.pipe(process.stderr, { end: false });
    this.log = "";
    const keep = (chunk) => {
      this.log += chunk.toString();
    };
    this.driverProcess.stdout.on("data", keep);
    this.driverProcess.stderr.on("data", keep);
    harnesses.add(this);
    await waitForDriver(this.url, this.driverProcess);
  }

  // The driver, the program and what it started, killed at once: the test runner ends a file that ran
  // past its limit with SIGTERM, and no `after` hook runs then.
  killNow() {
    const program = this.programPid();
    const family = program ? [...descendantPids(program), program].map((pid) => [pid, startTime(pid)]) : [];
    // Once `stop` has ended the driver, the program is known only from what it noted before.
    for (const [pid, started] of [...family, ...(this.stopping ?? [])]) if (stillRunning(pid, started)) signal(pid, "SIGKILL");
    if (running(this.driverProcess)) this.driverProcess.kill("SIGKILL");
  }

  environment() {
    return {
      ...process.env,
      HOME: this.home,
      XDG_DATA_HOME: path.join(this.home, "data"),
      XDG_CACHE_HOME: path.join(this.home, "cache"),
      XDG_CONFIG_HOME: path.join(this.home, "config"),
    };
  }

  // A new session: the driver starts a new program process, whose window it then drives.
  async session() {
    const capabilities = new webdriver.Capabilities({
      "webkitgtk:browserOptions": { binary: programPath, args: [] },
    });
    this.client?.close();
    this.client = new LimitedHttpClient(this.url, this);
    const executor = new Executor(this.client);
    this.current = null;
    const driver = webdriver.WebDriver.createSession(executor, capabilities);
    await withTimeout(driver.getSession(), 30000, "starting a session");
    const program = this.programPid();
    if (program) {
      this.current = { program, started: startTime(program), logFrom: this.log.length };
    }
    // A page load and a script of the page take seconds on a busy machine; the limits are for a hang.
    await driver.manage().setTimeouts({ script: 60000, pageLoad: 60000 });
    // The page is ours once the bridge and the page's own scripts are there.
    await driver.wait(
      async () => driver.executeScript("return document.readyState === 'complete' && !!window.tarvo"),
      60000,
    );
    return driver;
  }

  // The program process the driver started for the current session: the newest of its children
  // running programPath (the one of an ended session may still be closing).
  programPid() {
    const pid = this.driverProcess?.pid;
    if (!pid || !running(this.driverProcess)) return null;
    let newest = null;
    for (const child of childPids(pid)) {
      if (executableOf(child) !== programPath) continue;
      const started = startTime(child);
      if (started !== null && (newest === null || Number(started) > Number(newest.started))) newest = { pid: child, started };
    }
    return newest?.pid ?? null;
  }

  // Whether the current session's program shows that its web view's process, and not the program,
  // was lost. "page gone": the program logs that the process crashed and goes on running (one that
  // ran out of memory is no fault of the engine's: the page may have leaked). "no answer": the program's main thread waits idle in its loop while a web process
  // of it is stopped or blocked on a lock throughout (a page busy in its own script is neither).
  // Answers what was seen, or null.
  async lostWebView(sign) {
    const session = this.current;
    const programRuns = () => session && stillRunning(session.program, session.started);
    if (!programRuns()) return null;
    let seen = null;
    if (sign === "page gone") {
      for (let waited = 0; waited < 5000 && !seen; waited += 100) {
        if (engineCrashIn(this.log.slice(session.logFrom))) {
          seen = "the program reported its web view's process crashed";
        } else {
          await sleep(100);
        }
      }
    } else {
      let idle = false;
      let stuck = webProcessesOf(session.program).map(([pid]) => pid);
      for (let sample = 0; sample < 20 && stuck.length > 0; sample += 1) {
        idle ||= mainThreadPolls(session.program);
        stuck = stuck.filter(waitsForGood);
        await sleep(100);
      }
      if (idle && stuck.length > 0) seen = "no answer while the program's main loop was idle and its web view's process stayed stopped or blocked";
    }
    if (!seen) return null;
    // A program ending by its own fault may say so first: it must still run a while later.
    await sleep(2000);
    return programRuns() ? seen : null;
  }

  async stop() {
    // Known before the driver goes: a driver whose session was lost leaves its program running. A
    // driver that died leaves it too, known then from the session's start.
    const recorded = this.current && stillRunning(this.current.program, this.current.started) ? this.current.program : null;
    const program = this.programPid() ?? recorded;
    const programFamily = program ? [program, ...descendantPids(program)].map((pid) => [pid, startTime(pid)]) : [];
    const programStarted = programFamily[0]?.[1] ?? null;
    this.stopping = programFamily;
    if (running(this.driverProcess)) {
      const exited = new Promise((resolve) => this.driverProcess.once("exit", resolve));
      this.driverProcess.kill("SIGTERM");
      // A driver that answered a command with a garbled error once stayed alive through SIGTERM and
      // held the test file until its whole time limit: it gets a while, then is killed.
      const ended = await Promise.race([exited.then(() => true), sleep(15000).then(() => false)]);
      if (!ended) {
        console.warn("the WebDriver process did not end within 15 s of SIGTERM; killing it");
        this.driverProcess.kill("SIGKILL");
        await exited;
      }
    }
    // A program left behind (its driver killed, or its session lost with the web view) would keep
    // running beside the next tests: after a while to end on its own (a program still closing
    // after its session ended), it is asked to end as the user would end it, then killed with
    // whatever it started.
    const programRuns = () => program !== null && stillRunning(program, programStarted);
    for (let waited = 0; waited < 5000 && programRuns(); waited += 100) await sleep(100);
    if (programRuns()) {
      console.warn(`the program (${program}) outlived its WebDriver session; ending it`);
      signal(program, "SIGTERM");
      for (let waited = 0; waited < 15000 && programRuns(); waited += 100) await sleep(100);
    }
    const left = [...programFamily, ...(programRuns() ? descendantPids(program).map((pid) => [pid, startTime(pid)]) : [])];
    for (const [pid, started] of left) if (stillRunning(pid, started)) signal(pid, "SIGKILL");
    harnesses.delete(this);
    this.client?.close();
    // Whatever still holds the driver's output (a process that left the program's tree) cannot
    // keep this file waiting.
    this.driverProcess?.stdout.destroy();
    this.driverProcess?.stderr.destroy();
    // The program's last files may still be landing.
    if (this.home) {
      try {
        rmSync(this.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
      } catch (error) {
        console.warn(`could not remove ${this.home}: ${error.message}`);
      }
    }
  }
}

// Starts the driver and a first program window, and waits for the launch view.
export async function openWindow(harness) {
  await harness.start();
  const driver = await harness.session();
  await driver.wait(until.elementLocated(By.css(".launch-shell")), 20000);
  return driver;
}

// Ends the session and the driver, then removes the test file's own folders.
export async function closeWindow(harness, driver, ...folders) {
  if (driver) await driver.quit().catch(() => {});
  await harness.stop();
  for (const folder of folders) rmSync(folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}

export async function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out ${what}`)), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// Runs `body` (an async function's text with `tarvo` and `args` in scope) in the page and returns
// { value } or { rejected: text } when it throws.
export async function inPage(driver, body, ...args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const args = Array.from(arguments).slice(0, -1);
     (async (...args) => { ${body} })(...args).then(
       (value) => done({ value }),
       (error) => done({ rejected: typeof error === "string" ? error : String(error && error.message || error) }));`,
    ...args,
  );
}

// Saves what the window shows into the artifacts folder, once the page has painted.
/**
 * The window's picture as WebDriver takes it (base64 PNG). Without a GPU the window paints the page
 * without compositing, and WebKit answers a screenshot only after the page's next paint, which a page at
 * rest never makes: a pixel in the corner changes its opacity a little every 100 ms until the picture
 * is taken.
 */
export async function windowShot(driver) {
  await driver.executeScript(`
    let dot = document.getElementById("e2e-repaint");
    if (!dot) {
      dot = document.createElement("div");
      dot.id = "e2e-repaint";
      dot.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;background:#000;opacity:0.01;z-index:2147483647";
      document.documentElement.appendChild(dot);
    }
    clearInterval(window.e2eRepaint);
    window.e2eRepaint = setInterval(() => { dot.style.opacity = dot.style.opacity === "0.01" ? "0.02" : "0.01"; }, 100);`);
  try {
    return await driver.takeScreenshot();
  } finally {
    await driver.executeScript('clearInterval(window.e2eRepaint); document.getElementById("e2e-repaint")?.remove();');
  }
}

export async function screenshot(driver, name) {
  await driver.executeAsyncScript(
    "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 250)));",
  );
  const folder = process.env.TARVO_E2E_ARTIFACTS || path.join(os.tmpdir(), "tarvo-e2e-artifacts");
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, name), Buffer.from(await windowShot(driver), "base64"));
}

// Select-all and delete go through the page's input events, as a user's keys do.
export async function replaceText(element, text) {
  await element.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
  if (text) await element.sendKeys(text);
}

// Fills the launch view as a user does: waits for the three tools, resolves the channel, names the
// project and types the storage folder over the default (typed over the selection: an emptied
// storage field would refill with the default at once).
export async function fillLaunchForm(driver, { url, projectName, storage }) {
  // Each tool's version probe may take up to 30 s on a busy machine.
  await driver.wait(async () => (await driver.findElements(By.css(".dependency-row.found"))).length === 3, 60000);
  await replaceText(driver.findElement(By.id("source-url")), url);
  await driver.findElement(By.css(".resolve-button")).click();
  await driver.wait(until.elementLocated(By.css(".source-facts .live-text")), 20000);
  await replaceText(driver.findElement(By.id("project-name")), projectName);
  const field = driver.findElement(By.id("storage-location"));
  await field.sendKeys(Key.chord(Key.CONTROL, "a"));
  await field.sendKeys(storage);
}

// The launch view filled in, then "Start recording" and the new project's workspace.
export async function startRecording(driver, form) {
  await fillLaunchForm(driver, form);
  await driver.findElement(By.css(".start-button")).click();
  await driver.wait(until.elementLocated(By.css(".workspace-shell")), 30000);
}

// The folder the user will pick in the next folder picker (the test build answers it in place of the
// native dialog, which WebDriver cannot reach).
export async function pickInNextDialog(driver, folder) {
  const answer = await inPage(driver, `return await tarvo.invoke("e2e_answer_dialog", { path: args[0] });`, folder);
  if (answer.rejected) throw new Error(answer.rejected);
}

// Whether a process with this id still runs (a zombie counts as ended).
export function processAlive(pid) {
  return startTime(pid) !== null;
}

// Every running process whose command line mentions `text`.
export function processesMentioning(text) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const commandLine = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0").join(" ");
      if (commandLine.includes(text) && processAlive(entry)) found.push({ pid: Number(entry), commandLine });
    } catch {
      // gone already
    }
  }
  return found;
}

// The pixels of a PNG screenshot (8-bit RGB or RGBA, not interlaced, as the web view takes them).
export function decodePng(bytes) {
  const width = bytes.readUInt32BE(16);
  const height = bytes.readUInt32BE(20);
  const channels = { 2: 3, 6: 4 }[bytes[25]];
  if (bytes[24] !== 8 || !channels || bytes[28] !== 0) throw new Error("unexpected screenshot format");
  const data = [];
  for (let at = 8; at < bytes.length; ) {
    const length = bytes.readUInt32BE(at);
    if (bytes.toString("latin1", at + 4, at + 8) === "IDAT") data.push(bytes.subarray(at + 8, at + 8 + length));
    at += length + 12;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y += 1) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x += 1) {
      const value = raw[y * (stride + 1) + 1 + x];
      const left = x >= channels ? pixels[y * stride + x - channels] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const upLeft = y > 0 && x >= channels ? pixels[(y - 1) * stride + x - channels] : 0;
      let predicted = 0;
      if (filter === 1) predicted = left;
      else if (filter === 2) predicted = up;
      else if (filter === 3) predicted = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - upLeft;
        const [pa, pb, pc] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - upLeft)];
        predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
      }
      pixels[y * stride + x] = (value + predicted) & 0xff;
    }
  }
  return { width, height, channels, pixels };
}

// How many distinct colours the window shows inside an element's box: a black or blank
// picture has a handful, a frame of video hundreds.
export async function coloursShownIn(driver, element) {
  const shot = decodePng(Buffer.from(await windowShot(driver), "base64"));
  // Read from the page, not WebDriver's element rectangle: that one is refused for an element the
  // page made inert, as the editor's picture is (it takes no focus and no pointer).
  const rect = await driver.executeScript(
    "const r = arguments[0].getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height };",
    element,
  );
  const colours = new Set();
  const right = Math.min(shot.width, Math.floor(rect.x + rect.width));
  const bottom = Math.min(shot.height, Math.floor(rect.y + rect.height));
  for (let y = Math.max(0, Math.ceil(rect.y)); y < bottom; y += 2) {
    for (let x = Math.max(0, Math.ceil(rect.x)); x < right; x += 2) {
      const at = (y * shot.width + x) * shot.channels;
      colours.add((shot.pixels[at] << 16) | (shot.pixels[at + 1] << 8) | shot.pixels[at + 2]);
    }
  }
  return colours.size;
}

const running = (child) => !!child && child.exitCode === null && child.signalCode === null;

// The web view processes the program started, each with its start time.
export function webProcessesOf(program) {
  return childPids(program)
    .filter((pid) => path.basename(executableOf(pid) ?? "") === "WebKitWebProcess")
    .map((pid) => [pid, startTime(pid)]);
}

// The file the process runs, or null when it is gone.
function executableOf(pid) {
  try {
    return readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return null;
  }
}

// Whether the process is stopped, or its main thread waits on a lock (futex(2), x86-64 system call 202).
function waitsForGood(pid) {
  return /^[Tt]$/.test(statFields(pid)?.[0] ?? "") || systemCallOf(pid) === "202";
}

// Whether the process's main thread is in poll(2) or ppoll(2) (x86-64 system calls 7 and 271).
function mainThreadPolls(pid) {
  return ["7", "271"].includes(systemCallOf(pid));
}

// The number of the system call the process's main thread is in ("running" when in none), or null.
function systemCallOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/syscall`, "utf8").split(" ")[0];
  } catch {
    return null;
  }
}

// The fields of /proc/<pid>/stat after the command name, from the state on, or null when it is gone.
function statFields(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  } catch {
    return null;
  }
}

// When the process started (in clock ticks since boot), or null when it is gone or a zombie.
function startTime(pid) {
  const fields = statFields(pid);
  return fields && fields[0] !== "Z" ? fields[19] : null;
}

// Whether `pid` still names the process that started at `started`: a number freed meanwhile may
// already name another one.
const stillRunning = (pid, started) => started !== null && startTime(pid) === started;

function signal(pid, name) {
  try {
    process.kill(pid, name);
  } catch {
    // gone already
  }
}

// Every process below `pid`, however deep.
function descendantPids(pid) {
  return childPids(pid).flatMap((child) => [child, ...descendantPids(child)]);
}

// The direct children of a process, from every one of its threads (none once it is gone).
function childPids(pid) {
  const found = [];
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    // gone already
  }
  for (const task of tasks) {
    try {
      found.push(...readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").split(" ").filter(Boolean).map(Number));
    } catch {
      // the thread ended
    }
  }
  return found;
}

// Where a drag takes the selected timeline clip's end handle, from the clip's centre: in Fit a clip
// is a few pixels wide, its handles cover it and the next clip may cover the handle's middle, so the
// first point where the handle itself is on top (it reaches above and below the clips). Null when
// nothing of it is.
export const selectedClipEndGrip = (driver) =>
  driver.executeScript(`
    const clip = document.querySelector(".timeline-clip.selected");
    const handle = clip.querySelector(".clip-handle.end");
    const box = handle.getBoundingClientRect();
    const middle = clip.getBoundingClientRect();
    for (const y of [box.top + box.height / 2, box.bottom - 2, box.top + 2]) {
      for (let x = box.left; x < box.right; x += 1) {
        if (document.elementFromPoint(x, y) === handle) {
          return { x: Math.round(x - (middle.left + middle.width / 2)), y: Math.round(y - (middle.top + middle.height / 2)) };
        }
      }
    }
    return null;`);
