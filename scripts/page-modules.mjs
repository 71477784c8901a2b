// Reads the scripts of a page folder (ui/main/ by default) as ES modules and
// checks how they depend on each other:
//   - a top-level name of one file used by another without an import,
//   - an import of a name the named file does not export, or of a missing file,
//   - an import or export form the page build does not inline (renames,
//     namespaces, defaults, export lists, re-exports),
//   - an assignment to an imported name (a module's state is changed through
//     a function of its own),
//   - one top-level name declared by two files (the page build puts every
//     module in one scope),
//   - a cycle of imports.
//
//   node scripts/page-modules.mjs [--figures] [folder]
//
// Prints each finding as "file:line: what" and exits 1 when there is one.
// --figures prints the counts instead and always exits 0: top-level names,
// names used from other files without an import, and pairs of files that
// depend on each other both ways (by import or by a name used without one).
// The parser is Debian's node-acorn (acorn-globals finds the names a file uses
// but does not declare).
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
// Debian's node modules sit in /usr/share/nodejs, where a node of another
// origin does not look (and where they find each other).
process.env.NODE_PATH = ['/usr/share/nodejs', process.env.NODE_PATH].filter(Boolean).join(':');
require('node:module').Module._initPaths();
function load(name) {
  try { return require(name); } catch { /* reported below */ }
  console.error(`page-modules: ${name} is missing (Debian package node-acorn)`);
  process.exit(2);
}
const acorn = load('acorn');
const walk = load('acorn-walk');
const findGlobals = load('acorn-globals');

const args = process.argv.slice(2);
const figures = args[0] === '--figures';
if (figures) args.shift();
const folder = args[0] ?? path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'ui', 'main');

const files = fs.readdirSync(folder).filter((f) => f.endsWith('.js')).sort();
const findings = [];
const report = (file, node, what) => findings.push(`${file}:${node?.loc?.start.line ?? 1}: ${what}`);

function patternNames(p, out) {
  if (!p) return out;
  if (p.type === 'Identifier') out.push(p);
  else if (p.type === 'ObjectPattern') for (const q of p.properties) patternNames(q.type === 'RestElement' ? q.argument : q.value, out);
  else if (p.type === 'ArrayPattern') for (const q of p.elements) patternNames(q, out);
  else if (p.type === 'RestElement') patternNames(p.argument, out);
  else if (p.type === 'AssignmentPattern') patternNames(p.left, out);
  return out;
}
function declaredNames(decl) {
  if (!decl) return [];
  if (decl.type === 'VariableDeclaration') return decl.declarations.flatMap((d) => patternNames(d.id, []));
  return decl.id ? [decl.id] : [];
}

// file -> { ast, top: Map name -> node, exports: Set, imports: [{ from, names: Map name -> node, node }], free: Map name -> node }
const mods = new Map();
for (const file of files) {
  const text = fs.readFileSync(path.join(folder, file), 'utf8');
  let ast;
  try {
    ast = acorn.parse(text, { ecmaVersion: 'latest', sourceType: 'module', locations: true });
  } catch (e) {
    report(file, { loc: { start: { line: e.loc?.line ?? 1 } } }, `does not parse as a module: ${e.message}`);
    continue;
  }
  const mod = { ast, top: new Map(), exports: new Set(), imports: [], free: new Map(), imported: new Map() };
  for (const st of ast.body) {
    if (st.type === 'ImportDeclaration') {
      const names = new Map();
      for (const s of st.specifiers) {
        if (s.type !== 'ImportSpecifier' || s.imported.name !== s.local.name) {
          report(file, s, 'import names only as they are exported: import { name } from \'./file.js\'');
          continue;
        }
        names.set(s.local.name, s);
        mod.imported.set(s.local.name, st.source.value);
      }
      mod.imports.push({ from: st.source.value, names, node: st });
      continue;
    }
    if (st.type === 'ExportNamedDeclaration' && st.declaration) {
      for (const id of declaredNames(st.declaration)) {
        mod.top.set(id.name, id);
        mod.exports.add(id.name);
      }
      continue;
    }
    if (st.type.startsWith('Export')) {
      report(file, st, 'export only a declaration: export function / const / let / class');
      continue;
    }
    for (const id of declaredNames(st)) mod.top.set(id.name, id);
  }
  for (const g of findGlobals(ast)) mod.free.set(g.name, g.nodes[0]);
  // Every name a file declares in any scope, so an assignment to a local of
  // the same name as an import is not taken for one to the import.
  const anyScope = new Set();
  walk.full(ast, (n) => {
    if (n.type === 'VariableDeclarator') for (const id of patternNames(n.id, [])) anyScope.add(id.name);
    if (/Function/.test(n.type)) {
      if (n.id && n.type !== 'FunctionDeclaration') anyScope.add(n.id.name);
      for (const p of n.params) for (const id of patternNames(p, [])) anyScope.add(id.name);
    }
    if (n.type === 'FunctionDeclaration' && !ast.body.includes(n) && !ast.body.some((s) => s.declaration === n)) anyScope.add(n.id.name);
    if (n.type === 'CatchClause' && n.param) for (const id of patternNames(n.param, [])) anyScope.add(id.name);
  });
  walk.simple(ast, {
    AssignmentExpression(n) { checkAssign(n.left); },
    UpdateExpression(n) { checkAssign(n.argument); },
  });
  function checkAssign(target) {
    for (const id of patternNames(target, [])) {
      if (mod.imported.has(id.name) && !anyScope.has(id.name)) report(file, id, `${id.name} is imported and cannot be assigned here: give ${mod.imported.get(id.name)} a function that sets it`);
    }
  }
  mods.set(file, mod);
}

// Where each top-level name lives.
const home = new Map();
for (const [file, mod] of mods) {
  for (const [name, node] of mod.top) {
    if (home.has(name)) report(file, node, `${name} is also declared by ${home.get(name)}`);
    else home.set(name, file);
  }
}

const fileOf = (spec) => (spec.startsWith('./') && !spec.slice(2).includes('/') ? spec.slice(2) : null);
const depends = new Map(files.map((f) => [f, new Set()]));   // by import or by a name used without one
const imports = new Map(files.map((f) => [f, []]));          // in the order they are written
const unimported = new Map();                                // name -> files that use it without an import
for (const [file, mod] of mods) {
  for (const imp of mod.imports) {
    const target = fileOf(imp.from);
    const other = target && mods.get(target);
    if (!other) {
      report(file, imp.node, `imports from ${imp.from}, which is no page script beside it`);
      continue;
    }
    if (target === file) report(file, imp.node, 'imports from itself');
    depends.get(file).add(target);
    imports.get(file).push({ target, node: imp.node });
    for (const [name, node] of imp.names) {
      if (!other.exports.has(name)) report(file, node, `${target} does not export ${name}`);
    }
  }
  for (const [name, node] of mod.free) {
    const owner = home.get(name);
    if (!owner || owner === file) continue;
    report(file, node, `${name} of ${owner} is used without an import`);
    depends.get(file).add(owner);
    if (!unimported.has(name)) unimported.set(name, new Set());
    unimported.get(name).add(file);
  }
}

// Cycles of imports: each strongly connected group of two or more files (or
// a file that imports itself) is one finding.
function cycles() {
  let index = 0;
  const idx = new Map(), low = new Map(), stack = [], on = new Set(), groups = [];
  const visit = (v) => {
    idx.set(v, index); low.set(v, index); index++;
    stack.push(v); on.add(v);
    for (const { target: w } of imports.get(v)) {
      if (!idx.has(w)) { visit(w); low.set(v, Math.min(low.get(v), low.get(w))); }
      else if (on.has(w)) low.set(v, Math.min(low.get(v), idx.get(w)));
    }
    if (low.get(v) === idx.get(v)) {
      const group = [];
      let w;
      do { w = stack.pop(); on.delete(w); group.push(w); } while (w !== v);
      if (group.length > 1) groups.push(group.sort());
    }
  };
  for (const f of files) if (!idx.has(f)) visit(f);
  return groups;
}
for (const group of cycles()) {
  const first = imports.get(group[0]).find(({ target }) => group.includes(target));
  report(group[0], first.node, `imports run in a cycle: ${group.join(', ')}`);
}

if (figures) {
  let pairs = 0;
  for (const a of files) for (const b of depends.get(a)) if (a < b && depends.get(b).has(a)) pairs++;
  console.log(`top-level names: ${home.size}`);
  console.log(`names used from other files without an import: ${unimported.size}`);
  console.log(`pairs of files that depend on each other both ways: ${pairs}`);
  process.exit(0);
}
for (const line of findings) console.log(line);
if (findings.length) {
  console.error(`page-modules: ${findings.length} finding(s) in ${folder}`);
  process.exit(1);
}
