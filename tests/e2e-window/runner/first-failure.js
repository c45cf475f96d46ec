// A reporter of node's test runner for run-files.sh. At a test file's first failure it writes one
// line: "lost" when the file had noted a lost web view before it (lost-web-view.js), else "failed";
// then a tab, the failed test's name, a tab and the first line of its error. Nothing when nothing
// failed. The order is the file's own:
// its printed lines and its test events reach the runner in the order the file wrote them.
import { lostNote } from "./lost-web-view.js";

export default async function* firstFailure(source) {
  let lost = false;
  let told = false;
  // The end of the last printed chunk: a note may arrive split over two.
  let tail = "";
  for await (const event of source) {
    if (told) continue;
    if (event.type === "test:stdout") {
      const text = tail + event.data.message;
      lost ||= text.includes(lostNote);
      tail = text.slice(-lostNote.length);
    } else if (event.type === "test:fail" && !event.data.todo) {
      told = true;
      const error = event.data.details?.error;
      const why = String(error?.cause?.message ?? error?.message ?? "").split("\n")[0].replace(/\t/g, " ").slice(0, 400);
      yield `${lost ? "lost" : "failed"}\t${event.data.name}\t${why}\n`;
    }
  }
}
