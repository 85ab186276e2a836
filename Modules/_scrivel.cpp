// The _scrivel module: the native JSON scanner (documents held in a str, scanned by
// 16-bit unit), the string scanner and the encoder that turns objects into str chunks.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "../Zelvan/ref.hpp"
#include "zelvan.h"
#include "zv_structmember.h"

using zv::Ref;

namespace {

using Unit = ZvCodeUnit;

// Nested arrays, objects and defaulted values each recurse natively; the interpreter's
// recursion guard turns a deep document into RuntimeError before the C stack runs out.
class RecursionGuard {
public:
    // Counts one more native level, then asks the interpreter whether that is too deep. The caller
    // must test failed() before it recurses; the exception is already set by then. Without a
    // current thread state the guard does nothing.
    explicit RecursionGuard(const char* where) {
        ts_ = _ZvThreadState_Current;
        if (!ts_) return;
        if ((++ts_->recursion_level, _Zv_RecursionCheckDue(ts_)) && _Zv_CheckRecursiveCall(where) != 0) failed_ = true;
    }
    ~RecursionGuard() {
        if (!ts_) return;
        int limit = _Zv_CheckRecursionLimit;
        // The overflow mark is cleared only once the depth has dropped clearly below the limit,
        // not right at it. A limit of 1000 gives 1000 - 50 = 950; a small limit of 80 gives 3 *
        // (80 >> 2) = 60.
        int low_water = limit > 100 ? limit - 50 : 3 * (limit >> 2);
        if (--ts_->recursion_level < low_water) ts_->recursion_overflow = 0;
    }
    // A copy would lower the recursion level a second time when it is destroyed.
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    bool failed() const { return failed_; }

private:
    ZvThreadState* ts_ = nullptr;
    bool failed_ = false;
};

// ---- error reporting ---------------------------------------------------------------------

ZvObject* errmsg_fn = nullptr;

// Builds the message by calling errmsg of json.decoder with the text, the document and a position,
// and raises ValueError with the result. The function is looked up at the first error and kept. If
// any step here fails, the exception of that step is what the caller sees, so returning nullptr
// afterwards is right in either case.
void raise_errmsg(const char* msg, ZvObject* s, Zv_ssize_t end) {
    if (!errmsg_fn) {
        Ref decoder = Ref::steal(ZvImport_ImportModule("json.decoder"));
        if (!decoder) return;
        errmsg_fn = ZvObject_GetAttrString(decoder.get(), "errmsg");
        if (!errmsg_fn) return;
    }
    Ref text = Ref::steal(ZvUnicode_FromString(msg));
    if (!text) return;
    Ref pos = Ref::steal(ZvLong_FromSsize_t(end));
    if (!pos) return;
    Ref value = Ref::steal(ZvObject_CallFunctionObjArgs(errmsg_fn, text.get(), s, pos.get(), nullptr));
    if (value) ZvErr_SetObject(ZvExc_ValueError, value.get());
}

// Signals that no JSON value starts at the given place, as opposed to a ValueError for a value
// that starts but is malformed.
void raise_stop_iteration() { ZvErr_SetNone(ZvExc_StopIteration); }

bool is_ws(Unit c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(Unit c) { return c >= '0' && c <= '9'; }

// ---- string scanning -----------------------------------------------------------------------

// A growable unit buffer for strings with escapes; strings without escapes never use it.
class UnitBuffer {
public:
    UnitBuffer() = default;
    ~UnitBuffer() { std::free(data_); }
    UnitBuffer(const UnitBuffer&) = delete;
    UnitBuffer& operator=(const UnitBuffer&) = delete;
    // Makes room for n more units and copies them in. Capacity starts at 64 and doubles until the
    // text fits: 60 units held plus 10 new ones gives 128. On false the memory error is set.
    bool append(const Unit* p, Zv_ssize_t n) {
        if (length_ + n > capacity_) {
            Zv_ssize_t cap = capacity_ ? capacity_ : 64;
            while (cap < length_ + n) cap *= 2;
            // The result goes to a separate pointer because a failed realloc leaves the old block
            // allocated; data_ still owns it and the destructor frees it. The first call passes
            // null, which makes realloc act as malloc.
            Unit* d = static_cast<Unit*>(std::realloc(data_, cap * sizeof(Unit)));
            if (!d) {
                ZvErr_NoMemory();
                return false;
            }
            data_ = d;
            capacity_ = cap;
        }
        std::memcpy(data_ + length_, p, n * sizeof(Unit));
        length_ += n;
        return true;
    }
    const Unit* data() const { return data_; }
    Zv_ssize_t length() const { return length_; }

private:
    Unit* data_ = nullptr;
    Zv_ssize_t length_ = 0;
    Zv_ssize_t capacity_ = 0;
};

// Returns 0 to 15, or -1 for a unit that is not a hexadecimal digit; both letter cases are
// accepted.
int hex_value(Unit c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// end is the index just after the opening quotation mark.
ZvObject* scanstring_unicode(ZvObject* pystr, Zv_ssize_t end, bool strict, Zv_ssize_t* next_end) {
    const Unit* buf = ZvUnicode_AS_UNICODE(pystr);
    Zv_ssize_t len = ZvUnicode_GET_SIZE(pystr);
    // Index of the opening quotation mark, kept because an unterminated string is reported where
    // it starts and not where the text ran out.
    Zv_ssize_t begin = end - 1;
    if (end < 0 || end >= len) {
        ZvErr_SetString(ZvExc_ValueError, "end is out of bounds");
        return nullptr;
    }
    UnitBuffer chunks;
    bool used_buffer = false;
    for (;;) {
        // Guards the turns after an escape, which move end forward; the first turn has been
        // checked above.
        if (end >= len) {
            raise_errmsg("Unterminated string starting at", pystr, begin);
            return nullptr;
        }
        Zv_ssize_t next = end;
        Unit c = 0;
        // Finds the end of the plain run that starts at end. With strict, a raw control character
        // (0x1f or below) inside the string is an error at its own position; without strict it is
        // kept as it is.
        for (; next < len; next++) {
            c = buf[next];
            if (c == '"' || c == '\\') break;
            if (strict && c <= 0x1f) {
                raise_errmsg("Invalid control character at", pystr, next);
                return nullptr;
            }
        }
        // The loop ran off the text, so c is just the last unit read and must not be taken for a
        // delimiter.
        if (next >= len) {
            raise_errmsg("Unterminated string starting at", pystr, begin);
            return nullptr;
        }
        if (c == '"') {
            *next_end = next + 1;
            // No escape was met, so the whole string is one slice of the document and is made
            // without passing through the buffer.
            if (!used_buffer) return ZvUnicode_FromUnicode(buf + end, next - end);
            if (!chunks.append(buf + end, next - end)) return nullptr;
            return ZvUnicode_FromUnicode(chunks.data(), chunks.length());
        }
        // From now on the result differs from the source text, so the final run must be joined to
        // the buffer as well. For a\nb the buffer receives a, then the newline, then b.
        used_buffer = true;
        if (next > end && !chunks.append(buf + end, next - end)) return nullptr;
        // A backslash at next.
        if (next + 1 >= len) {
            raise_errmsg("Unterminated string starting at", pystr, begin);
            return nullptr;
        }
        Unit e = buf[next + 1];
        Unit out;
        if (e != 'u') {
            switch (e) {
            case '"': out = '"'; break;
            case '\\': out = '\\'; break;
            case '/': out = '/'; break;
            case 'b': out = '\b'; break;
            case 'f': out = '\f'; break;
            case 'n': out = '\n'; break;
            case 'r': out = '\r'; break;
            case 't': out = '\t'; break;
            default:
                // Any other letter is refused in both modes; strict has no say here. The position
                // reported is that of the backslash.
                raise_errmsg("Invalid \\escape", pystr, next);
                return nullptr;
            }
            end = next + 2;
        } else {
            // u is the index of the letter u, the digits are at u + 1 to u + 4, and scanning goes
            // on at u + 5. That index must still lie inside the text, since a closing quotation
            // mark has to follow.
            Zv_ssize_t u = next + 1;
            if (!(u + 5 < len)) {
                raise_errmsg("Invalid \\uXXXX escape", pystr, u);
                return nullptr;
            }
            unsigned value = 0;
            for (int k = 1; k <= 4; k++) {
                int h = hex_value(buf[u + k]);
                if (h < 0) {
                    raise_errmsg("Invalid \\uXXXX escape", pystr, u);
                    return nullptr;
                }
                // Each digit shifts the earlier ones up by four bits: 00e9 gives 0, 0, 0xe and
                // then 0xe9.
                value = (value << 4) | static_cast<unsigned>(h);
            }
            out = static_cast<Unit>(value);
            end = u + 5;
        }
        if (!chunks.append(&out, 1)) return nullptr;
    }
}

// ---- the scanner type ----------------------------------------------------------------------

struct ScannerInstance {
    ZV_OBJECT_HEAD
    ZvObject* strict;
    // Called with each finished dict unless it is None; ignored when object_pairs_hook is set.
    ZvObject* object_hook;
    // When not None, parse_object collects a list of pairs instead of a dict, so order and
    // repeated keys reach the hook.
    ZvObject* object_pairs_hook;
    ZvObject* parse_float;
    ZvObject* parse_int;
    // Called with the name NaN, Infinity or -Infinity; its result becomes the value.
    ZvObject* parse_constant;
};

ScannerInstance* as_scanner(ZvObject* o) { return reinterpret_cast<ScannerInstance*>(o); }

// The object fields of the scanner and the encoder, listed once per type for init, visit
// and clear. The name is the context attribute the scanner takes the field from, and the
// encoder's keyword.
template <class I>
struct ObjectField {
    const char* name;
    ZvObject* I::*member;
};

// Reports each owned object to the garbage collector. Adding a field to the table is enough to
// have it visited, while a field left out of it would be neither visited nor cleared.
template <class I, size_t N>
int visit_fields(ZvObject* self, const ObjectField<I> (&fields)[N], ZvVisitFn visit, void* arg) {
    I* s = reinterpret_cast<I*>(self);
    for (const ObjectField<I>& f : fields) Zv_VISIT(s->*f.member);
    return 0;
}

template <class I, size_t N>
int clear_fields(ZvObject* self, const ObjectField<I> (&fields)[N]) {
    I* s = reinterpret_cast<I*>(self);
    for (const ObjectField<I>& f : fields) Zv_CLEAR(s->*f.member);
    return 0;
}

// Stores value (a new reference) in the field and lets the old one go.
void replace_field(ZvObject** field, ZvObject* value) {
    ZvObject* old = *field;
    *field = value;
    Zv_XDECREF(old);
}

constexpr ObjectField<ScannerInstance> scanner_fields[] = {
    {"strict", &ScannerInstance::strict},
    {"object_hook", &ScannerInstance::object_hook},
    {"object_pairs_hook", &ScannerInstance::object_pairs_hook},
    {"parse_float", &ScannerInstance::parse_float},
    {"parse_int", &ScannerInstance::parse_int},
    {"parse_constant", &ScannerInstance::parse_constant},
};

// Declared ahead because arrays and objects call it for their items and it calls them for nested
// values.
ZvObject* scan_once_unicode(ScannerInstance* s, ZvObject* pystr, Zv_ssize_t idx, Zv_ssize_t* next_idx);

// end_idx is the last valid index, not the length. The result may be end_idx + 1, so callers must
// compare before they read buf there.
Zv_ssize_t skip_ws(const Unit* buf, Zv_ssize_t idx, Zv_ssize_t end_idx) {
    while (idx <= end_idx && is_ws(buf[idx])) idx++;
    return idx;
}

// idx is the index just after the opening brace. The loop reads a key, a colon, a value and then a
// comma or the closing brace, skipping white space between them. On success *next_idx is the index
// after the closing brace.
ZvObject* parse_object(ScannerInstance* s, ZvObject* pystr, Zv_ssize_t idx, Zv_ssize_t* next_idx) {
    const Unit* buf = ZvUnicode_AS_UNICODE(pystr);
    Zv_ssize_t end_idx = ZvUnicode_GET_SIZE(pystr) - 1;
    // Read once per object and used for its keys; string values go through scan_once_unicode,
    // which reads the setting again.
    int strict = ZvObject_IsTrue(s->strict);
    if (strict < 0) return nullptr;
    bool use_pairs = s->object_pairs_hook != Zv_None;
    Ref rval = Ref::steal(use_pairs ? ZvList_New(0) : ZvDict_New());
    if (!rval) return nullptr;

    idx = skip_ws(buf, idx, end_idx);
    if (idx > end_idx) {
        raise_errmsg("Expecting object", pystr, end_idx);
        return nullptr;
    }
    // An immediate closing brace skips the loop and leaves an empty result, which is still passed
    // to the hooks below.
    if (buf[idx] != '}') {
        for (;;) {
            // Also catches a trailing comma: in {"a": 1,} the unit after the comma is the closing
            // brace, so the error is "Expecting property name".
            if (buf[idx] != '"') {
                raise_errmsg("Expecting property name", pystr, idx);
                return nullptr;
            }
            Zv_ssize_t next;
            Ref key = Ref::steal(scanstring_unicode(pystr, idx + 1, strict != 0, &next));
            if (!key) return nullptr;
            idx = skip_ws(buf, next, end_idx);
            // The bound is tested first because skip_ws can stop one past the last unit.
            if (idx > end_idx || buf[idx] != ':') {
                raise_errmsg("Expecting : delimiter", pystr, idx);
                return nullptr;
            }
            idx = skip_ws(buf, idx + 1, end_idx);
            // If the text ends after the colon, idx equals the length and the scan raises
            // StopIteration rather than an error with a position.
            Ref val = Ref::steal(scan_once_unicode(s, pystr, idx, &next));
            if (!val) return nullptr;
            if (use_pairs) {
                Ref pair = Ref::steal(ZvTuple_Pack(2, key.get(), val.get()));
                if (!pair || ZvList_Append(rval.get(), pair.get()) < 0) return nullptr;
            } else if (ZvDict_SetItem(rval.get(), key.get(), val.get()) < 0) {
                return nullptr;
            }
            idx = skip_ws(buf, next, end_idx);
            if (idx > end_idx) {
                raise_errmsg("Expecting object", pystr, end_idx);
                return nullptr;
            }
            if (buf[idx] == '}') break;
            if (buf[idx] != ',') {
                raise_errmsg("Expecting , delimiter", pystr, idx);
                return nullptr;
            }
            idx = skip_ws(buf, idx + 1, end_idx);
            if (idx > end_idx) {
                raise_errmsg("Expecting object", pystr, end_idx);
                return nullptr;
            }
        }
    }
    *next_idx = idx + 1;
    // The pairs hook wins over object_hook, and its return value replaces the list altogether.
    if (use_pairs) return ZvObject_CallFunctionObjArgs(s->object_pairs_hook, rval.get(), nullptr);
    if (s->object_hook != Zv_None) return ZvObject_CallFunctionObjArgs(s->object_hook, rval.get(), nullptr);
    return rval.release();
}

// idx is the index just after the opening bracket. Works like parse_object with bare values in
// place of key and value pairs, and has no hook.
ZvObject* parse_array(ScannerInstance* s, ZvObject* pystr, Zv_ssize_t idx, Zv_ssize_t* next_idx) {
    const Unit* buf = ZvUnicode_AS_UNICODE(pystr);
    Zv_ssize_t end_idx = ZvUnicode_GET_SIZE(pystr) - 1;
    Ref rval = Ref::steal(ZvList_New(0));
    if (!rval) return nullptr;
    idx = skip_ws(buf, idx, end_idx);
    if (idx > end_idx) {
        raise_errmsg("Expecting object", pystr, end_idx);
        return nullptr;
    }
    if (buf[idx] != ']') {
        for (;;) {
            Zv_ssize_t next;
            // In [1,] the scan after the comma meets the closing bracket, which starts no value,
            // so StopIteration is raised.
            Ref val = Ref::steal(scan_once_unicode(s, pystr, idx, &next));
            if (!val) return nullptr;
            if (ZvList_Append(rval.get(), val.get()) < 0) return nullptr;
            idx = skip_ws(buf, next, end_idx);
            if (idx > end_idx) {
                raise_errmsg("Expecting object", pystr, end_idx);
                return nullptr;
            }
            if (buf[idx] == ']') break;
            if (buf[idx] != ',') {
                raise_errmsg("Expecting , delimiter", pystr, idx);
                return nullptr;
            }
            idx = skip_ws(buf, idx + 1, end_idx);
            if (idx > end_idx) {
                raise_errmsg("Expecting object", pystr, end_idx);
                return nullptr;
            }
        }
    }
    *next_idx = idx + 1;
    return rval.release();
}

// The caller has already matched name in the text, so its length alone gives the next index:
// -Infinity at 4 ends at 13.
ZvObject* parse_constant(ScannerInstance* s, const char* name, Zv_ssize_t idx, Zv_ssize_t* next_idx) {
    Ref cstr = Ref::steal(ZvUnicode_InternFromString(name));
    if (!cstr) return nullptr;
    ZvObject* rval = ZvObject_CallFunctionObjArgs(s->parse_constant, cstr.get(), nullptr);
    *next_idx = idx + static_cast<Zv_ssize_t>(std::strlen(name));
    return rval;
}

// Indexes must be ints; other numbers are refused rather than truncated.
bool index_arg(ZvObject* o, Zv_ssize_t* out) {
    if (!ZvLong_Check(o)) {
        ZvErr_SetString(ZvExc_TypeError, "an integer is required");
        return false;
    }
    *out = ZvLong_AsSsize_t(o);
    // -1 is also a legal value, so it counts as a failure only when an exception is set. Negative
    // indexes pass and are refused later by the scanning functions.
    return !(*out == -1 && ZvErr_Occurred());
}

// Finds the longest number that starts at start, under JSON's rules, and hands its text to
// parse_float or parse_int. What follows the number is not examined; the caller of the scan deals
// with it. The caller guarantees that start is a valid index.
ZvObject* match_number(ScannerInstance* s, ZvObject* pystr, Zv_ssize_t start, Zv_ssize_t* next_idx) {
    const Unit* buf = ZvUnicode_AS_UNICODE(pystr);
    Zv_ssize_t end_idx = ZvUnicode_GET_SIZE(pystr) - 1;
    Zv_ssize_t idx = start;
    if (buf[idx] == '-') {
        idx++;
        if (idx > end_idx) {
            raise_stop_iteration();
            return nullptr;
        }
    }
    if (buf[idx] >= '1' && buf[idx] <= '9') {
        idx++;
        while (idx <= end_idx && is_digit(buf[idx])) idx++;
    } else if (buf[idx] == '0') {
        idx++;
    } else {
        raise_stop_iteration();
        return nullptr;
    }
    bool is_float = false;
    // A point counts only with a digit after it, so 1.x is read as the integer 1 and scanning
    // stops at the point. Testing idx < end_idx makes buf[idx + 1] a valid read.
    if (idx < end_idx && buf[idx] == '.' && is_digit(buf[idx + 1])) {
        is_float = true;
        idx += 2;
        while (idx <= end_idx && is_digit(buf[idx])) idx++;
    }
    if (idx < end_idx && (buf[idx] == 'e' || buf[idx] == 'E')) {
        Zv_ssize_t e_start = idx;
        idx++;
        if (idx < end_idx && (buf[idx] == '-' || buf[idx] == '+')) idx++;
        while (idx <= end_idx && is_digit(buf[idx])) idx++;
        // The last unit consumed tells whether the exponent has digits. 1e5 ends on 5 and is a
        // float; in 1e+x the last unit is the sign, so idx returns to the e and the number is 1.
        if (is_digit(buf[idx - 1]))
            is_float = true;
        else
            idx = e_start;  // an exponent without digits is not part of the number
    }
    *next_idx = idx;
    Zv_ssize_t n = idx - start;
    ZvObject* parser = is_float ? s->parse_float : s->parse_int;
    // The number's text is plain ASCII; the exact int and float types convert it directly.
    if (parser == reinterpret_cast<ZvObject*>(&ZvLong_Type) || parser == reinterpret_cast<ZvObject*>(&ZvFloat_Type)) {
        if (parser == reinterpret_cast<ZvObject*>(&ZvLong_Type)) return ZvLong_FromUnicode(buf + start, n, 10);
        Ref text = Ref::steal(ZvUnicode_FromUnicode(buf + start, n));
        if (!text) return nullptr;
        return ZvFloat_FromString(text.get());
    }
    Ref text = Ref::steal(ZvUnicode_FromUnicode(buf + start, n));
    if (!text) return nullptr;
    return ZvObject_CallFunctionObjArgs(parser, text.get(), nullptr);
}

// Does no bounds check of its own: the caller must first make sure that the text is long enough
// for the whole word.
bool matches(const Unit* buf, Zv_ssize_t at, const char* word) {
    for (Zv_ssize_t i = 0; word[i]; i++) {
        if (buf[at + i] != static_cast<unsigned char>(word[i])) return false;
    }
    return true;
}

// Chooses by the first unit what kind of value starts at idx, and sets *next_idx to the index
// after it. White space is not skipped here, so a leading blank ends as StopIteration; the array
// and object loops skip it before they call.
ZvObject* scan_once_unicode(ScannerInstance* s, ZvObject* pystr, Zv_ssize_t idx, Zv_ssize_t* next_idx) {
    const Unit* buf = ZvUnicode_AS_UNICODE(pystr);
    Zv_ssize_t length = ZvUnicode_GET_SIZE(pystr);
    if (idx < 0) {
        ZvErr_SetString(ZvExc_ValueError, "idx cannot be negative");
        return nullptr;
    }
    if (idx >= length) {
        raise_stop_iteration();
        return nullptr;
    }
    switch (buf[idx]) {
    case '"': {
        int strict = ZvObject_IsTrue(s->strict);
        if (strict < 0) return nullptr;
        return scanstring_unicode(pystr, idx + 1, strict != 0, next_idx);
    }
    case '{':
    case '[': {
        // Taken only for containers, since the other values do not nest. It lives until the nested
        // parse returns, so each open bracket or brace counts as one level.
        RecursionGuard guard(" while decoding a JSON document");
        if (guard.failed()) return nullptr;
        return buf[idx] == '{' ? parse_object(s, pystr, idx + 1, next_idx) : parse_array(s, pystr, idx + 1, next_idx);
    }
    case 'n':
        // The last letter is at idx + 3, so that index must exist. A word cut short or misspelt
        // leaves the switch and ends as StopIteration in match_number.
        if (idx + 3 < length && matches(buf, idx + 1, "ull")) {
            *next_idx = idx + 4;
            Zv_RETURN_NONE;
        }
        break;
    case 't':
        if (idx + 3 < length && matches(buf, idx + 1, "rue")) {
            *next_idx = idx + 4;
            Zv_INCREF(Zv_True);
            return Zv_True;
        }
        break;
    case 'f':
        if (idx + 4 < length && matches(buf, idx + 1, "alse")) {
            *next_idx = idx + 5;
            Zv_INCREF(Zv_False);
            return Zv_False;
        }
        break;
    case 'N':
        if (idx + 2 < length && matches(buf, idx + 1, "aN")) return parse_constant(s, "NaN", idx, next_idx);
        break;
    case 'I':
        if (idx + 7 < length && matches(buf, idx + 1, "nfinity")) return parse_constant(s, "Infinity", idx, next_idx);
        break;
    case '-':
        // Tested before the number rule because both begin with a minus sign; -5 fails here and
        // falls through to match_number.
        if (idx + 8 < length && matches(buf, idx + 1, "Infinity"))
            return parse_constant(s, "-Infinity", idx, next_idx);
        break;
    default:
        break;
    }
    // Serves digits, a minus sign and also everything unrecognised, which match_number rejects
    // with StopIteration.
    return match_number(s, pystr, idx, next_idx);
}

// Makes the scanner callable as scan_once(string, idx) and returns the value with the index after
// it, so a caller can carry on from there.
ZvObject* scanner_call(ZvObject* self, ZvObject* args, ZvObject* kwds) {
    static char string_kw[] = "string", idx_kw[] = "idx";
    static char* kwlist[] = {string_kw, idx_kw, nullptr};
    ZvObject *pystr, *idx_obj;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "OO:scan_once", kwlist, &pystr, &idx_obj)) return nullptr;
    if (!as_scanner(self)->strict) {
        // made by __new__ alone: there is no context to scan with
        ZvErr_SetString(ZvExc_TypeError, "scanner is not initialized");
        return nullptr;
    }
    Zv_ssize_t idx;
    if (!index_arg(idx_obj, &idx)) return nullptr;
    if (!ZvUnicode_Check(pystr)) {
        ZvErr_Format(ZvExc_TypeError, "first argument must be a string, not %.80s", Zv_TYPE(pystr)->tp_name);
        return nullptr;
    }
    Zv_ssize_t next_idx = -1;
    Ref rval = Ref::steal(scan_once_unicode(as_scanner(self), pystr, idx, &next_idx));
    if (!rval) return nullptr;
    // The tuple takes its own reference to the value; rval gives up the first one on return.
    return _Zv_BuildValue_SizeT("(On)", rval.get(), next_idx);
}

int scanner_init(ZvObject* self, ZvObject* args, ZvObject* kwds) {
    static char context_kw[] = "context";
    static char* kwlist[] = {context_kw, nullptr};
    ScannerInstance* s = as_scanner(self);
    ZvObject* ctx;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "O:make_scanner", kwlist, &ctx)) return -1;
    for (const ObjectField<ScannerInstance>& f : scanner_fields) {
        // Returns a new reference, which replace_field then takes over. A missing attribute clears
        // all the fields, so that a scanner is never left with settings from two contexts.
        ZvObject* v = ZvObject_GetAttrString(ctx, f.name);
        if (!v) {
            clear_fields(self, scanner_fields);
            return -1;
        }
        replace_field(&(s->*f.member), v);
    }
    return 0;
}

int scanner_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    return visit_fields(self, scanner_fields, visit, arg);
}

int scanner_clear(ZvObject* self) { return clear_fields(self, scanner_fields); }

void scanner_destroy(ZvObject* self) {
    // The collector must stop looking at the object before its fields are taken apart. The fields
    // go next, and the memory last.
    ZvObject_GC_UnTrack(self);
    scanner_clear(self);
    Zv_TYPE(self)->tp_free(self);
}

ZvMemberEntry scanner_members[] = {
    {"strict", ZV_MEMBER_OBJECT, offsetof(ScannerInstance, strict), ZV_MEMBER_READONLY, "strict"},
    {"object_hook", ZV_MEMBER_OBJECT, offsetof(ScannerInstance, object_hook), ZV_MEMBER_READONLY, "object_hook"},
    {"object_pairs_hook", ZV_MEMBER_OBJECT, offsetof(ScannerInstance, object_pairs_hook), ZV_MEMBER_READONLY, nullptr},
    {"parse_float", ZV_MEMBER_OBJECT, offsetof(ScannerInstance, parse_float), ZV_MEMBER_READONLY, "parse_float"},
    {"parse_int", ZV_MEMBER_OBJECT, offsetof(ScannerInstance, parse_int), ZV_MEMBER_READONLY, "parse_int"},
    {"parse_constant", ZV_MEMBER_OBJECT, offsetof(ScannerInstance, parse_constant), ZV_MEMBER_READONLY, "parse_constant"},
    {nullptr, 0, 0, 0, nullptr},
};

// The type pointer in the head is left null here and set in ZvInit__scrivel before the type is
// made ready.
ZvTypeInstance ScannerType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "_scrivel.Scanner",
    .tp_basicsize = sizeof(ScannerInstance),
    .tp_destroy = scanner_destroy,
    .tp_call = scanner_call,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED,
    .tp_doc = "JSON scanner object",
    .tp_visit_refs = scanner_traverse,
    .tp_clear_refs = scanner_clear,
    .tp_member_entries = scanner_members,
    .tp_init = scanner_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
    .tp_free = ZvObject_GC_Del,
};

// The scanner's string routine as a module function. end is the index after the opening quotation
// mark; strict is on when it is not given.
ZvObject* py_scanstring(ZvObject*, ZvObject* args) {
    ZvObject *pystr, *end_obj;
    int strict = 1;
    if (!ZvArg_ParseTuple(args, "OO|i:scanstring", &pystr, &end_obj, &strict)) return nullptr;
    Zv_ssize_t end;
    if (!index_arg(end_obj, &end)) return nullptr;
    if (!ZvUnicode_Check(pystr)) {
        ZvErr_Format(ZvExc_TypeError, "first argument must be a string or bytes, not %.80s", Zv_TYPE(pystr)->tp_name);
        return nullptr;
    }
    Zv_ssize_t next_end = -1;
    Ref rval = Ref::steal(scanstring_unicode(pystr, end, strict != 0, &next_end));
    if (!rval) return nullptr;
    return _Zv_BuildValue_SizeT("(On)", rval.get(), next_end);
}

// ---- the ASCII escaper ---------------------------------------------------------------------

const char kHex[] = "0123456789abcdef";

// Writes into a string allocated with a guessed size, grows it as needed and trims it at the end.
// The result includes both quotation marks.
ZvObject* ascii_escape_unicode(ZvObject* pystr) {
    const Unit* in = ZvUnicode_AS_UNICODE(pystr);
    Zv_ssize_t n = ZvUnicode_GET_SIZE(pystr);
    // Every unit takes at most six output units, plus the two quotation marks.
    Zv_ssize_t max_out = 6 * n + 2;
    // Starts with the guess that few units need escaping: 26 spare units cover the two marks and
    // some escapes. For 100 units that is 126 instead of 602; for 2 units the upper bound of 14 is
    // smaller and is used.
    Zv_ssize_t cap = n + 26 < max_out ? n + 26 : max_out;
    ZvObject* rval = ZvUnicode_FromUnicode(nullptr, cap);
    if (!rval) return nullptr;
    Unit* out = ZvUnicode_AS_UNICODE(rval);
    Zv_ssize_t o = 0;
    out[o++] = '"';
    for (Zv_ssize_t i = 0; i < n; i++) {
        // Seven units are the largest escape, six, plus the closing mark. Growth doubles but stops
        // at max_out, which always suffices: with i units done at most 6 * i + 1 are written, so
        // at least 7 remain.
        if (cap - o < 7) {
            Zv_ssize_t new_cap = cap * 2 < max_out ? cap * 2 : max_out;
            if (ZvUnicode_Resize(&rval, new_cap) < 0) return nullptr;
            cap = new_cap;
            // Resizing can move the string's storage, so the pointer has to be fetched again.
            out = ZvUnicode_AS_UNICODE(rval);
        }
        Unit c = in[i];
        // Printable ASCII is copied as it is. The delete character, 0x7f, lies just above the
        // tilde and is therefore escaped.
        if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
            out[o++] = c;
            continue;
        }
        out[o++] = '\\';
        switch (c) {
        case '\\': out[o++] = '\\'; break;
        case '"': out[o++] = '"'; break;
        case '\b': out[o++] = 'b'; break;
        case '\f': out[o++] = 'f'; break;
        case '\n': out[o++] = 'n'; break;
        case '\r': out[o++] = 'r'; break;
        case '\t': out[o++] = 't'; break;
        default:
            out[o++] = 'u';
            // Writes the four hexadecimal digits from the highest down: 0xe9 becomes 0, 0, e, 9. A
            // character held as two units comes out as two such escapes, which the scanner reads
            // back as the same two units.
            out[o++] = kHex[(c >> 12) & 0xf];
            out[o++] = kHex[(c >> 8) & 0xf];
            out[o++] = kHex[(c >> 4) & 0xf];
            out[o++] = kHex[c & 0xf];
            break;
        }
    }
    if (cap - o < 1) {
        if (ZvUnicode_Resize(&rval, o + 1) < 0) return nullptr;
        out = ZvUnicode_AS_UNICODE(rval);
    }
    out[o++] = '"';
    // Cuts off the unused tail, so the length is exactly what was written.
    if (ZvUnicode_Resize(&rval, o) < 0) return nullptr;
    return rval;
}

ZvObject* py_encode_basestring_ascii(ZvObject*, ZvObject* pystr) {
    if (!ZvUnicode_Check(pystr)) {
        ZvErr_Format(ZvExc_TypeError, "first argument must be a string, not %.80s", Zv_TYPE(pystr)->tp_name);
        return nullptr;
    }
    return ascii_escape_unicode(pystr);
}

// ---- the encoder type ----------------------------------------------------------------------

struct EncoderInstance {
    ZV_OBJECT_HEAD
    ZvObject* markers;
    // Called for an object of no JSON type; it returns something to encode in its place.
    ZvObject* defaultfn;
    // Called for each string and key unless fast_encode is set.
    ZvObject* encoder;
    ZvObject* indent;
    ZvObject* key_separator;
    ZvObject* item_separator;
    ZvObject* sort_keys;
    ZvObject* skipkeys;
    // True when encoder is this module's own escaper, which encoder_encode_string can then call
    // directly.
    int fast_encode;
    // Zero makes infinities and NaN an error.
    int allow_nan;
};

EncoderInstance* as_encoder(ZvObject* o) { return reinterpret_cast<EncoderInstance*>(o); }

constexpr ObjectField<EncoderInstance> encoder_fields[] = {
    {"markers", &EncoderInstance::markers},
    {"default", &EncoderInstance::defaultfn},
    {"encoder", &EncoderInstance::encoder},
    {"indent", &EncoderInstance::indent},
    {"key_separator", &EncoderInstance::key_separator},
    {"item_separator", &EncoderInstance::item_separator},
    {"sort_keys", &EncoderInstance::sort_keys},
    {"skipkeys", &EncoderInstance::skipkeys},
};

// Strings for fixed pieces of output, made once and shared by all encoders, so that emitting a
// bracket or null only appends an existing object.
struct Constants {
    ZvObject* null_str;
    ZvObject* true_str;
    ZvObject* false_str;
    ZvObject* open_dict;
    ZvObject* close_dict;
    ZvObject* empty_dict;
    ZvObject* open_array;
    ZvObject* close_array;
    ZvObject* empty_array;
};
Constants constants = {};

bool make_constants() {
    // null_str doubles as the mark that everything is ready: the global is assigned in one go
    // after the last string was made, so it is never partly filled.
    if (constants.null_str) return true;
    Constants c;
    struct {
        ZvObject** slot;
        const char* text;
    } rows[] = {
        {&c.null_str, "null"}, {&c.true_str, "true"},   {&c.false_str, "false"},
        {&c.open_dict, "{"},   {&c.close_dict, "}"},    {&c.empty_dict, "{}"},
        {&c.open_array, "["},  {&c.close_array, "]"},   {&c.empty_array, "[]"},
    };
    for (auto& r : rows) {
        *r.slot = ZvUnicode_InternFromString(r.text);
        if (!*r.slot) return false;  // the ones already made stay alive for the next try
    }
    constants = c;
    return true;
}

// The builtin sorted and the key that picks a pair's first item, fetched once; neither
// goes through the names visible to the caller.
ZvObject* sorted_fn = nullptr;
ZvObject* first_item_key = nullptr;

// Sorting by the key alone means that the values, which may not be comparable, are not compared
// with each other.
ZvObject* first_item(ZvObject*, ZvObject* pair) { return ZvSequence_GetItem(pair, 0); }

ZvMethodEntry first_item_entry = {"first_item", first_item, METH_ONE_ARG, "The first item of a pair."};

// Returns a new list of the dict's pairs in key order, by calling sorted(items, key=first_item).
// Keys that cannot be compared with each other make the call fail, and null is returned.
ZvObject* sorted_items(ZvObject* dct) {
    if (!sorted_fn) {
        Ref builtins = Ref::steal(ZvImport_ImportModule("builtins"));
        if (!builtins) return nullptr;
        ZvObject* fn = ZvObject_GetAttrString(builtins.get(), "sorted");
        if (!fn) return nullptr;
        ZvObject* key = ZvCFunction_New(&first_item_entry, nullptr);
        if (!key) {
            Zv_DECREF(fn);
            return nullptr;
        }
        // Both globals are set together and only after both objects exist, so testing sorted_fn
        // alone is enough on later calls.
        sorted_fn = fn;
        first_item_key = key;
    }
    Ref items = Ref::steal(ZvMapping_Items(dct));
    if (!items) return nullptr;
    Ref args = Ref::steal(ZvTuple_Pack(1, items.get()));
    if (!args) return nullptr;
    Ref kw = Ref::steal(ZvDict_New());
    if (!kw || ZvDict_SetItemString(kw.get(), "key", first_item_key) < 0) return nullptr;
    return ZvObject_Call(sorted_fn, args.get(), kw.get());
}

int append_chunk(ZvObject* rval, ZvObject* chunk) { return ZvList_Append(rval, chunk); }

// For chunks that were just made: the list takes its own reference and the caller's is dropped. A
// null chunk means that making it failed, and the exception already set is passed on as -1.
int append_owned(ZvObject* rval, ZvObject* chunk) {
    if (!chunk) return -1;
    int r = ZvList_Append(rval, chunk);
    Zv_DECREF(chunk);
    return r;
}

ZvObject* encoder_encode_float(EncoderInstance* s, ZvObject* obj) {
    double x = ZvFloat_AsDouble(obj);
    // -1.0 is also an ordinary value, so only a set exception makes it a failure.
    if (x == -1.0 && ZvErr_Occurred()) return nullptr;
    if (std::isfinite(x)) return ZvObject_Repr(obj);
    if (!s->allow_nan) {
        ZvErr_SetString(ZvExc_ValueError, "Out of range float values are not JSON compliant");
        return nullptr;
    }
    // Reached only for values that are not finite. NaN compares false both ways and is what
    // remains.
    if (x > 0) return ZvUnicode_FromString("Infinity");
    if (x < 0) return ZvUnicode_FromString("-Infinity");
    return ZvUnicode_FromString("NaN");
}

// obj must already be known to be a str, since the fast path reads its units without a check.
ZvObject* encoder_encode_string(EncoderInstance* s, ZvObject* obj) {
    if (s->fast_encode) return ascii_escape_unicode(obj);
    return ZvObject_CallFunctionObjArgs(s->encoder, obj, nullptr);
}

// The centre of the recursion: lists, dicts and replaced objects come back here for what they
// contain. All the encode functions append str chunks to rval and return 0, or -1 with an
// exception set.
int encoder_listencode_obj(EncoderInstance* s, ZvObject* rval, ZvObject* obj);

// Enters obj into markers under its id; the returned id (or None without markers) is
// what encoder_leave takes out again.
ZvObject* encoder_enter(EncoderInstance* s, ZvObject* obj) {
    if (s->markers == Zv_None) {
        Zv_INCREF(Zv_None);
        return Zv_None;
    }
    // The address identifies the object, so equal but distinct lists do not count as a cycle, and
    // unhashable objects can be tracked.
    Ref ident = Ref::steal(ZvLong_FromVoidPtr(obj));
    if (!ident) return nullptr;
    int has = ZvMapping_HasKey(s->markers, ident.get());
    if (has) {
        ZvErr_SetString(ZvExc_ValueError, "Circular reference detected");
        return nullptr;
    }
    if (ZvObject_SetItem(s->markers, ident.get(), obj) < 0) return nullptr;
    return ident.release();
}

int encoder_leave(EncoderInstance* s, ZvObject* ident) {
    if (ident == Zv_None) return 0;
    return ZvObject_DelItem(s->markers, ident);
}

int encoder_listencode_list(EncoderInstance* s, ZvObject* rval, ZvObject* seq) {
    Ref s_fast = Ref::steal(ZvSequence_Fast(seq, "_iterencode_list needs a sequence"));
    if (!s_fast) return -1;
    Zv_ssize_t n = ZvSequence_Fast_GET_SIZE(s_fast.get());
    // Written as a single chunk, before anything is entered in markers.
    if (n == 0) return append_chunk(rval, constants.empty_array);
    Ref ident = Ref::steal(encoder_enter(s, seq));
    if (!ident) return -1;
    if (append_chunk(rval, constants.open_array) < 0) return -1;
    // The size is read again on each turn because encoding an item can call Python code that
    // shortens the list; the n from above might then point past its end.
    for (Zv_ssize_t i = 0; i < ZvSequence_Fast_GET_SIZE(s_fast.get()); i++) {
        if (i > 0 && append_chunk(rval, s->item_separator) < 0) return -1;
        // Held: encoding the item can run code that takes it out of the list.
        Ref item = Ref::borrow(ZvSequence_Fast_GET_ITEM(s_fast.get(), i));
        if (encoder_listencode_obj(s, rval, item.get()) < 0) return -1;
    }
    if (encoder_leave(s, ident.get()) < 0) return -1;
    return append_chunk(rval, constants.close_array);
}

int encoder_listencode_dict(EncoderInstance* s, ZvObject* rval, ZvObject* dct) {
    if (ZvDict_Size(dct) == 0) return append_chunk(rval, constants.empty_dict);
    Ref ident = Ref::steal(encoder_enter(s, dct));
    if (!ident) return -1;
    if (append_chunk(rval, constants.open_dict) < 0) return -1;
    int sort = ZvObject_IsTrue(s->sort_keys);
    if (sort < 0) return -1;
    // Either way the pairs are collected before encoding starts, so the loop walks this collection
    // and not the dict itself.
    Ref items = Ref::steal(sort ? sorted_items(dct) : ZvMapping_Items(dct));
    if (!items) return -1;
    int skipkeys = ZvObject_IsTrue(s->skipkeys);
    if (skipkeys < 0) return -1;
    Ref it = Ref::steal(ZvObject_GetIter(items.get()));
    if (!it) return -1;
    Zv_ssize_t written = 0;
    while (ZvObject* item_raw = ZvIter_Next(it.get())) {
        // Keeps the pair alive for the whole turn; key and value below are borrowed from it.
        Ref item = Ref::steal(item_raw);
        // A dict subclass can supply its own items, so the shape is checked before the tuple slots
        // are read.
        if (!ZvTuple_Check(item.get()) || ZvTuple_GET_SIZE(item.get()) != 2) {
            ZvErr_SetString(ZvExc_ValueError, "items must return 2-tuples");
            return -1;
        }
        ZvObject* key = ZvTuple_GET_ITEM(item.get(), 0);
        ZvObject* value = ZvTuple_GET_ITEM(item.get(), 1);
        // JSON keys are strings, so a number or constant is turned into its text first and then
        // quoted like any other key: 1 becomes "1" and None becomes "null".
        Ref kstr;
        if (ZvUnicode_Check(key)) {
            kstr = Ref::borrow(key);
        } else if (ZvFloat_Check(key)) {
            kstr = Ref::steal(encoder_encode_float(s, key));
            if (!kstr) return -1;
        } else if (key == Zv_True || key == Zv_False || key == Zv_None) {
            kstr = Ref::borrow(key == Zv_True ? constants.true_str : key == Zv_False ? constants.false_str : constants.null_str);
        } else if (ZvLong_Check(key)) {
            kstr = Ref::steal(ZvObject_Str(key));
            if (!kstr) return -1;
        } else if (skipkeys) {
            continue;
        } else {
            ZvErr_SetString(ZvExc_ValueError, "keys must be a string");
            return -1;
        }
        // Counts pairs written, not pairs seen, so that a skipped first key does not leave a
        // separator right after the opening brace.
        if (written > 0 && append_chunk(rval, s->item_separator) < 0) return -1;
        if (append_owned(rval, encoder_encode_string(s, kstr.get())) < 0) return -1;
        if (append_chunk(rval, s->key_separator) < 0) return -1;
        if (encoder_listencode_obj(s, rval, value) < 0) return -1;
        written++;
    }
    // ZvIter_Next returns null both at the end and on an error; only the exception tells them
    // apart.
    if (ZvErr_Occurred()) return -1;
    if (encoder_leave(s, ident.get()) < 0) return -1;
    return append_chunk(rval, constants.close_dict);
}

// Simple values are tested first and return before the recursion guard is set up. The constants
// come before the int test for the same reason as with keys.
int encoder_listencode_obj(EncoderInstance* s, ZvObject* rval, ZvObject* obj) {
    if (obj == Zv_None) return append_chunk(rval, constants.null_str);
    if (obj == Zv_True) return append_chunk(rval, constants.true_str);
    if (obj == Zv_False) return append_chunk(rval, constants.false_str);
    if (ZvUnicode_Check(obj)) return append_owned(rval, encoder_encode_string(s, obj));
    if (ZvLong_Check(obj)) return append_owned(rval, ZvObject_Str(obj));
    if (ZvFloat_Check(obj)) return append_owned(rval, encoder_encode_float(s, obj));
    RecursionGuard guard(" while encoding a JSON object");
    if (guard.failed()) return -1;
    if (ZvList_Check(obj) || ZvTuple_Check(obj)) return encoder_listencode_list(s, rval, obj);
    if (ZvDict_Check(obj)) return encoder_listencode_dict(s, rval, obj);
    // No JSON type fits, so defaultfn supplies a replacement, which is encoded in turn. The
    // original stays in markers meanwhile: a function that returns its own argument is reported as
    // a circular reference, and without markers the recursion guard stops it instead.
    Ref ident = Ref::steal(encoder_enter(s, obj));
    if (!ident) return -1;
    Ref newobj = Ref::steal(ZvObject_CallFunctionObjArgs(s->defaultfn, obj, nullptr));
    if (!newobj) return -1;
    if (encoder_listencode_obj(s, rval, newobj.get()) < 0) return -1;
    return encoder_leave(s, ident.get());
}

// Returns a list of str chunks; joined in order they form the JSON text. On failure the partial
// list is dropped.
ZvObject* encoder_call(ZvObject* self, ZvObject* args, ZvObject* kwds) {
    static char obj_kw[] = "obj", level_kw[] = "_current_indent_level";
    static char* kwlist[] = {obj_kw, level_kw, nullptr};
    ZvObject *obj, *level;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "OO:_iterencode", kwlist, &obj, &level)) return nullptr;
    if (!as_encoder(self)->markers) {
        ZvErr_SetString(ZvExc_TypeError, "encoder is not initialized");
        return nullptr;
    }
    Zv_ssize_t indent_level;
    if (!index_arg(level, &indent_level)) return nullptr;
    // Must come before any encoding, which appends these shared strings without checking them.
    if (!make_constants()) return nullptr;
    Ref rval = Ref::steal(ZvList_New(0));
    if (!rval) return nullptr;
    if (encoder_listencode_obj(as_encoder(self), rval.get(), obj) < 0) return nullptr;
    return rval.release();
}

int encoder_init(ZvObject* self, ZvObject* args, ZvObject* kwds) {
    static char k0[] = "markers", k1[] = "default", k2[] = "encoder", k3[] = "indent", k4[] = "key_separator",
                k5[] = "item_separator", k6[] = "sort_keys", k7[] = "skipkeys", k8[] = "allow_nan";
    static char* kwlist[] = {k0, k1, k2, k3, k4, k5, k6, k7, k8, nullptr};
    EncoderInstance* s = as_encoder(self);
    ZvObject *markers, *defaultfn, *encoder, *indent, *key_separator, *item_separator, *sort_keys, *skipkeys,
        *allow_nan;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "OOOOOOOOO:make_encoder", kwlist, &markers, &defaultfn, &encoder,
                                     &indent, &key_separator, &item_separator, &sort_keys, &skipkeys, &allow_nan))
        return -1;
    // Done before any field is stored, as the truth test can fail and the encoder then keeps its
    // earlier settings.
    int nan = ZvObject_IsTrue(allow_nan);
    if (nan < 0) return -1;
    // In the order of encoder_fields.
    ZvObject* values[] = {markers, defaultfn, encoder, indent, key_separator, item_separator, sort_keys, skipkeys};
    // Catches a field added to one table and not the other. It compares only the lengths, so the
    // order still has to be kept by hand.
    static_assert(sizeof values / sizeof values[0] == sizeof encoder_fields / sizeof encoder_fields[0]);
    for (size_t i = 0; i < sizeof values / sizeof values[0]; i++) {
        // The parsed arguments are borrowed, and replace_field takes over a reference, so one is
        // added first.
        Zv_INCREF(values[i]);
        replace_field(&(s->*encoder_fields[i].member), values[i]);
    }
    // Compares the C function behind the object, so the fast path is taken only for this module's
    // escaper; a Python function or another builtin is called in the usual way.
    s->fast_encode = ZvCFunction_Check(encoder) &&
                     ZvCFunction_GetFunction(encoder) == static_cast<ZvCFunctionFn>(py_encode_basestring_ascii);
    s->allow_nan = nan;
    return 0;
}

int encoder_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    return visit_fields(self, encoder_fields, visit, arg);
}

int encoder_clear(ZvObject* self) { return clear_fields(self, encoder_fields); }

// Same order as in scanner_destroy: untrack, release the fields, free.
void encoder_destroy(ZvObject* self) {
    ZvObject_GC_UnTrack(self);
    encoder_clear(self);
    Zv_TYPE(self)->tp_free(self);
}

ZvMemberEntry encoder_members[] = {
    {"markers", ZV_MEMBER_OBJECT, offsetof(EncoderInstance, markers), ZV_MEMBER_READONLY, "markers"},
    {"default", ZV_MEMBER_OBJECT, offsetof(EncoderInstance, defaultfn), ZV_MEMBER_READONLY, "default"},
    {"encoder", ZV_MEMBER_OBJECT, offsetof(EncoderInstance, encoder), ZV_MEMBER_READONLY, "encoder"},
    {"indent", ZV_MEMBER_OBJECT, offsetof(EncoderInstance, indent), ZV_MEMBER_READONLY, "indent"},
    {"key_separator", ZV_MEMBER_OBJECT, offsetof(EncoderInstance, key_separator), ZV_MEMBER_READONLY, "key_separator"},
    {"item_separator", ZV_MEMBER_OBJECT, offsetof(EncoderInstance, item_separator), ZV_MEMBER_READONLY, "item_separator"},
    {"sort_keys", ZV_MEMBER_OBJECT, offsetof(EncoderInstance, sort_keys), ZV_MEMBER_READONLY, "sort_keys"},
    {"skipkeys", ZV_MEMBER_OBJECT, offsetof(EncoderInstance, skipkeys), ZV_MEMBER_READONLY, "skipkeys"},
    {nullptr, 0, 0, 0, nullptr},
};

ZvTypeInstance EncoderType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "_scrivel.Encoder",
    .tp_basicsize = sizeof(EncoderInstance),
    .tp_destroy = encoder_destroy,
    .tp_call = encoder_call,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED,
    .tp_doc = "_iterencode(obj, _current_indent_level) -> iterable",
    .tp_visit_refs = encoder_traverse,
    .tp_clear_refs = encoder_clear,
    .tp_member_entries = encoder_members,
    .tp_init = encoder_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
    .tp_free = ZvObject_GC_Del,
};

ZvMethodEntry speedups_methods[] = {
    {"encode_basestring_ascii", py_encode_basestring_ascii, METH_ONE_ARG,
     "encode_basestring_ascii(basestring) -> bytes\n\nReturn an ASCII-only JSON representation of a Zelvan string"},
    {"scanstring", py_scanstring, METH_POSITIONAL,
     "scanstring(basestring, end, strict=True) -> (bytes, end)\n\n"
     "Scan the string s for a JSON string. End is the index of the\n"
     "character in s after the quote that started the JSON string."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef scrivel_module = {
    ZvModuleDefHead_INIT, "_scrivel", "json speedups\n", -1, speedups_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit__scrivel(void) {
    // Filled in at run time because the static definitions leave it null; it has to be there
    // before ZvType_Ready.
    Zv_TYPE(&ScannerType) = &ZvType_Type;
    Zv_TYPE(&EncoderType) = &ZvType_Type;
    if (ZvType_Ready(&ScannerType) < 0 || ZvType_Ready(&EncoderType) < 0) return nullptr;
    Ref m = Ref::steal(ZvModule_Create(&scrivel_module));
    if (!m) return nullptr;
    // ZvModule_AddObject takes over a reference on success only. The static type gets an extra one
    // for the module, and the failure branch takes it back.
    Zv_INCREF(reinterpret_cast<ZvObject*>(&ScannerType));
    if (ZvModule_AddObject(m.get(), "make_scanner", reinterpret_cast<ZvObject*>(&ScannerType)) < 0) {
        Zv_DECREF(reinterpret_cast<ZvObject*>(&ScannerType));
        return nullptr;
    }
    Zv_INCREF(reinterpret_cast<ZvObject*>(&EncoderType));
    if (ZvModule_AddObject(m.get(), "make_encoder", reinterpret_cast<ZvObject*>(&EncoderType)) < 0) {
        Zv_DECREF(reinterpret_cast<ZvObject*>(&EncoderType));
        return nullptr;
    }
    return m.release();
}
