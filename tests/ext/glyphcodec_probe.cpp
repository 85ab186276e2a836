// Fixture codec module for the _glyphcore tests: small codec records that reach every path
// of the engine, handed over through getcodec as a codec module does.
//   twobyte      ASCII as itself; U+4E00..U+4E7F as 0x81 0x80+k; characters above U+FFFF
//                (joined from surrogate pairs) as 0x80 and three bytes of the code point.
//   twobyte_noq  the same without "?", so a replacement falls back to a raw byte.
//   shifted      stateful: SO (0x0E) enters wide mode, where U+4E00..U+4E5D are 0x30 0x21+k,
//                SI (0x0F) leaves it; the encoder's reset writes SI.
//   faulty       ASCII that reports an internal error at "I", an unknown result at "U"
//                and an incomplete sequence at "T" (all the rest of the input).
//   failinit     a codec whose initialisation fails.
//   borrower     a codec whose initialisation borrows a map from glyphcodec_lender.
//   badreset     the faulty codec with an encoder reset that always fails.
// __map_twobyte is a mapping capsule, which __create_codec must refuse.
#include "glyphcodecs/codec_module.hpp"

namespace {

using namespace zv::glyph::codecmod;

// The maps and the pair table of tests/ext/glyphcodec_probe-maps.txt.
#include "glyphcodec_probe_tables.inc"

struct TwoByteConfig {
    bool question;  // "?" can be encoded
};
constexpr TwoByteConfig kWithQuestion{true};
constexpr TwoByteConfig kWithoutQuestion{false};

bool is_high(ZvCodeUnit u) { return u >= 0xD800 && u < 0xDC00; }
bool is_low(ZvCodeUnit u) { return u >= 0xDC00 && u < 0xE000; }

Zv_ssize_t twobyte_encode(ZvMbCodecState*, const void* config, const ZvCodeUnit** inbuf, Zv_ssize_t inleft,
                          unsigned char** outbuf, Zv_ssize_t outleft, int flags) {
    auto* cfg = static_cast<const TwoByteConfig*>(config);
    while (inleft > 0) {
        ZvCodeUnit u = **inbuf;
        if (u < 0x80 && (u != '?' || cfg->question)) {
            if (outleft < 1) return ZV_MB_ERR_TOOSMALL;
            *(*outbuf)++ = static_cast<unsigned char>(u);
            --outleft;
            ++*inbuf;
            --inleft;
        } else if (u >= 0x4E00 && u < 0x4E80) {
            if (outleft < 2) return ZV_MB_ERR_TOOSMALL;
            *(*outbuf)++ = 0x81;
            *(*outbuf)++ = static_cast<unsigned char>(0x80 + (u - 0x4E00));
            outleft -= 2;
            ++*inbuf;
            --inleft;
        } else if (is_high(u)) {
            if (inleft < 2) return (flags & ZV_MB_ENC_FLUSH) ? 1 : ZV_MB_ERR_TOOFEW;
            ZvCodeUnit lo = (*inbuf)[1];
            if (!is_low(lo)) return 1;
            if (outleft < 4) return ZV_MB_ERR_TOOSMALL;
            uint32_t c = 0x10000 + ((u - 0xD800u) << 10) + (lo - 0xDC00u);
            *(*outbuf)++ = 0x80;
            *(*outbuf)++ = static_cast<unsigned char>(c >> 16);
            *(*outbuf)++ = static_cast<unsigned char>(c >> 8);
            *(*outbuf)++ = static_cast<unsigned char>(c);
            outleft -= 4;
            *inbuf += 2;
            inleft -= 2;
        } else {
            return 1;
        }
    }
    return 0;
}

Zv_ssize_t twobyte_decode(ZvMbCodecState*, const void*, const unsigned char** inbuf, Zv_ssize_t inleft,
                          ZvCodeUnit** outbuf, Zv_ssize_t outleft) {
    while (inleft > 0) {
        const unsigned char* p = *inbuf;
        if (p[0] < 0x80) {
            if (outleft < 1) return ZV_MB_ERR_TOOSMALL;
            *(*outbuf)++ = p[0];
            --outleft;
            ++*inbuf;
            --inleft;
        } else if (p[0] == 0x81) {
            if (inleft < 2) return ZV_MB_ERR_TOOFEW;
            if (p[1] < 0x80) return 1;
            if (outleft < 1) return ZV_MB_ERR_TOOSMALL;
            *(*outbuf)++ = static_cast<ZvCodeUnit>(0x4E00 + (p[1] - 0x80));
            --outleft;
            *inbuf += 2;
            inleft -= 2;
        } else if (p[0] == 0x80) {
            if (inleft < 4) return ZV_MB_ERR_TOOFEW;
            uint32_t c = (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
            if (c < 0x10000 || c > 0x10FFFF) return 4;
            if (outleft < 2) return ZV_MB_ERR_TOOSMALL;
            c -= 0x10000;
            *(*outbuf)++ = static_cast<ZvCodeUnit>(0xD800 + (c >> 10));
            *(*outbuf)++ = static_cast<ZvCodeUnit>(0xDC00 + (c & 0x3FF));
            outleft -= 2;
            *inbuf += 4;
            inleft -= 4;
        } else {
            return 1;
        }
    }
    return 0;
}

// The shifted codec keeps its mode in the first state byte: 1 in wide mode.
constexpr unsigned char SO = 0x0E, SI = 0x0F;

int shifted_init(ZvMbCodecState* state, const void*) {
    state->c[0] = 0;
    return 0;
}

Zv_ssize_t shifted_encode(ZvMbCodecState* state, const void*, const ZvCodeUnit** inbuf, Zv_ssize_t inleft,
                          unsigned char** outbuf, Zv_ssize_t outleft, int) {
    while (inleft > 0) {
        ZvCodeUnit u = **inbuf;
        if (u < 0x80 && u != SO && u != SI) {
            Zv_ssize_t need = state->c[0] ? 2 : 1;
            if (outleft < need) return ZV_MB_ERR_TOOSMALL;
            if (state->c[0]) {
                *(*outbuf)++ = SI;
                state->c[0] = 0;
            }
            *(*outbuf)++ = static_cast<unsigned char>(u);
            outleft -= need;
        } else if (u >= 0x4E00 && u < 0x4E00 + 0x5E) {
            Zv_ssize_t need = state->c[0] ? 2 : 3;
            if (outleft < need) return ZV_MB_ERR_TOOSMALL;
            if (!state->c[0]) {
                *(*outbuf)++ = SO;
                state->c[0] = 1;
            }
            *(*outbuf)++ = 0x30;
            *(*outbuf)++ = static_cast<unsigned char>(0x21 + (u - 0x4E00));
            outleft -= need;
        } else {
            return 1;
        }
        ++*inbuf;
        --inleft;
    }
    return 0;
}

Zv_ssize_t shifted_encreset(ZvMbCodecState* state, const void*, unsigned char** outbuf, Zv_ssize_t outleft) {
    if (state->c[0]) {
        if (outleft < 1) return ZV_MB_ERR_TOOSMALL;
        *(*outbuf)++ = SI;
        state->c[0] = 0;
    }
    return 0;
}

Zv_ssize_t shifted_decode(ZvMbCodecState* state, const void*, const unsigned char** inbuf, Zv_ssize_t inleft,
                          ZvCodeUnit** outbuf, Zv_ssize_t outleft) {
    while (inleft > 0) {
        const unsigned char* p = *inbuf;
        Zv_ssize_t used = 1;
        if (p[0] == SO) {
            state->c[0] = 1;
        } else if (p[0] == SI && state->c[0]) {
            state->c[0] = 0;
        } else if (!state->c[0]) {
            if (p[0] >= 0x80 || p[0] == SI) return 1;
            if (outleft < 1) return ZV_MB_ERR_TOOSMALL;
            *(*outbuf)++ = p[0];
            --outleft;
        } else {
            if (p[0] != 0x30) return 1;
            if (inleft < 2) return ZV_MB_ERR_TOOFEW;
            if (p[1] < 0x21 || p[1] > 0x7E) return 1;
            if (outleft < 1) return ZV_MB_ERR_TOOSMALL;
            *(*outbuf)++ = static_cast<ZvCodeUnit>(0x4E00 + (p[1] - 0x21));
            --outleft;
            used = 2;
        }
        *inbuf += used;
        inleft -= used;
    }
    return 0;
}

int shifted_decreset(ZvMbCodecState* state, const void*) {
    state->c[0] = 0;
    return 0;
}

// Plain ASCII except for the letters that stand for codec faults.
Zv_ssize_t fault_of(unsigned u) {
    if (u == 'I') return ZV_MB_ERR_INTERNAL;
    if (u == 'U') return -9;
    if (u == 'T') return ZV_MB_ERR_TOOFEW;
    return 0;
}

Zv_ssize_t faulty_encode(ZvMbCodecState*, const void*, const ZvCodeUnit** inbuf, Zv_ssize_t inleft,
                         unsigned char** outbuf, Zv_ssize_t outleft, int) {
    for (; inleft > 0; --inleft, --outleft, ++*inbuf) {
        if (Zv_ssize_t f = fault_of(**inbuf)) return f;
        if (**inbuf >= 0x80) return 1;
        if (outleft < 1) return ZV_MB_ERR_TOOSMALL;
        *(*outbuf)++ = static_cast<unsigned char>(**inbuf);
    }
    return 0;
}

Zv_ssize_t faulty_decode(ZvMbCodecState*, const void*, const unsigned char** inbuf, Zv_ssize_t inleft,
                         ZvCodeUnit** outbuf, Zv_ssize_t outleft) {
    for (; inleft > 0; --inleft, --outleft, ++*inbuf) {
        if (Zv_ssize_t f = fault_of(**inbuf)) return f;
        if (**inbuf >= 0x80) return 1;
        if (outleft < 1) return ZV_MB_ERR_TOOSMALL;
        *(*outbuf)++ = **inbuf;
    }
    return 0;
}

// A reset that always fails: the engine must not retry it for ever.
Zv_ssize_t failing_encreset(ZvMbCodecState*, const void*, unsigned char**, Zv_ssize_t) { return 1; }

int failing_codecinit(const void*) {
    ZvErr_SetString(ZvExc_RuntimeError, "the probe codec cannot start");
    return 1;
}

// The borrower's maps come from the module "glyphcodec_lender", which the test supplies.
bool lender_imported = false;
const ZvDecodeMapRow* lender_decmap = nullptr;

int borrower_codecinit(const void*) {
    return import_maps_once(&lender_imported, [] {
        return importmap("glyphcodec_lender", "__map_twobyte", nullptr, &lender_decmap);
    });
}

const ZvCjkCodecEntry kCodecs[] = {
    {"twobyte", &kWithQuestion, nullptr, twobyte_encode, nullptr, nullptr, twobyte_decode, nullptr, nullptr},
    {"twobyte_noq", &kWithoutQuestion, nullptr, twobyte_encode, nullptr, nullptr, twobyte_decode, nullptr,
     nullptr},
    {"shifted", nullptr, nullptr, shifted_encode, shifted_init, shifted_encreset, shifted_decode, shifted_init,
     shifted_decreset},
    {"faulty", nullptr, nullptr, faulty_encode, nullptr, nullptr, faulty_decode, nullptr, nullptr},
    {"failinit", nullptr, failing_codecinit, faulty_encode, nullptr, nullptr, faulty_decode, nullptr, nullptr},
    {"borrower", nullptr, borrower_codecinit, faulty_encode, nullptr, nullptr, faulty_decode, nullptr, nullptr},
    {"badreset", nullptr, nullptr, faulty_encode, nullptr, failing_encreset, faulty_decode, nullptr, nullptr},
    {"", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};


const ZvCodecMapEntry kMaps[] = {
    {"twobyte", twobyte_encmap, twobyte_decmap},
    {"", nullptr, nullptr},
};


ZvObject* probe_getcodec(ZvObject*, ZvObject* encoding) { return getcodec_in(kCodecs, encoding); }

// pairsearch(first, second): the pair table's code for two units.
ZvObject* probe_pairsearch(ZvObject*, ZvObject* args) {
    int first, second;
    if (!ZvArg_ParseTuple(args, "ii:pairsearch", &first, &second)) return nullptr;
    return ZvLong_FromLong(find_pairencmap(static_cast<ZvCodeUnit>(first), static_cast<ZvCodeUnit>(second), probe_pairs,
                                           static_cast<int>(sizeof probe_pairs / sizeof probe_pairs[0])));
}

ZvMethodEntry probe_methods[] = {
    {"getcodec", probe_getcodec, METH_ONE_ARG, nullptr},
    {"pairsearch", probe_pairsearch, METH_POSITIONAL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef probe_module = {
    ZvModuleDefHead_INIT, "glyphcodec_probe", nullptr, 0, probe_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_glyphcodec_probe(void) {
    ZvObject* m = ZvModule_Create2(&probe_module, 1013);
    if (!m) return nullptr;
    if (register_maps(m, kMaps) < 0) ZvErr_Clear();
    return m;
}
