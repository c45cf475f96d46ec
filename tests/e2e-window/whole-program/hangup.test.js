// The terminal that started the program closes while it records (SIGHUP), beside the program being
// told to end (SIGTERM): both end it as closing its window does. The recording is stopped, the
// segment FFmpeg still held is written and indexed, no tool is left running, and the project opens
// afterwards as a stopped recording, not as one a crash cut short.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, test } from "node:test";

import {
  closeWindow,
  Harness,
  inPage,
  openWindow,
  processAlive,
  processesMentioning,
  sqlRows,
  standInMedia,
  useStandInStreamlink,
} from "../support.js";

const harness = new Harness();
let driver;

const work = mkdtempSync(path.join(os.tmpdir(), "tarvo-e2e-hangup-"));
const storage = path.join(work, "Recordings");
useStandInStreamlink(work, {
  json: { mode: "live", streams: ["best"] },
  stream: { media: standInMedia, attempts: [{ mode: "forever" }] },
});

const invoke = async (name, args) => {
  const answer = await inPage(driver, "return await tarvo.invoke(args[0], args[1]);", name, args);
  if (answer.rejected !== undefined) throw new Error(`${name}: ${answer.rejected}`);
  return answer.value;
};

// The segments FFmpeg's playlist lists (only finished ones), and whether FFmpeg ended it.
function playlist(folder) {
  const file = path.join(folder, "recording", "live.m3u8");
  const lines = existsSync(file) ? readFileSync(file, "utf8").split("\n").map((line) => line.trim()) : [];
  return { segments: lines.filter((line) => line.endsWith(".ts")), ended: lines.includes("#EXT-X-ENDLIST") };
}

before(async () => {
  driver = await openWindow(harness);
});

after(() => closeWindow(harness, driver, work));

describe("a recording when the program is told to end", () => {
  const outcomes = {};

  for (const signal of ["SIGTERM", "SIGHUP"]) {
    test(`${signal} during a recording ends the program cleanly`, { timeout: 180000 }, async () => {
      if (!driver) driver = await harness.session();
      const logFrom = harness.log.length;
      const name = `Signal ${signal}`;
      const folder = path.join(storage, name);
      await invoke("start_recording", {
        request: { sourceUrl: "https://www.twitch.tv/hangupchannel", quality: "best", projectName: name, storageLocation: storage, maxRetries: 0, mockSourcePath: null, mockInterruptAfterMs: null, mockScenario: null },
      });
      // Two finished segments, and the next one begun: FFmpeg holds part of it in memory.
      await driver.wait(async () => playlist(folder).segments.length >= 2, 90000, "no two segments recorded");
      const database = path.join(folder, "project.db");
      await driver.wait(async () => sqlRows(database, "SELECT COUNT(*) AS n FROM segments")[0].n >= 2, 30000, "the segments were not indexed");
      await sleep(2000);

      const pid = harness.programPid();
      assert.ok(pid, "the program's process was not found");
      process.kill(pid, signal);
      const deadline = Date.now() + 60000;
      while (Date.now() < deadline && processAlive(pid)) await sleep(100);
      const ended = !processAlive(pid);
      await driver.quit().catch(() => {});
      driver = null;
      assert.ok(ended, `the program still ran 60 s after ${signal}`);

      const listed = playlist(folder);
      const indexed = sqlRows(database, "SELECT file_path FROM segments ORDER BY sequence_number").map((row) => path.basename(row.file_path));
      const log = readFileSync(path.join(folder, "logs", "recording.log"), "utf8").trim().split("\n");
      outcomes[signal] = {
        exitLogged: /Exit requested/.test(harness.log.slice(logFrom)),
        project: sqlRows(database, "SELECT status, ended_at_utc IS NOT NULL AS ended FROM projects")[0],
        session: sqlRows(database, "SELECT status, error_message, process_exit_code FROM recording_sessions")[0],
        lastLogEntry: log.slice(-2).map((line) => line.replace(/^\[[^\]]*\] /, "")),
        // The playlist is ended, and what it lists is indexed, the segment FFmpeg held at the signal too.
        playlistEnded: listed.ended,
        unindexed: listed.segments.filter((segment) => !indexed.includes(segment)),
        segmentsAfterSignal: indexed.length > 2,
        toolsLeft: processesMentioning(folder).length,
        fullRecording: sqlRows(database, "SELECT status FROM recording_masters").map((row) => row.status),
      };
    });
  }

  test("both end the recording as a stop does, and the project opens as stopped", { timeout: 120000 }, async () => {
    const stopped = {
      exitLogged: true,
      project: { status: "stopped", ended: 1 },
      session: { status: "stopped", error_message: null, process_exit_code: null },
      lastLogEntry: ["Recording stopped", "Stopped by user"],
      playlistEnded: true,
      unindexed: [],
      segmentsAfterSignal: true,
      toolsLeft: 0,
    };
    // What becomes of the full recording at an exit is the exit's own matter: the same for both.
    assert.deepEqual(outcomes, {
      SIGTERM: { ...stopped, fullRecording: outcomes.SIGTERM?.fullRecording },
      SIGHUP: { ...stopped, fullRecording: outcomes.SIGTERM?.fullRecording },
    });

    driver = await harness.session();
    const opened = await invoke("open_project", { path: path.join(storage, "Signal SIGHUP") });
    assert.equal(opened.project.status, "stopped");
    assert.equal(opened.recoveredInterruptedRecording, false);
  });
});
