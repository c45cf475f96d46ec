// The window's test runner (run-files.sh): which files run a second time after a lost web view, and
// what it tells at the end. Driven with a small test file of steps (fixtures/steps.js).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { engineCrashIn } from "./lost-web-view.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const runFiles = path.join(here, "..", "run-files.sh");
const fixture = path.join(here, "fixtures", "steps.js");
const work = mkdtempSync(path.join(os.tmpdir(), "tarvo-runner-"));
after(() => rmSync(work, { recursive: true, force: true }));

let case_ = 0;
function runSteps(steps) {
  case_ += 1;
  const runs = path.join(work, `runs-${case_}`);
  const secondRuns = path.join(work, `second-runs-${case_}.txt`);
  // A runner of its own, not a part of this one's run.
  const { NODE_TEST_CONTEXT: _, ...environment } = process.env;
  const done = spawnSync("sh", [runFiles, "60000", fixture], {
    encoding: "utf8",
    env: {
      // The fixture's harness pieces never start the program.
      TARVO_E2E_BINARY: path.join(work, "tarvo-e2e"),
      ...environment,
      TARVO_FIXTURE_STEPS: steps,
      TARVO_FIXTURE_RUNS: runs,
      TARVO_E2E_SECOND_RUNS: secondRuns,
    },
    timeout: 120000,
  });
  const count = (file) => readFileSync(file, "utf8").split("\n").filter(Boolean).length;
  const told = existsSync(secondRuns) ? readFileSync(secondRuns, "utf8") : "";
  const failed = path.join(work, `second-runs-${case_}.failed`);
  return { status: done.status, output: done.stdout, runs: count(runs), told, failed: existsSync(failed) ? readFileSync(failed, "utf8") : "" };
}

describe("a second run of a window test file", () => {
  const cases = [
    { steps: "fail,lose", status: 1, runs: 1, told: /0 of 1\n.*steps\.js: not run again: its first failure \("step 1: fail"\) came before its web view's process was lost \(the program reported/ },
    { steps: "pass,fail,pass,lose", status: 1, runs: 1, told: /not run again: its first failure \("step 2: fail"\)/ },
    { steps: "pass,lose1,pass", status: 0, runs: 2, told: /1 of 1\n.*steps\.js: ran twice: its web view's process was lost \(the program reported .*\); the second run passed\n$/ },
    { steps: "lose,fail", status: 1, runs: 2, told: /ran twice: .*; the second run failed\n$/ },
    // The test ran out of time before the command it waited on did: the loss is still found first.
    { steps: "pass,hang1,pass", status: 0, runs: 2, told: /ran twice: its web view's process was lost \(no answer while its web view's process stayed stopped, at POST \/session\/1\/execute\/async\); the second run passed\n$/ },
    { steps: "pass,fail", status: 1, runs: 1, told: /^Files run twice after a lost web view: 0 of 1\n$/ },
    { steps: "pass", status: 0, runs: 1, told: /^Files run twice after a lost web view: 0 of 1\n$/ },
  ];
  for (const { steps, status, runs, told } of cases) {
    test(`steps ${steps}: ${runs} run(s), exit ${status}`, () => {
      const result = runSteps(steps);
      assert.equal(result.runs, runs, result.output);
      assert.equal(result.status, status, result.output);
      assert.match(result.told, told);
      assert.match(result.output, /# Files run twice after a lost web view: \d of 1/);
      // A failed file names the test that failed first and its error's first line; a passed one nothing.
      if (status === 0) assert.equal(result.failed, "");
      else assert.match(result.failed, /^.*steps\.js: failed at "step \d: (fail|lose)": \S.*\n$/);
    });
  }
  test("a failed file's first failure names the test and what it expected", () => {
    const result = runSteps("pass,fail");
    assert.match(result.failed, /steps\.js: failed at "step 2: fail": Expected values to be strictly equal:$/m);
  });
});

describe("which loss of the web view is the engine's fault", () => {
  for (const [line, fault] of [
    ["[warning] The window's web view process crashed; loading the page again", true],
    ["[error] The window's web view process crashed again (5 times within a minute); loading the page again in 60 s", true],
    ["[warning] The window's web view process ran out of memory; loading the page again", false],
    ["[warning] The window's web view process was ended after it stopped answering; loading the page again", false],
  ]) {
    test(line, () => assert.equal(engineCrashIn(`[info] Window shown\n${line}\n`), fault));
  }
});
