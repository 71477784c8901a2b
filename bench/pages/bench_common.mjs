// What the page benchmarks share: the test host and browser of the page tests
// (tests/pages/harness.mjs, playwright-core from `npm ci` there), the folder a
// benchmark generates its tree into, the scan of that tree, bounded waits, and
// small figures (median, frame gaps).
//
// VORLISK_BENCH_SMOKE=1 makes a benchmark run once on a small tree, so CI sees
// it run; its figures mean nothing then.
import { existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { spawn } from "node:child_process";
import { availableParallelism, loadavg, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const smoke = process.env.VORLISK_BENCH_SMOKE === "1";
process.env.VORLISK_TEST_HOST ||= join(repoRoot, "build", "release", "src", "main", "vorlisk-test-host");
if (!existsSync(process.env.VORLISK_TEST_HOST)) {
  throw new Error(`no test host at ${process.env.VORLISK_TEST_HOST}: build the Release tree (scripts/build-release.sh) ` +
                  "or name one in VORLISK_TEST_HOST");
}
// The hosts' data folders of this run go into a scratch folder of its own,
// removed at the end; the generated trees stay (see generatedFolder).
const scratch = mkdtempSync(join(tmpdir(), "vorlisk-bench-hosts-"));
process.env.VORLISK_PAGES_TMP = scratch;
process.on("exit", () => rmSync(scratch, { recursive: true, force: true }));

export const { WAIT_MS, startHost, launchBrowser } = await import(join(repoRoot, "tests", "pages", "harness.mjs"));
export const { makeTree, makeNestedTree } = await import(join(repoRoot, "tests", "pages", "tree.mjs"));

// Answers `promise`, or fails with "`what` did not happen within 60 s" once
// WAIT_MS pass first (a page that never shows what a benchmark waits for).
export function bounded(promise, what, ms = WAIT_MS) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not happen within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// The mark a generator keeps in its folder while it writes (the same as the
// C++ benchmarks' bench/support/generated_folder.h): only a folder holding it
// is this generator's own and may be emptied when an earlier run stopped half way.
const AT_WORK = ".vorlisk-bench-generating";

// The folder of a benchmark's generated tree: `dir`, or $TMPDIR/`name` when
// `dir` is not given; kept between runs so a tree is generated once.
// Answers {dir, made}: `made` is the content of the file `marker` that an
// earlier run wrote when its tree was complete (null: generate into `dir`,
// then call finishGeneratedFolder). A folder that holds files no benchmark
// made, or that is no folder, is refused with an error and left as it is.
export function generatedFolder(dir, name, marker) {
  dir = resolve(dir || join(process.env.TMPDIR || tmpdir(), name));
  let kind = null;
  try { kind = lstatSync(dir); } catch (e) { if (e.code !== "ENOENT") throw e; }
  if (kind && !kind.isDirectory()) throw new Error(`refusing to generate into ${dir}: it is not a folder`);
  if (kind && existsSync(join(dir, marker))) return { dir, made: JSON.parse(readFileSync(join(dir, marker), "utf8")) };
  if (kind && existsSync(join(dir, AT_WORK))) {
    for (const entry of readdirSync(dir)) if (entry !== AT_WORK) rmSync(join(dir, entry), { recursive: true, force: true });
  } else if (kind && readdirSync(dir).length) {
    throw new Error(`refusing to generate into ${dir}: it holds files that no benchmark made (no ${marker} from an ` +
                    "earlier run); name a new or empty folder");
  }
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, AT_WORK), "vorlisk benchmark data\n");
  return { dir, made: null };
}

// Records the tree generated into `dir` as complete: `made` goes into `marker`.
export function finishGeneratedFolder(dir, marker, made) {
  writeFileSync(join(dir, marker), JSON.stringify(made));
  rmSync(join(dir, AT_WORK), { force: true });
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

// The word printed beside a figure that has a target.
export const verdict = (met) => (met ? "met" : "MISSED");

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

// Frame figures follow the machine's load closely: what it was.
export const loadText = () => `load average ${loadavg().map((v) => v.toFixed(1)).join(" ")} on ${availableParallelism()} CPUs`;

// The load of a busy machine, made by the benchmark itself: `loops` busy loops
// (0: one per processor) at normal priority, each a process of its own that
// ends by itself after `boundMs` at the latest, so a benchmark that stops
// early leaves none running. stop() ends them and waits for their ends.
export function busyLoad(loops, boundMs = 30 * 60 * 1000) {
  const n = loops || availableParallelism();
  const spin = `const end = Date.now() + ${Math.floor(boundMs)}; while (Date.now() < end) for (let i = 0; i < 1e6; i++);`;
  const procs = Array.from({ length: n }, () => spawn(process.execPath, ["-e", spin], { stdio: "ignore" }));
  const ended = procs.map((p) => new Promise((res) => (p.exitCode !== null ? res() : p.once("exit", res))));
  const kill = () => { for (const p of procs) if (p.exitCode === null) p.kill("SIGTERM"); };
  process.on("exit", kill);
  return {
    loops: n,
    describe: () => `${n} busy loops at normal priority${loops ? "" : " (one per processor)"}`,
    stop: async () => { kill(); await Promise.all(ended); process.off("exit", kill); },
  };
}
