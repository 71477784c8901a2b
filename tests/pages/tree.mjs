// Generated folder trees for the page tests and the page benchmark.
import { randomBytes } from "node:crypto";
import { closeSync, mkdirSync, mkdtempSync, openSync, writeFileSync } from "node:fs";
import { join } from "node:path";

// `dirs` folders d000... each holding `perDir` files item_NNNNNN.dat
// (numbered across the tree; every `sizedEvery`-th file n holds n / sizedEvery
// + 1 bytes, the others are empty), plus the files of `extra` {name: bytes or
// text} at the top. Answers the tree's root.
export function makeTree({ dirs, perDir, sizedEvery = 0, extra = {}, parent = process.env.VORLISK_PAGES_TMP || "/tmp" }) {
  const root = mkdtempSync(join(parent, "tree-"));
  const width = String(dirs * perDir - 1).length < 6 ? 6 : String(dirs * perDir - 1).length;
  let n = 0;
  for (let d = 0; d < dirs; d++) {
    const dir = join(root, "d" + String(d).padStart(3, "0"));
    mkdirSync(dir);
    for (let f = 0; f < perDir; f++, n++) {
      const file = join(dir, "item_" + String(n).padStart(width, "0") + ".dat");
      if (sizedEvery && n % sizedEvery === 0) writeFileSync(file, Buffer.alloc(n / sizedEvery + 1, 120));
      else closeSync(openSync(file, "w"));
    }
  }
  for (const [name, content] of Object.entries(extra)) {
    writeFileSync(join(root, name), typeof content === "number" ? Buffer.alloc(content, 120) : content);
  }
  return root;
}

// Writes `spec` under `root` (created when missing): a key naming an object is
// a folder, a number is a file of that many bytes (`fill`, random by default so
// no two files share content), a string or Buffer is the file's content.
// Answers `root`.
export function writeTree(root, spec, { fill = null } = {}) {
  mkdirSync(root, { recursive: true });
  for (const [name, v] of Object.entries(spec)) {
    const p = join(root, name);
    if (typeof v === "number") writeFileSync(p, fill === null ? randomBytes(v) : Buffer.alloc(v, fill));
    else if (typeof v === "string" || Buffer.isBuffer(v)) writeFileSync(p, v);
    else writeTree(p, v, { fill });
  }
  return root;
}

// A nested tree for the disk-space views, under the folder `under` of the
// answered root: `tops` folders t0... at its top, top folder t holding
// `first + step * t` folders, each of those `fanout[0]` folders, and so on down
// the list; every folder of the last level holds `perDir` files f00.dat...,
// the first of which is `blockBytes` times 1 to `sizes` long (from a fixed hash
// of its number), the others empty. The folders above the two last levels
// also hold `loose` files l000.dat... of such sizes. Folder sizes therefore
// differ on every level. Answers {root, home (the folder `under`), files, dirs}.
export function makeNestedTree({ under = "data", tops = 8, first = 17, step = 1, fanout = [16, 5], perDir = 76, sizes = 6,
                                 loose = 60, blockBytes = 4096, parent = process.env.VORLISK_PAGES_TMP || "/tmp" }) {
  const root = mkdtempSync(join(parent, "nested-"));
  const home = join(root, under);
  mkdirSync(home);
  let files = 0, dirs = 1, sized = 0;
  const block = Buffer.alloc(blockBytes * sizes, 120);
  const sizedFile = (file) => {
    const h = Math.imul(++sized, 2654435761) >>> 0;
    writeFileSync(file, block.subarray(0, blockBytes * (1 + (h >>> 7) % sizes)));
    files++;
  };
  const looseFiles = (dir) => {
    for (let k = 0; k < loose; k++) sizedFile(join(dir, "l" + String(k).padStart(3, "0") + ".dat"));
  };
  const fill = (dir, level) => {
    if (level === fanout.length) {
      sizedFile(join(dir, "f00.dat"));
      for (let f = 1; f < perDir; f++, files++) closeSync(openSync(join(dir, "f" + String(f).padStart(2, "0") + ".dat"), "w"));
      return;
    }
    for (let k = 0; k < fanout[level]; k++, dirs++) {
      const sub = join(dir, "n" + String(k).padStart(2, "0"));
      mkdirSync(sub);
      fill(sub, level + 1);
    }
  };
  looseFiles(home);
  for (let t = 0; t < tops; t++, dirs++) {
    const top = join(home, "t" + t);
    mkdirSync(top);
    looseFiles(top);
    for (let k = 0; k < first + step * t; k++, dirs++) {
      const sub = join(top, "a" + String(k).padStart(3, "0"));
      mkdirSync(sub);
      fill(sub, 0);
    }
  }
  return { root, home, files, dirs };
}
