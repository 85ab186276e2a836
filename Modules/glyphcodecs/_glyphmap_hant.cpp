// The Big5 codecs big5 and cp950 over the Big5 map and Microsoft's CP950 additions and
// differences, which the module also publishes as "__map_" capsules (Big5-HKSCS borrows
// the Big5 one). Codes are stored as they are written, lead byte first.
#include "codec_module.hpp"

namespace {

#include "glyphmaps/hant_tables.inc"

using namespace zv::glyph::codecmod;

bool big5_code(ZvCodeUnit u, uint16_t* code) { return encode_map(big5_encmap, u, code); }

bool big5_pair(unsigned c, unsigned c2, ZvCodeUnit* u) { return decode_map(big5_decmap, c, c2, u); }

// CP950 answers first where it differs from Big5, in both directions.
bool cp950_code(ZvCodeUnit u, uint16_t* code) {
    return encode_map(cp950ext_encmap, u, code) || encode_map(big5_encmap, u, code);
}

bool cp950_pair(unsigned c, unsigned c2, ZvCodeUnit* u) {
    return decode_map(cp950ext_decmap, c, c2, u) || decode_map(big5_decmap, c, c2, u);
}

const ZvCjkCodecEntry kCodecs[] = {
    {"big5", nullptr, nullptr, pair_encode<big5_code>, nullptr, nullptr, pair_decode<big5_pair>, nullptr, nullptr},
    {"cp950", nullptr, nullptr, pair_encode<cp950_code>, nullptr, nullptr, pair_decode<cp950_pair>, nullptr, nullptr},
    {"", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ZvCodecMapEntry kMaps[] = {
    {"big5", big5_encmap, big5_decmap},
    {"cp950ext", cp950ext_encmap, cp950ext_decmap},
    {"", nullptr, nullptr},
};

ZvModuleDef hant_module = {
    ZvModuleDefHead_INIT, "_glyphmap_hant", nullptr, 0, codec_module_methods<kCodecs>, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit__glyphmap_hant(void) {
    return create_codec_module(&hant_module, kMaps);
}
