// What the page benchmarks share: the test host and browser of the page tests
// (tests/pages/harness.mjs, playwright-core from `npm ci` there), the scan of a
// generated tree, and small figures (median, frame gaps).
import { mkdirSync, readdirSync, statSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
process.env.VORLISK_TEST_HOST ||= join(repoRoot, "build", "rel", "src", "main", "vorlisk-test-host");
process.env.VORLISK_PAGES_TMP ||= process.env.TMPDIR || "/tmp";

export const { startHost, launchBrowser } = await import(join(repoRoot, "tests", "pages", "harness.mjs"));
export const { makeTree, makeNestedTree } = await import(join(repoRoot, "tests", "pages", "tree.mjs"));

// The scratch folder of one benchmark (kept between runs, so a generated tree
// is made once).
export function benchFolder(name) {
  const dir = join(process.env.VORLISK_PAGES_TMP, name);
  mkdirSync(dir, { recursive: true });
  return dir;
}

// A tree made before under `parent` whose name starts with `prefix`, if any.
export function earlierTree(parent, prefix) {
  const found = readdirSync(parent).filter((n) => n.startsWith(prefix) && statSync(join(parent, n)).isDirectory());
  return found.length ? join(parent, found.sort()[0]) : null;
}

// Scans `tree` on the host and prints the index line; answers the entry count.
export async function scanTree(host, tree) {
  const scanned = await host.invoke("scan_path", { path: tree });
  if (!scanned.ok) throw new Error(JSON.stringify(scanned));
  const entries = scanned.ok.files + scanned.ok.dirs;
  console.log(`index: ${entries.toLocaleString("en-GB")} entries, scanned in ${scanned.ok.elapsed_ms} ms`);
  if (entries < 1000000) console.log("note: fewer than 1,000,000 entries");
  return { entries, vol: scanned.ok.vol };
}

export const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];
export const ms = (v) => v.toFixed(1) + " ms";

// Longest gap and the gaps over `limit` ms of a list of frame timestamps.
export function frameGaps(stamps, limit) {
  let longest = 0, over = 0;
  for (let i = 1; i < stamps.length; i++) {
    const gap = stamps[i] - stamps[i - 1];
    longest = Math.max(longest, gap);
    if (gap > limit) over++;
  }
  return { longest, over };
}
