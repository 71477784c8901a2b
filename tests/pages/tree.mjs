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
