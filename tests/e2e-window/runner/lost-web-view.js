// What the window's test runner (run-files.sh) is told about a web view lost while a test file ran.
import { writeFileSync } from "node:fs";

// The line a test file prints when it notes a lost web view; the runner's reporter looks for it.
export const lostNote = "# the web view's process was lost: ";

// The program's own log line for a web view process that crashed (crashes of the web engine are seen in
// Mesa's software renderer on a loaded machine without a GPU). One that ran past its memory limit is
// no such fault: a leak of the page's own can cause it.
const engineCrash = /The window's web view process crashed/;

// Whether the program's log, from the session's start, reports a crash of its web view's process.
export function engineCrashIn(log) {
  return engineCrash.test(log);
}

// Notes a lost web view: printed, and kept in the file the runner names (none for a file that loses
// its web view on purpose). The runner runs the test file once more when the loss came before the
// file's first failure, and only then.
export function noteLostWebView(reason) {
  console.log(`${lostNote}${reason}`);
  const marker = process.env.TARVO_E2E_LOST_MARKER;
  if (marker) writeFileSync(marker, `${reason}\n`);
}
