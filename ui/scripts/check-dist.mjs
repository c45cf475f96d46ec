// Checks the build output that the desktop program embeds: exactly the eight files it expects
// (page, application script, vendor script, HLS player chunk, style sheet, three logos), a page
// with no inline script or style (the window's content security policy admits only hashed files),
// and references between the files that all resolve.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";

const dist = new URL("../dist/", import.meta.url).pathname;

function listFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? listFiles(path) : [relative(dist, path)];
  });
}

const expected = [
  ["page", /^index\.html$/],
  ["application script", /^assets\/index-[\w-]{8}\.js$/],
  ["vendor script", /^assets\/ui-vendor-[\w-]{8}\.js$/],
  ["HLS player script", /^assets\/hls-[\w-]{8}\.js$/],
  ["style sheet", /^assets\/index-[\w-]{8}\.css$/],
  ["16 px logo", /^assets\/tarvo-logo-micro-16-[\w-]{8}\.png$/],
  ["32 px logo", /^assets\/tarvo-logo-compact-32-[\w-]{8}\.png$/],
  ["vector logo", /^assets\/tarvo-logo-master-[\w-]{8}\.svg$/],
];

const files = listFiles(dist).sort();
const problems = [];
const found = new Map();
for (const [what, pattern] of expected) {
  const matches = files.filter((file) => pattern.test(file));
  if (matches.length !== 1) problems.push(`${what}: expected one file matching ${pattern}, found ${matches.length}`);
  else found.set(what, matches[0]);
}
for (const file of files) {
  if (!expected.some(([, pattern]) => pattern.test(file))) problems.push(`unexpected file ${file}`);
}

const page = readFileSync(join(dist, "index.html"), "utf8");
if (/<style[\s>]/i.test(page)) problems.push("the page holds an inline style element");
if (/\sstyle\s*=/i.test(page)) problems.push("the page holds an inline style attribute");
for (const tag of page.match(/<script\b[^>]*>[\s\S]*?<\/script>/gi) ?? []) {
  if (!/\ssrc=/.test(tag) || !/><\/script>$/.test(tag)) problems.push(`the page holds an inline script: ${tag.slice(0, 80)}`);
}
for (const what of ["application script", "vendor script", "style sheet", "16 px logo", "32 px logo"]) {
  const file = found.get(what);
  if (file && !page.includes(`"/${file}"`)) problems.push(`the page does not reference the ${what} /${file}`);
}
const app = found.get("application script") ? readFileSync(join(dist, found.get("application script")), "utf8") : "";
for (const what of ["vendor script", "vector logo", "32 px logo"]) {
  const file = found.get(what);
  if (file && !app.includes(file.replace(/^assets\//, ""))) problems.push(`the application script does not reference the ${what}`);
}
if (page.includes(found.get("HLS player script") ?? "\0")) problems.push("the page loads the HLS player eagerly");

if (problems.length > 0) {
  console.error(`dist/ is not the embedded file set:\n- ${problems.join("\n- ")}`);
  process.exit(1);
}
console.log(`dist/ holds the eight embedded files:\n  ${files.join("\n  ")}`);
