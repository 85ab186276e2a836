// One-time extraction of the Japanese mappings into tools/glyphmaps/ja-maps.txt.
// Not part of the build: it runs once by hand, and the build reads only the text it writes.
//
//   npm install iconv-lite@0.7.3            (in a scratch directory outside the repository)
//   node extract-ja.mjs /usr/share/i18n/charmaps <scratch>/node_modules > ja-maps.txt
//
// jisx0208 and jisx0212: charmap EUC-JP, codes in 7-bit form. The charmap gives 2140 as
// U+FF3C and the JIS X 0212 tilde 2237 as U+FF5E; these maps keep U+005C and U+007E there
// (the codecs decode both codes to the fullwidth forms in code). Every code is checked
// against iconv-lite's eucjp table; the codes where the two differ are listed.
// cp932ext: the two-byte codes of charmap WINDOWS-31J that are not the Shift_JIS form of
// a JIS X 0208 code with the same character, less the private-use rows F0..F9 (computed in
// code); each is checked against iconv-lite's shiftjis (CP932) table. The encode map keeps
// the codes the charmap does not mark irreversible.
import { readFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { gunzipSync } from 'node:zlib';
import { join } from 'node:path';

const [charmaps, modules] = process.argv.slice(2);
if (!charmaps || !modules) {
  console.error('usage: node extract-ja.mjs <charmap directory> <node_modules>');
  process.exit(2);
}
const hashes = [];
const read = (path, name) => {
  const raw = readFileSync(path);
  hashes.push(`${name} ${createHash('sha256').update(raw).digest('hex')}`);
  return path.endsWith('.gz') ? gunzipSync(raw).toString('latin1') : raw.toString('utf8');
};
const fail = (msg) => { console.error(msg); process.exit(1); };
const hex4 = (n) => n.toString(16).toUpperCase().padStart(4, '0');

// Charmap lines: [unit, bytes, irreversible].
function charmap(name) {
  const text = read(join(charmaps, name + '.gz'), `charmaps/${name}.gz`);
  const lines = [];
  for (const line of text.split('\n')) {
    const m = /^(%IRREVERSIBLE%)?<U([0-9A-F]+)>\s+((?:\/x[0-9a-f]{2})+)/.exec(line);
    if (m) lines.push([parseInt(m[2], 16), m[3].split('/x').slice(1).map((h) => parseInt(h, 16)), !!m[1]]);
  }
  return lines;
}

// iconv-lite's compact tables: rows of [start code, string or run length...].
const iconvPkg = JSON.parse(read(join(modules, 'iconv-lite', 'package.json'), 'iconv-lite/package.json'));
function iconvTable(file) {
  const map = new Map();
  for (const row of JSON.parse(read(join(modules, 'iconv-lite', 'encodings', 'tables', file), `iconv-lite/encodings/tables/${file}`))) {
    let code = parseInt(row[0], 16);
    let prev = 0;
    for (const part of row.slice(1)) {
      if (typeof part === 'number') {
        for (let k = 0; k < part; k++) map.set(code++, ++prev);  // a run continues from the unit before it
        continue;
      }
      for (const ch of part) { prev = ch.codePointAt(0); map.set(code++, prev); }
    }
  }
  return map;
}

// ---- JIS X 0208 and JIS X 0212 ----------------------------------------------------------
const jisx0208 = new Map(), jisx0212 = new Map();
let kana = 0;
for (const [u, b] of charmap('EUC-JP')) {
  if (b.length === 2 && b[0] === 0x8E) {
    if (b[1] < 0xA1 || b[1] > 0xDF || u !== 0xFF61 + b[1] - 0xA1) fail(`EUC-JP: kana 8E${hex4(b[1])} is U+${hex4(u)}`);
    kana++;
  } else if (b.length === 2) {
    if (b[0] < 0xA1 || b[1] < 0xA1) fail(`EUC-JP: unexpected code ${b}`);
    jisx0208.set(((b[0] & 0x7F) << 8) | (b[1] & 0x7F), u);
  } else if (b.length === 3) {
    if (b[0] !== 0x8F || b[1] < 0xA1 || b[2] < 0xA1) fail(`EUC-JP: unexpected code ${b}`);
    jisx0212.set(((b[1] & 0x7F) << 8) | (b[2] & 0x7F), u);
  }
}
if (kana !== 63) fail(`EUC-JP: ${kana} half-width kana`);
if (jisx0208.get(0x2140) !== 0xFF3C || jisx0212.get(0x2237) !== 0xFF5E) fail('EUC-JP: 2140 or the 0212 tilde moved');
jisx0208.set(0x2140, 0x005C);
jisx0212.set(0x2237, 0x007E);

const eucjp = iconvTable('eucjp.json');
const differ = [];
for (const [name, map, lead] of [['jisx0208', jisx0208, ''], ['jisx0212', jisx0212, '8F']]) {
  for (const [code, u] of map) {
    const full = parseInt(lead + hex4(code | 0x8080), 16);
    const v = eucjp.get(full);
    if (v !== u) differ.push(`${name} ${hex4(code)} U+${hex4(u)}, iconv-lite ${v === undefined ? 'none' : 'U+' + hex4(v)}`);
  }
}

// ---- CP932 extensions -------------------------------------------------------------------
const toJis = (lead, trail) => {
  let c1 = (lead < 0xE0 ? lead - 0x81 : lead - 0xC1) * 2 + 0x21;
  let c2;
  if (trail >= 0x9F) { c1++; c2 = trail - 0x7E; } else c2 = trail - (trail >= 0x80 ? 0x20 : 0x1F);
  return (c1 << 8) | c2;
};
const cp932ext = new Map(), cp932oneway = [];
const sjis = iconvTable('shiftjis.json');
let cpChecked = 0;
for (const [u, b, irrev] of charmap('WINDOWS-31J')) {
  if (b.length !== 2) continue;
  const [lead, trail] = b;
  const code = (lead << 8) | trail;
  if (lead >= 0xF0 && lead <= 0xF9) {
    const k = (lead - 0xF0) * 188 + trail - 0x40 - (trail >= 0x80 ? 1 : 0);
    if (u !== 0xE000 + k) fail(`WINDOWS-31J ${hex4(code)}: private use U+${hex4(u)}`);
    continue;
  }
  if (sjis.get(code) !== u) fail(`WINDOWS-31J ${hex4(code)}: U+${hex4(u)}, iconv-lite ${sjis.get(code)}`);
  cpChecked++;
  const plain = (lead <= 0x9F || (lead >= 0xE0 && lead <= 0xEA)) && jisx0208.get(toJis(lead, trail)) === u;
  if (plain) { if (irrev) fail(`WINDOWS-31J ${hex4(code)}: irreversible JIS X 0208 code`); continue; }
  cp932ext.set(code, u);
  if (irrev) cp932oneway.push(code);
}
const cp932enc = new Map();
for (const [code, u] of cp932ext) if (!cp932oneway.includes(code)) {
  if (cp932enc.has(u)) fail(`cp932ext: U+${hex4(u)} twice`);
  cp932enc.set(u, code);
}

// ---- JIS X 0213 (2004) ------------------------------------------------------------------
// Charmap EUC-JISX0213: plane 1 in two bytes, plane 2 behind 0x8F; the sequences of a base
// and a combining mark are the commented lines of two units.
const x0213 = read(join(charmaps, "EUC-JISX0213.gz"), "charmaps/EUC-JISX0213.gz");
const plane1 = new Map(), plane2 = new Map(), pairs = [];
for (const line of x0213.split("\n")) {
  let m = /^%<U([0-9A-F]{4})><U([0-9A-F]{4})>\s+\/x([0-9a-f]{2})\/x([0-9a-f]{2})\s*$/.exec(line);
  if (m) { pairs.push([parseInt(m[1], 16), parseInt(m[2], 16), ((parseInt(m[3], 16) & 0x7F) << 8) | (parseInt(m[4], 16) & 0x7F)]); continue; }
  m = /^<U([0-9A-F]+)>\s+((?:\/x[0-9a-f]{2})+)/.exec(line);
  if (!m) continue;
  const u = parseInt(m[1], 16), b = m[2].split("/x").slice(1).map((h) => parseInt(h, 16));
  if (b.length === 2 && b[0] >= 0xA1) plane1.set(((b[0] & 0x7F) << 8) | (b[1] & 0x7F), u);
  else if (b.length === 3 && b[0] === 0x8F) plane2.set(((b[1] & 0x7F) << 8) | (b[2] & 0x7F), u);
}
if (pairs.length !== 25) fail(`EUC-JISX0213: ${pairs.length} sequences`);
const x1bmp = new Map(), x1emp = new Map(), x2bmp = new Map(), x2emp = new Map(), x0208differ = [];
for (const [code, u] of plane1) {
  if (jisx0208.has(code)) {
    if (jisx0208.get(code) !== u) x0208differ.push(`${hex4(code)} U+${hex4(jisx0208.get(code))}, JIS X 0213 U+${hex4(u)}`);
    continue;
  }
  if (u >= 0x20000 && u <= 0x2FFFF) x1emp.set(code, u & 0xFFFF);
  else if (u <= 0xFFFF) x1bmp.set(code, u);
  else fail(`plane 1 ${hex4(code)}: U+${u.toString(16)}`);
}
for (const [code, u] of plane2) {
  if (u >= 0x20000 && u <= 0x2FFFF) x2emp.set(code, u & 0xFFFF);
  else if (u <= 0xFFFF) x2bmp.set(code, u);
  else fail(`plane 2 ${hex4(code)}: U+${u.toString(16)}`);
}
// Encode maps: plane 1 codes, plane 2 codes with 0x8000; a base of a sequence is 0xFFFE.
const xbmpEnc = new Map(), xempEnc = new Map();
for (const [code, u] of x1bmp) if (!xbmpEnc.has(u)) xbmpEnc.set(u, code);
for (const [code, u] of x2bmp) if (!xbmpEnc.has(u)) xbmpEnc.set(u, code | 0x8000);
for (const [code, u] of x1emp) if (!xempEnc.has(u)) xempEnc.set(u, code);
for (const [code, u] of x2emp) if (!xempEnc.has(u)) xempEnc.set(u, code | 0x8000);
const pairTable = new Map(), baseCodes = [];
for (const [first, second, code] of pairs) pairTable.set(`${hex4(first)} ${hex4(second)}`, code);
for (const [first] of pairs) {
  if (pairTable.has(`${hex4(first)} 0000`)) continue;
  const alone = xbmpEnc.has(first) ? xbmpEnc.get(first) : [...jisx0208].find(([, u]) => u === first)?.[0];
  if (alone === undefined) fail(`sequence base U+${hex4(first)} has no code`);
  pairTable.set(`${hex4(first)} 0000`, alone);
  if (x1bmp.get(alone) === first) baseCodes.push(hex4(alone));
  xbmpEnc.set(first, 0xFFFE);
}

// ---- Output -----------------------------------------------------------------------------
const out = [];
out.push('# Japanese mappings: JIS X 0208, JIS X 0212 and the CP932 extensions.');
out.push('# Written once by tools/glyphmaps/extract-ja.mjs; read by tools/glyphmaps/gen_glyphmaps.');
out.push('# Sources: glibc charmaps of Debian locales 2.36, and iconv-lite ' + iconvPkg.version + '; sha256:');
for (const h of hashes) out.push('#   ' + h);
out.push('# jisx0208, jisx0212: charmap EUC-JP in 7-bit form, with 2140 U+005C and the JIS X 0212');
out.push('#   tilde 2237 U+007E (the charmap has U+FF3C and U+FF5E; the codecs decode those in code).');
out.push('#   The codes where iconv-lite\'s eucjp table differs:');
for (const d of differ) out.push('#     ' + d);
out.push(`# cp932ext: WINDOWS-31J less JIS X 0208 and private use; all ${cpChecked} two-byte codes of`);
out.push('#   the charmap agree with iconv-lite. One-way: the codes the charmap marks irreversible.');
out.push('# jisx0213_*: charmap EUC-JISX0213 (the 2004 edition), plane 1 less the codes of JIS X 0208,');
out.push('#   split into BMP units and the low 16 bits of U+2xxxx. Plane 1 codes where JIS X 0208');
out.push('#   has another character (these maps keep the JIS X 0208 one):');
for (const d of x0208differ) out.push('#     ' + d);
out.push(`# jisx0213_pair: the ${pairs.length} sequences of a base and a mark (commented lines of the`);
out.push('#   charmap), and each base alone, whose code is 0xFFFE in jisx0213_bmp.');
out.push('#');
out.push('# Lines: "decode MAP" then "CODE UNIT" pairs; "encode MAP FROM..." builds an encode map');
out.push('# from decode maps, the first one winning, "FROM|MASK" setting the bits MASK in its codes;');
out.push('# "encode MAP" alone is followed by "UNIT CODE" pairs; "check DECODE ENCODE [CODE...]".');
const emit = (name, map) => {
  out.push(`decode ${name}`);
  for (const [code, u] of [...map].sort((a, b) => a[0] - b[0])) out.push(`${hex4(code)} ${hex4(u)}`);
};
emit('jisx0208', jisx0208);
emit('jisx0212', jisx0212);
emit('cp932ext', cp932ext);
emit('jisx0213_1_bmp', x1bmp);
emit('jisx0213_2_bmp', x2bmp);
emit('jisx0213_1_emp', x1emp);
emit('jisx0213_2_emp', x2emp);
out.push('encode jisxcommon jisx0208 jisx0212|8000');
out.push('encode cp932ext');
for (const [u, code] of [...cp932enc].sort((a, b) => a[0] - b[0])) out.push(`${hex4(u)} ${hex4(code)}`);
for (const [name, map] of [['jisx0213_bmp', xbmpEnc], ['jisx0213_emp', xempEnc]]) {
  out.push(`encode ${name}`);
  for (const [u, code] of [...map].sort((a, b) => a[0] - b[0])) out.push(`${hex4(u)} ${hex4(code)}`);
}
out.push('pairs jisx0213_pair');
for (const [seq, code] of pairTable) out.push(`${seq} ${hex4(code)}`);
out.push('check jisx0208 jisxcommon');
out.push(`check jisx0213_1_bmp jisx0213_bmp ${baseCodes.join(" ")}`);
out.push('check jisx0213_2_bmp|8000 jisx0213_bmp');
out.push('check jisx0213_1_emp jisx0213_emp');
out.push('check jisx0213_2_emp|8000 jisx0213_emp');
out.push('check jisx0212|8000 jisxcommon');
const oneway = cp932oneway.map(hex4);
out.push(`check cp932ext cp932ext ${oneway.join(" ")}`);
console.log(out.join('\n'));
