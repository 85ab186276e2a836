// One-time extraction of the Big5 family's mappings into tools/glyphmaps/hant-maps.txt
// (Big5 and the CP950 additions) and tools/glyphmaps/yue-maps.txt (HKSCS). Not part of the
// build: it runs once by hand, and the build reads only the text it writes.
//
//   npm install iconv-lite@0.7.3            (in a scratch directory outside the repository)
//   apt-get install poppler-data            (the Adobe-CNS1 CMaps, a cross-check only)
//   node extract-hant.mjs /usr/share/i18n/charmaps <scratch>/node_modules \
//        /usr/share/unicode /usr/share/poppler/cMap/Adobe-CNS1 tools/glyphmaps
//
// glibc's BIG5 charmap is Microsoft's CP950 (plus a Private Use block in C6A1..C8FE). Plain
// Big5 is that charmap cut to the Big5 ranges, with the symbol assignments that CP950 moved
// put back (the list below, each with its reason); every ideograph is checked against the
// Unihan field kBigFive. cp950ext is then what CP950 decodes otherwise than Big5 or in
// addition to it. big5hkscs is charmap BIG5-HKSCS (HKSCS-2008) less what Big5 decodes
// first, checked against iconv-lite's big5-added table.
import { readFileSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { gunzipSync } from 'node:zlib';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';

const [charmaps, modules, unicode, cmaps, outdir] = process.argv.slice(2);
if (!outdir) {
  console.error('usage: node extract-hant.mjs <charmap dir> <node_modules> <unicode dir> <Adobe-CNS1 dir> <output dir>');
  process.exit(2);
}
const hashes = [];
const read = (path, name) => {
  const raw = readFileSync(path);
  hashes.push(`${name} ${createHash('sha256').update(raw).digest('hex')}`);
  if (path.endsWith('.gz')) return gunzipSync(raw).toString('latin1');
  if (path.endsWith('.bz2')) return execFileSync('bzip2', ['-dc'], { input: raw, maxBuffer: 1 << 28 }).toString('utf8');
  return raw.toString(name.startsWith('cMap') ? 'latin1' : 'utf8');
};
const fail = (msg) => { console.error(msg); process.exit(1); };
const hex4 = (n) => n.toString(16).toUpperCase().padStart(4, '0');
const uplus = (u) => 'U+' + hex4(u);

// The two-byte lines of a charmap, with the %IRREVERSIBLE% ones (codes that decode but are
// not what the character encodes to): full code -> code point, and the irreversible codes.
function twoByte(name) {
  const text = read(join(charmaps, name + '.gz'), `charmaps/${name}.gz`);
  const map = new Map(), irreversible = new Set();
  for (const line of text.split('\n')) {
    const m = /^(%IRREVERSIBLE%)?<U([0-9A-F]+)>\s+\/x([0-9a-f]{2})\/x([0-9a-f]{2})\s/.exec(line);
    if (!m) continue;
    const code = (parseInt(m[3], 16) << 8) | parseInt(m[4], 16);
    if (map.has(code)) fail(`${name}: ${hex4(code)} twice`);
    map.set(code, parseInt(m[2], 16));
    if (m[1]) irreversible.add(code);
  }
  return { map, irreversible, text };
}

// An iconv-lite table in its compact form: a number is a run of units that continue from
// the unit before it; U+0FF1..U+0FFF opens a sequence of 0xFFF - u + 2 units for one code.
function iconvTable(file) {
  const t = new Map();
  for (const row of JSON.parse(read(join(modules, 'iconv-lite', 'encodings', 'tables', file), `iconv-lite/encodings/tables/${file}`))) {
    let code = parseInt(row[0], 16), prev = 0;
    for (const part of row.slice(1)) {
      if (typeof part === 'number') {
        for (let k = 0; k < part; k++) t.set(code++, ++prev);
        continue;
      }
      const cps = [...part].map((ch) => ch.codePointAt(0));
      for (let i = 0; i < cps.length; i++) {
        if (cps[i] > 0xFF0 && cps[i] <= 0xFFF) {
          const len = 0xFFF - cps[i] + 2;
          t.set(code++, cps.slice(i + 1, i + 1 + len));
          i += len;
          continue;
        }
        prev = cps[i];
        t.set(code++, prev);
      }
    }
  }
  return t;
}

const names = new Map();
for (const line of read(join(unicode, 'UnicodeData.txt'), 'unicode/UnicodeData.txt').split('\n')) {
  const f = line.split(';');
  if (f.length > 1) names.set(parseInt(f[0], 16), f[1]);
}
const named = (u) => `${uplus(u)} ${names.get(u) ?? '?'}`;

// ---- Big5 and CP950 --------------------------------------------------------------------
const inBig5 = (c) => (c >= 0xA140 && c <= 0xA3BF) || (c >= 0xA440 && c <= 0xC67E) || (c >= 0xC940 && c <= 0xF9D5);
const isPua = (u) => u >= 0xE000 && u <= 0xF8FF;
const glibc = twoByte('BIG5');
const iconvPkg = JSON.parse(read(join(modules, 'iconv-lite', 'package.json'), 'iconv-lite/package.json'));
const cp950 = new Map([...iconvTable('cp950.json')].filter(([c]) => c > 0xFF));

// The charmap and iconv-lite's cp950 must decode alike; the charmap's Private Use block
// (C6A1..C8FE, the CP950 user-defined area) is the one difference allowed.
const glibcPua = [];
for (const [code, u] of glibc.map) {
  if (cp950.get(code) === u) continue;
  if (!cp950.has(code) && isPua(u) && code >= 0xC6A1 && code <= 0xC8FE) { glibcPua.push(code); continue; }
  fail(`BIG5 and cp950 differ at ${hex4(code)}: U+${hex4(u)}, ${cp950.get(code)}`);
}
for (const code of cp950.keys()) if (!glibc.map.has(code)) fail(`cp950 has ${hex4(code)}, the charmap not`);
const glibcPuaRange = `${hex4(glibcPua[0])}..${hex4(glibcPua[glibcPua.length - 1])} (${glibcPua.length} codes)`;

// The symbols CP950 remapped, back to their Big5 characters. Each must be CP950's as
// stated, name a different character, be HKSCS-2008's character at that code (the Hong
// Kong table keeps the Big5 symbol assignments), share its glyph with CP950's in the
// Adobe-CNS1 CMaps, and occur nowhere else in Big5.
const restored = [
  [0xA145, 0x2022, 0x2027, 'the Big5 bullet of the punctuation row; CP950 moved it to the hyphenation point'],
  [0xA1C2, 0x203E, 0x00AF, 'an overline, the partner of A1C4 LOW LINE; CP950 gives the Latin-1 macron, which leaves A1C2 and A1C3 both macrons'],
  [0xA1E3, 0x223C, 0xFF5E, 'a mathematical operator among A1E4 INTERSECTION, A1E5 UNION, A1E6 UP TACK; CP950 gives the fullwidth ASCII tilde'],
  [0xA244, 0x00A5, 0xFFE5, 'the yen sign of Big5; CP950 gives the fullwidth compatibility form'],
  [0xA246, 0x00A2, 0xFFE0, 'the cent sign of Big5; CP950 gives the fullwidth compatibility form'],
  [0xA247, 0x00A3, 0xFFE1, 'the pound sign of Big5; CP950 gives the fullwidth compatibility form'],
];
const hk = twoByte('BIG5-HKSCS');
const cmap = (name) => {
  const m = new Map();
  let mode = null;
  for (const line of read(join(cmaps, name), `cMap/Adobe-CNS1/${name}`).split('\n')) {
    if (/begincidrange/.test(line)) { mode = 'range'; continue; }
    if (/begincidchar/.test(line)) { mode = 'char'; continue; }
    if (/endcid/.test(line)) { mode = null; continue; }
    let x;
    if (mode === 'range' && (x = /^<([0-9a-f]+)>\s*<([0-9a-f]+)>\s+(\d+)/.exec(line))) {
      let cid = +x[3];
      for (let c = parseInt(x[1], 16); c <= parseInt(x[2], 16); c++) m.set(c, cid++);
    } else if (mode === 'char' && (x = /^<([0-9a-f]+)>\s+(\d+)/.exec(line))) {
      m.set(parseInt(x[1], 16), +x[2]);
    }
  }
  return m;
};
const b5cid = cmap('B5-H'), unicid = cmap('UniCNS-UTF32-H');

const big5 = new Map();
const cp950only = [];
for (const [code, u] of cp950) {
  if (inBig5(code)) big5.set(code, u);
  else cp950only.push(code);
}
for (const [code, u, was, why] of restored) {
  if (cp950.get(code) !== was) fail(`${hex4(code)}: CP950 has ${cp950.get(code)}, not U+${hex4(was)}`);
  if (!names.has(u) || names.get(u) === names.get(was)) fail(`${hex4(code)}: U+${hex4(u)} is no other character`);
  if (hk.map.get(code) !== u) fail(`${hex4(code)}: HKSCS-2008 has ${hk.map.get(code)}`);
  if (unicid.get(u) !== b5cid.get(code) || unicid.get(was) !== b5cid.get(code)) fail(`${hex4(code)}: not one Adobe-CNS1 glyph`);
  for (const [c2, u2] of big5) if (u2 === u) fail(`U+${hex4(u)} is at ${hex4(c2)} already`);
  big5.set(code, u);
}

// Ideographs: every kBigFive code must decode to its ideograph, and every ideograph of
// the hanzi rows must have one. In the symbol rows the numeral forms of row A2 have none:
// two of them duplicate hanzi and CP950 decodes them one way.
const isIdeograph = (u) => (u >= 0x3400 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF) || u >= 0x20000;
const kBigFive = new Map();
for (const line of read(join(unicode, 'Unihan_OtherMappings.txt.bz2'), 'unicode/Unihan_OtherMappings.txt.bz2').split('\n')) {
  const m = /^U\+([0-9A-F]+)\tkBigFive\t([0-9A-F]{4})$/.exec(line);
  if (m) kBigFive.set(parseInt(m[2], 16), parseInt(m[1], 16));
}
const oneway = [0xA2CC, 0xA2CE];
for (const [code, u] of kBigFive)
  if (big5.get(code) !== u) fail(`kBigFive ${hex4(code)} U+${hex4(u)}, CP950 ${big5.get(code)}`);
for (const [code, u] of big5)
  if (isIdeograph(u) && !kBigFive.has(code) && code >= 0xA440) fail(`${hex4(code)} U+${hex4(u)} has no kBigFive`);
for (const code of oneway) {
  if (!glibc.irreversible.has(code)) fail(`${hex4(code)} is not one-way in the charmap`);
  if (![...kBigFive].some(([c, u]) => u === big5.get(code) && c !== code)) fail(`${hex4(code)} duplicates nothing`);
}
const symbolIdeographs = [...big5].filter(([code, u]) => isIdeograph(u) && !kBigFive.has(code));
const compat = [...kBigFive].filter(([, u]) => u >= 0xF900 && u <= 0xFAFF);

// cp950ext: CP950 where it decodes otherwise than Big5, and its codes outside Big5.
const cp950ext = new Map();
for (const [code, u] of cp950) if (big5.get(code) !== u) cp950ext.set(code, u);
// The charmap's one-way codes outside Big5 are duplicates of Big5's box drawings; cp950
// asks cp950ext first, so those characters encode to the CP950 codes, as Windows does.
const extDuplicates = [...cp950ext].filter(([code]) => glibc.irreversible.has(code));
for (const [code, u] of extDuplicates) if (![...big5.values()].includes(u)) fail(`${hex4(code)} duplicates nothing`);
const big5Dups = [...big5].filter(([code, u]) => !oneway.includes(code) && extDuplicates.some(([, u2]) => u2 === u));

// ---- Big5-HKSCS ------------------------------------------------------------------------
// big5hkscs decodes through big5 first, except in the HKSCS block C6A1..C8FE, so its own
// map holds the HKSCS codes big5 does not answer. The linear index of a code selects its
// plane-hint bitmap; the three bitmaps cover these index ranges.
const hkIndex = (code) => ((code >> 8) - 0x87) * 191 + ((code & 0xFF) - 0x40);
const hintRanges = [[0, 4965], [12130, 12605], [21924, 22919]];
const overridden = (code) => (code >> 8 === 0xC6 && (code & 0xFF) > 0xA0) || code >> 8 === 0xC7 || code >> 8 === 0xC8;
const pairs = [[0x8862, [0x00CA, 0x0304]], [0x8864, [0x00CA, 0x030C]], [0x88A3, [0x00EA, 0x0304]], [0x88A5, [0x00EA, 0x030C]]];
for (const [code, seq] of pairs) {
  const line = `%<U${hex4(seq[0])}><U${hex4(seq[1])}>     /x${hex4(code).slice(0, 2).toLowerCase()}/x${hex4(code).slice(2).toLowerCase()}`;
  if (!hk.text.includes(line)) fail(`BIG5-HKSCS lacks the pair ${hex4(code)}`);
}
if (!/HKSCS-2008/.test(hk.text)) fail('BIG5-HKSCS is not the HKSCS-2008 edition');
const big5hkscs = new Map();
const big5First = [];  // HKSCS codes that big5 answers otherwise
for (const [code, u] of hk.map) {
  if (big5.has(code) && !overridden(code)) {
    if (big5.get(code) !== u) big5First.push([code, u, big5.get(code)]);
    continue;
  }
  if (u > 0xFFFF && (u < 0x20000 || u > 0x2FFFF)) fail(`${hex4(code)}: U+${u.toString(16)} outside plane 2`);
  const k = hkIndex(code);
  if (!hintRanges.some(([a, b]) => k >= a && k <= b)) fail(`${hex4(code)} (index ${k}) lies outside the plane hints`);
  big5hkscs.set(code, u);
}
for (const code of big5.keys()) if (overridden(code)) fail(`big5 has ${hex4(code)} in the HKSCS block`);
const big5NotHk = [...big5.keys()].filter((code) => !hk.map.has(code));

// iconv-lite's big5hkscs decodes cp950 and then big5-added; every code of big5-added
// must be HKSCS-2008's, apart from the differences listed in the extract.
const added = iconvTable('big5-added.json');
const iconvDiffers = [];
for (const [code, v] of added) {
  if (code <= 0xFF) continue;
  const pair = pairs.find(([c]) => c === code);
  if (pair) {
    if (!Array.isArray(v) || v.join() !== pair[1].join()) fail(`big5-added ${hex4(code)} is not the pair`);
    continue;
  }
  if (hk.map.get(code) !== v) iconvDiffers.push([code, v, hk.map.get(code)]);
}
for (const code of big5hkscs.keys())
  if (!added.has(code) && cp950.get(code) !== big5hkscs.get(code)) iconvDiffers.push([code, undefined, big5hkscs.get(code)]);
// Each difference must be a code that HKSCS-2008 does not have: one it dropped as a
// duplicate, which iconv-lite still decodes to a character that HKSCS-2008 or CP950 has at
// another code, or one of the control pictures that iconv-lite puts after the Big5 symbols.
const hkUnits = new Set([...hk.map.values(), ...cp950.values()]);
const isControlPicture = (code, v) => code >= 0xA3C0 && code <= 0xA3E0 && v >= 0x2400 && v <= 0x2421;
const droppedDuplicates = [], controlPictures = [];
for (const [code, v, h] of iconvDiffers) {
  if (h !== undefined || v === undefined || Array.isArray(v)) fail(`big5-added ${hex4(code)}: ${v}, HKSCS-2008 ${h}`);
  if (isControlPicture(code, v)) controlPictures.push(code);
  else if (hkUnits.has(v)) droppedDuplicates.push(code);
  else fail(`big5-added ${hex4(code)}: ${v}, HKSCS-2008 ${h}`);
}

// ---- Output ---------------------------------------------------------------------------
const sources = (out) => {
  out.push('# Sources (sha256): glibc charmaps of Debian locales 2.36; iconv-lite ' + iconvPkg.version +
           '; Unicode 15.0 UCD and Unihan;');
  out.push('#   Adobe-CNS1 CMaps of Debian poppler-data 0.4.12 (a cross-check only):');
  for (const h of hashes) out.push('#   ' + h);
};
const legend = (out) => {
  out.push('#');
  out.push('# Lines: "decode MAP" then "CODE UNIT" pairs; "encode MAP FROM..." builds an encode map');
  out.push('# from decode maps, the first one winning, and takes "UNIT CODE" lines that override;');
  out.push('# "check DECODE ENCODE [CODE...]": every entry of DECODE must come back through ENCODE');
  out.push('# except the listed codes; "hints" builds the plane bitmaps; MAP/2 is a map\'s plane-2 part.');
};
const emit = (out, name, map) => {
  out.push(`decode ${name}`);
  for (const [code, u] of [...map].sort((a, b) => a[0] - b[0])) out.push(`${hex4(code)} ${u > 0xFFFF ? u.toString(16).toUpperCase() : hex4(u)}`);
};

const hant = [];
hant.push('# Big5 and the Microsoft CP950 additions and differences, codes as written (lead 0x81..0xFE).');
hant.push('# Written once by tools/glyphmaps/extract-hant.mjs; read by tools/glyphmaps/gen_glyphmaps.');
sources(hant);
hant.push('# Charmap BIG5 is CP950: it decodes every code as iconv-lite\'s cp950 does, lists as');
hant.push(`#   one-way (%IRREVERSIBLE%) the codes ${[...glibc.irreversible].map(hex4).join(' ')},`);
hant.push(`#   and adds Private Use characters over the CP950 user-defined area ${glibcPuaRange},`);
hant.push('#   which neither map holds.');
hant.push('# big5: the charmap\'s codes in the Big5 ranges A140..A3BF, A440..C67E, C940..F9D5, with');
hant.push('#   these symbols back at their Big5 characters (each is HKSCS-2008\'s character at the');
hant.push('#   code, and the Adobe-CNS1 CMaps give both characters the one glyph):');
for (const [code, u, was, why] of restored) {
  hant.push(`#     ${hex4(code)} ${named(u)}, not ${named(was)}:`);
  hant.push(`#       ${why}.`);
}
hant.push(`#   Ideographs: all ${kBigFive.size} codes of Unihan's kBigFive decode to their ideograph in CP950`);
hant.push('#   already, the two duplicate codes included (' +
          compat.map(([c, u]) => `${hex4(c)} ${uplus(u)}`).join(', ') + ', compatibility ideographs');
hant.push('#   that Unicode gives Big5 for them), so none is changed. The numeral forms of row A2 have');
hant.push('#   no kBigFive code: ' + symbolIdeographs.map(([c, u]) => `${hex4(c)} ${uplus(u)}`).join(', ') + '; of them');
hant.push('#   ' + oneway.map(hex4).join(' and ') + ' duplicate the hanzi at ' +
          oneway.map((c) => hex4([...kBigFive].find(([c2, u]) => u === big5.get(c) && c2 !== c)[0])).join(' and ') +
          ' and decode one way (listed in the check).');
hant.push(`# cp950ext: the ${cp950ext.size} CP950 codes that Big5 decodes otherwise (the restored symbols, with`);
hant.push("#   CP950's characters) or not at all:");
for (let i = 0; i < cp950only.length; i += 16) hant.push('#     ' + cp950only.slice(i, i + 16).map(hex4).join(' '));
hant.push('#   Of those, ' + extDuplicates.map(([c, u]) => hex4(c)).join(' ') + ' duplicate the box drawings');
hant.push('#   of Big5 (' + big5Dups.map(([c]) => hex4(c)).join(' ') + '); asked first, they are what');
hant.push('#   cp950 encodes those characters to, so the Big5 codes decode one way in cp950.');
legend(hant);
emit(hant, 'big5', big5);
emit(hant, 'cp950ext', cp950ext);
hant.push('encode big5 big5');
// The hanzi codes, not the numeral forms before them, are what those characters encode to.
for (const code of oneway) hant.push(`${hex4(big5.get(code))} ${hex4([...kBigFive].find(([c2, u]) => u === big5.get(code) && c2 !== code)[0])}`);
hant.push('encode cp950ext cp950ext');
hant.push('check big5 big5 ' + oneway.map(hex4).join(' '));
hant.push('check cp950ext cp950ext');
writeFileSync(join(outdir, 'hant-maps.txt'), hant.join('\n') + '\n');

const yue = [];
const nonbmp = [...big5hkscs].filter(([, u]) => u > 0xFFFF);
yue.push('# Big5-HKSCS: the Hong Kong Supplementary Character Set, HKSCS-2008 edition, over Big5.');
yue.push('# Written once by tools/glyphmaps/extract-hant.mjs; read by tools/glyphmaps/gen_glyphmaps.');
sources(yue);
yue.push(`# big5hkscs: the ${big5hkscs.size} codes of charmap BIG5-HKSCS ("Last updated from the HKSCS-2008`);
yue.push('#   standard") that big5 does not decode first: codes outside big5, and all of C6A1..C8FE,');
yue.push('#   where HKSCS overrides Big5. A value is the low 16 bits of the character; the plane');
yue.push(`#   hints mark the ${nonbmp.length} characters of plane 2.`);
yue.push('#   Codes big5 decodes otherwise than HKSCS-2008, and keeps (HKSCS-2008 in brackets):');
yue.push('#     ' + big5First.map(([c, u, b]) => `${hex4(c)} ${uplus(b)} [${uplus(u)}]`).join(', '));
yue.push('#   Big5 codes that HKSCS-2008 leaves out (decoded through big5): ' + big5NotHk.map(hex4).join(' '));
yue.push('#   The charmap\'s four pair codes (8862 8864 88A3 88A5) are in the codec, not here.');
yue.push("# iconv-lite's big5-added agrees on every code but these, which it decodes and HKSCS-2008");
yue.push(`#   does not: the control pictures ${hex4(controlPictures[0])}..${hex4(controlPictures.at(-1))} (U+2400..), outside Big5 and`);
yue.push(`#   HKSCS, and ${droppedDuplicates.length} codes that HKSCS-2008 dropped as duplicates of a character it or`);
yue.push('#   Big5 has at another code; all are left out here:');
const diffCodes = droppedDuplicates.map(hex4);
for (let i = 0; i < diffCodes.length; i += 16) yue.push('#     ' + diffCodes.slice(i, i + 16).join(' '));
yue.push('# big5hkscs_bmp: the BMP characters, with 0xFFFE for U+00CA and U+00EA, which may open a pair;');
yue.push('#   big5hkscs_nonbmp: the plane-2 characters by their low 16 bits.');
legend(yue);
emit(yue, 'big5hkscs', big5hkscs);
yue.push('encode big5hkscs_bmp big5hkscs');
yue.push('00CA FFFE');
yue.push('00EA FFFE');
yue.push('encode big5hkscs_nonbmp big5hkscs/2');
// A character HKSCS has twice decodes one way from its second code.
const seen = new Map(), twice = [];
for (const [code, u] of [...big5hkscs].sort((a, b) => a[0] - b[0])) {
  if (seen.has(u)) twice.push(code); else seen.set(u, code);
}
const bmpOneway = [...twice.filter((c) => big5hkscs.get(c) <= 0xFFFF), ...[0x8866, 0x88A7]].sort((a, b) => a - b);
yue.push('check big5hkscs big5hkscs_bmp ' + bmpOneway.map(hex4).join(' '));
yue.push(['check big5hkscs/2 big5hkscs_nonbmp', ...twice.filter((c) => big5hkscs.get(c) > 0xFFFF).map(hex4)].join(' '));
yue.push('hints big5hkscs 8740 191 ' + hintRanges.map(([a, b]) => `${a} ${b}`).join(' '));
writeFileSync(join(outdir, 'yue-maps.txt'), yue.join('\n') + '\n');
console.error(`big5 ${big5.size}, cp950ext ${cp950ext.size}, big5hkscs ${big5hkscs.size} (${nonbmp.length} in plane 2); ` +
              `iconv-lite differs at ${iconvDiffers.length}; HKSCS twice: ${twice.map(hex4).join(' ')}`);
