// One-time extraction of the Korean mappings into tools/glyphmaps/ko-maps.txt.
// Not part of the build: it runs once by hand, and the build reads only the text it writes.
//
//   npm install iconv-lite@0.7.3            (in a scratch directory outside the repository)
//   node extract-ko.mjs /usr/share/i18n/charmaps <scratch>/node_modules > ko-maps.txt
//
// ksx1001: charmap EUC-KR, two-byte codes in 7-bit form. cp949ext: the two-byte codes of
// charmap CP949 outside the KS X 1001 block (both bytes 0xA1..0xFE), each checked against
// iconv-lite's cp949 table; the KS X 1001 codes of CP949 must agree with EUC-KR.
import { readFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { gunzipSync } from 'node:zlib';
import { join } from 'node:path';

const [charmaps, modules] = process.argv.slice(2);
if (!charmaps || !modules) {
  console.error('usage: node extract-ko.mjs <charmap directory> <node_modules>');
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

// The two-byte lines of a charmap: full code -> unit.
function twoByte(name) {
  const text = read(join(charmaps, name + '.gz'), `charmaps/${name}.gz`);
  const map = new Map();
  for (const line of text.split('\n')) {
    const m = /^<U([0-9A-F]+)>\s+\/x([0-9a-f]{2})\/x([0-9a-f]{2})\s/.exec(line);
    if (!m) continue;
    const code = (parseInt(m[2], 16) << 8) | parseInt(m[3], 16);
    if (map.has(code)) fail(`${name}: ${hex4(code)} twice`);
    map.set(code, parseInt(m[1], 16));
  }
  return map;
}
const inKsx = (code) => (code >> 8) >= 0xA1 && (code >> 8) <= 0xFE && (code & 0xFF) >= 0xA1 && (code & 0xFF) <= 0xFE;

const euckr = twoByte('EUC-KR');
const ksx1001 = new Map();
for (const [code, u] of euckr) {
  if (!inKsx(code)) fail(`EUC-KR: unexpected code ${hex4(code)}`);
  ksx1001.set(code & 0x7F7F, u);
}
const cp949 = twoByte('CP949');
const cp949ext = new Map();
const onlyKsx = [];
for (const [code, u] of cp949) {
  if (!inKsx(code)) { cp949ext.set(code, u); continue; }
  if (ksx1001.get(code & 0x7F7F) !== u) fail(`CP949 and EUC-KR differ at ${hex4(code)}`);
}
for (const [code7, u] of ksx1001) if (!cp949.has(code7 | 0x8080)) onlyKsx.push(`${hex4(code7 | 0x8080)} U+${hex4(u)}`);
if (cp949ext.size !== 8822) fail(`CP949: ${cp949ext.size} extension codes`);
for (const u of cp949ext.values()) if (u < 0xAC00 || u > 0xD7A3) fail(`CP949: extension U+${hex4(u)}`);

// iconv-lite's cp949, in its compact table form: a number is a run of units that
// continue from the unit before it.
const iconvPkg = JSON.parse(read(join(modules, 'iconv-lite', 'package.json'), 'iconv-lite/package.json'));
const iconv = new Map();
for (const row of JSON.parse(read(join(modules, 'iconv-lite', 'encodings', 'tables', 'cp949.json'), 'iconv-lite/encodings/tables/cp949.json'))) {
  let code = parseInt(row[0], 16), prev = 0;
  for (const part of row.slice(1)) {
    if (typeof part === 'number') {
      for (let k = 0; k < part; k++) iconv.set(code++, ++prev);
      continue;
    }
    for (const ch of part) { prev = ch.codePointAt(0); iconv.set(code++, prev); }
  }
}
for (const [code, u] of cp949ext)
  if (iconv.get(code) !== u) fail(`cp949ext ${hex4(code)}: charmap U+${hex4(u)}, iconv-lite ${iconv.get(code)}`);
// Every syllable has a code: in KS X 1001 or in the extension, never both.
const syllables = new Set();
for (const u of [...ksx1001.values(), ...cp949ext.values()])
  if (u >= 0xAC00 && u <= 0xD7A3) { if (syllables.has(u)) fail(`U+${hex4(u)} twice`); syllables.add(u); }
if (syllables.size !== 11172) fail(`${syllables.size} syllables have a code`);

// ---- Output ---------------------------------------------------------------------------
const out = [];
out.push('# Korean mappings: KS X 1001 and the CP949 (Unified Hangul Code) extension.');
out.push('# Written once by tools/glyphmaps/extract-ko.mjs; read by tools/glyphmaps/gen_glyphmaps.');
out.push('# Sources: glibc charmaps of Debian locales 2.36, and iconv-lite ' + iconvPkg.version + '; sha256:');
for (const h of hashes) out.push('#   ' + h);
out.push('# ksx1001: charmap EUC-KR in 7-bit form; the CP949 charmap agrees on every code it shares,');
out.push('#   and lacks these:');
for (const c of onlyKsx) out.push('#     ' + c);
out.push(`# cp949ext: the ${cp949ext.size} codes of charmap CP949 outside KS X 1001, all syllables; all agree`);
out.push('#   with iconv-lite. Every one of the 11172 syllables is in exactly one of the two maps.');
out.push('# The cp949 encode map holds KS X 1001 codes in 7-bit form and extension codes as');
out.push('#   written (bit 0x8000 set, the trail byte unchanged).');
out.push('#');
out.push('# Lines: "decode MAP" then "CODE UNIT" pairs; "encode MAP FROM..." builds an encode map');
out.push('# from decode maps, the first one winning; "check DECODE ENCODE [CODE...]": every entry');
out.push('# of DECODE must come back through ENCODE except the listed codes.');
const emit = (name, map) => {
  out.push(`decode ${name}`);
  for (const [code, u] of [...map].sort((a, b) => a[0] - b[0])) out.push(`${hex4(code)} ${hex4(u)}`);
};
emit('ksx1001', ksx1001);
emit('cp949ext', cp949ext);
out.push('encode cp949 ksx1001 cp949ext');
out.push('check ksx1001 cp949');
out.push('check cp949ext cp949');
console.log(out.join('\n'));
