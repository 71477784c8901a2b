// Generated folder trees for the page tests and the page benchmark.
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

// A nested tree for the disk-space views: `tops` folders t0... at the top, top
// folder t holding `first + step * t` folders, each of those `fanout[0]`
// folders, and so on down the list; every folder of the last level holds
// `perDir` files f00.dat..., the first of which is `blockBytes` times 1 to
// `sizes` long (from a fixed hash of its number), the others empty. Folder
// sizes therefore differ on every level. Answers {root, files, dirs}.
export function makeNestedTree({ tops = 8, first = 20, step = 10, fanout = [20, 5], perDir = 22, sizes = 6,
                                 blockBytes = 4096, parent = process.env.VORLISK_PAGES_TMP || "/tmp" }) {
  const root = mkdtempSync(join(parent, "nested-"));
  let files = 0, dirs = 0, leaf = 0;
  const block = Buffer.alloc(blockBytes * sizes, 120);
  const fill = (dir, level) => {
    if (level === fanout.length) {
      for (let f = 0; f < perDir; f++, files++) {
        const file = join(dir, "f" + String(f).padStart(2, "0") + ".dat");
        if (f === 0) {
          const h = Math.imul(leaf++ + 1, 2654435761) >>> 0;
          writeFileSync(file, block.subarray(0, blockBytes * (1 + (h >>> 7) % sizes)));
        } else closeSync(openSync(file, "w"));
      }
      return;
    }
    for (let k = 0; k < fanout[level]; k++, dirs++) {
      const sub = join(dir, "n" + String(k).padStart(2, "0"));
      mkdirSync(sub);
      fill(sub, level + 1);
    }
  };
  for (let t = 0; t < tops; t++, dirs++) {
    const top = join(root, "t" + t);
    mkdirSync(top);
    for (let k = 0; k < first + step * t; k++, dirs++) {
      const sub = join(top, "a" + String(k).padStart(3, "0"));
      mkdirSync(sub);
      fill(sub, 0);
    }
  }
  return { root, files, dirs };
}
