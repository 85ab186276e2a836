// One-time extraction of the character type properties into tools/unicode/ctype-5.1.0.txt.
// Not part of the build: it runs once by hand, and the build reads only the text it writes.
//
//   npm install @unicode/unicode-5.1.0      (in a scratch directory outside the repository)
//   apt-get install -y unicode-data         (UCD 15.0 files under /usr/share/unicode)
//   node extract-ctype.mjs <scratch>/node_modules /usr/share/unicode > ctype-5.1.0.txt
//
// Categories, bidirectional classes, simple case mappings and XID_Start/XID_Continue come
// from the 5.1.0 package. Decimal, digit and numeric values come from the 15.0 main table,
// kept only for characters that DerivedAge dates to 5.1 or earlier; the few values revised
// since 5.1 are put back to their 5.1.0 form below (each checked against the input first).
import { readFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { join } from 'node:path';

const [modules, ucd] = process.argv.slice(2);
if (!modules || !ucd) {
  console.error('usage: node extract-ctype.mjs <node_modules> <ucd directory>');
  process.exit(2);
}
const pkgDir = join(modules, '@unicode', 'unicode-5.1.0');
const pkg = JSON.parse(readFileSync(join(pkgDir, 'package.json'), 'utf8'));
const used = [];
const load = async (rel) => {
  used.push(rel);
  // The code-point lists are thin wrappers around the ranges file that holds the data.
  if (/import ranges from/.test(readFileSync(join(pkgDir, rel), "utf8")))
    used.push(join(rel, "..", "ranges.mjs"));
  return (await import(join(pkgDir, rel))).default;
};
const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');
const fail = (msg) => { console.error('extract-ctype: ' + msg); process.exit(1); };

const gcNames = {
  Uppercase_Letter: 'Lu', Lowercase_Letter: 'Ll', Titlecase_Letter: 'Lt', Modifier_Letter: 'Lm',
  Other_Letter: 'Lo', Nonspacing_Mark: 'Mn', Spacing_Mark: 'Mc', Enclosing_Mark: 'Me',
  Decimal_Number: 'Nd', Letter_Number: 'Nl', Other_Number: 'No', Connector_Punctuation: 'Pc',
  Dash_Punctuation: 'Pd', Open_Punctuation: 'Ps', Close_Punctuation: 'Pe',
  Initial_Punctuation: 'Pi', Final_Punctuation: 'Pf', Other_Punctuation: 'Po',
  Math_Symbol: 'Sm', Currency_Symbol: 'Sc', Modifier_Symbol: 'Sk', Other_Symbol: 'So',
  Space_Separator: 'Zs', Line_Separator: 'Zl', Paragraph_Separator: 'Zp', Control: 'Cc',
  Format: 'Cf', Surrogate: 'Cs', Private_Use: 'Co', Unassigned: 'Cn',
};
const bidiNames = {
  Left_To_Right: 'L', Right_To_Left: 'R', Arabic_Letter: 'AL', European_Number: 'EN',
  European_Separator: 'ES', European_Terminator: 'ET', Arabic_Number: 'AN',
  Common_Separator: 'CS', Nonspacing_Mark: 'NSM', Boundary_Neutral: 'BN',
  Paragraph_Separator: 'B', Segment_Separator: 'S', White_Space: 'WS', Other_Neutral: 'ON',
  Left_To_Right_Embedding: 'LRE', Left_To_Right_Override: 'LRO',
  Right_To_Left_Embedding: 'RLE', Right_To_Left_Override: 'RLO',
  Pop_Directional_Format: 'PDF',
};

const gc = await load('General_Category/index.mjs');
const bidi = await load('Bidi_Class/index.mjs');
const upper = await load('Simple_Case_Mapping/Uppercase/code-points.mjs');
const lower = await load('Simple_Case_Mapping/Lowercase/code-points.mjs');
const title = await load('Simple_Case_Mapping/Titlecase/code-points.mjs');
const xidStart = new Set(await load('Binary_Property/XID_Start/code-points.mjs'));
const xidContinue = new Set(await load('Binary_Property/XID_Continue/code-points.mjs'));

// Characters that 5.1 (or an earlier version) assigns, by DerivedAge.
const agePath = join(ucd, 'DerivedAge.txt');
const datePath = join(ucd, 'UnicodeData.txt');
const in51 = new Uint8Array(0x110000);
for (const line of readFileSync(agePath, 'utf8').split('\n')) {
  const m = /^([0-9A-F]+)(?:\.\.([0-9A-F]+))?\s*;\s*([0-9]+)\.([0-9]+)/.exec(line);
  if (!m) continue;
  const major = +m[3], minor = +m[4];
  if (major > 5 || (major === 5 && minor > 1)) continue;
  const lo = parseInt(m[1], 16), hi = m[2] ? parseInt(m[2], 16) : lo;
  for (let c = lo; c <= hi; c++) in51[c] = 1;
}

// Decimal, digit and numeric fields of the 15.0 main table.
const decimal = new Map(), digit = new Map(), numeric = new Map();
for (const line of readFileSync(datePath, 'utf8').split('\n')) {
  const f = line.split(';');
  if (f.length < 15) continue;
  const c = parseInt(f[0], 16);
  if (!in51[c]) continue;
  if (f[6] !== '') decimal.set(c, +f[6]);
  if (f[7] !== '') digit.set(c, +f[7]);
  if (f[8] !== '') numeric.set(c, f[8]);
}

// Numeric values revised after 5.1.0: [code point, value in the 15.0 input, 5.1.0 value or
// null when 5.1.0 gives none].
const revised = [
  [0x09F4, '1/16', '1'], [0x09F5, '1/8', '2'], [0x09F6, '3/16', '3'], [0x09F7, '1/4', '4'],
  [0x09F8, '3/4', null],
];
for (const [c, now, then] of revised) {
  if (numeric.get(c) !== now) fail(`U+${c.toString(16)}: expected ${now} in the input`);
  if (then === null) numeric.delete(c); else numeric.set(c, then);
}
// Only units are ever asked for a numeric value, so values above U+FFFF are not carried.
for (const c of [...numeric.keys()]) if (c > 0xFFFF) numeric.delete(c);

// Cross-checks between the two sources: they must agree on what is assigned, and every
// number must sit on a character of a number category in 5.1.0.
const cat = (c) => gcNames[gc.get(c)] ?? fail(`unknown category ${gc.get(c)} at ${c}`);
for (let c = 0; c < 0x110000; c++) {
  // DerivedAge also dates the noncharacters, which stay unassigned.
  const nonchar = (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) === 0xFFFE;
  if ((cat(c) !== "Cn") !== (!!in51[c] && !nonchar)) fail(`age/category disagree at U+${c.toString(16)}`);
}
for (const [c] of decimal) if (cat(c) !== 'Nd') fail(`decimal on ${cat(c)} U+${c.toString(16)}`);
for (let c = 0; c < 0x110000; c++) if (cat(c) === 'Nd' && !decimal.has(c)) fail(`Nd without decimal U+${c.toString(16)}`);
for (const [c] of digit) if (!/^N[do]$/.test(cat(c))) fail(`digit on ${cat(c)} U+${c.toString(16)}`);
for (const [c] of numeric) if (!/^N/.test(cat(c)) && cat(c) !== 'Lo') fail(`numeric on ${cat(c)} U+${c.toString(16)}`);
for (const c of xidStart) if (!xidContinue.has(c)) fail(`XID_Start without XID_Continue U+${c.toString(16)}`);

// One line per run of consecutive assigned code points with equal fields; case mappings
// are written as signed differences so that runs such as A..Z stay one line.
const field = (c) => {
  const d = (m) => (m.has(c) ? m.get(c) - c : 0);
  // A missing title mapping follows the upper-case one.
  const t = title.has(c) ? title.get(c) - c : d(upper);
  const b = bidi.get(c);
  const x = xidStart.has(c) ? 'S' : xidContinue.has(c) ? 'C' : '-';
  return [cat(c), bidiNames[b] ?? fail(`unknown bidi ${b}`), x, d(upper), d(lower), t,
          decimal.has(c) ? decimal.get(c) : '-', digit.has(c) ? digit.get(c) : '-',
          numeric.has(c) ? numeric.get(c) : '-'].join(' ');
};
const hex = (c) => c.toString(16).toUpperCase().padStart(4, '0');
const out = [];
out.push('# Character type properties of Unicode 5.1.0, one line per run of code points.');
out.push('# Written once by tools/unicode/extract-ctype.mjs; read by tools/unicode/gen_unicodectype.');
out.push(`# Source: npm package ${pkg.name} ${pkg.version} (categories, bidi classes, simple case`);
out.push('#   mappings, XID_Start, XID_Continue); files and sha256:');
for (const rel of used) out.push(`#   ${rel} ${sha256(join(pkgDir, rel))}`);
{
  const lock = join(modules, ".package-lock.json");
  let integrity = null;
  try { integrity = JSON.parse(readFileSync(lock, "utf8")).packages["node_modules/@unicode/unicode-5.1.0"].integrity; } catch {}
  if (integrity) out.push(`#   package integrity ${integrity}`);
}
out.push('# Source: Debian package unicode-data 15.0.0 (UCD 15.0): decimal, digit and numeric');
out.push('#   values of characters that DerivedAge dates to 5.1 or earlier; numeric values of');
out.push('#   U+0000..U+FFFF only. U+09F4..U+09F8 carry their 5.1.0 values (1, 2, 3, 4, none).');
out.push(`#   UnicodeData.txt ${sha256(datePath)}`);
out.push(`#   DerivedAge.txt ${sha256(agePath)}`);
out.push('# Unlisted code points are unassigned (Cn).');
out.push('# Fields: first[..last] category bidi xid(S start, C continue, - neither)');
out.push('#   upper lower title (differences added to the code point) decimal digit numeric');
let runStart = -1, runField = null;
const flush = (end) => {
  if (runStart < 0) return;
  out.push((end > runStart ? `${hex(runStart)}..${hex(end)}` : hex(runStart)) + ' ' + runField);
  runStart = -1;
};
for (let c = 0; c <= 0x110000; c++) {
  const f = c < 0x110000 && cat(c) !== 'Cn' ? field(c) : null;
  if (runStart >= 0 && f === runField) continue;
  flush(c - 1);
  if (f !== null) { runStart = c; runField = f; }
}
process.stdout.write(out.join('\n') + '\n');
