// The routines every codec module carries: getcodec, which makes a codec object through
// _glyphcore, the publication of the module's mapping tables as capsules, the import of
// another module's tables, the lookups in decode and encode maps and the search of pair
// tables. Included by one source file of each module; all of it stays local to that
// module, so modules loaded with RTLD_GLOBAL never bind to each other's copies.
#pragma once

#include "glyphcodec.hpp"

#include "ref.hpp"

#include <cstdio>
#include <cstring>

namespace zv::glyph::codecmod {
namespace {

// _glyphcore.__create_codec, kept for the life of the process once found.
ZvObject* cofunc = nullptr;

ZvObject* getglyphcore() {
    if (cofunc) return cofunc;
    Ref mod = Ref::steal(ZvImport_ImportModuleNoBlock("_glyphcore"));
    if (!mod) return nullptr;
    cofunc = ZvObject_GetAttrString(mod.get(), "__create_codec");
    return cofunc;
}

// The codec object for a name of the table codecs (exact, case-sensitive).
[[maybe_unused]] ZvObject* getcodec_in(const ZvCjkCodecEntry* codecs, ZvObject* encoding) {
    if (!ZvUnicode_Check(encoding)) {
        ZvErr_SetString(ZvExc_TypeError, "encoding name must be a string.");
        return nullptr;
    }
    const char* enc = _ZvUnicode_AsString(encoding);
    if (!enc) return nullptr;
    ZvObject* create = getglyphcore();
    if (!create) return nullptr;
    for (const ZvCjkCodecEntry* c = codecs; c->encoding[0]; ++c) {
        if (std::strcmp(c->encoding, enc) != 0) continue;
        Ref capsule = Ref::steal(ZvCapsule_New(const_cast<ZvCjkCodecEntry*>(c), kMapCapsuleName, nullptr));
        if (!capsule) return nullptr;
        // The tag tells _glyphcore that this capsule holds a codec record.
        if (ZvCapsule_SetContext(capsule.get(), codec_capsule_tag()) < 0) return nullptr;
        return ZvObject_CallFunctionObjArgs(create, capsule.get(), nullptr);
    }
    ZvErr_SetString(ZvExc_LookupError, "no such codec is supported.");
    return nullptr;
}

// Adds "__map_" + charset for each mapping record; -1 at the first failure.
[[maybe_unused]] int register_maps(ZvObject* module, const ZvCodecMapEntry* maps) {
    for (const ZvCodecMapEntry* h = maps; h->charset[0]; ++h) {
        char name[256];
        std::snprintf(name, sizeof name, "__map_%s", h->charset);
        ZvObject* capsule = ZvCapsule_New(const_cast<ZvCodecMapEntry*>(h), kMapCapsuleName, nullptr);
        if (!capsule) return -1;
        if (ZvModule_AddObject(module, name, capsule) < 0) {
            Zv_DECREF(capsule);
            return -1;
        }
    }
    return 0;
}

// A codec module's start-up: the module of def, with its maps published. A map that cannot
// be published is missing from the module; the codecs still work.
[[maybe_unused]] ZvObject* create_codec_module(ZvModuleDef* def, const ZvCodecMapEntry* maps) {
    ZvObject* m = ZvModule_Create2(def, 1013);
    if (!m) return nullptr;
    if (register_maps(m, maps) < 0) ZvErr_Clear();
    return m;
}

// A codec module's one function, getcodec over its table of codecs, as its method table.
template <const ZvCjkCodecEntry* Codecs>
ZvObject* module_getcodec(ZvObject*, ZvObject* encoding) {
    return getcodec_in(Codecs, encoding);
}

template <const ZvCjkCodecEntry* Codecs>
ZvMethodEntry codec_module_methods[2] = {
    {"getcodec", module_getcodec<Codecs>, METH_ONE_ARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Takes the maps of the mapping record that module modname publishes as attribute
// symbol; either pointer may be NULL. 0, or -1 with an error.
[[maybe_unused]] int importmap(const char* modname, const char* symbol, const ZvEncodeMapRow** encmap,
                               const ZvDecodeMapRow** decmap) {
    Ref mod = Ref::steal(ZvImport_ImportModule(modname));
    if (!mod) return -1;
    Ref o = Ref::steal(ZvObject_GetAttrString(mod.get(), symbol));
    if (!o) return -1;
    if (!ZvCapsule_IsValid(o.get(), kMapCapsuleName)) {
        ZvErr_SetString(ZvExc_ValueError, "map data must be a Capsule.");
        return -1;
    }
    auto* map = static_cast<const ZvCodecMapEntry*>(ZvCapsule_GetPointer(o.get(), kMapCapsuleName));
    if (encmap) *encmap = map->encmap;
    if (decmap) *decmap = map->decmap;
    return 0;
}

// The borrowed maps of a codec set, imported by import() (a function that calls importmap)
// on the first codec creation that succeeds in it: a failed import leaves *done clear, so
// the next creation tries again. 0, or -1 with the import's error.
template <class Import>
int import_maps_once(bool* done, Import import) {
    if (*done) return 0;
    if (import() < 0) return -1;
    *done = true;
    return 0;
}

// The unit of code (c1, c2) in a decode map, or false.
[[maybe_unused]] bool decode_map(const ZvDecodeMapRow* map, unsigned c1, unsigned c2, ZvCodeUnit* out) {
    const ZvDecodeMapRow& row = map[c1 & 0xFF];
    if (!row.map || c2 < row.bottom || c2 > row.top) return false;
    ZvCodeUnit u = row.map[c2 - row.bottom];
    if (u == 0xFFFE) return false;
    *out = u;
    return true;
}

// The code of unit u in an encode map, or false.
[[maybe_unused]] bool encode_map(const ZvEncodeMapRow* map, ZvCodeUnit u, uint16_t* out) {
    const ZvEncodeMapRow& row = map[u >> 8];
    unsigned lo = u & 0xFF;
    if (!row.map || lo < row.bottom || lo > row.top) return false;
    uint16_t code = row.map[lo - row.bottom];
    if (code == 0xFFFF) return false;
    *out = code;
    return true;
}

// The decoder of a set of ASCII and two-byte codes that Pair maps: result 2 for a pair it
// does not map.
template <bool (*Pair)(unsigned, unsigned, ZvCodeUnit*)>
Zv_ssize_t pair_decode(ZvMbCodecState*, const void*, const unsigned char** inbuf, Zv_ssize_t inleft,
                       ZvCodeUnit** outbuf, Zv_ssize_t outleft) {
    while (inleft > 0) {
        unsigned c = (*inbuf)[0];
        if (outleft < 1) return ZV_MB_ERR_TOOSMALL;
        if (c < 0x80) {
            *(*outbuf)++ = static_cast<ZvCodeUnit>(c);
            ++*inbuf, --inleft, --outleft;
            continue;
        }
        if (inleft < 2) return ZV_MB_ERR_TOOFEW;
        ZvCodeUnit u;
        if (!Pair(c, (*inbuf)[1], &u)) return 2;
        *(*outbuf)++ = u;
        *inbuf += 2, inleft -= 2, --outleft;
    }
    return 0;
}

// The encoder of a set of ASCII and two-byte codes that Code finds (written as they are
// stored, lead byte first): result 1 for a unit it has no code for.
template <bool (*Code)(ZvCodeUnit, uint16_t*)>
Zv_ssize_t pair_encode(ZvMbCodecState*, const void*, const ZvCodeUnit** inbuf, Zv_ssize_t inleft,
                       unsigned char** outbuf, Zv_ssize_t outleft, int) {
    while (inleft > 0) {
        ZvCodeUnit u = **inbuf;
        if (u < 0x80) {
            if (outleft < 1) return ZV_MB_ERR_TOOSMALL;
            *(*outbuf)++ = static_cast<unsigned char>(u);
            ++*inbuf, --inleft, --outleft;
            continue;
        }
        uint16_t code;
        if (!Code(u, &code)) return 1;
        if (outleft < 2) return ZV_MB_ERR_TOOSMALL;
        *(*outbuf)++ = static_cast<unsigned char>(code >> 8);
        *(*outbuf)++ = static_cast<unsigned char>(code & 0xFF);
        ++*inbuf, --inleft, outleft -= 2;
    }
    return 0;
}

// The code of the unit pair (first, second) in a sorted pair table, or 0xFFFD.
[[maybe_unused]] uint16_t find_pairencmap(ZvCodeUnit body, ZvCodeUnit modifier, const ZvPairEncodeEntry* haystack,
                                          int haystacksize) {
    if (haystacksize <= 0) return 0xFFFD;
    uint32_t value = (static_cast<uint32_t>(body) << 16) | modifier;
    int min = 0, max = haystacksize, pos = haystacksize >> 1;
    while (min != max) {
        if (value < haystack[pos].uniseq) {
            if (max == pos) break;
            max = pos;
        } else if (value > haystack[pos].uniseq) {
            if (min == pos) break;
            min = pos;
        } else {
            break;
        }
        pos = (min + max) >> 1;
    }
    return haystack[pos].uniseq == value ? haystack[pos].code : 0xFFFD;
}

[[maybe_unused]] bool is_high(ZvCodeUnit u) { return u >= 0xD800 && u < 0xDC00; }
[[maybe_unused]] bool is_low(ZvCodeUnit u) { return u >= 0xDC00 && u < 0xE000; }

// The characters the 2004 edition added, which the 2000 forms neither encode nor decode.
[[maybe_unused]] bool added_in_2004(ZvCodeUnit u) {
    switch (u) {
    case 0x4FF1: case 0x525D: case 0x541E: case 0x5653: case 0x59F8:
    case 0x5C5B: case 0x5E77: case 0x7626: case 0x7E6B: case 0x9B1C:
        return true;
    default:
        return false;
    }
}

[[maybe_unused]] bool plane1_added_in_2004(unsigned code) {
    return code == 0x2E21 || code == 0x2F7E || code == 0x4F54 || code == 0x4F7E || code == 0x7427 ||
           (code >= 0x7E7A && code <= 0x7E7E);
}
}  // namespace
}  // namespace zv::glyph::codecmod
