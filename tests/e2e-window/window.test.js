// The real window under Xvfb, driven by WebKitWebDriver through the test build of the program.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { spawn } from "node:child_process";

import { Key, Origin } from "selenium-webdriver";

import { closeWindow, Harness, inPage as inPageOf, programPath, windowShot, withTimeout } from "./support.js";

const harness = new Harness();
let driver;

// Runs `body` (an async function's text with `tarvo` in scope) in the page: { value } or { rejected }.
const inPage = (body, ...args) => inPageOf(driver, body, ...args);

before(async () => {
  await harness.start();
  driver = await harness.session();
});

after(() => closeWindow(harness, driver));

describe("the window", () => {
  test("shows the embedded page from the application's origin at its configured size", async () => {
    assert.equal(await driver.getCurrentUrl(), "tarvo://localhost/index.html");
    const rect = await driver.manage().window().getRect();
    assert.equal(rect.width, 1440);
    assert.equal(rect.height, 920);
    assert.equal(await driver.executeScript("return document.getElementById('root').childNodes.length > 0;"), true);
  });

  test("serves the page with the configured policy and the hashes of the three built scripts", async () => {
    const dist = process.env.TARVO_UI_DIST;
    const hashes = readdirSync(path.join(dist, "assets"))
      .filter((name) => name.endsWith(".js"))
      .map((name) => `'sha256-${createHash("sha256").update(readFileSync(path.join(dist, "assets", name))).digest("base64")}'`);
    assert.equal(hashes.length, 3);
    const result = await inPage(`
      const response = await fetch("/index.html");
      const script = await fetch("/assets/" + "x.js");
      return { policy: response.headers.get("content-security-policy"), type: response.headers.get("content-type"),
               fallbackType: script.headers.get("content-type"), fallbackPolicy: script.headers.get("content-security-policy") };`);
    const { policy, type, fallbackType } = result.value;
    assert.equal(type, "text/html");
    assert.equal(fallbackType, "text/html");
    const scriptSrc = policy.split("; ").find((d) => d.startsWith("script-src ")).split(" ").slice(1);
    assert.deepEqual(scriptSrc.slice(0, 1), ["'self'"]);
    assert.deepEqual([...scriptSrc.slice(1)].sort(), [...hashes].sort());
    assert.equal(
      policy.replace(/ 'sha256-[^']+'/g, ""),
      "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:*; img-src 'self' asset: " +
        "http://asset.localhost data: blob:; media-src 'self' http://127.0.0.1:* blob:; script-src 'self'; " +
        "style-src 'self' 'unsafe-inline'; font-src 'self' data:",
    );
  });

  test("cannot be made smaller than 1024 x 700", async () => {
    await driver.manage().window().setRect({ width: 800, height: 500 });
    const rect = await driver.manage().window().getRect();
    assert.ok(rect.width >= 1024 && rect.height >= 700, JSON.stringify(rect));
    await driver.manage().window().setRect({ width: 1440, height: 920 });
  });

  test("does not zoom with the keyboard or the mouse wheel", async () => {
    const zoom = () => driver.executeScript("return [window.devicePixelRatio, window.innerWidth, window.visualViewport.scale];");
    const before = await zoom();
    await driver.actions().keyDown(Key.CONTROL).sendKeys("+").sendKeys("=").sendKeys("-").keyUp(Key.CONTROL).perform();
    await driver.actions().keyDown(Key.CONTROL).scroll(200, 200, 0, -400, Origin.VIEWPORT).keyUp(Key.CONTROL).perform();
    await sleep(300);
    assert.deepEqual(await zoom(), before);
  });

  test("enforces the page's content security policy: an injected inline script does not run", async () => {
    const result = await inPage(`
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
      const script = document.createElement("script");
      script.textContent = "window.__inlineRan = true;";
      document.head.appendChild(script);
      let evalRan = false;
      try { evalRan = (0, eval)("true"); } catch { evalRan = false; }
      await new Promise((resolve) => setTimeout(resolve, 200));
      return { inlineRan: window.__inlineRan === true, evalRan, violations };`);
    assert.deepEqual(result.value.inlineRan, false);
    assert.equal(result.value.evalRan, false);
    assert.ok(result.value.violations.some((d) => d.startsWith("script-src")), JSON.stringify(result.value));
  });

  test("answers an unknown command, a known command and a refused framework command with their exact texts", async () => {
    const unknown = await inPage(`return await tarvo.invoke("no_such_command", { a: 1 });`);
    assert.deepEqual(unknown, { rejected: "Command no_such_command not found" });
    const known = await inPage(`return await tarvo.invoke("get_project_snapshot");`);
    assert.deepEqual(known, { rejected: "Project is not open" });
    const refused = await inPage(`return await tarvo.invoke("plugin:window|set_title", { value: "x" });`);
    assert.deepEqual(refused, { rejected: "Command plugin:window|set_title not allowed by ACL" });
    const granted = await inPage(`return await tarvo.invoke("plugin:window|title");`);
    assert.deepEqual(granted, { rejected: "Command plugin:window|title not found" });
    const badArgs = await inPage(`return await tarvo.invoke("plugin:event|listen", {});`);
    assert.deepEqual(badArgs, {
      rejected: "invalid args `event` for command `listen`: command listen missing required key event",
    });
  });

  test("delivers events pushed from a back-end thread in order, with their payloads intact", async () => {
    const tricky = `quote " apostrophe ' backslash \\ </script><script>window.__pwned=1</script> line\u2028sep\u2029 emoji \u{1F3AC} nul-ish \u0001`;
    const events = [];
    for (let i = 0; i < 60; i += 1) {
      events.push({ name: i % 2 ? "e2e-odd" : "e2e-even", payloadJson: JSON.stringify({ seq: i, text: tricky, big: 9007199254740991 }) });
    }
    events.push({ name: "e2e-unheard", payloadJson: JSON.stringify({ seq: -1 }) });
    const result = await inPage(
      `const [events] = args;
       const received = [];
       const unlistenEven = tarvo.listen("e2e-even", (p) => received.push(["even", p]));
       const unlistenOdd = tarvo.listen("e2e-odd", (p) => received.push(["odd", p]));
       // The subscriptions reach the back end before the command that emits, as calls keep their order.
       await tarvo.invoke("e2e_emit_events", { events });
       const deadline = Date.now() + 10000;
       while (received.length < 60 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
       await new Promise((r) => setTimeout(r, 200));
       unlistenEven();
       unlistenOdd();
       return { received, pwned: window.__pwned === 1 };`,
      events,
    );
    assert.ok(result.value, JSON.stringify(result));
    const { received, pwned } = result.value;
    assert.equal(pwned, false);
    assert.equal(received.length, 60);
    received.forEach(([kind, payload], i) => {
      assert.equal(payload.seq, i);
      assert.equal(kind, i % 2 ? "odd" : "even");
      assert.equal(payload.text, tricky);
      assert.equal(payload.big, 9007199254740991);
    });
  });

  test("stops delivering an event once its listener is removed", async () => {
    const result = await inPage(`
      const received = [];
      const unlisten = tarvo.listen("e2e-once", (p) => received.push(p));
      await tarvo.invoke("e2e_emit_events", { events: [{ name: "e2e-once", payloadJson: "1" }] });
      const deadline = Date.now() + 5000;
      while (received.length < 1 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      unlisten();
      unlisten();
      await tarvo.invoke("e2e_emit_events", { events: [{ name: "e2e-once", payloadJson: "2" }] });
      await new Promise((r) => setTimeout(r, 300));
      return received;`);
    assert.deepEqual(result.value, [1]);
  });

  test("refuses navigation to another origin and new windows", async () => {
    await driver.executeScript("window.location.href = 'file:///etc/passwd';");
    await sleep(500);
    assert.equal(await driver.getCurrentUrl(), "tarvo://localhost/index.html");
    const body = await driver.executeScript("return document.body.textContent;");
    assert.ok(!body.includes("root:"), "the file was shown");
    assert.ok(await driver.executeScript("return !!window.tarvo;"));

    await driver.executeScript("window.location.href = 'https://example.invalid/';");
    await sleep(300);
    assert.equal(await driver.getCurrentUrl(), "tarvo://localhost/index.html");

    const opened = await driver.executeScript("return window.open('tarvo://localhost/index.html') === null;");
    assert.equal(opened, true);
    assert.equal((await driver.getAllWindowHandles()).length, 1);
  });

  test("takes a screenshot of the window", async () => {
    const png = Buffer.from(await windowShot(driver), "base64");
    assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.ok(png.length > 1000);
    const folder = process.env.TARVO_E2E_ARTIFACTS || path.join(harness.home, "artifacts");
    mkdirSync(folder, { recursive: true });
    writeFileSync(path.join(folder, "window.png"), png);
  });

  test("runs a second launch as an independent process, which a termination signal ends cleanly at any moment of its start-up", async () => {
    // The driver holds one session, so the other instances are started directly.
    const launch = (command = programPath, args = []) => {
      const child = spawn(command, args, { env: harness.environment(), stdio: ["ignore", "pipe", "pipe"] });
      let output = "";
      child.stdout.on("data", (chunk) => { output += chunk; });
      child.stderr.on("data", (chunk) => { output += chunk; });
      const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
      return { child, output: () => output, exited };
    };
    // How an instance ended: its exit code or the signal that killed it, and whether it said why.
    const ending = async (instance) => {
      let ended;
      try {
        ended = await withTimeout(instance.exited, 60000, "the instance's exit");
      } catch {
        instance.child.kill("SIGKILL");
        return { code: null, signal: "none: still running 60 s after the signal", logged: false };
      }
      return { ...ended, logged: /Exit requested/.test(instance.output()) };
    };

    const second = launch();
    await sleep(3000);
    assert.equal(second.child.exitCode, null, `the second instance ended early: ${second.output()}`);
    const answer = await driver.executeScript("return window.tarvo.invoke('get_project_snapshot').catch((e) => e);");
    assert.equal(answer, "Project is not open");
    second.child.kill("SIGTERM");
    const outcomes = { "SIGTERM at 3000 ms": await ending(second) };

    // Earlier in start-up: while the back end is set up, the window made, the page loaded. The moments
    // count from the program's own first steps, seen as its second thread: before that the loader
    // maps its libraries, which takes a tenth of a second and more on a busy machine, when nothing
    // of the program can have taken a signal over yet.
    const ownStepsBegun = async (child) => {
      for (const deadline = Date.now() + 30000; Date.now() < deadline; await sleep(2)) {
        try {
          if (readdirSync(`/proc/${child.pid}/task`).length > 1) return;
        } catch {
          return; // It has ended already; its ending tells how.
        }
      }
    };
    // SIGHUP is what the terminal that started the program sends as it closes.
    const moments = [["SIGTERM", 50], ["SIGINT", 50], ["SIGHUP", 50], ["SIGTERM", 200], ["SIGINT", 500], ["SIGHUP", 500], ["SIGTERM", 1000], ["SIGHUP", 3000]];
    for (const [signal, ms] of moments) {
      const early = launch();
      await ownStepsBegun(early.child);
      await sleep(ms);
      early.child.kill(signal);
      outcomes[`${signal} ${ms} ms into start-up`] = await ending(early);
    }
    // Started with "nohup" the program is meant to outlive its terminal: a hang-up leaves it running,
    // and it ends only when told to.
    const detached = launch("nohup", [programPath]);
    await ownStepsBegun(detached.child);
    await sleep(3000);
    detached.child.kill("SIGHUP");
    for (const deadline = Date.now() + 5000; Date.now() < deadline && detached.child.exitCode === null; await sleep(100)) {
      if (/Exit requested/.test(detached.output())) break;
    }
    const hangUpIgnored = detached.child.exitCode === null && detached.child.signalCode === null && !/Exit requested/.test(detached.output());
    detached.child.kill("SIGTERM");
    outcomes["SIGTERM after a SIGHUP under nohup"] = await ending(detached);

    const clean = { code: 0, signal: null, logged: true };
    assert.deepEqual(outcomes, Object.fromEntries(Object.keys(outcomes).map((moment) => [moment, clean])));
    assert.ok(hangUpIgnored, `a program started with nohup ended at a hang-up: ${detached.output()}`);
  });

  test("opens the folder picker while other calls go on being answered", async () => {
    const result = await inPage(`
      let settled = false;
      tarvo.openDialog({ directory: true, multiple: false, title: "Choose project storage" }).then(
        () => { settled = true; }, () => { settled = true; });
      await new Promise((r) => setTimeout(r, 1000));
      const other = await tarvo.invoke("get_project_snapshot").catch((e) => e);
      return { settled, other };`);
    // The picker waits for the user; the restart below ends it with the process.
    assert.deepEqual(result.value, { settled: false, other: "Project is not open" });
  });

  test("keeps the page's local storage across a restart of the program", async () => {
    await driver.executeScript("localStorage.setItem('tarvo.clipAutoplay', 'false');");
    // Give the storage its moment to write, then leave through the window's own exit path.
    await sleep(1500);
    // Closed a moment later, so that WebDriver has the script's answer before the window goes away.
    await driver.executeScript("setTimeout(() => window.close(), 200);");
    await sleep(1000);
    await driver.quit().catch(() => {});
    driver = await harness.session();
    assert.equal(await driver.executeScript("return localStorage.getItem('tarvo.clipAutoplay');"), "false");
  });
});
