// The charmap codec (decoding through a table str or a mapping, encoding through a mapping
// or the three-level EncodingMap) and translation through a mapping.
#include <cstdio>
#include <cstring>

#include "unicode_errors.hpp"
#include "unicodeobject.hpp"

using namespace zv;

namespace {

// Decodes bytes to text, encodes text to bytes and translates text to text, one unit at a time
// through a caller's table or mapping. Encoding can also use a compact three-level trie, which
// ZvUnicode_BuildEncodingMap makes from a 256-unit decoding str and which the encoder recognises
// by its type, skipping the object lookup. Each main loop writes at a moving position in an output
// that may be reallocated. Undefined items go to error handling, which also decides where the loop
// resumes. Outputs start with one slot per input item, grow when an entry expands and are trimmed
// at the end.
struct EncodingMapInstance {
    ZvObject ob_base;
    unsigned char level1[32];
    int count2, count3;
    unsigned char level23[1];
};

// level23 holds count2 blocks of 16 bytes followed by count3 blocks of 128 bytes, so 2 and 3
// blocks give 63 + 32 + 384 = 479. ZvUnicode_BuildEncodingMap allocates by the same formula;
// change both together.
Zv_ssize_t encoding_map_size(const EncodingMapInstance* m) { return 63 + 16 * m->count2 + 128 * m->count3; }

// The map holds no references to other objects, so releasing its memory is all there is to do.
void encoding_map_destroy(ZvObject* self) { ZvObject_Free(self); }

ZvObject* encoding_map_size_method(ZvObject* self, ZvObject*) {
    return ZvLong_FromSsize_t(encoding_map_size(reinterpret_cast<EncodingMapInstance*>(self)));
}

ZvMethodEntry encoding_map_methods[] = {
    {"size", encoding_map_size_method, METH_NO_ARGS, "Return the size (in bytes) of this object"},
    {nullptr, nullptr, 0, nullptr},
};

// Returns the byte for c, or -1 when the map has none. The top five bits of c pick a level 1
// entry, the next four a slot in a 16-byte block and the low seven a slot in a 128-byte block. For
// 0x20AC these are 4, 1 and 0x2C.
int encoding_map_lookup(ZvCodeUnit c, ZvObject* mapping) {
    auto* map = reinterpret_cast<EncodingMapInstance*>(mapping);
    // Unit 0 is answered here because a 0 in the last level means unmapped. The builder makes a
    // trie only when byte 0 decodes to unit 0, so the fixed answer is right.
    if (c == 0) return 0;
    int i = map->level1[c >> 11];
    if (i == 0xFF) return -1;
    i = map->level23[16 * i + ((c >> 7) & 0xF)];
    if (i == 0xFF) return -1;
    // The 128-byte blocks start after all the 16-byte ones, hence the offset of 16 * count2.
    i = map->level23[16 * map->count2 + 128 * i + (c & 0x7F)];
    return i == 0 ? -1 : i;
}

// KeyError and IndexError both derive from LookupError, so a dict and a sequence can each signal a
// missing entry. Other exceptions must reach the caller.
bool is_lookup_error() { return ZvErr_ExceptionMatches(ZvExc_LookupError) != 0; }

}  // namespace

extern "C" {

ZvTypeInstance ZvEncodingMap_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "EncodingMap",
    .tp_basicsize = 64,
    .tp_destroy = encoding_map_destroy,
    .tp_method_entries = encoding_map_methods,
};

// Inverts a decoding table: the position of a unit in the table becomes the byte it encodes to.
// The result is a new reference to either an EncodingMap or, when the trie cannot express the
// table, a plain dict; the encoder accepts both.
ZvObject* ZvUnicode_BuildEncodingMap(ZvObject* table) {
    if (!ZvUnicode_Check(table) || str_length(table) != 256) {
        ZvErr_BadArgument();
        return nullptr;
    }
    const ZvCodeUnit* t = str_units(table);
    unsigned char level1[32];
    unsigned char level2[512];
    // 0xFF marks a block that is not in use, which is why block numbers must stay below it.
    std::memset(level1, 0xFF, sizeof level1);
    std::memset(level2, 0xFF, sizeof level2);
    int count2 = 0, count3 = 0;
    // The trie ties unit 0 to byte 0 and reads a stored 0 as unmapped. A table that decodes byte 0
    // to something else, or another byte to unit 0, therefore needs the dict.
    bool need_dict = t[0] != 0;
    for (int i = 1; i < 256 && !need_dict; ++i) {
        ZvCodeUnit u = t[i];
        if (u == 0) {
            need_dict = true;
            break;
        }
        if (u == 0xFFFE) continue;
        // This pass just counts the distinct blocks, so that the allocation can be sized. The
        // level1 numbers are kept, while those in level2 are given out again in the second pass.
        if (level1[u >> 11] == 0xFF) level1[u >> 11] = (unsigned char)count2++;
        if (level2[u >> 7] == 0xFF) level2[u >> 7] = (unsigned char)count3++;
    }
    if (need_dict || count2 >= 0xFF || count3 >= 0xFF) {
        ZvObject* d = ZvDict_New();
        if (!d) return nullptr;
        for (int i = 0; i < 256; ++i) {
            ZvObject* k = ZvLong_FromLong(t[i]);
            ZvObject* v = ZvLong_FromLong(i);
            // A failed key or value counts as a failed insertion, so one path releases everything.
            // When two bytes decode to the same unit, the later one replaces the earlier, as in
            // the trie.
            int rc = (k && v) ? ZvDict_SetItem(d, k, v) : -1;
            Zv_XDECREF(k);
            Zv_XDECREF(v);
            if (rc < 0) {
                Zv_DECREF(d);
                return nullptr;
            }
        }
        return d;
    }
    size_t bytes = 63 + 16 * (size_t)count2 + 128 * (size_t)count3;
    // With no blocks at all the formula gives 63, which may be less than the struct itself; the
    // larger of the two is allocated.
    void* mem = ZvObject_Malloc(bytes < sizeof(EncodingMapInstance) ? sizeof(EncodingMapInstance) : bytes);
    if (!mem) return ZvErr_NoMemory();
    ZvObject_Init(static_cast<ZvObject*>(mem), &ZvEncodingMap_Type);
    auto* m = static_cast<EncodingMapInstance*>(mem);
    std::memcpy(m->level1, level1, sizeof level1);
    m->count2 = count2;
    m->count3 = count3;
    unsigned char* l2 = m->level23;
    unsigned char* l3 = m->level23 + 16 * count2;
    std::memset(l2, 0xFF, 16 * (size_t)count2);
    std::memset(l3, 0, 128 * (size_t)count3);
    int next3 = 0;
    for (int i = 1; i < 256; ++i) {
        ZvCodeUnit u = t[i];
        if (u == 0xFFFE) continue;
        int o2 = 16 * level1[u >> 11] + ((u >> 7) & 0xF);
        // Blocks are numbered on first use, in the same table order as the counting pass, so next3
        // ends at count3 and stays inside the allocation.
        if (l2[o2] == 0xFF) l2[o2] = (unsigned char)next3++;
        l3[128 * l2[o2] + (u & 0x7F)] = (unsigned char)i;
    }
    return static_cast<ZvObject*>(mem);
}

// Decodes each byte through mapping, or as Latin-1 when mapping is null. An entry may be an
// integer, a str of any length or None; None and a failed lookup both go to the error handler.
// Returns a new str, or null with the partial output released.
ZvObject* ZvUnicodeUCS2_DecodeCharmap(const char* bytes, Zv_ssize_t size, ZvObject* mapping, const char* errors) {
    if (!mapping) return ZvUnicodeUCS2_DecodeLatin1(bytes, size, errors);
    ZvObject* out = _ZvUnicode_New(size);
    if (!out || size == 0) return out;
    ErrorState state;
    const char* starts = bytes;
    const char* end = bytes + size;
    const char* s = bytes;
    ZvCodeUnit* p = str_units(out);
    // Slots in out beyond the one reserved for each byte still to be read. Single-unit results use
    // their reserved slot and leave this count alone.
    Zv_ssize_t spare = 0;
    // Just an exact str is indexed directly; an instance of a subclass goes through
    // ZvObject_GetItem like other mappings.
    const bool table = ZvUnicode_CheckExact(mapping);
    while (s < end) {
        unsigned char b = (unsigned char)*s;
        if (table) {
            // The table may be shorter than 256 units. A byte past its end is undefined, just like
            // one whose entry is 0xFFFE.
            if (b < str_length(mapping) && str_units(mapping)[b] != 0xFFFE) {
                *p++ = str_units(mapping)[b];
                ++s;
                continue;
            }
        } else {
            ZvObject* key = ZvLong_FromLong(b);
            if (!key) goto fail;
            ZvObject* x = ZvObject_GetItem(mapping, key);
            Zv_DECREF(key);
            if (!x) {
                if (!is_lookup_error()) goto fail;
                ZvErr_Clear();
                Zv_INCREF(Zv_None);
                x = Zv_None;
            }
            if (ZvLong_Check(x)) {
                long v = ZvLong_AsLong(x);
                Zv_DECREF(x);
                // An integer too large for long leaves an exception set; it is cleared so that the
                // range check below raises the TypeError instead.
                if (v == -1 && ZvErr_Occurred()) ZvErr_Clear(), v = -1;
                if (v < 0 || v > 0xFFFF) {
                    ZvErr_SetString(ZvExc_TypeError, "character mapping must be in range(65536)");
                    goto fail;
                }
                *p++ = (ZvCodeUnit)v;
                ++s;
                continue;
            }
            if (ZvUnicode_Check(x)) {
                Zv_ssize_t n = str_length(x);
                if (n > 1 && n > spare) {
                    Zv_ssize_t outpos = p - str_units(out);
                    // Grows by enough for about five such expansions, so that repeated ones don't
                    // resize each time. With 10 bytes of input and a first entry of 3 units, out
                    // goes from 10 to 25 and spare to 15, then 12 once the entry is written. An
                    // empty str needs no room and simply drops the byte.
                    if (_ZvUnicode_Resize(&out, str_length(out) + 5 * n - spare) < 0) {
                        Zv_DECREF(x);
                        goto fail;
                    }
                    // The resize may move the buffer, so p is rebuilt from its saved offset.
                    p = str_units(out) + outpos;
                    spare = 5 * n;
                }
                std::memcpy(p, str_units(x), (size_t)n * sizeof(ZvCodeUnit));
                p += n;
                if (n > 1) spare -= n;
                Zv_DECREF(x);
                ++s;
                continue;
            }
            if (x != Zv_None) {
                Zv_DECREF(x);
                ZvErr_SetString(ZvExc_TypeError, "character mapping must return integer, None or str");
                goto fail;
            }
            Zv_DECREF(x);
        }
        {
            Zv_ssize_t startinpos = s - starts;
            Zv_ssize_t endinpos = startinpos + 1;
            Zv_ssize_t outpos = p - str_units(out);
            if (unicode_decode_call_errorhandler(errors, state, "charmap", "character maps to <undefined>", &starts,
                                                 &end, startinpos, &endinpos, &s, &out, &outpos, &p) < 0)
                goto fail;
            // The handler receives the input bounds, s, out and p by address, so the slack is
            // counted afresh. With 12 slots in out, 4 written and 6 bytes left to read, spare is
            // 2.
            spare = str_length(out) - outpos - (end - s);
            if (spare < 0) spare = 0;
        }
    }
    {
        Zv_ssize_t written = p - str_units(out);
        if (written < str_length(out) && _ZvUnicode_Resize(&out, written) < 0) goto fail;
    }
    return out;
fail:
    Zv_XDECREF(out);
    return nullptr;
}

}  // extern "C"

namespace {

// CHARMAP_UNDEFINED comes without an exception and leaves the choice to the error policy;
// CHARMAP_ERROR means the operation has failed and must be abandoned.
enum CharmapResult { CHARMAP_OK = 0, CHARMAP_UNDEFINED = 1, CHARMAP_ERROR = 2 };

// The checked value of mapping[unit] (new reference; None when missing), or NULL.
ZvObject* charmapencode_lookup(ZvCodeUnit c, ZvObject* mapping) {
    ZvObject* key = ZvLong_FromLong(c);
    if (!key) return nullptr;
    ZvObject* x = ZvObject_GetItem(mapping, key);
    Zv_DECREF(key);
    if (!x) {
        if (!is_lookup_error()) return nullptr;
        ZvErr_Clear();
        Zv_INCREF(Zv_None);
        return Zv_None;
    }
    if (x == Zv_None || ZvBytes_Check(x)) return x;
    if (ZvLong_Check(x)) {
        long v = ZvLong_AsLong(x);
        // After an overflow v is still -1, so the range check rejects it with the TypeError below.
        if (v == -1 && ZvErr_Occurred()) ZvErr_Clear();
        if (v < 0 || v > 255) {
            Zv_DECREF(x);
            ZvErr_SetString(ZvExc_TypeError, "character mapping must be in range(256)");
            return nullptr;
        }
        return x;
    }
    ZvErr_Format(ZvExc_TypeError, "character mapping must return integer, bytes or None, not %.400s",
                 Zv_TYPE(x)->tp_name);
    Zv_DECREF(x);
    return nullptr;
}

// Appends the encoding of c at *w and advances *w. An undefined unit leaves both the output and *w
// untouched. The buffer address is taken again after grow_bytes, which gets out by address and may
// replace it.
CharmapResult charmapencode_output(ZvCodeUnit c, ZvObject* mapping, ZvObject** out, Zv_ssize_t* w) {
    if (Zv_TYPE(mapping) == &ZvEncodingMap_Type) {
        int b = encoding_map_lookup(c, mapping);
        if (b < 0) return CHARMAP_UNDEFINED;
        if (grow_bytes(out, *w + 1) < 0) return CHARMAP_ERROR;
        ZvBytes_AS_STRING(*out)[(*w)++] = (char)b;
        return CHARMAP_OK;
    }
    ZvObject* x = charmapencode_lookup(c, mapping);
    if (!x) return CHARMAP_ERROR;
    if (x == Zv_None) {
        Zv_DECREF(x);
        return CHARMAP_UNDEFINED;
    }
    if (ZvLong_Check(x)) {
        long v = ZvLong_AsLong(x);
        Zv_DECREF(x);
        if (grow_bytes(out, *w + 1) < 0) return CHARMAP_ERROR;
        ZvBytes_AS_STRING(*out)[(*w)++] = (char)v;
        return CHARMAP_OK;
    }
    // A bytes entry may have any length; an empty one counts as success and drops the unit.
    Zv_ssize_t n = ZvBytes_GET_SIZE(x);
    if (grow_bytes(out, *w + n) < 0) {
        Zv_DECREF(x);
        return CHARMAP_ERROR;
    }
    std::memcpy(ZvBytes_AS_STRING(*out) + *w, ZvBytes_AS_STRING(x), (size_t)n);
    *w += n;
    Zv_DECREF(x);
    return CHARMAP_OK;
}

// 1 when the mapping defines the unit, 0 when not, -1 on failure.
int charmap_defines(ZvCodeUnit c, ZvObject* mapping) {
    if (Zv_TYPE(mapping) == &ZvEncodingMap_Type) return encoding_map_lookup(c, mapping) >= 0;
    ZvObject* x = charmapencode_lookup(c, mapping);
    if (!x) return -1;
    int r = x != Zv_None;
    Zv_DECREF(x);
    return r;
}

constexpr const char kUndefined[] = "character maps to <undefined>";

// Outputs the units through the mapping; false with the run's error raised when one of
// them is undefined (or the mapping failed).
bool output_through_mapping(const ZvCodeUnit* rep, Zv_ssize_t n, ZvObject* mapping, ZvObject** out, Zv_ssize_t* w,
                            ErrorState& state, const ZvCodeUnit* units, Zv_ssize_t length, Zv_ssize_t start,
                            Zv_ssize_t end) {
    // A replacement must itself be encodable, and no error policy is applied to it a second time.
    // The exception names the source run from start to end rather than the replacement unit that
    // failed.
    for (Zv_ssize_t k = 0; k < n; ++k) {
        CharmapResult r = charmapencode_output(rep[k], mapping, out, w);
        if (r == CHARMAP_ERROR) return false;
        if (r == CHARMAP_UNDEFINED) {
            raise_encode_exception(&state.exc, "charmap", units, length, start, end, kUndefined);
            return false;
        }
    }
    return true;
}

// Handles the undefined unit at *pos together with the undefined ones right after it, so that a
// handler sees the whole run at once. Returns 0 with *pos moved to where encoding resumes, or -1
// on failure. The defined unit that ends the run is looked up again by the main loop.
int charmap_encoding_error(const ZvCodeUnit* units, Zv_ssize_t length, Zv_ssize_t* pos, ZvObject* mapping,
                           ErrorState& state, ErrorsCode* known, const char* errors, ZvObject** out, Zv_ssize_t* w) {
    Zv_ssize_t start = *pos;
    Zv_ssize_t end = start + 1;
    while (end < length) {
        int d = charmap_defines(units[end], mapping);
        if (d < 0) return -1;
        if (d) break;
        ++end;
    }
    // The classification is kept in the caller's variable, so the name is examined once per
    // encoding however many runs turn up.
    if (*known == ERRORS_UNSET) *known = classify_errors(errors);
    switch (*known) {
    case ERRORS_STRICT:
        raise_encode_exception(&state.exc, "charmap", units, length, start, end, kUndefined);
        return -1;
    case ERRORS_REPLACE:
        for (Zv_ssize_t k = start; k < end; ++k) {
            static const ZvCodeUnit q = '?';
            // One question mark per unit, sent through the mapping: if the mapping turns '?' into
            // another byte, that byte is what appears.
            if (!output_through_mapping(&q, 1, mapping, out, w, state, units, length, start, end)) return -1;
        }
        *pos = end;
        return 0;
    case ERRORS_IGNORE:
        *pos = end;
        return 0;
    case ERRORS_XMLCHARREFREPLACE:
        for (Zv_ssize_t k = start; k < end; ++k) {
            char ref[16];
            int n = std::snprintf(ref, sizeof ref, "&#%d;", (int)units[k]);
            ZvCodeUnit wide[16];
            // The reference is widened to code units so that each character passes through the
            // mapping too; 0x20AC becomes the seven characters &#8364; before encoding.
            for (int j = 0; j < n; ++j) wide[j] = (unsigned char)ref[j];
            if (!output_through_mapping(wide, n, mapping, out, w, state, units, length, start, end)) return -1;
        }
        *pos = end;
        return 0;
    default: {
        Zv_ssize_t newpos;
        ZvObject* rep = unicode_encode_call_errorhandler(errors, state, "charmap", kUndefined, units, length, start,
                                                         end, &newpos);
        if (!rep) return -1;
        bool good;
        // Bytes from the handler are copied as they are, bypassing the mapping, while a str must
        // be encoded through it and can still fail.
        if (ZvBytes_Check(rep)) {
            Zv_ssize_t n = ZvBytes_GET_SIZE(rep);
            good = grow_bytes(out, *w + n) == 0;
            if (good) {
                std::memcpy(ZvBytes_AS_STRING(*out) + *w, ZvBytes_AS_STRING(rep), (size_t)n);
                *w += n;
            }
        } else {
            good = output_through_mapping(str_units(rep), str_length(rep), mapping, out, w, state, units, length,
                                          start, end);
        }
        Zv_DECREF(rep);
        if (!good) return -1;
        *pos = newpos;
        return 0;
    }
    }
}

}  // namespace

extern "C" {

// Encodes units through mapping, or as Latin-1 when mapping is null. Returns new bytes, or null
// with the partial output released.
ZvObject* ZvUnicodeUCS2_EncodeCharmap(const ZvCodeUnit* units, Zv_ssize_t length, ZvObject* mapping,
                                      const char* errors) {
    if (!mapping) return ZvUnicodeUCS2_EncodeLatin1(units, length, errors);
    // One byte per unit is a starting guess; w tracks what is really written and the surplus is
    // cut off at the end.
    ZvObject* out = ZvBytes_FromStringAndSize(nullptr, length);
    if (!out || length == 0) return out;
    ErrorState state;
    ErrorsCode known = ERRORS_UNSET;
    Zv_ssize_t w = 0;
    Zv_ssize_t i = 0;
    while (i < length) {
        CharmapResult r = charmapencode_output(units[i], mapping, &out, &w);
        if (r == CHARMAP_OK) {
            ++i;
            continue;
        }
        // The order matters: a failed lookup returns at once, and the error policy runs just for
        // undefined units. charmap_encoding_error moves i itself, so there is no increment here.
        if (r == CHARMAP_ERROR ||
            charmap_encoding_error(units, length, &i, mapping, state, &known, errors, &out, &w) < 0) {
            Zv_XDECREF(out);
            return nullptr;
        }
    }
    if (w < ZvBytes_GET_SIZE(out) && _ZvBytes_Resize(&out, w) < 0) return nullptr;
    return out;
}

// Unlike ZvUnicodeUCS2_EncodeCharmap, which falls back to Latin-1, this rejects a null mapping as
// a bad argument.
ZvObject* ZvUnicodeUCS2_AsCharmapString(ZvObject* str, ZvObject* mapping) {
    if (!ZvUnicode_Check(str) || !mapping) {
        ZvErr_BadArgument();
        return nullptr;
    }
    return ZvUnicodeUCS2_EncodeCharmap(str_units(str), str_length(str), mapping, nullptr);
}

}  // extern "C"

namespace {

// mapping[unit]: *value is NULL when missing, else None, a str or an int (new reference).
int charmaptranslate_lookup(ZvCodeUnit c, ZvObject* mapping, ZvObject** value) {
    ZvObject* key = ZvLong_FromLong(c);
    if (!key) return -1;
    ZvObject* x = ZvObject_GetItem(mapping, key);
    Zv_DECREF(key);
    if (!x) {
        if (!is_lookup_error()) return -1;
        ZvErr_Clear();
        *value = nullptr;
        return 0;
    }
    if (x == Zv_None || ZvUnicode_Check(x)) {
        *value = x;
        return 0;
    }
    if (ZvLong_Check(x)) {
        long v = ZvLong_AsLong(x);
        if (v == -1 && ZvErr_Occurred()) ZvErr_Clear();
        // The limit is asked for at run time and the message prints one more than it, so a limit
        // of 0xFFFF reads as range(0x10000).
        long max = ZvUnicodeUCS2_GetMax();
        if (v < 0 || v > max) {
            Zv_DECREF(x);
            ZvErr_Format(ZvExc_TypeError, "character mapping must be in range(0x%x)", (unsigned)(max + 1));
            return -1;
        }
        *value = x;
        return 0;
    }
    Zv_DECREF(x);
    ZvErr_SetString(ZvExc_TypeError, "character mapping must return integer, None or str");
    return -1;
}

// Makes out hold at least needed units and rebases *p, since the buffer may move. Doubling keeps
// repeated growth cheap: from 10 units, a need of 12 gives 20 and a need of 25 gives 25.
int charmaptranslate_makespace(ZvObject** out, ZvCodeUnit** p, Zv_ssize_t needed) {
    Zv_ssize_t have = str_length(*out);
    if (needed <= have) return 0;
    Zv_ssize_t written = *p - str_units(*out);
    if (ZvUnicodeUCS2_Resize(out, needed > 2 * have ? needed : 2 * have) < 0) return -1;
    *p = str_units(*out) + written;
    return 0;
}

}  // namespace

extern "C" {

// Translates units through mapping, which must not be null. Throughout the loop, out keeps a free
// slot for each unit still to be read, so one-for-one results are written without a check; a step
// that writes more must call charmaptranslate_makespace first.
ZvObject* ZvUnicodeUCS2_TranslateCharmap(const ZvCodeUnit* units, Zv_ssize_t length, ZvObject* mapping,
                                         const char* errors) {
    if (!mapping) {
        ZvErr_BadArgument();
        return nullptr;
    }
    ZvObject* out = ZvUnicodeUCS2_FromUnicode(nullptr, length);
    if (!out || length == 0) return out;
    ErrorState state;
    ErrorsCode known = ERRORS_UNSET;
    ZvCodeUnit* p = str_units(out);
    Zv_ssize_t i = 0;
    while (i < length) {
        ZvObject* x;
        if (charmaptranslate_lookup(units[i], mapping, &x) < 0) goto fail;
        // A missing entry copies the unit unchanged, whereas an entry of None makes it
        // untranslatable. In decoding and encoding the two cases are treated alike.
        if (!x) {
            *p++ = units[i++];
            continue;
        }
        if (ZvLong_Check(x)) {
            *p++ = (ZvCodeUnit)ZvLong_AsLong(x);
            Zv_DECREF(x);
            ++i;
            continue;
        }
        if (ZvUnicode_Check(x)) {
            Zv_ssize_t n = str_length(x);
            // One slot is already reserved for this unit, so n - 1 more are needed. With 4 units
            // written, i at 4 of 10 and n of 3, the need is 4 + 6 + 2 = 12.
            if (n > 1 &&
                charmaptranslate_makespace(&out, &p, (p - str_units(out)) + (length - i) + n - 1) < 0) {
                Zv_DECREF(x);
                goto fail;
            }
            std::memcpy(p, str_units(x), (size_t)n * sizeof(ZvCodeUnit));
            p += n;
            Zv_DECREF(x);
            ++i;
            continue;
        }
        Zv_DECREF(x);  // None: untranslatable, as is the run of Nones that follows
        {
            Zv_ssize_t run_end = i + 1;
            while (run_end < length) {
                ZvObject* y;
                if (charmaptranslate_lookup(units[run_end], mapping, &y) < 0) goto fail;
                bool none = y == Zv_None;
                // y is null for a missing entry, which also ends the run, so the release has to
                // accept null.
                Zv_XDECREF(y);
                if (!none) break;
                ++run_end;
            }
            if (known == ERRORS_UNSET) known = classify_errors(errors);
            switch (known) {
            case ERRORS_STRICT:
                raise_translate_exception(&state.exc, units, length, i, run_end, kUndefined);
                goto fail;
            case ERRORS_REPLACE:
                // Each unit of the run has its reserved slot, so no room needs to be made.
                for (; i < run_end; ++i) *p++ = '?';
                break;
            case ERRORS_IGNORE:
                i = run_end;
                break;
            case ERRORS_XMLCHARREFREPLACE:
                for (; i < run_end; ++i) {
                    char ref[16];
                    int n = std::snprintf(ref, sizeof ref, "&#%d;", (int)units[i]);
                    // Asks for this reference plus one slot for each unit after the run; later
                    // references in the run make their own request.
                    if (charmaptranslate_makespace(&out, &p, (p - str_units(out)) + n + (length - run_end)) < 0)
                        goto fail;
                    for (int k = 0; k < n; ++k) *p++ = (unsigned char)ref[k];
                }
                break;
            default: {
                Zv_ssize_t newpos;
                ZvObject* rep = unicode_translate_call_errorhandler(errors, state, kUndefined, units, length, i,
                                                                    run_end, &newpos);
                if (!rep) goto fail;
                // The handler may resume inside the run, leaving more units to read than those
                // after it, so the smaller position is used. For a run from 4 to 6 in 10 units,
                // resuming at 5 reserves 5 slots; resuming at 8 reserves 4, more than the 2
                // needed.
                Zv_ssize_t after = length - (newpos < run_end ? newpos : run_end);
                Zv_ssize_t n = str_length(rep);
                if (charmaptranslate_makespace(&out, &p, (p - str_units(out)) + n + after) < 0) {
                    Zv_DECREF(rep);
                    goto fail;
                }
                std::memcpy(p, str_units(rep), (size_t)n * sizeof(ZvCodeUnit));
                p += n;
                Zv_DECREF(rep);
                i = newpos;
                break;
            }
            }
        }
    }
    {
        Zv_ssize_t written = p - str_units(out);
        if (written < str_length(out) && ZvUnicodeUCS2_Resize(&out, written) < 0) goto fail;
    }
    return out;
fail:
    Zv_XDECREF(out);
    return nullptr;
}

// The converted string is held until the translation returns, because the loop reads directly from
// its units.
ZvObject* ZvUnicodeUCS2_Translate(ZvObject* str, ZvObject* mapping, const char* errors) {
    ZvObject* s = ZvUnicodeUCS2_FromObject(str);
    if (!s) return nullptr;
    ZvObject* r = ZvUnicodeUCS2_TranslateCharmap(str_units(s), str_length(s), mapping, errors);
    Zv_DECREF(s);
    return r;
}

}  // extern "C"
