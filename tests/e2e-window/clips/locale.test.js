// The program under a locale whose decimal point is not ".": Pashto's is "٫", two bytes in UTF-8.
// The window's toolkit takes the user's locale at start; every number of a clip's edit must still
// reach the database, come back from it after a restart and reach FFmpeg as it was given.
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { closeWindow, Harness, inPage, openWindow, pashtoLocaleFolder, sqlRows, standInMedia, toolOnPath, useStandInStreamlink } from "../support.js";

const harness = new Harness();
let driver;

const work = mkdtempSync(path.join(os.tmpdir(), "tarvo-e2e-locale-"));
const storage = path.join(work, "Recordings");
const projectFolder = path.join(storage, "Locale show");
useStandInStreamlink(work, { json: { mode: "live", streams: ["best"] }, stream: { media: standInMedia, attempts: [{ mode: "forever" }] } });

// FFmpeg as the program runs it, each run's arguments noted (one per line, a run ended by a line
// holding only "\x1e"), then the real one.
const ffmpegRuns = path.join(work, "ffmpeg-runs.log");
const ffmpegStandIn = path.join(work, "ffmpeg");
writeFileSync(
  ffmpegStandIn,
  `#!/bin/sh\n{ for argument in "$@"; do printf '%s\\n' "$argument"; done; printf '\\036\\n'; } >>'${ffmpegRuns}'\nexec '${toolOnPath("ffmpeg")}' "$@"\n`,
);
chmodSync(ffmpegStandIn, 0o755);

const runsOfFfmpeg = () =>
  existsSync(ffmpegRuns)
    ? readFileSync(ffmpegRuns, "utf8").split("\x1e\n").filter(Boolean).map((run) => run.split("\n").filter((line) => line !== ""))
    : [];

const invoke = async (name, args) => {
  const answer = await inPage(driver, "return await tarvo.invoke(args[0], args[1]);", name, args);
  if (answer.rejected !== undefined) throw new Error(`${name}: ${answer.rejected}`);
  return answer.value;
};

const edit = {
  canvasPreset: "source",
  cropX: 0.3,
  cropY: 0.7,
  zoom: 1.25,
  rotation: 0,
  volume: 1.5,
  muted: false,
  textLayers: [
    { id: "layer-1", text: "Half time", x: 0.25, y: 0.75, fontSize: 48, color: "#ffffff", backgroundColor: "#000000", backgroundOpacity: 0.5, startMs: 0, endMs: 3000 },
  ],
};

// What of an editor state the test looks at: its fractional numbers.
const numbersOf = (state) => ({
  cropX: state.cropX,
  cropY: state.cropY,
  zoom: state.zoom,
  volume: state.volume,
  layer: state.textLayers.map(({ x, y, backgroundOpacity }) => ({ x, y, backgroundOpacity })),
});

before(async () => {
  // The whole window (the driver passes its environment on) runs in the Pashto locale.
  Object.assign(process.env, { LOCPATH: pashtoLocaleFolder(), LANG: "ps_AF.UTF-8", LC_ALL: "ps_AF.UTF-8", TARVO_FFMPEG_PATH: ffmpegStandIn });
  driver = await openWindow(harness);
});

after(() => closeWindow(harness, driver, work));

describe("the window in a locale whose decimal point is '٫'", () => {
  let clipId;

  test("a clip's edit is stored with its fractions", { timeout: 180000 }, async () => {
    const started = await invoke("start_recording", {
      request: { sourceUrl: "https://www.twitch.tv/localechannel", quality: "best", projectName: "Locale show", storageLocation: storage, maxRetries: 0, mockSourcePath: null, mockInterruptAfterMs: null, mockScenario: null },
    });
    assert.equal(started.project.name, "Locale show");
    await driver.wait(async () => (await invoke("get_project_snapshot")).elapsedMs >= 8000, 90000, "no 8 s of recording");
    await invoke("stop_recording");

    const clip = await invoke("create_clip", { request: { startTimeMs: 1000, endTimeMs: 5000 } });
    clipId = clip.id;
    const updated = await invoke("update_clip", {
      request: { id: clip.id, startTimeMs: 1000, endTimeMs: 5000, title: clip.title, notes: "", editorState: edit },
    });
    assert.deepEqual(numbersOf(updated.editorState), numbersOf(edit));
    const stored = JSON.parse(sqlRows(path.join(projectFolder, "project.db"), "SELECT editor_state_json FROM clips")[0].editor_state_json);
    assert.deepEqual(numbersOf(stored), numbersOf(edit));
  });

  test("after a restart the project reads them back, and the export hands them to FFmpeg", { timeout: 300000 }, async () => {
    await driver.quit();
    driver = null;
    driver = await harness.session();
    const opened = await invoke("open_project", { path: projectFolder });
    assert.deepEqual(numbersOf(opened.clips.find((clip) => clip.id === clipId).editorState), numbersOf(edit));

    await invoke("start_export", { clipId });
    await driver.wait(async () => (await invoke("get_project_snapshot")).clips[0].exportStatus === "completed", 240000, "the export did not complete");
    const exportRun = runsOfFfmpeg().find((args) => args.includes("libx264"));
    assert.ok(exportRun, "no FFmpeg run of the export was noted");
    assert.equal(exportRun.includes("-af") ? exportRun[exportRun.indexOf("-af") + 1] : "no -af", "volume=1.500");
    const filter = exportRun[exportRun.indexOf("-vf") + 1];
    for (const part of ["iw*1.2500/2", "'(iw-ow)*0.3000':'(ih-oh)*0.7000'", "x='(w-text_w)*0.2500':y='(h-text_h)*0.7500'", "boxcolor=0x000000@0.500"]) {
      assert.ok(filter.includes(part), `${part} is not in the export's filter: ${filter}`);
    }
  });
});
