// str.format: literal text copied, doubled braces for single ones, replacement fields
// {name!conversion:spec} filled from the arguments and rendered by their format specs;
// and the two iterators that expose the same parsing to language code.
#include <cstring>

#include "formatter.hpp"
#include "unicode_format_engine.hpp"
#include "unicodeobject.hpp"

namespace zv {

namespace {

// A run inside a str that outlives it; start NULL: the run is absent (not merely empty).
struct ZvSubString {
    const ZvCodeUnit* start = nullptr;
    const ZvCodeUnit* end = nullptr;
    Zv_ssize_t length() const { return end - start; }
};

// An absent run becomes None, while a present but empty one becomes an empty str. Returns a new
// reference in both cases.
ZvObject* SubString_new_object(const ZvSubString& s) {
    if (!s.start) {
        Zv_INCREF(Zv_None);
        return Zv_None;
    }
    return ZvUnicodeUCS2_FromUnicode(s.start, s.length());
}

// For callers that must not show the difference between absent and empty: both give an empty str.
ZvObject* SubString_new_object_or_empty(const ZvSubString& s) {
    if (!s.start) return ZvUnicodeUCS2_FromUnicode(nullptr, 0);
    return ZvUnicodeUCS2_FromUnicode(s.start, s.length());
}

enum { AUTONUMBER_INIT = 0, AUTONUMBER_AUTO = 1, AUTONUMBER_MANUAL = 2 };

// Shared by a format string and the specs nested in it. It leaves AUTONUMBER_INIT at the first
// empty or numeric field name and may not change sides after that; keyword names do not touch it.
struct ZvAutoNumber {
    int state = AUTONUMBER_INIT;
    int next_index = 0;
};

// The text being built: grows by an increment that doubles up to 3200 units.
struct ZvOutputString {
    ZvObject* text = nullptr;
    ZvCodeUnit* ptr = nullptr;
    ZvCodeUnit* end = nullptr;
    Zv_ssize_t increment = 100;
    ZvOutputString() = default;
    ZvOutputString(const ZvOutputString&) = delete;
    ZvOutputString& operator=(const ZvOutputString&) = delete;
    // Releases the text when building stops halfway; finish clears the pointer first, so a
    // finished text is not released here.
    ~ZvOutputString() { Zv_XDECREF(text); }

    bool init(Zv_ssize_t size) {
        text = _ZvUnicode_New(size);
        if (!text) return false;
        ptr = str_units(text);
        end = ptr + str_length(text);
        return true;
    }
    bool append(const ZvCodeUnit* data, Zv_ssize_t count) {
        if (count <= 0) return true;
        if (end - ptr < count) {
            // The offset is saved before the resize because the storage may move, and both
            // pointers are rebuilt from it. With 100 of 110 units used, adding 50 resizes to 100 +
            // 50 + 100 = 250 and raises the next increment to 200.
            Zv_ssize_t used = ptr - str_units(text);
            if (ZvUnicodeUCS2_Resize(&text, used + count + increment) < 0) return false;
            if (increment < 3200) increment *= 2;
            ptr = str_units(text) + used;
            end = str_units(text) + str_length(text);
        }
        std::memcpy(ptr, data, (size_t)count * sizeof(ZvCodeUnit));
        ptr += count;
        return true;
    }
    // The finished text (new reference), shrunk to what was written.
    ZvObject* finish() {
        if (ZvUnicodeUCS2_Resize(&text, ptr - str_units(text)) < 0) return nullptr;
        ZvObject* out = text;
        text = nullptr;
        return out;
    }
};

// A field number or key: -1 when the run is empty or not all digits; -2 with ValueError
// when the number does not fit.
Zv_ssize_t get_integer(const ZvSubString& s) {
    if (s.start >= s.end) return -1;
    int64_t accumulator = 0;
    for (const ZvCodeUnit* p = s.start; p < s.end; ++p) {
        int d = _ZvUnicodeUCS2_ToDecimalDigit(*p);
        if (d < 0) return -1;
        // Tests for overflow before it happens: the product wraps in unsigned arithmetic, and a
        // wrapped value no longer divides back to accumulator + 1. An accumulator of
        // 922337203685477579 still passes; one more wraps to a negative number and is refused.
        int64_t probe = (int64_t)((uint64_t)accumulator * 10 + 10) / 10;
        if (probe != accumulator + 1) {
            ZvErr_SetString(ZvExc_ValueError, "Too many decimal digits in format string");
            return -2;
        }
        accumulator = accumulator * 10 + d;
    }
    return (Zv_ssize_t)accumulator;
}

// ---- Field names ----------------------------------------------------------------------------

struct ZvFieldNameIterator {
    // ptr moves through str, which is the part of a field name after its first component, such as
    // .a[1] in 0.a[1].
    ZvSubString str;
    const ZvCodeUnit* ptr = nullptr;
};

// 0 error, 1 end, 2 a part (is_attribute, numeric key or -1, name).
int FieldNameIterator_next(ZvFieldNameIterator& it, int* is_attribute, Zv_ssize_t* name_idx, ZvSubString* name) {
    // Each call consumes one .name or [key] and leaves ptr on the character after it, so after a
    // closing bracket the next call insists on a dot or another bracket. For .a[1] the calls give
    // an attribute a, then a key with index 1, then the end.
    if (it.ptr >= it.str.end) return 1;
    ZvCodeUnit c = *it.ptr++;
    if (c == '.') {
        *is_attribute = 1;
        name->start = it.ptr;
        while (it.ptr < it.str.end && *it.ptr != '.' && *it.ptr != '[') ++it.ptr;
        name->end = it.ptr;
    } else if (c == '[') {
        *is_attribute = 0;
        name->start = it.ptr;
        while (it.ptr < it.str.end && *it.ptr != ']') ++it.ptr;
        if (it.ptr >= it.str.end) {
            ZvErr_SetString(ZvExc_ValueError, "Missing ']' in format string");
            return 0;
        }
        // The name ends before the bracket, and ptr steps over it.
        name->end = it.ptr++;
    } else {
        ZvErr_SetString(ZvExc_ValueError, "Only '.' or '[' may follow ']' in format field specifier");
        return 0;
    }
    // Catches both a..b and a[], where the delimiter is present with nothing to look up.
    if (name->start == name->end) {
        ZvErr_SetString(ZvExc_ValueError, "Empty attribute in format string");
        return 0;
    }
    *name_idx = get_integer(*name);
    if (*name_idx == -2) return 0;
    return 2;
}

// Splits name into its first part (a number, or -1 for a keyword) and the rest. With a
// numbering state, an empty first part takes the next automatic number.
bool field_name_split(const ZvCodeUnit* start, const ZvCodeUnit* end, ZvSubString* first, Zv_ssize_t* first_idx,
                      ZvFieldNameIterator* rest, ZvAutoNumber* numbering) {
    // Only a dot or an opening bracket ends the first part, so 0.a[1] splits into 0 and .a[1]. All
    // fields of rest are set before anything can fail, which formatter_field_name_split relies on
    // for its freshly allocated iterator.
    const ZvCodeUnit* p = start;
    while (p < end && *p != '.' && *p != '[') ++p;
    first->start = start;
    first->end = p;
    rest->str.start = p;
    rest->str.end = end;
    rest->ptr = p;
    *first_idx = get_integer(*first);
    if (*first_idx == -2) return false;
    if (!numbering) return true;
    // Emptiness has to be tested apart from the index, since get_integer gives -1 both for an
    // empty part and for a keyword.
    bool empty = first->start == first->end;
    if (empty) {
        if (numbering->state == AUTONUMBER_MANUAL) {
            ZvErr_SetString(ZvExc_ValueError,
                            "cannot switch from manual field specification to automatic field numbering");
            return false;
        }
        numbering->state = AUTONUMBER_AUTO;
        *first_idx = numbering->next_index++;
    } else if (*first_idx != -1) {
        if (numbering->state == AUTONUMBER_AUTO) {
            ZvErr_SetString(ZvExc_ValueError,
                            "cannot switch from automatic field numbering to manual field specification");
            return false;
        }
        numbering->state = AUTONUMBER_MANUAL;
    }
    return true;
}

// Finds the first object in kwargs by name or in args by number, then follows the rest of the
// field name one attribute or item at a time. Returns a new reference, or NULL with an exception.
ZvObject* get_field_object(const ZvSubString& name, ZvObject* args, ZvObject* kwargs, ZvAutoNumber* numbering) {
    ZvSubString first;
    Zv_ssize_t index;
    ZvFieldNameIterator rest;
    if (!field_name_split(name.start, name.end, &first, &index, &rest, numbering)) return nullptr;
    ZvObject* obj;
    if (index == -1) {
        ZvObject* key = SubString_new_object(first);
        if (!key) return nullptr;
        // The dictionary hands out a borrowed reference, so obj gets its own below, matching the
        // owned one that ZvSequence_GetItem returns. Missing kwargs are treated like a missing
        // key.
        obj = kwargs ? ZvDict_GetItem(kwargs, key) : nullptr;
        if (!obj) {
            ZvErr_SetObject(ZvExc_KeyError, key);
            Zv_DECREF(key);
            return nullptr;
        }
        Zv_DECREF(key);
        Zv_INCREF(obj);
    } else {
        obj = ZvSequence_GetItem(args, index);
        if (!obj) return nullptr;
    }
    for (;;) {
        int is_attribute;
        Zv_ssize_t idx;
        ZvSubString part;
        int ok = FieldNameIterator_next(rest, &is_attribute, &idx, &part);
        if (ok == 1) return obj;
        if (ok == 0) {
            Zv_DECREF(obj);
            return nullptr;
        }
        ZvObject* next;
        // Attributes are looked up by text even if they are all digits. A bracketed key that is
        // not a plain number is also used as text: in {0[-1]} the minus sign is no digit, so the
        // key is the str -1 and not an index from the end.
        if (is_attribute || idx == -1) {
            ZvObject* key = SubString_new_object(part);
            if (!key) {
                Zv_DECREF(obj);
                return nullptr;
            }
            next = is_attribute ? ZvObject_GetAttr(obj, key) : ZvObject_GetItem(obj, key);
            Zv_DECREF(key);
        } else if (ZvSequence_Check(obj)) {
            next = ZvSequence_GetItem(obj, idx);
        } else {
            // An object that is not a sequence, such as a dict, gets the number as an int key.
            ZvObject* key = ZvLong_FromSsize_t(idx);
            next = key ? ZvObject_GetItem(obj, key) : nullptr;
            Zv_XDECREF(key);
        }
        // The parent is released only after the lookup, and the loop always owns exactly one
        // object.
        Zv_DECREF(obj);
        if (!next) return nullptr;
        obj = next;
    }
}

// ---- Markup ---------------------------------------------------------------------------------

struct ZvMarkupIterator {
    // The part still to be parsed; start moves forward after each successful step.
    ZvSubString str;
};

// One literal with the field that follows it, if any. The runs point into the format string, so
// they are valid only while it lives. A format_spec without a start means that the field had no
// colon.
struct MarkupStep {
    ZvSubString literal;
    bool field_present = false;
    ZvSubString field_name;
    ZvSubString format_spec;
    ZvCodeUnit conversion = 0;
    bool needs_expanding = false;
};

// Splits the text between a field's braces into name, conversion and spec.
bool parse_field(const ZvCodeUnit* start, const ZvCodeUnit* end, MarkupStep* step) {
    // The first colon or exclamation mark ends the name. So 0!r:>5 gives the name 0, conversion r
    // and spec >5, and 0:a!b gives the spec a!b.
    const ZvCodeUnit* p = start;
    while (p < end && *p != ':' && *p != '!') ++p;
    step->field_name.start = start;
    step->field_name.end = p;
    if (p >= end) return true;
    ZvCodeUnit c = *p++;
    if (c == '!') {
        if (p >= end) {
            ZvErr_SetString(ZvExc_ValueError, "end of format while looking for conversion specifier");
            return false;
        }
        step->conversion = *p++;
        if (p >= end) return true;  // no spec
        if (*p++ != ':') {
            ZvErr_SetString(ZvExc_ValueError, "expected ':' after format specifier");
            return false;
        }
    }
    step->format_spec.start = p;
    step->format_spec.end = end;
    return true;
}

// 0 error, 1 end, 2 a step with a literal and maybe a field.
int MarkupIterator_next(ZvMarkupIterator& it, MarkupStep* step) {
    *step = MarkupStep();
    // Doubled braces end a step early, with the first brace kept in the literal and the second
    // skipped: a{{b comes out as a{ and then b. A field's literal may be empty, as when the string
    // opens with a brace.
    const ZvCodeUnit* p = it.str.start;
    const ZvCodeUnit* end = it.str.end;
    if (p >= end) return 1;
    const ZvCodeUnit* start = p;
    while (p < end && *p != '{' && *p != '}') ++p;
    step->literal.start = start;
    if (p >= end) {
        step->literal.end = p;
        it.str.start = p;
        return 2;
    }
    ZvCodeUnit c = *p++;
    if (c == '}') {
        if (p >= end || *p != '}') {
            ZvErr_SetString(ZvExc_ValueError, "Single '}' encountered in format string");
            return 0;
        }
        step->literal.end = p++;
        it.str.start = p;
        return 2;
    }
    if (p >= end) {
        ZvErr_SetString(ZvExc_ValueError, "Single '{' encountered in format string");
        return 0;
    }
    if (*p == '{') {
        step->literal.end = p++;
        it.str.start = p;
        return 2;
    }
    // p is already past the opening brace, so the literal ends one unit before it.
    step->literal.end = p - 1;
    step->field_present = true;
    const ZvCodeUnit* field_start = p;
    int count = 1;
    while (p < end) {
        // Counts nesting so that inner braces do not close the field: in {0:{1}} the count goes 1,
        // 2, 1, 0 and the spec is {1}. An inner opening brace also marks the field for expansion.
        ZvCodeUnit u = *p++;
        if (u == '{') {
            step->needs_expanding = true;
            ++count;
        } else if (u == '}' && --count == 0) {
            it.str.start = p;
            return parse_field(field_start, p - 1, step) ? 2 : 0;
        }
    }
    ZvErr_SetString(ZvExc_ValueError, "unmatched '{' in format");
    return 0;
}

ZvObject* do_conversion(ZvObject* obj, ZvCodeUnit conversion) {
    switch (conversion) {
    case 'r': return ZvObject_Repr(obj);
    case 's': return ZvObject_Str(obj);
    case 'a': return ZvObject_ASCII(obj);
    default:
        // Only printable ASCII is shown as a character; anything else is given by its hex value to
        // keep the message readable.
        if (conversion > 32 && conversion < 127)
            ZvErr_Format(ZvExc_ValueError, "Unknown conversion specifier %c", (int)conversion);
        else
            ZvErr_Format(ZvExc_ValueError, "Unknown conversion specifier \\x%x", (unsigned)conversion);
        return nullptr;
    }
}

ZvObject* build_string(const ZvCodeUnit* start, const ZvCodeUnit* end, ZvObject* args, ZvObject* kwargs,
                       int depth, ZvAutoNumber* numbering);

// The exact built-in types take their spec as raw units and need no spec object. Subclasses fail
// the exact checks and go through ZvObject_Format, so that a formatting method of their own is
// used.
bool render_field(ZvObject* obj, const ZvCodeUnit* spec, Zv_ssize_t spec_len, ZvOutputString& out) {
    ZvObject* result;
    if (ZvUnicode_CheckExact(obj))
        result = _ZvUnicode_FormatAdvanced(obj, spec, spec_len);
    else if (ZvLong_CheckExact(obj))
        result = _ZvLong_FormatAdvanced(obj, spec, spec_len);
    else if (ZvFloat_CheckExact(obj))
        result = _ZvFloat_FormatAdvanced(obj, spec, spec_len);
    else {
        ZvObject* spec_obj = ZvUnicodeUCS2_FromUnicode(spec_len ? spec : nullptr, spec_len);
        if (!spec_obj) return false;
        result = ZvObject_Format(obj, spec_obj);
        Zv_DECREF(spec_obj);
    }
    if (!result) return false;
    bool ok = out.append(str_units(result), str_length(result));
    Zv_DECREF(result);
    return ok;
}

bool output_markup(const MarkupStep& step, ZvOutputString& out, ZvObject* args, ZvObject* kwargs, int depth,
                   ZvAutoNumber* numbering) {
    // The field takes its number before its spec is expanded, so in {:{}} the value is argument 0
    // and the spec comes from argument 1.
    ZvObject* obj = get_field_object(step.field_name, args, kwargs, numbering);
    if (!obj) return false;
    if (step.conversion) {
        ZvObject* converted = do_conversion(obj, step.conversion);
        Zv_DECREF(obj);
        if (!converted) return false;
        obj = converted;
    }
    // Owns the expanded spec while spec points into it, so it may be released only after
    // render_field.
    ZvObject* expanded = nullptr;
    const ZvCodeUnit* spec = step.format_spec.start;
    Zv_ssize_t spec_len = spec ? step.format_spec.length() : 0;
    if (step.needs_expanding) {
        expanded = build_string(step.format_spec.start, step.format_spec.end, args, kwargs, depth - 1, numbering);
        if (!expanded) {
            Zv_DECREF(obj);
            return false;
        }
        spec = str_units(expanded);
        spec_len = str_length(expanded);
    }
    bool ok = render_field(obj, spec, spec_len, out);
    Zv_XDECREF(expanded);
    Zv_DECREF(obj);
    return ok;
}

ZvObject* build_string(const ZvCodeUnit* start, const ZvCodeUnit* end, ZvObject* args, ZvObject* kwargs,
                       int depth, ZvAutoNumber* numbering) {
    // do_string_format starts at 2 and each nested spec takes one off. A spec may hold fields, but
    // their specs may not: in {0:{1:{2}}} the text {2} would be built at depth 0 and is refused.
    if (depth <= 0) {
        ZvErr_SetString(ZvExc_ValueError, "Max string recursion exceeded");
        return nullptr;
    }
    ZvOutputString out;
    // Room for the whole source text and 100 units more, so that short replacements need no
    // resize. Every early return below leaves the cleanup to the destructor of out.
    if (!out.init((end - start) + 100)) return nullptr;
    ZvMarkupIterator it;
    it.str.start = start;
    it.str.end = end;
    MarkupStep step;
    for (;;) {
        int r = MarkupIterator_next(it, &step);
        if (r == 0) return nullptr;
        if (r == 1) break;
        if (!out.append(step.literal.start, step.literal.length())) return nullptr;
        if (step.field_present && !output_markup(step, out, args, kwargs, depth, numbering)) return nullptr;
    }
    return out.finish();
}

// ---- The iterators --------------------------------------------------------------------------

struct ZvFormatterIterInstance {
    // str keeps the parsed text alive, because the iterator holds bare pointers into its units.
    ZvObject ob_base;
    ZvObject* str;
    ZvMarkupIterator it;
};

struct ZvFieldNameIterInstance {
    ZvObject ob_base;
    ZvObject* str;
    ZvFieldNameIterator it;
};

static_assert(sizeof(ZvFormatterIterInstance) == 40);
static_assert(sizeof(ZvFieldNameIterInstance) == 48);

void formatteriter_dealloc(ZvObject* self) {
    Zv_XDECREF(reinterpret_cast<ZvFormatterIterInstance*>(self)->str);
    ZvObject_Free(self);
}

void fieldnameiter_dealloc(ZvObject* self) {
    Zv_XDECREF(reinterpret_cast<ZvFieldNameIterInstance*>(self)->str);
    ZvObject_Free(self);
}

// Gives a tuple of literal, field name, spec and conversion: a{b} yields a, b, an empty str and
// None. Both the end and an error return NULL; they differ in whether an exception is set.
ZvObject* formatteriter_next(ZvObject* self) {
    auto* it = reinterpret_cast<ZvFormatterIterInstance*>(self);
    MarkupStep step;
    int r = MarkupIterator_next(it->it, &step);
    if (r != 2) return nullptr;
    ZvObject* literal = SubString_new_object_or_empty(step.literal);
    ZvObject* name = step.field_present ? SubString_new_object_or_empty(step.field_name) : nullptr;
    ZvObject* spec = step.field_present ? SubString_new_object_or_empty(step.format_spec) : nullptr;
    ZvObject* conversion = nullptr;
    if (step.conversion) conversion = ZvUnicodeUCS2_FromUnicode(&step.conversion, 1);
    ZvObject* result = nullptr;
    // Packs only if every part that should exist was made. The tuple takes references of its own,
    // so the local ones are dropped below whether or not it was built.
    if (literal && (!step.field_present || (name && spec)) && (!step.conversion || conversion))
        result = ZvTuple_Pack(4, literal, name ? name : Zv_None, spec ? spec : Zv_None,
                              conversion ? conversion : Zv_None);
    Zv_XDECREF(literal);
    Zv_XDECREF(name);
    Zv_XDECREF(spec);
    Zv_XDECREF(conversion);
    return result;
}

ZvObject* fieldnameiter_next(ZvObject* self) {
    auto* it = reinterpret_cast<ZvFieldNameIterInstance*>(self);
    int is_attribute;
    Zv_ssize_t idx;
    ZvSubString name;
    int r = FieldNameIterator_next(it->it, &is_attribute, &idx, &name);
    if (r != 2) return nullptr;
    // An all-digit part is given as an int, also after a dot, and any other part as a str.
    ZvObject* key = idx != -1 ? ZvLong_FromSsize_t(idx) : SubString_new_object(name);
    if (!key) return nullptr;
    ZvObject* flag = ZvBool_FromLong(is_attribute);
    ZvObject* result = ZvTuple_Pack(2, flag, key);
    Zv_DECREF(flag);
    Zv_DECREF(key);
    return result;
}

ZvMethodEntry no_methods[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace

ZvObject* do_string_format(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    ZvAutoNumber numbering;
    const ZvCodeUnit* s = str_units(self);
    return build_string(s, s + str_length(self), args, kwargs, 2, &numbering);
}

// The iterator takes a reference to self before storing pointers into its units. Nothing is parsed
// yet, so a malformed string raises only when the iteration reaches the fault.
ZvObject* formatter_parser(ZvObject* self, ZvObject*) {
    auto* it = static_cast<ZvFormatterIterInstance*>(
        static_cast<void*>(_ZvObject_New(&ZvFormatterIter_Type)));
    if (!it) return nullptr;
    Zv_INCREF(self);
    it->str = self;
    it->it.str.start = str_units(self);
    it->it.str.end = str_units(self) + str_length(self);
    return reinterpret_cast<ZvObject*>(it);
}

ZvObject* formatter_field_name_split(ZvObject* self, ZvObject*) {
    auto* it = static_cast<ZvFieldNameIterInstance*>(
        static_cast<void*>(_ZvObject_New(&ZvFieldNameIter_Type)));
    if (!it) return nullptr;
    Zv_INCREF(self);
    // Set before the split, so that the release at the end works even if the split fails.
    it->str = self;
    ZvSubString first;
    Zv_ssize_t first_idx;
    const ZvCodeUnit* s = str_units(self);
    ZvObject* result = nullptr;
    // Without a numbering state an empty first part stays empty and gives an empty str as head.
    // For 0.a[1] the head is the int 0 and the iterator yields the pairs True, a and False, 1.
    if (field_name_split(s, s + str_length(self), &first, &first_idx, &it->it, nullptr)) {
        ZvObject* head = first_idx != -1 ? ZvLong_FromSsize_t(first_idx) : SubString_new_object_or_empty(first);
        if (head) {
            result = ZvTuple_Pack(2, head, reinterpret_cast<ZvObject*>(it));
            Zv_DECREF(head);
        }
    }
    // On success the tuple keeps the iterator alive; on failure this drops the last reference and
    // frees it.
    Zv_DECREF(reinterpret_cast<ZvObject*>(it));
    return result;
}

}  // namespace zv

extern "C" {

// The position lives in the object and tp_iter returns the object itself, so an iterator can be
// walked only once.
ZvTypeInstance ZvFormatterIter_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "formatteriterator",
    .tp_basicsize = sizeof(zv::ZvFormatterIterInstance),
    .tp_destroy = zv::formatteriter_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_iter = ZvObject_SelfIter,
    .tp_next = zv::formatteriter_next,
    .tp_method_entries = zv::no_methods,
};

ZvTypeInstance ZvFieldNameIter_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "fieldnameiterator",
    .tp_basicsize = sizeof(zv::ZvFieldNameIterInstance),
    .tp_destroy = zv::fieldnameiter_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_iter = ZvObject_SelfIter,
    .tp_next = zv::fieldnameiter_next,
    .tp_method_entries = zv::no_methods,
};

}  // extern "C"
