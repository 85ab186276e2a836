// The charprops module: properties of single characters from the Unicode 5.1.0 database,
// and the same lookups as of 3.2.0 through the view object ucd_3_2_0.
#include "charprops/charprops.hpp"

#include "zv_structmember.h"

#include <algorithm>
#include <cstdio>

namespace zv::charprops {

namespace {

// A view answers with the 3.2.0 record where it says something; the rest is 5.1.0's.
const ZvCharChangeRecord* view_change(ZvObject* self, uint32_t c) {
    // The same functions serve the module and the view type, so self tells them apart. A null
    // result means that there is no view, and the callers then keep the 5.1.0 value.
    return is_view(self) ? reinterpret_cast<ZvUcdInstance*>(self)->getrecord(c) : nullptr;
}

// The argument parser has checked for a str; this takes its one character.
bool char_arg(ZvObject* args, const char* format, uint32_t* c, ZvObject** def = nullptr) {
    ZvObject* v;
    // The format must match def: "O!|O" when a default may follow, "O!" when not, because the
    // parser gets one output pointer per object. An omitted default leaves *def untouched, so
    // callers set it to nullptr beforehand.
    if (def ? !ZvArg_ParseTuple(args, format, &ZvUnicode_Type, &v, def)
            : !ZvArg_ParseTuple(args, format, &ZvUnicode_Type, &v))
        return false;
    long code = getuchar(v);
    // A negative code means that getuchar has already set the TypeError, so callers just return
    // nullptr. *c is written only on success.
    if (code < 0) return false;
    *c = uint32_t(code);
    return true;
}

// A number lookup's result: the value, or the default or the error when there is none.
ZvObject* number_result(long value, ZvObject* def, const char* missing) {
    // Zero is a real value; a negative number stands for "none".
    if (value >= 0) return ZvLong_FromLong(value);
    return default_or_error(def, missing);
}

// The decimal value as the view has it: true with *value (-1 for none) when its change
// record decides, false when the 5.1.0 value stands.
bool view_decimal(ZvObject* self, uint32_t c, long* value) {
    const ZvCharChangeRecord* old = view_change(self, c);
    // Category 0 means unassigned in the view, and 255 in a field means no change from 5.1.0. A
    // record with decimal 7 gives 7, one with category 0 gives -1 whatever its decimal field
    // holds, and an assigned one with decimal 255 leaves the decision to the caller.
    if (!old || (old->category != 0 && old->decimal == 255)) return false;
    *value = old->category == 0 ? -1 : old->decimal;
    return true;
}

ZvObject* charprops_decimal(ZvObject* self, ZvObject* args) {
    uint32_t c;
    ZvObject* def = nullptr;
    if (!char_arg(args, "O!|O:decimal", &c, &def)) return nullptr;
    long value;
    // The current table is read only when the view has no say. A -1 from the view must not fall
    // through to it, or an unassigned character would get a later version's value.
    if (!view_decimal(self, c, &value)) value = _ZvUnicode_ToDecimalDigit(c);
    return number_result(value, def, "not a decimal");
}

ZvObject* charprops_digit(ZvObject*, ZvObject* args) {
    uint32_t c;
    ZvObject* def = nullptr;
    if (!char_arg(args, "O!|O:digit", &c, &def)) return nullptr;
    return number_result(_ZvUnicode_ToDigit(c), def, "not a digit");
}

ZvObject* charprops_numeric(ZvObject* self, ZvObject* args) {
    uint32_t c;
    ZvObject* def = nullptr;
    if (!char_arg(args, "O!|O:numeric", &c, &def)) return nullptr;
    long decimal;
    double value = view_decimal(self, c, &decimal) ? double(decimal) : _ZvUnicode_ToNumeric(c);
    // Only exactly -1.0 means "none", so other negative values such as -0.5 are still returned.
    // The view's -1 for an unassigned character converts to -1.0 and takes the default path too.
    if (value != -1.0) return ZvFloat_FromDouble(value);
    return default_or_error(def, "not a numeric character");
}

ZvObject* charprops_category(ZvObject* self, ZvObject* args) {
    uint32_t c;
    if (!char_arg(args, "O!:category", &c)) return nullptr;
    unsigned index = getrecord_ex(c).category;
    const ZvCharChangeRecord* old = view_change(self, c);
    // Category 0 needs no test of its own here: it is copied like any other old category and
    // becomes the index of the unassigned entry.
    if (old && old->category != 255) index = old->category;
    return ZvUnicode_FromString(_ZvUnicode_CategoryNames[index]);
}

ZvObject* charprops_bidirectional(ZvObject* self, ZvObject* args) {
    uint32_t c;
    if (!char_arg(args, "O!:bidirectional", &c)) return nullptr;
    unsigned index = getrecord_ex(c).bidirectional;
    const ZvCharChangeRecord* old = view_change(self, c);
    // The unassigned test comes first, since such a character has no class even if the record's
    // bidirectional field says 255, which would otherwise keep the 5.1.0 class.
    if (old && old->category == 0) index = 0;
    else if (old && old->bidirectional != 255) index = old->bidirectional;
    return ZvUnicode_FromString(_ZvUnicode_BidirectionalNames[index]);
}

ZvObject* charprops_combining(ZvObject* self, ZvObject* args) {
    uint32_t c;
    if (!char_arg(args, "O!:combining", &c)) return nullptr;
    long value = getrecord_ex(c).combining;
    const ZvCharChangeRecord* old = view_change(self, c);
    // The change record is consulted only for assignment; for a character that the view does
    // assign, the 5.1.0 class stands.
    if (old && old->category == 0) value = 0;
    return ZvLong_FromLong(value);
}

ZvObject* charprops_mirrored(ZvObject* self, ZvObject* args) {
    uint32_t c;
    if (!char_arg(args, "O!:mirrored", &c)) return nullptr;
    long value = getrecord_ex(c).mirrored;
    const ZvCharChangeRecord* old = view_change(self, c);
    // As with the bidirectional class, being unassigned outranks the field, and 255 in the field
    // keeps the 5.1.0 flag.
    if (old && old->category == 0) value = 0;
    else if (old && old->mirrored != 255) value = old->mirrored;
    return ZvLong_FromLong(value);
}

ZvObject* charprops_east_asian_width(ZvObject* self, ZvObject* args) {
    uint32_t c;
    if (!char_arg(args, "O!:east_asian_width", &c)) return nullptr;
    unsigned index = getrecord_ex(c).east_asian_width;
    const ZvCharChangeRecord* old = view_change(self, c);
    // Widths have no old value in the code's use of the record: the view either resets the index
    // to 0 for an unassigned character or leaves it alone.
    if (old && old->category == 0) index = 0;
    return ZvUnicode_FromString(_ZvUnicode_EastAsianWidthNames[index]);
}

ZvObject* charprops_decomposition(ZvObject* self, ZvObject* args) {
    uint32_t c;
    if (!char_arg(args, "O!:decomposition", &c)) return nullptr;
    char text[256];
    // The empty string is the answer for a character unassigned in the view, where the block below
    // is skipped.
    text[0] = '\0';
    const ZvCharChangeRecord* old = view_change(self, c);
    if (!(old && old->category == 0)) {
        unsigned index = get_decomp_index(c);
        // One header entry precedes the code points: its low byte selects the tag and the bits
        // above it hold the count. A header of 0x0203 means prefix 3 and two code points, at index
        // + 1 and index + 2.
        uint32_t header = decomp_data[index];
        unsigned count = header >> 8;
        // snprintf's result can exceed the room; the length is kept within the buffer.
        size_t len = size_t(std::snprintf(text, sizeof text, "%s", decomp_prefix[header & 0xFF]));
        for (unsigned i = 0; i < count && len < sizeof text - 1; ++i) {
            // The space is written only when something precedes it, so an empty tag gives "0041
            // 0300" without a leading blank. %04X pads to four digits and lets longer code points
            // keep all of theirs.
            int n = std::snprintf(text + len, sizeof text - len, len ? " %04X" : "%04X",
                                  unsigned(decomp_data[index + 1 + i]));
            // snprintf reports the length it wanted, not what it wrote, so the sum is capped at
            // 255. An error sets the same value, which ends the loop.
            len = n < 0 ? sizeof text - 1 : std::min(sizeof text - 1, len + size_t(n));
        }
    }
    return ZvUnicode_FromString(text);
}

// Both the module definition and UCD_Type point at this table, so an entry added here appears on
// the module and on ucd_3_2_0 alike. The null entry ends it and must stay last.
ZvMethodEntry charprops_functions[] = {
    {"decimal", charprops_decimal, METH_POSITIONAL,
     "decimal(chr[, default]) -> int\n\nThe decimal digit value of the character; default, or ValueError, when it has none."},
    {"digit", charprops_digit, METH_POSITIONAL,
     "digit(chr[, default]) -> int\n\nThe digit value of the character; default, or ValueError, when it has none."},
    {"numeric", charprops_numeric, METH_POSITIONAL,
     "numeric(chr[, default]) -> float\n\nThe numeric value of the character; default, or ValueError, when it has none."},
    {"category", charprops_category, METH_POSITIONAL,
     "category(chr) -> str\n\nThe general category of the character, such as 'Lu'."},
    {"bidirectional", charprops_bidirectional, METH_POSITIONAL,
     "bidirectional(chr) -> str\n\nThe bidirectional class of the character; '' when it has none."},
    {"combining", charprops_combining, METH_POSITIONAL,
     "combining(chr) -> int\n\nThe canonical combining class of the character; 0 when it has none."},
    {"mirrored", charprops_mirrored, METH_POSITIONAL,
     "mirrored(chr) -> int\n\n1 when the character is mirrored in bidirectional text, else 0."},
    {"east_asian_width", charprops_east_asian_width, METH_POSITIONAL,
     "east_asian_width(chr) -> str\n\nThe east Asian width of the character, such as 'W'."},
    {"decomposition", charprops_decomposition, METH_POSITIONAL,
     "decomposition(chr) -> str\n\nThe decomposition of the character as hexadecimal code points after its\n"
     "tag; '' when it has none."},
    {"name", charprops_name, METH_POSITIONAL,
     "name(chr[, default]) -> str\n\nThe name of the character; default, or ValueError, when it has none."},
    {"lookup", charprops_lookup, METH_POSITIONAL,
     "lookup(name) -> str\n\nThe character of the given name; KeyError when there is none."},
    {"normalize", charprops_normalize, METH_POSITIONAL,
     "normalize(form, unistr) -> str\n\nThe text in the normalisation form 'NFC', 'NFKC', 'NFD' or 'NFKD'."},
    {nullptr, nullptr, 0, nullptr},
};


// The version string is read straight from the instance's name pointer, so the view reports its
// own version and not the module's constant.
ZvMemberEntry ucd_members[] = {
    {"unidata_version", ZV_MEMBER_CSTRING, offsetof(ZvUcdInstance, name), ZV_MEMBER_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Turns the table's reference into the pointer that ZvUcdInstance::getrecord expects. The callers
// read the record after this returns, so the reference must name a lasting record.
const ZvCharChangeRecord* get_change_record_3_2_0(uint32_t c) { return &get_change_3_2_0(c); }

ZvObject* new_previous_version(const char* name, const ZvCharChangeRecord* (*getrecord)(uint32_t),
                               uint32_t (*normalization)(uint32_t)) {
    auto* self = reinterpret_cast<ZvUcdInstance*>(_ZvObject_New(&UCD_Type));
    if (!self) return nullptr;
    // Only the pointer is stored, and the type's destroy function just frees the object. The
    // string must therefore outlive the view, as a literal does.
    self->name = name;
    self->getrecord = getrecord;
    self->normalization = normalization;
    return reinterpret_cast<ZvObject*>(self);
}

ZvModuleDef charprops_module = {
    ZvModuleDefHead_INIT,
    "charprops",
    "Properties of Unicode characters from the Unicode Character Database 5.1.0:\n"
    "categories, classes, widths, values, decompositions, names and normalisation.\n"
    "The object ucd_3_2_0 answers the same questions as of Unicode 3.2.0.",
    -1,
    charprops_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Readied by its first attribute lookup, not by the module's initialisation.
ZvTypeInstance UCD_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "charprops.UCD",
    .tp_basicsize = sizeof(ZvUcdInstance),
    .tp_destroy = reinterpret_cast<ZvDestroyFn>(ZvObject_Free),
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_method_entries = charprops_functions,
    .tp_member_entries = ucd_members,
};

ZvObject* default_or_error(ZvObject* def, const char* message) {
    if (!def) {
        ZvErr_SetString(ZvExc_ValueError, message);
        return nullptr;
    }
    // def is borrowed from the argument tuple, while the callers return this result as their own,
    // so it needs a reference of its own.
    Zv_INCREF(def);
    return def;
}

long getuchar(ZvObject* v) {
    const ZvCodeUnit* u = ZvUnicode_AS_UNICODE(v);
    Zv_ssize_t n = ZvUnicode_GET_SIZE(v);
    if (n == 1) return u[0];
    // The high unit supplies the upper ten bits and the low unit the lower ten: D835 DC00 gives
    // 0x10000 + (0x35 << 10) = 0x1D400. A lone surrogate has length 1 and was returned above as
    // its own value.
    if (n == 2 && u[0] >= 0xD800 && u[0] <= 0xDBFF && u[1] >= 0xDC00 && u[1] <= 0xDFFF)
        return 0x10000 + (long(u[0] & 0x3FF) << 10 | (u[1] & 0x3FF));
    // Reached for an empty string, for more than two units, and for two units that are not a high
    // surrogate followed by a low one.
    ZvErr_SetString(ZvExc_TypeError, "need a single Unicode character as parameter");
    return -1;
}

}  // namespace zv::charprops

extern "C" ZV_API ZvObject* ZvInit_charprops(void) {
    using namespace zv::charprops;
    // The static initialiser leaves the type's own type pointer null; it is filled in here before
    // the type is published or the view is made from it.
    Zv_TYPE(&UCD_Type) = &ZvType_Type;
    ZvObject* m = ZvModule_Create2(&charprops_module, 1013);
    if (!m) return nullptr;
    ZvModule_AddStringConstant(m, "unidata_version", "5.1.0");
    // ZvModule_AddObject takes over a reference. The type is a static object, so this extra one is
    // what the module gets to own.
    Zv_INCREF(&UCD_Type);
    ZvModule_AddObject(m, "UCD", reinterpret_cast<ZvObject*>(&UCD_Type));
    if (ZvObject* v = new_previous_version("3.2.0", get_change_record_3_2_0, normalization_3_2_0))
        ZvModule_AddObject(m, "ucd_3_2_0", v);
    // The capsule wraps the static hashAPI record, so no destructor is needed. Its name is the key
    // by which a consumer asks for the pointer, and must stay the same on both sides.
    if (ZvObject* capsule = ZvCapsule_New(const_cast<ZvUcnHashCApi*>(&hashAPI), "charprops.ucnhash_CAPI", nullptr))
        ZvModule_AddObject(m, "ucnhash_CAPI", capsule);
    return m;
}
