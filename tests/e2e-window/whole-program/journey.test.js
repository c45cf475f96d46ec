// The whole program in its real window, as a user goes through it: resolve a channel and record it
// through the stand-in streamlink and the real FFmpeg; survive a dropped stream (a gap on the
// timeline); place a note and a marker; make clips three ways; edit one (canvas preset, a text
// layer) and export it; stop and watch the full recording complete; remove the source segments;
// sign in to the stand-in account service and see the account; restart the program, reopen the
// project and find everything again, the account still signed in from the keyring; sign out.
//
// Each step builds on the one before.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, test } from "node:test";
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import readline from "node:readline";

import webdriver from "selenium-webdriver";

import {
  closeWindow,
  Harness,
  inPage,
  openWindow,
  pickInNextDialog,
  programPath,
  replaceText,
  screenshot,
  standInMedia,
  startRecording,
  streamRuns,
  useStandInStreamlink,
} from "../support.js";
import { waitForQuestion } from "../question.js";

const { By, Key, until } = webdriver;
const harness = new Harness();
let driver;

const work = mkdtempSync(path.join(os.tmpdir(), "tarvo-e2e-journey-"));
const storage = path.join(work, "Recordings");
const projectName = "Journey show";
const projectFolder = path.join(storage, projectName);
// The channel plays for 45 s (the notes and clips are made in that time), drops, and after the
// reconnect wait plays on until the program stops it.
const runLog = useStandInStreamlink(work, {
  json: { mode: "live", streams: ["1080p60", "720p60", "best", "worst"] },
  stream: { media: standInMedia, attempts: [{ mode: "play", duration_ms: 45000 }, { mode: "forever" }] },
});

// The stand-in account service: a sign-in approved at the second poll, a Pro account, a revocation.
const accountLog = path.join(work, "account-requests.jsonl");
const browserLog = path.join(work, "browser.log");
const userCode = "JRNY-2026";
const accountScenario = {
  "POST /api/device/authorization": [
    {
      body: {
        authorization: {
          deviceCode: "journey-device",
          userCode,
          verificationUriComplete: `{base}/device?code=${userCode}`,
          expiresAt: "{expiresAt}",
          intervalSeconds: 1,
        },
      },
    },
  ],
  "POST /api/device/token": [
    { body: { status: "authorization_pending" } },
    { body: { status: "authorized", session: { token: "journey-token" } } },
  ],
  "GET /api/product/account": [
    {
      body: {
        account: {
          name: "Ada Lovelace",
          email: "ada@example.com",
          providers: ["google"],
          preferences: { timezone: "Europe/Helsinki", productUpdates: false, securityAlerts: true },
          usage: {
            plan: { id: "pro", label: "Pro plan" },
            productAccess: {
              schemaVersion: 1,
              planId: "pro",
              products: [{ product: "tarvo", tier: "pro", label: "Tarvo Pro", benefit: "Priority exports" }],
            },
          },
        },
      },
    },
  ],
  "POST /api/product/session/revoke-current": [{ status: 204 }],
};
let accountService;
const accountRequests = (requestPath) =>
  (existsSync(accountLog) ? readFileSync(accountLog, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line)) : []).filter(
    (request) => request.path === requestPath,
  );

// Starts the stand-in account service and points the program at it.
async function startAccountService() {
  const scenario = path.join(work, "account-scenario.json");
  writeFileSync(scenario, JSON.stringify(accountScenario));
  accountService = spawn(path.join(path.dirname(programPath), "tarvo-account-standin"), [scenario, accountLog], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const [line] = await once(readline.createInterface({ input: accountService.stdout }), "line");
  process.env.TARVO_E2E_ACCOUNT_SERVICE = line.trim();
  process.env.TARVO_E2E_BROWSER_LOG = browserLog;
  // Nothing between the program and the service on 127.0.0.1.
  process.env.NO_PROXY = "127.0.0.1,localhost";
  for (const name of ["http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"]) delete process.env[name];
  return line.trim();
}

const noteText = "Crowd goes wild at the goal";
const markerText = "Replay from the other angle";
const gapReason = "stream disconnected during reconnection";
const layerWords = "GOAL!";
const inspector = "//section[contains(@class,'selected-clip')]";

const textOf = (selector) => driver.executeScript(`return document.querySelector(arguments[0])?.textContent ?? null;`, selector);
const countOf = (selector) => driver.executeScript(`return document.querySelectorAll(arguments[0]).length;`, selector);
const statusChip = () => driver.executeScript(`return document.querySelector(".status-chip")?.className ?? null;`);
const snapshotInPage = async () => {
  const answer = await inPage(driver, `return await tarvo.invoke("get_project_snapshot");`);
  assert.ok(answer.value, JSON.stringify(answer));
  return answer.value;
};
// The preview's position as the timeline's clock shows it, in ms.
const clockMs = async () => {
  const text = (await textOf(".clock-position")) ?? "00:00:00.00";
  const [h, m, s] = text.split(":");
  return Math.round(((Number(h) * 60 + Number(m)) * 60 + Number(s)) * 1000);
};
const pressKey = (key) => driver.actions().sendKeys(key).perform();
const button = (text, scope = "") => driver.findElement(By.xpath(`${scope}//button[normalize-space()=${JSON.stringify(text)}]`));
const probe = (file, entries) =>
  JSON.parse(
    execFileSync("ffprobe", ["-v", "error", "-show_entries", entries, "-of", "json", file], { encoding: "utf8" }),
  );

// Leaves through the window's own exit path (the exit clean-up runs), then starts the program again.
async function restartProgram() {
  await driver.executeScript("setTimeout(() => window.close(), 200);");
  const pid = harness.programPid();
  const deadline = Date.now() + 20000;
  while (pid && harness.programPid() === pid && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  await driver.quit().catch(() => {});
  driver = await harness.session();
  await driver.wait(until.elementLocated(By.css(".launch-shell")), 20000);
}

before(async () => {
  await startAccountService();
  driver = await openWindow(harness);
});

after(async () => {
  await closeWindow(harness, driver);
  if (accountService) {
    accountService.stdin.end();
    await once(accountService, "exit");
  }
  rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

describe("the whole program, as a user goes through it", () => {
  const made = { clips: [] };

  test("resolves a channel and starts recording it", { timeout: 90000 }, async () => {
    await startRecording(driver, { url: "https://www.twitch.tv/JourneyChannel", projectName, storage });
    assert.equal(await textOf(".project-identity strong"), projectName);
    // Every status the chip shows from here on, so that a short reconnect is not missed.
    await driver.executeScript(`
      window.__chipStates = [];
      const note = () => {
        const chip = document.querySelector(".status-chip");
        const last = window.__chipStates[window.__chipStates.length - 1];
        if (chip && chip.className !== last) window.__chipStates.push(chip.className);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["class"] });
      note();`);
    await driver.wait(async () => (await statusChip()) === "status-chip recording", 30000);
    // The action bar comes alive with the first indexed segment, and the preview with the playlist.
    await driver.wait(async () => (await countOf(".action-bar button:not(:disabled)")) > 0, 40000);
    await driver.wait(async () => (await countOf(".preview-state")) === 0, 40000, "the preview never became ready");
    // The preview starts by itself once it has media to play; one the web view held back, the user starts.
    await driver.wait(
      async () => (await driver.executeScript("return document.querySelector('.preview-frame video').readyState;")) >= 3,
      40000,
      "the preview never got media to play",
    );
    await sleep(1000);
    if (await driver.executeScript("return document.querySelector('.preview-frame video').paused;")) {
      await driver.findElement(By.css(".transport-play")).click();
    }
    await driver.wait(async () => (await clockMs()) > 0, 45000, "the preview did not start playing");
  });

  test("places a note and a marker at the preview's position", { timeout: 60000 }, async () => {
    await pressKey("n");
    const noteField = await driver.wait(until.elementLocated(By.css(".quick-dialog textarea")), 10000);
    assert.equal(await textOf("#quick-dialog-title"), "Add note");
    await noteField.sendKeys(noteText);
    await noteField.sendKeys(Key.chord(Key.CONTROL, Key.ENTER));
    await driver.wait(async () => (await countOf(".quick-dialog")) === 0, 10000);

    await pressKey("m");
    const markerField = await driver.wait(until.elementLocated(By.css(".quick-dialog textarea")), 10000);
    assert.equal(await textOf("#quick-dialog-title"), "Add marker");
    await markerField.sendKeys(markerText);
    await button("Save marker").click();
    await driver.wait(async () => (await countOf(".quick-dialog")) === 0, 10000);
    // Each shows as waiting until it is stored.
    await driver.wait(async () => (await countOf(".marker-row.pending")) === 0, 10000, "a note or marker stayed waiting");

    const rows = await driver.executeScript(`return [...document.querySelectorAll(".marker-row")].map((row) => row.textContent);`);
    assert.ok(rows.some((row) => row.includes(noteText)), rows.join(" | "));
    assert.ok(rows.some((row) => row.includes(markerText)), rows.join(" | "));
    assert.equal(await countOf(".timeline-marker.note"), 1);
    assert.equal(await countOf(".timeline-marker.marker"), 1);
  });

  test("makes clips three ways: marked start and end, the last 30 seconds, and a time range", { timeout: 90000 }, async () => {
    // Marked: C at one moment of the preview, C again four seconds of media later.
    await pressKey("c");
    await driver.wait(async () => (await countOf(".timeline .manual-start, .manual-start")) === 1, 10000);
    await driver.wait(until.elementLocated(By.xpath("//button[contains(normalize-space(), 'End clip')]")), 10000);
    const started = await clockMs();
    await driver.wait(async () => (await clockMs()) >= started + 4000, 30000);
    await pressKey("c");
    await driver.wait(async () => (await countOf(".timeline-clip")) === 1, 10000);

    // Retrospective: the action bar's "Last 30s".
    await driver.findElement(By.xpath("//nav[@aria-label='Timeline actions']//button[contains(normalize-space(), 'Last 30s')]")).click();
    await driver.wait(async () => (await countOf(".timeline-clip")) === 2, 10000);

    // A time range. The front end has no control that sends one (it makes clips by marking and by the
    // last seconds); the command itself is the program's, sent here through the window's own bridge.
    const ranged = await inPage(driver, `return await tarvo.invoke("create_clip", { request: { startTimeMs: 2000, endTimeMs: 9000 } });`);
    assert.ok(ranged.value, JSON.stringify(ranged));
    assert.deepEqual([ranged.value.startTimeMs, ranged.value.endTimeMs], [2000, 9000]);

    const { clips, markers } = await snapshotInPage();
    assert.equal(clips.length, 3);
    made.clips = clips;
    const [marked, recent] = clips;
    assert.ok(marked.endTimeMs - marked.startTimeMs >= 3000, JSON.stringify(marked));
    assert.ok(recent.endTimeMs - recent.startTimeMs > 0, JSON.stringify(recent));
    // Marking left its two markers in the review log.
    assert.deepEqual(
      markers.filter((m) => m.markerType === "clip_start" || m.markerType === "clip_end").map((m) => m.text).sort(),
      ["Manual clip end", "Manual clip start"],
    );
    await screenshot(driver, "journey-clips-1440x920.png");
  });

  test("survives the dropped stream: reconnects and records on, the lost time kept as a gap", { timeout: 90000 }, async () => {
    await driver.wait(async () => (await snapshotInPage()).gaps.length === 1, 80000);
    await driver.wait(async () => (await statusChip()) === "status-chip recording", 30000);
    const seen = await driver.executeScript("return window.__chipStates;");
    assert.ok(seen.includes("status-chip reconnecting"), seen.join(" → "));
    // The stand-in was started twice: the first run ended, the second plays on.
    assert.deepEqual(streamRuns(runLog).map((run) => run.attempt), [0, 1]);
    const { gaps, segments } = await snapshotInPage();
    assert.equal(gaps.length, 1);
    assert.equal(gaps[0].reason, gapReason);
    assert.ok(gaps[0].endTimeMs - gaps[0].startTimeMs >= 1500, JSON.stringify(gaps[0]));
    // Media on both sides of the gap: segments before it and after it.
    assert.ok(segments.some((s) => s.timelineStartMs + s.durationMs <= gaps[0].startTimeMs));
    await driver.wait(async () => (await snapshotInPage()).segments.some((s) => s.timelineStartMs >= gaps[0].endTimeMs), 30000);
  });

  test("the preview plays on across the reconnect", { timeout: 60000 }, async () => {
    const { gaps, segments } = await snapshotInPage();
    const beforeGapMs = segments.filter((s) => s.timelineStartMs < gaps[0].startTimeMs).reduce((sum, s) => sum + s.durationMs, 0);
    // Media time runs without the gap: the player must get past the last segment recorded before it.
    await driver.wait(async () => (await clockMs()) > beforeGapMs + 3000, 50000);
  });

  test("edits a clip in the clip editor: canvas preset and a text layer", { timeout: 60000 }, async () => {
    // Open the marked clip in the editor from the selected-clip inspector.
    await driver.findElement(By.css(".clip-queue .clip-row")).click();
    await driver.wait(until.elementLocated(By.css(".clip-row.selected")), 10000);
    await button("Edit clip", inspector).click();
    await driver.wait(until.elementLocated(By.css(".clip-editor-shell")), 10000);
    await button("9:16").click();
    await driver.findElement(By.xpath("//button[@role='tab' and normalize-space()='text']")).click();
    await driver.findElement(By.css("button[aria-label='Add text']")).click();
    const layerText = await driver.wait(until.elementLocated(By.id("layer-text")), 10000);
    await replaceText(layerText, layerWords);
    // Autosave stores the edit; the back end's record shows it.
    await driver.wait(async () => (await textOf(".editor-save-state")) === "Saved", 15000);
    await driver.wait(async () => {
      const clip = (await snapshotInPage()).clips.find((c) => c.id === made.clips[0].id);
      return clip.editorState.canvasPreset === "vertical" && clip.editorState.textLayers.some((layer) => layer.text === layerWords);
    }, 15000);
    await screenshot(driver, "journey-editor-1440x920.png");
    await button("Back to capture").click();
    await driver.wait(until.elementLocated(By.css(".workspace-shell")), 10000);
  });

  test("exports the edited clip to an MP4", { timeout: 120000 }, async () => {
    await button("Export MP4", inspector).click();
    await driver.wait(async () => (await snapshotInPage()).clips.find((c) => c.id === made.clips[0].id).exportStatus === "completed", 90000);
    // The marked clip is the queue's first row.
    await driver.wait(async () => (await textOf(".clip-row .queue-status")) === "Exported", 20000);
    const { clips, segments, gaps } = await snapshotInPage();
    const clip = clips.find((c) => c.id === made.clips[0].id);
    assert.ok(existsSync(clip.exportPath), clip.exportPath);
    const { streams, format } = probe(clip.exportPath, "stream=codec_type,codec_name,width,height:format=duration");
    // As long as the media recorded within the clip: on a busy machine the marks can fall on both sides
    // of the drop, and the export skips the time the stream was away.
    const recordedMs = segments.reduce(
      (sum, s) => sum + Math.max(0, Math.min(s.timelineStartMs + s.durationMs, clip.endTimeMs) - Math.max(s.timelineStartMs, clip.startTimeMs)),
      0,
    );
    assert.ok(
      Math.abs(Number(format.duration) * 1000 - recordedMs) < 500,
      `${format.duration} s for ${recordedMs} ms recorded in the clip ${clip.startTimeMs}-${clip.endTimeMs} ms (gaps: ${JSON.stringify(gaps.map((g) => [g.startTimeMs, g.endTimeMs]))})`,
    );
    const video = streams.find((s) => s.codec_type === "video");
    assert.equal(video.codec_name, "h264");
    // The vertical canvas: taller than wide.
    assert.ok(video.height > video.width, JSON.stringify(video));
    assert.equal(streams.find((s) => s.codec_type === "audio").codec_name, "aac");
  });

  test("stops the recording after its question", { timeout: 90000 }, async () => {
    await driver.findElement(By.css(".stop-button")).click();
    const question = await waitForQuestion(driver);
    await question.accept();
    await driver.wait(until.elementLocated(By.xpath("//button[normalize-space()='New capture']")), 60000);
    assert.equal((await snapshotInPage()).project.status, "stopped");
    // The view now holds the stopped project's snapshot, gaps included: the dropped time shows on the
    // timeline (the live view learns of gaps only with a new snapshot).
    await driver.wait(async () => (await countOf(".timeline-gap")) === 1, 10000);
    assert.equal(await driver.findElement(By.css(".timeline-gap")).getAttribute("title"), gapReason);
    await screenshot(driver, "journey-stopped-1440x920.png");
  });

  test("the full recording completes", { timeout: 120000 }, async () => {
    // The card goes from queued or finalizing to a completed MP4 of the whole recording.
    await driver.wait(async () => /^\d\d:\d\d:\d\d · (original quality|optimized) MP4$/.test((await textOf(".full-recording-copy > span")) ?? ""), 90000);
    const { masterRecording } = await snapshotInPage();
    assert.equal(masterRecording.status, "completed");
    assert.equal(path.basename(masterRecording.outputPath), `${projectName} — Full Recording.mp4`);
    assert.ok(statSync(masterRecording.outputPath).size > 0);
    // As long as the media on both sides of the gap, without the gap.
    const { segments } = await snapshotInPage();
    const mediaMs = segments.reduce((sum, segment) => sum + segment.durationMs, 0);
    const seconds = Number(probe(masterRecording.outputPath, "format=duration").format.duration);
    assert.ok(Math.abs(seconds * 1000 - mediaMs) < 1500, `${seconds} s against ${mediaMs} ms of segments`);
    await screenshot(driver, "journey-full-recording-1440x920.png");
  });

  test("removes the source segments after its question", { timeout: 60000 }, async () => {
    await button("Remove sources").click();
    const question = await waitForQuestion(driver);
    assert.equal(
      await question.getText(),
      "Remove the crash-safe source segments? This cannot be undone. The completed MP4 will become this project's remaining media source.",
    );
    await question.accept();
    await driver.wait(until.elementLocated(By.css(".master-backed")), 30000);
    assert.equal((await snapshotInPage()).sourceSegmentsAvailable, false);
    assert.deepEqual(readdirSync(path.join(projectFolder, "recording")).filter((name) => name.endsWith(".ts")), []);
  });

  test("signs in to the account service by the code shown, and sees the account", { timeout: 60000 }, async () => {
    assert.equal(await textOf(".account-trigger-button span"), "Mobe Account");
    await driver.findElement(By.css(".account-trigger-button")).click();
    assert.equal(await textOf(".account-popover h2"), "Connect Tarvo");
    await button("Sign in").click();
    // The code to approve, and the service's page handed to the browser.
    await driver.wait(until.elementLocated(By.css(".account-user-code")), 10000);
    assert.equal(await textOf(".account-user-code"), userCode);
    assert.equal(await textOf(".account-popover h2"), "Finish in your browser");
    assert.deepEqual(readFileSync(browserLog, "utf8").trim().split("\n"), [`${process.env.TARVO_E2E_ACCOUNT_SERVICE}/device?code=${userCode}`]);

    // The panel polls by itself; the service approves at its second poll.
    await driver.wait(async () => (await textOf(".account-popover h2")) === "Ada Lovelace", 20000);
    assert.equal(await textOf(".account-trigger-button span"), "Ada Lovelace");
    const access = await driver.executeScript(`return [...document.querySelectorAll(".account-access-line > *")].map((line) => line.textContent);`);
    assert.deepEqual(access, ["Tarvo Pro", "Priority exports", "Timezone · Europe/Helsinki"]);
    assert.ok((await textOf(".account-popover")).includes("ada@example.com"));

    // Polled at the service's interval, never faster; the account read with the session it granted.
    const polls = accountRequests("/api/device/token");
    assert.equal(polls.length, 2);
    assert.deepEqual(polls.map((poll) => JSON.parse(poll.body)), [{ deviceCode: "journey-device" }, { deviceCode: "journey-device" }]);
    assert.ok(polls[1].atMs - polls[0].atMs >= 900, JSON.stringify(polls));
    assert.equal(accountRequests("/api/product/account").at(-1).authorization, "Bearer journey-token");
    await screenshot(driver, "journey-account-1440x920.png");
  });

  test("after a restart, reopening the project finds everything", { timeout: 90000 }, async () => {
    await restartProgram();
    await pickInNextDialog(driver, projectFolder);
    await button("Open project").click();
    await driver.wait(until.elementLocated(By.css(".workspace-shell")), 30000);
    assert.equal(await textOf(".project-identity strong"), projectName);

    const snapshot = await snapshotInPage();
    assert.equal(snapshot.gaps.length, 1);
    assert.equal(snapshot.project.status, "stopped");
    assert.equal(snapshot.recoveredInterruptedRecording, false);
    assert.equal(snapshot.clips.length, 3);
    assert.deepEqual(snapshot.clips.map((c) => c.id), made.clips.map((c) => c.id));
    await driver.wait(async () => (await countOf(".timeline-gap")) === 1, 10000);
    assert.equal(await countOf(".timeline-clip"), 3);
    const rows = await driver.executeScript(`return [...document.querySelectorAll(".marker-row")].map((row) => row.textContent);`);
    assert.ok(rows.some((row) => row.includes(noteText)), rows.join(" | "));
    assert.ok(rows.some((row) => row.includes(markerText)), rows.join(" | "));

    assert.equal(await textOf(".clip-queue .count-badge"), "03");
    const edited = snapshot.clips.find((c) => c.id === made.clips[0].id);
    assert.equal(edited.editorState.canvasPreset, "vertical");
    assert.deepEqual(edited.editorState.textLayers.map((layer) => layer.text), [layerWords]);
    assert.equal(edited.exportStatus, "completed");
    const badges = await driver.executeScript(`return [...document.querySelectorAll(".clip-row .queue-status")].map((badge) => badge.textContent);`);
    assert.equal(badges[0], "Exported");
    assert.equal(snapshot.masterRecording.status, "completed");
    assert.equal(snapshot.sourceSegmentsAvailable, false);
    assert.equal(snapshot.previewKind, "master");
    assert.equal(await textOf(".master-backed"), "MP4 source");
    // The session was kept in the keyring: the account is there again without a new sign-in.
    await driver.wait(async () => (await textOf(".account-trigger-button span")) === "Ada Lovelace", 15000);
    assert.equal(accountRequests("/api/device/authorization").length, 1);
    await screenshot(driver, "journey-reopened-1440x920.png");
  });

  test("signs out: the session is revoked and forgotten", { timeout: 60000 }, async () => {
    await driver.findElement(By.css(".account-trigger-button")).click();
    await button("Sign out").click();
    await driver.wait(async () => (await textOf(".account-popover h2")) === "Connect Tarvo", 15000);
    assert.equal(await textOf(".account-trigger-button span"), "Mobe Account");
    assert.deepEqual(
      accountRequests("/api/product/session/revoke-current").map((request) => request.authorization),
      ["Bearer journey-token"],
    );
    // Nothing is saved any more: the back end answers signed out without asking the service.
    const reads = accountRequests("/api/product/account").length;
    const status = await inPage(driver, `return await tarvo.invoke("account_status");`);
    assert.equal(status.value.state, "signed_out");
    assert.equal(accountRequests("/api/product/account").length, reads);
  });
});
