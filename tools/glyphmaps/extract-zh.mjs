// One-time extraction of the simplified Chinese mappings into tools/glyphmaps/zh-maps.txt.
// Not part of the build: it runs once by hand, and the build reads only the text it writes.
//
//   npm install iconv-lite@0.7.3            (in a scratch directory outside the repository)
//   node extract-zh.mjs /usr/share/i18n/charmaps <scratch>/node_modules > zh-maps.txt
//
// gb2312: charmap GB2312, two-byte codes in 7-bit form. gbkext: charmap GBK less the codes
// of GB 2312, each checked against iconv-lite's cp936 and gbk-added tables. gb18030ext: the
// two-byte codes of charmap GB18030 that GBK does not decode. The GB18030 charmap follows a
// later edition than the assignment these codecs keep (the 2000 one): the lines it carries
// commented out are put back, and the two code points swapped in 2005 are swapped back. The
// four-byte ranges are then the BMP code points without a two-byte code, in order; every
// four-byte line of the charmap is checked against them.
import { readFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { gunzipSync } from 'node:zlib';
import { join } from 'node:path';

const [charmaps, modules] = process.argv.slice(2);
if (!charmaps || !modules) {
  console.error('usage: node extract-zh.mjs <charmap directory> <node_modules>');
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

// Charmap lines: [unit, bytes, commented]. Range lines (GB18030's supplementary planes)
// are returned apart.
function charmap(name) {
  const text = read(join(charmaps, name + '.gz'), `charmaps/${name}.gz`);
  const lines = [], ranges = [];
  for (const line of text.split('\n')) {
    let m = /^(% *)?<U([0-9A-F]+)>\.\.<U([0-9A-F]+)>\s+((?:\/x[0-9a-f]{2})+)/.exec(line);
    if (m) { ranges.push([parseInt(m[2], 16), parseInt(m[3], 16), bytesOf(m[4])]); continue; }
    m = /^(% *)?<U([0-9A-F]+)>\s+((?:\/x[0-9a-f]{2})+)/.exec(line);
    if (m) lines.push([parseInt(m[2], 16), bytesOf(m[3]), !!m[1]]);
  }
  return { lines, ranges };
}
function bytesOf(s) { return s.split('/x').slice(1).map((h) => parseInt(h, 16)); }
const four = (b) => (((b[0] - 0x81) * 10 + (b[1] - 0x30)) * 126 + (b[2] - 0x81)) * 10 + (b[3] - 0x30);

// ---- GB 2312 and GBK ------------------------------------------------------------------
const gb2312 = new Map();  // 7-bit code -> unit
for (const [u, b, c] of charmap('GB2312').lines) {
  if (c || b.length !== 2) continue;
  if (b[0] < 0xA1 || b[1] < 0xA1) fail(`GB2312: unexpected code ${b}`);
  gb2312.set(((b[0] & 0x7F) << 8) | (b[1] & 0x7F), u);
}
const gbk = new Map();     // full code -> unit
for (const [u, b, c] of charmap('GBK').lines) if (!c && b.length === 2) gbk.set((b[0] << 8) | b[1], u);

// The codes in which the GBK charmap and GB 2312 differ are the ones the gbk codec fixes
// in code (A1A4 U+00B7 and A1AA U+2014); any other would be lost, so it stops here.
const fixedInCode = new Map([[0xA1A4, 0x00B7], [0xA1AA, 0x2014], [0xA844, 0x2015]]);
for (const [code7, u] of gb2312) {
  const full = code7 | 0x8080;
  if (gbk.get(full) !== u && fixedInCode.get(full) !== gbk.get(full))
    fail(`GBK and GB 2312 differ at ${hex4(full)} outside the codes fixed in code`);
}
const gbkext = new Map([...gbk].filter(([code]) => (code & 0x8080) !== 0x8080 || !gb2312.has(code & 0x7F7F)));

// iconv-lite's GBK: cp936 plus gbk-added, in its compact table form.
const iconvPkg = JSON.parse(read(join(modules, 'iconv-lite', 'package.json'), 'iconv-lite/package.json'));
const iconv = new Map();
for (const file of ['cp936.json', 'gbk-added.json']) {
  for (const row of JSON.parse(read(join(modules, 'iconv-lite', 'encodings', 'tables', file), `iconv-lite/encodings/tables/${file}`))) {
    let code = parseInt(row[0], 16);
    for (const part of row.slice(1)) {
      if (typeof part === 'number') {
        for (let k = 0; k < part; k++) iconv.set(code++, -1);  // a run of consecutive units
        continue;
      }
      for (const ch of part) iconv.set(code++, ch.codePointAt(0));
    }
  }
}
// Number runs continue from the unit before them.
{
  let prev = 0;
  for (const [code, u] of [...iconv].sort((a, b) => a[0] - b[0])) {
    if (u === -1) iconv.set(code, ++prev); else prev = u;
  }
}
let gbkChecked = 0;
for (const [code, u] of gbkext) {
  if (iconv.get(code) !== u) fail(`gbkext ${hex4(code)}: charmap U+${hex4(u)}, iconv-lite ${iconv.get(code)}`);
  gbkChecked++;
}

// ---- GB 18030 -------------------------------------------------------------------------
const gb18030 = charmap('GB18030');
const two = new Map();   // code -> unit, in the 2000 assignment
const restored = [];
for (const [u, b, c] of gb18030.lines) {
  if (b.length !== 2 || c) continue;
  two.set((b[0] << 8) | b[1], u);
}
for (const [u, b, c] of gb18030.lines) {
  if (b.length !== 2 || !c) continue;
  const code = (b[0] << 8) | b[1];
  restored.push(`${hex4(code)} U+${hex4(two.get(code))} -> U+${hex4(u)}`);
  two.set(code, u);
}
if (two.get(0xA8BC) !== 0x1E3F) fail('GB18030: A8BC is not U+1E3F');
two.set(0xA8BC, 0xE7C7);
for (const [code, u] of two) if (u > 0xFFFF) fail(`GB18030: ${hex4(code)} is still outside the BMP`);

const twoUnits = new Set(two.values());
const ranges = [];
let index = 0;
for (let u = 0x80; u <= 0xFFFF; u++) {
  if (twoUnits.has(u) || (u >= 0xD800 && u < 0xE000)) continue;
  const last = ranges[ranges.length - 1];
  if (last && last[1] === u - 1) last[1] = u; else ranges.push([u, u, index]);
  index++;
}
if (index !== 39420) fail(`GB18030: ${index} four-byte BMP code points`);
// Every four-byte BMP line of the charmap agrees, except the ones the edition moved.
const fourOf = new Map();
for (const [first, last, base] of ranges) for (let u = first; u <= last; u++) fourOf.set(u, base + u - first);
let fourChecked = 0;
const moved = new Set([0x1E3F, 0xE7C7]);
for (const [u, b, c] of gb18030.lines) {
  if (b.length !== 4 || c || u > 0xFFFF) continue;
  if (fourOf.get(u) !== four(b) && !moved.has(u)) fail(`GB18030: U+${hex4(u)} at ${b}`);
  fourChecked++;
}
if (fourOf.get(0x1E3F) !== four([0x81, 0x35, 0xF4, 0x37])) fail('GB18030: U+1E3F is not 8135F437');
for (const [first, , b] of gb18030.ranges)
  if (four(b) !== first - 0x10000 + 189000) fail(`GB18030: range at U+${first.toString(16)}`);

const gbkDecodes = (code) => fixedInCode.has(code) ||
  ((code & 0x8080) === 0x8080 && gb2312.has(code & 0x7F7F)) || gbkext.has(code);
const gb18030ext = new Map([...two].filter(([code]) => !gbkDecodes(code)));

// ---- Output ---------------------------------------------------------------------------
const out = [];
out.push('# Simplified Chinese mappings: GB 2312, the GBK extension, the GB 18030 two-byte');
out.push('# additions and the GB 18030 four-byte BMP ranges.');
out.push('# Written once by tools/glyphmaps/extract-zh.mjs; read by tools/glyphmaps/gen_glyphmaps.');
out.push('# Sources: glibc charmaps of Debian locales 2.36, and iconv-lite ' + iconvPkg.version + '; sha256:');
for (const h of hashes) out.push('#   ' + h);
out.push(`# gbkext: charmap GBK less GB 2312; all ${gbkChecked} codes agree with iconv-lite.`);
out.push('# Fixed in the gbk code, not here: A1A4 U+00B7, A1AA U+2014 (GB 2312 has U+30FB and');
out.push('#   U+2015 there, and these maps keep those) and A844 U+2015 (one-way in the maps).');
out.push('# gb18030ext: the charmap GB18030 two-byte codes that GBK does not decode, in the 2000');
out.push('#   assignment: A8BC U+E7C7 (the charmap has U+1E3F, which becomes 8135F437 again) and');
out.push('#   these codes from the lines the charmap keeps commented out:');
for (const r of restored) out.push('#     ' + r);
out.push(`# ranges: ${ranges.length} runs, ${fourChecked} four-byte BMP charmap lines agree with them.`);
out.push('#');
out.push('# Lines: "decode MAP" then "CODE UNIT" pairs; "encode MAP FROM..." builds an encode map');
out.push('# from decode maps, the first one winning; "check DECODE ENCODE [CODE...]": every entry');
out.push('# of DECODE must come back through ENCODE except the listed codes; "ranges NAME COUNT"');
out.push('# then "FIRST LAST BASE" lines.');
const emit = (name, map) => {
  out.push(`decode ${name}`);
  for (const [code, u] of [...map].sort((a, b) => a[0] - b[0])) out.push(`${hex4(code)} ${hex4(u)}`);
};
emit('gb2312', gb2312);
emit('gbkext', gbkext);
emit('gb18030ext', gb18030ext);
out.push('encode gbcommon gb2312 gbkext');
out.push('encode gb18030ext gb18030ext');
out.push('check gb2312 gbcommon');
out.push('check gbkext gbcommon A844');
out.push('check gb18030ext gb18030ext');
out.push(`ranges gb18030 ${ranges.length}`);
for (const [first, last, base] of ranges) out.push(`${hex4(first)} ${hex4(last)} ${base}`);
console.log(out.join('\n'));
