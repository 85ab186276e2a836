// Argument parsing: positional, old-style and keyword arguments unpacked into native
// variables under a format of one-letter units, with the clean-up of what earlier units
// acquired when a later one fails.
#include <climits>
#include <cstdarg>
#include <cstring>

#include "zelvan.h"
#include "ref.hpp"
#include "methodobject.hpp"

using zv::Ref;

namespace {

// Unpacks arguments by walking a format string in step with a va_list of output locations.
// vgetargs1 counts the units first and checks the argument count, while vgetargskeywords pairs
// units with a keyword list. Both hand each argument to Parser::convertitem, which recurses
// through converttuple for groups and ends in convertsimple. What a unit acquires goes into a
// Cleanup list, and finish() must close the parse, with 1 to leave the values with the caller or 0
// to release them. Failures travel up as message text plus a path in levels, which seterror turns
// into an exception unless one is already set.
inline bool is_bytearray(ZvObject* o) { return ZvObject_TypeCheck(o, &ZvByteArray_Type); }

constexpr int kSizeT = 1;          // lengths after '#' are Zv_ssize_t
constexpr int kMaxNesting = 30;    // a group this deep is a fatal format error
constexpr int kLevels = 32;        // item positions recorded for a report

// A capsule's destructor must ask for the pointer under the same name the capsule was created
// with, so the add_ and release_ functions share these constants.
constexpr const char* kCleanupPtr = "getargs.cleanup_ptr";
constexpr const char* kCleanupBuffer = "getargs.cleanup_buffer";
constexpr const char* kCleanupConvert = "getargs.cleanup_convert";

// Called with an object and an output address to convert; 0 means failure. A converter that
// returns ZV_CONVERTER_CLEANUP must also accept a null object, which asks it to release what it
// stored at that address.
typedef int (*Converter)(ZvObject*, void*);

inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The text after ':' is a function name for messages and the text after ';' a complete replacement
// message, so units stop at either one.
inline bool end_of_format(char c) { return c == '\0' || c == ';' || c == ':'; }

// ---- Clean-up list --------------------------------------------------------------------
// Capsules whose destructors give back what a unit acquired. On success the destructors
// are removed before the list is dropped, so the caller owns every value.

void release_ptr(ZvObject* capsule) { ZvMem_Free(ZvCapsule_GetPointer(capsule, kCleanupPtr)); }

// The capsule points at the caller's own view struct, not at a copy, so that struct must stay in
// place until the parse has finished.
void release_buffer(ZvObject* capsule) {
    ZvBuffer_Release(static_cast<ZvBufferView*>(ZvCapsule_GetPointer(capsule, kCleanupBuffer)));
}

// The capsule's pointer slot holds the output address, so the converter itself travels in the
// context slot.
void release_convert(ZvObject* capsule) {
    auto converter = reinterpret_cast<Converter>(ZvCapsule_GetContext(capsule));
    void* addr = ZvCapsule_GetPointer(capsule, kCleanupConvert);
    if (converter && addr) converter(nullptr, addr);
}

// One instance serves one parse. After an add_ function returns -1 the value is already released,
// so the caller must not release it again.
struct Cleanup {
    ZvObject* list = nullptr;

    // Records a capsule; on failure the value is released at once and -1 returned.
    int add(ZvObject* capsule) {
        if (!capsule) return -1;
        // The list is created on the first acquisition, so a parse that acquires nothing allocates
        // none. If creation fails, dropping the capsule runs its destructor, which releases the
        // value.
        if (!list && !(list = ZvList_New(0))) {
            Zv_DECREF(capsule);
            return -1;
        }
        int r = ZvList_Append(list, capsule);
        Zv_DECREF(capsule);  // the list holds it now, or it released the value
        return r;
    }

    int add_ptr(void* p) {
        ZvObject* c = ZvCapsule_New(p, kCleanupPtr, release_ptr);
        // Without a capsule there is no destructor to do the work, so the memory is freed by hand;
        // add() then turns the null capsule into -1.
        if (!c) ZvMem_Free(p);
        return add(c);
    }

    int add_buffer(ZvBufferView* view) {
        ZvObject* c = ZvCapsule_New(view, kCleanupBuffer, release_buffer);
        if (!c) ZvBuffer_Release(view);
        return add(c);
    }

    int add_converter(void* addr, Converter converter) {
        // Created without a destructor, because release_convert needs the context that is set
        // next.
        ZvObject* c = ZvCapsule_New(addr, kCleanupConvert, nullptr);
        if (!c) {
            converter(nullptr, addr);
            return -1;
        }
        if (ZvCapsule_SetContext(c, reinterpret_cast<void*>(converter)) < 0)
            Zv_FatalError("capsule refused setting of context.");
        ZvCapsule_SetDestructor(c, release_convert);
        return add(c);
    }

    // Returns its argument unchanged so that a parser can close the list and return in one
    // statement. With no list there is nothing to disarm or release.
    int finish(int result) {
        if (!list) return result;
        if (result) {
            // Dropping the list destroys its capsules, so their destructors must be removed first;
            // otherwise the caller would receive freed memory and released views.
            for (Zv_ssize_t i = 0, n = ZvList_GET_SIZE(list); i < n; i++)
                ZvCapsule_SetDestructor(ZvList_GET_ITEM(list, i), nullptr);
            Zv_CLEAR(list);
        } else {
            // Releasing may run converters; the parse's own error must survive them.
            ZvObject *t, *v, *tb;
            ZvErr_Fetch(&t, &v, &tb);
            Zv_CLEAR(list);
            ZvErr_Restore(t, v, tb);
        }
        return result;
    }
};

// ---- Messages -------------------------------------------------------------------------

const char* type_name_or_none(ZvObject* arg) { return arg == Zv_None ? "None" : Zv_TYPE(arg)->tp_name; }

// Builds the text in the caller's buffer and returns that buffer, so the message lives as long as
// the parser's msgbuf. None is named as such instead of by its type name.
const char* converterr(const char* expected, ZvObject* arg, char* msgbuf, size_t bufsize) {
    ZvOS_snprintf(msgbuf, bufsize, "must be %.50s, not %.50s", expected, type_name_or_none(arg));
    return msgbuf;
}

// Reports a failed conversion of argument iarg (0: no number) unless an error is set.
void seterror(int iarg, const char* msg, const int* levels, const char* fname, const char* message) {
    // An exception raised during conversion, such as an OverflowError, is more precise than msg
    // and is kept. This is why the range checks in convertsimple set their own error before
    // failing.
    if (ZvErr_Occurred()) return;
    char buf[512];
    // A custom message replaces the whole generated text, including the argument number and the
    // item path.
    if (!message) {
        size_t used = 0;
        auto room = [&] { return sizeof buf - used; };
        if (fname) used += ZvOS_snprintf(buf, sizeof buf, "%.200s() ", fname);
        if (iarg != 0)
            ZvOS_snprintf(buf + used, room(), "argument %d", iarg);
        else
            ZvOS_snprintf(buf + used, room(), "argument");
        used = std::strlen(buf);
        // levels holds 1-based positions ended by 0, printed 0-based: {2, 1, 0} gives ", item 1,
        // item 0". Stopping at 220 characters leaves room for the rest: the last item can bring
        // the text to at most 236, and the space and 256 characters of msg still fit in 512.
        for (int i = 0; i < kLevels && levels[i] > 0 && used < 220; i++) {
            ZvOS_snprintf(buf + used, room(), ", item %d", levels[i] - 1);
            used = std::strlen(buf);
        }
        ZvOS_snprintf(buf + used, room(), " %.256s", msg);
        message = buf;
    }
    ZvErr_SetString(ZvExc_TypeError, message);
}

// ---- Conversions ------------------------------------------------------------------------

struct Parser {
    va_list* va;
    int flags;
    Cleanup* cleanup;

    // The type written here must match the one fetch_size took from the argument list, so both
    // test the same flag.
    void store_size(void* location, Zv_ssize_t n) const {
        if (flags & kSizeT)
            *static_cast<Zv_ssize_t*>(location) = n;
        else
            *static_cast<int*>(location) = static_cast<int>(n);
    }
    // Consumes one argument. Call it once per '#', after the data pointer has been taken, because
    // that is the order in which callers pass them.
    void* fetch_size() const {
        return (flags & kSizeT) ? static_cast<void*>(va_arg(*va, Zv_ssize_t*))
                                : static_cast<void*>(va_arg(*va, int*));
    }

    const char* convertitem(ZvObject* arg, const char** p_format, int* levels, char* msgbuf,
                            size_t bufsize);
    const char* converttuple(ZvObject* arg, const char** p_format, int* levels, char* msgbuf,
                             size_t bufsize);
    const char* convertsimple(ZvObject* arg, const char** p_format, char* msgbuf, size_t bufsize);
};

// True means a TypeError is set and the unit must fail. The integer units that call it do so
// before converting, so a float is refused instead of being truncated.
bool float_argument_error(ZvObject* arg) {
    if (!ZvFloat_Check(arg)) return false;
    ZvErr_SetString(ZvExc_TypeError, "integer argument expected, got float");
    return true;
}

// Read-only data of a buffer exporter without a release operation; the length, or -1
// with *errmsg set.
Zv_ssize_t convertbuffer(ZvObject* arg, void** p, const char** errmsg) {
    ZvBufferSlots* pb = Zv_TYPE(arg)->tp_buffer_slots;
    // The pointer handed out is used after the view has been given back, so an exporter with a
    // release operation is refused: its memory may be valid only while a view is held.
    if (!pb || !pb->bf_getbuffer || pb->bf_release) {
        *errmsg = "bytes or read-only buffer";
        return -1;
    }
    ZvBufferView view;
    if (ZvObject_GetBuffer(arg, &view, ZV_BUF_SIMPLE) != 0) {
        *errmsg = "bytes or single-segment read-only buffer";
        return -1;
    }
    Zv_ssize_t count = view.length;
    *p = view.data;
    ZvBuffer_Release(&view);
    return count;
}

// A C-contiguous view of arg in *view; 0, or -1 with *errmsg set.
int getbuffer(ZvObject* arg, ZvBufferView* view, const char** errmsg) {
    ZvBufferSlots* pb = Zv_TYPE(arg)->tp_buffer_slots;
    if (!pb) {
        *errmsg = "bytes or buffer";
        return -1;
    }
    if (pb->bf_getbuffer) {
        if (ZvObject_GetBuffer(arg, view, ZV_BUF_SIMPLE) < 0) {
            *errmsg = "convertible to a buffer";
            return -1;
        }
        if (!ZvBuffer_IsContiguous(view, 'C')) {
            // This view has not been recorded in the clean-up list, so it has to be given back
            // before failing.
            ZvBuffer_Release(view);
            *errmsg = "contiguous buffer";
            return -1;
        }
        return 0;
    }
    void* data;
    Zv_ssize_t count = convertbuffer(arg, &data, errmsg);
    if (count < 0 || ZvBuffer_FillInfo(view, nullptr, data, count, 1, 0) < 0) {
        *errmsg = "convertible to a buffer";
        return -1;
    }
    return 0;
}

// A view over the UTF-8 form of a str, owned by the str; NULL or an error text.
const char* str_view(ZvObject* arg, ZvBufferView* view) {
    ZvObject* utf8 = _ZvUnicode_AsDefaultEncodedString(arg, nullptr);
    if (!utf8) return "(unicode conversion error)";
    // The view names arg as its owner, because the encoded bytes belong to the str; utf8 itself is
    // not released here.
    if (ZvBuffer_FillInfo(view, arg, ZvBytes_AS_STRING(utf8), ZvBytes_GET_SIZE(utf8), 1, 0) < 0)
        return "convertible to a buffer";
    return nullptr;
}

// Converts one unit or one parenthesised group. *p_format moves past it only on success; on
// failure it still points at the start of the unit.
const char* Parser::convertitem(ZvObject* arg, const char** p_format, int* levels, char* msgbuf,
                                size_t bufsize) {
    const char* format = *p_format;
    const char* msg;
    if (*format == '(') {
        format++;
        msg = converttuple(arg, &format, levels, msgbuf, bufsize);
        // converttuple stops on the closing parenthesis without consuming it.
        if (!msg) format++;  // the ')'
    } else {
        msg = convertsimple(arg, &format, msgbuf, bufsize);
        // A plain unit has no inner position, so it ends the path here; enclosing groups fill in
        // the entries before it.
        if (msg) levels[0] = 0;
    }
    if (!msg) *p_format = format;
    return msg;
}

// Expects *p_format just past '('. A first pass counts the items the group wants, the argument's
// length is compared with that, and a second pass converts item by item.
const char* Parser::converttuple(ZvObject* arg, const char** p_format, int* levels, char* msgbuf,
                                 size_t bufsize) {
    const char* format = *p_format;
    int level = 0, n = 0;
    for (;;) {
        // Counts units at this group's own depth. For "i(ss)es#)" that is i, the inner group and
        // es#, so n is 3: letters inside the inner group are skipped, '#' is no letter, and 'e' is
        // left out because the 's' or 't' after it is counted.
        char c = *format++;
        if (c == '(') {
            if (level == 0) n++;
            level++;
        } else if (c == ')') {
            if (level == 0) break;
            level--;
        } else if (c == ':' || c == ';' || c == '\0') {
            break;
        } else if (level == 0 && is_alpha(c) && c != 'e') {
            n++;
        }
    }
    // Bytes pass as a sequence but are turned away, so a byte string is not taken apart into its
    // items.
    if (!ZvSequence_Check(arg) || ZvBytes_Check(arg)) {
        levels[0] = 0;
        ZvOS_snprintf(msgbuf, bufsize, "must be %d-item sequence, not %.50s", n,
                      type_name_or_none(arg));
        return msgbuf;
    }
    Zv_ssize_t len = ZvSequence_Size(arg);
    if (len != n) {
        levels[0] = 0;
        ZvOS_snprintf(msgbuf, bufsize, "must be sequence of length %d, not %d", n,
                      static_cast<int>(len));
        return msgbuf;
    }
    format = *p_format;
    for (int i = 0; i < n; i++) {
        ZvObject* item = ZvSequence_GetItem(arg, i);
        if (!item) {
            // The exception is dropped because seterror would keep it and the item's position
            // would not be reported.
            ZvErr_Clear();
            levels[0] = i + 1;
            levels[1] = 0;
            ZvOS_snprintf(msgbuf, bufsize, "%s", "is not retrievable");
            return msgbuf;
        }
        // The inner call writes its path from levels[1] on. If it fails, this level adds its own
        // position in front, so a failure in the second item's first sub-item gives {2, 1, 0}.
        const char* msg = convertitem(item, &format, levels + 1, msgbuf, bufsize);
        // The container keeps the item alive for the borrowed outputs.
        Zv_DECREF(item);
        if (msg) {
            levels[0] = i + 1;
            return msg;
        }
    }
    *p_format = format;
    return nullptr;
}

// Converts arg under one unit and stores the result. Output locations are taken from va as the
// unit is read, so after a failure the argument list has already moved on and the unit cannot be
// tried again.
const char* Parser::convertsimple(ZvObject* arg, const char** p_format, char* msgbuf,
                                  size_t bufsize) {
    const char* format = *p_format;
    char c = *format++;
// Leaves the function before *p_format is updated. The text is used by seterror only if no
// exception is set yet.
#define FAIL(expected) return converterr((expected), arg, msgbuf, bufsize)

    switch (c) {
    case 'b': {
        auto* p = va_arg(*va, unsigned char*);
        if (float_argument_error(arg)) FAIL("integer<b>");
        long v = ZvLong_AsLong(arg);
        // -1 is also a legal value, so it counts as a failure only when an exception is set with
        // it.
        if (v == -1 && ZvErr_Occurred()) FAIL("integer<b>");
        // 'b' checks its range: 300 or -1 raises OverflowError, where 'B' would keep the low byte.
        if (v < 0) {
            ZvErr_SetString(ZvExc_OverflowError, "unsigned byte integer is less than minimum");
            FAIL("integer<b>");
        }
        if (v > UCHAR_MAX) {
            ZvErr_SetString(ZvExc_OverflowError, "unsigned byte integer is greater than maximum");
            FAIL("integer<b>");
        }
        *p = static_cast<unsigned char>(v);
        break;
    }
    case 'B': {
        auto* p = va_arg(*va, unsigned char*);
        if (float_argument_error(arg)) FAIL("integer<B>");
        // No range check for 'B', 'H' or 'I': the value is cut down to the target width. Under
        // 'B', 300 is stored as 44 (300 - 256).
        unsigned long v = ZvLong_AsUnsignedLongMask(arg);
        if (v == static_cast<unsigned long>(-1) && ZvErr_Occurred()) FAIL("integer<B>");
        *p = static_cast<unsigned char>(v);
        break;
    }
    case 'h': {
        auto* p = va_arg(*va, short*);
        if (float_argument_error(arg)) FAIL("integer<h>");
        long v = ZvLong_AsLong(arg);
        if (v == -1 && ZvErr_Occurred()) FAIL("integer<h>");
        if (v < SHRT_MIN) {
            ZvErr_SetString(ZvExc_OverflowError, "signed short integer is less than minimum");
            FAIL("integer<h>");
        }
        if (v > SHRT_MAX) {
            ZvErr_SetString(ZvExc_OverflowError, "signed short integer is greater than maximum");
            FAIL("integer<h>");
        }
        *p = static_cast<short>(v);
        break;
    }
    case 'H': {
        auto* p = va_arg(*va, unsigned short*);
        if (float_argument_error(arg)) FAIL("integer<H>");
        // Masked like 'B': 70000 is stored as 4464 (70000 - 65536), where 'h' would raise
        // OverflowError.
        unsigned long v = ZvLong_AsUnsignedLongMask(arg);
        if (v == static_cast<unsigned long>(-1) && ZvErr_Occurred()) FAIL("integer<H>");
        *p = static_cast<unsigned short>(v);
        break;
    }
    case 'i': {
        auto* p = va_arg(*va, int*);
        if (float_argument_error(arg)) FAIL("integer<i>");
        long v = ZvLong_AsLong(arg);
        if (v == -1 && ZvErr_Occurred()) FAIL("integer<i>");
        if (v > INT_MAX) {
            ZvErr_SetString(ZvExc_OverflowError, "signed integer is greater than maximum");
            FAIL("integer<i>");
        }
        if (v < INT_MIN) {
            ZvErr_SetString(ZvExc_OverflowError, "signed integer is less than minimum");
            FAIL("integer<i>");
        }
        *p = static_cast<int>(v);
        break;
    }
    case 'I': {
        auto* p = va_arg(*va, unsigned int*);
        if (float_argument_error(arg)) FAIL("integer<I>");
        unsigned long v = ZvLong_AsUnsignedLongMask(arg);
        if (v == static_cast<unsigned long>(-1) && ZvErr_Occurred()) FAIL("integer<I>");
        *p = static_cast<unsigned int>(v);
        break;
    }
    case 'n': {
        auto* p = va_arg(*va, Zv_ssize_t*);
        if (float_argument_error(arg)) FAIL("integer<n>");
        // An exact int is its own index.
        Ref index = ZvLong_CheckExact(arg) ? Ref::borrow(arg) : Ref::steal(ZvNumber_Index(arg));
        // ZvNumber_Index has failed and its exception stands, so the text given here only matters
        // if none was set.
        if (!index) FAIL("integer<n>");
        Zv_ssize_t v = ZvLong_AsSsize_t(index.get());
        if (v == -1 && ZvErr_Occurred()) FAIL("integer<n>");
        *p = v;
        break;
    }
    case 'l': {
        auto* p = va_arg(*va, long*);
        if (float_argument_error(arg)) FAIL("integer<l>");
        long v = ZvLong_AsLong(arg);
        if (v == -1 && ZvErr_Occurred()) FAIL("integer<l>");
        *p = v;
        break;
    }
    case 'k': {
        auto* p = va_arg(*va, unsigned long*);
        // Requiring an int already excludes floats, so there is no separate float check.
        if (!ZvLong_Check(arg)) FAIL("integer<k>");
        *p = ZvLong_AsUnsignedLongMask(arg);
        break;
    }
    case 'L': {
        auto* p = va_arg(*va, long long*);
        long long v = ZvLong_AsLongLong(arg);
        if (v == -1 && ZvErr_Occurred()) FAIL("long<L>");
        *p = v;
        break;
    }
    case 'K': {
        auto* p = va_arg(*va, unsigned long long*);
        if (!ZvLong_Check(arg)) FAIL("integer<K>");
        *p = ZvLong_AsUnsignedLongLongMask(arg);
        break;
    }
    case 'f': {
        auto* p = va_arg(*va, float*);
        double v = ZvFloat_AsDouble(arg);
        if (v == -1.0 && ZvErr_Occurred()) FAIL("float<f>");
        *p = static_cast<float>(v);
        break;
    }
    case 'd': {
        auto* p = va_arg(*va, double*);
        double v = ZvFloat_AsDouble(arg);
        if (v == -1.0 && ZvErr_Occurred()) FAIL("float<d>");
        *p = v;
        break;
    }
    case 'D': {
        auto* p = va_arg(*va, ZvComplexValue*);
        ZvComplexValue v = ZvComplex_AsCComplex(arg);
        // A complex result has no single value reserved for failure, so the exception state alone
        // decides.
        if (ZvErr_Occurred()) FAIL("complex<D>");
        *p = v;
        break;
    }
    case 'c': {
        auto* p = va_arg(*va, char*);
        // The length is part of the type test: b"ab" and b"" fail with the same message as an
        // object that is not bytes.
        if (!ZvBytes_Check(arg) || ZvBytes_GET_SIZE(arg) != 1) FAIL("a byte string of length 1");
        *p = ZvBytes_AS_STRING(arg)[0];
        break;
    }
    case 'C': {
        auto* p = va_arg(*va, int*);
        if (!ZvUnicode_Check(arg) || ZvUnicode_GET_SIZE(arg) != 1) FAIL("a unicode character");
        *p = ZvUnicode_AS_UNICODE(arg)[0];
        break;
    }

    case 's':
    // Three forms: '*' fills a view that the caller must release, '#' stores a pointer and a
    // length, and the bare unit stores a pointer to text without embedded nulls. 'z' differs from
    // 's' in accepting None, and in its bare form also bytes.
    case 'z': {
        bool none_ok = c == 'z';
        if (*format == '*') {
            auto* view = va_arg(*va, ZvBufferView*);
            const char* err = nullptr;
            if (none_ok && arg == Zv_None) {
                // None becomes an empty view with a null data pointer, so the caller can release
                // it like any other view.
                if (ZvBuffer_FillInfo(view, nullptr, nullptr, 0, 1, 0) < 0) err = "convertible to a buffer";
            } else if (ZvUnicode_Check(arg)) {
                err = str_view(arg, view);
            } else if (getbuffer(arg, view, &err) < 0) {
                FAIL(err);
            }
            if (err) FAIL(err);
            // From here a later failing unit releases the view. add_buffer has already released it
            // if it returns -1.
            if (cleanup->add_buffer(view) < 0) FAIL("(cleanup problem)");
            format++;
        } else if (*format == '#') {
            auto* p = va_arg(*va, const void**);
            // Both locations are taken before the argument is examined, so the argument list moves
            // equally far whichever branch runs.
            void* size_loc = fetch_size();
            if (none_ok && arg == Zv_None) {
                *p = nullptr;
                store_size(size_loc, 0);
            } else if (ZvUnicode_Check(arg)) {
                // The pointer stored below leads into the encoded form kept by the str, so it is
                // valid only while the caller keeps arg alive.
                ZvObject* utf8 = _ZvUnicode_AsDefaultEncodedString(arg, nullptr);
                if (!utf8) FAIL("(unicode conversion error)");
                *p = ZvBytes_AS_STRING(utf8);
                store_size(size_loc, ZvBytes_GET_SIZE(utf8));
            } else {
                const char* err;
                void* data;
                Zv_ssize_t count = convertbuffer(arg, &data, &err);
                if (count < 0) FAIL(err);
                *p = data;
                store_size(size_loc, count);
            }
            format++;
        } else {
            auto* p = va_arg(*va, const char**);
            Zv_ssize_t size;
            if (none_ok && arg == Zv_None) {
                *p = nullptr;
                // Leaves before the null-byte check, which would run strlen on the null pointer
                // just stored.
                break;
            }
            if (none_ok && ZvBytes_Check(arg)) {
                *p = ZvBytes_AS_STRING(arg);
                size = ZvBytes_GET_SIZE(arg);
            } else if (ZvUnicode_Check(arg)) {
                ZvObject* utf8 = _ZvUnicode_AsDefaultEncodedString(arg, nullptr);
                if (!utf8) FAIL("(unicode conversion error)");
                *p = ZvBytes_AS_STRING(utf8);
                size = ZvBytes_GET_SIZE(utf8);
            } else {
                FAIL(none_ok ? "string or None" : "string");
            }
            // The caller gets no length from the bare form, so text with an embedded null is
            // refused: "a\0b" has size 3 but strlen gives 1.
            if (static_cast<Zv_ssize_t>(std::strlen(*p)) != size)
                FAIL(none_ok ? "string without null bytes or None" : "string without null bytes");
        }
        break;
    }
    case 'y': {
        if (*format == '*') {
            auto* view = va_arg(*va, ZvBufferView*);
            const char* err;
            // Unlike 's*', no str branch comes first; arg goes straight to its buffer interface.
            if (getbuffer(arg, view, &err) < 0) FAIL(err);
            if (cleanup->add_buffer(view) < 0) FAIL("(cleanup problem)");
            format++;
            break;
        }
        auto* p = va_arg(*va, void**);
        // The length location follows the data pointer in the argument list and is taken now,
        // though it is written only after the conversion succeeds.
        void* size_loc = *format == '#' ? fetch_size() : nullptr;
        const char* err;
        Zv_ssize_t count = convertbuffer(arg, p, &err);
        if (count < 0) FAIL(err);
        if (*format == '#') {
            store_size(size_loc, count);
            format++;
        }
        break;
    }
    case 'u':
    case 'Z': {
        bool none_ok = c == 'Z';
        const char* expected = none_ok ? "string or None" : "str";
        auto* p = va_arg(*va, const ZvCodeUnit**);
        void* size_loc = *format == '#' ? fetch_size() : nullptr;
        // With '#', None stores a null pointer and length 0, so the length alone does not tell
        // None from an empty string.
        if (none_ok && arg == Zv_None) {
            *p = nullptr;
            if (size_loc) store_size(size_loc, 0);
        } else if (ZvUnicode_Check(arg)) {
            *p = ZvUnicode_AS_UNICODE(arg);
            if (size_loc) store_size(size_loc, ZvUnicode_GET_SIZE(arg));
        } else {
            FAIL(expected);
        }
        if (size_loc) format++;
        break;
    }
    // Takes the encoding name first, then the address of a char*. "es" encodes whatever it is
    // given, while "et" passes bytes and bytearray through as they are. The result is copied into
    // memory that the caller owns afterwards, or into the caller's own buffer with '#'.
    case 'e': {
        const char* encoding = va_arg(*va, const char*);
        if (!encoding) encoding = ZvUnicode_GetDefaultEncoding();
        bool recode;
        if (*format == 's')
            recode = true;
        else if (*format == 't')
            recode = false;
        else
            FAIL("(unknown parser marker combination)");
        auto** buffer = va_arg(*va, char**);
        format++;
        if (!buffer) FAIL("(buffer is NULL)");

        // Declared outside the branches because ptr leads into this object and is read by the
        // memcpy further down.
        Ref encoded;
        const char* ptr;
        Zv_ssize_t size;
        if (!recode && (ZvBytes_Check(arg) || is_bytearray(arg))) {
            encoded = Ref::borrow(arg);
            if (ZvObject_AsCharBuffer(arg, &ptr, &size) < 0) FAIL("(AsCharBuffer failed)");
        } else {
            Ref text = Ref::steal(ZvUnicode_FromObject(arg));
            if (!text) FAIL("string or unicode or text buffer");
            encoded = Ref::steal(ZvUnicode_AsEncodedString(text.get(), encoding, nullptr));
            if (!encoded) FAIL("(encoding failed)");
            if (!ZvBytes_Check(encoded.get())) FAIL("(encoder failed to return bytes)");
            ptr = ZvBytes_AS_STRING(encoded.get());
            size = ZvBytes_GET_SIZE(encoded.get());
        }
        // With '#', a null *buffer asks for an allocation, and any other value is a caller's
        // buffer whose capacity is read from the length location.
        if (*format == '#') {
            void* size_loc = fetch_size();
            format++;
            if (!size_loc) FAIL("(buffer_len is NULL)");
            if (!*buffer) {
                *buffer = static_cast<char*>(ZvMem_Malloc(size + 1));
                if (!*buffer) {
                    ZvErr_NoMemory();
                    FAIL("(memory error)");
                }
                // An allocated buffer is recorded so that a later failure frees it. If recording
                // fails it has been freed already, and the pointer is cleared so the caller is not
                // left with it.
                if (cleanup->add_ptr(*buffer) < 0) {
                    *buffer = nullptr;
                    FAIL("(cleanup problem)");
                }
            } else {
                // The length location works both ways: capacity on entry, encoded length without
                // the terminator on return. It is read through the type the flags select.
                Zv_ssize_t room = (flags & kSizeT) ? *static_cast<Zv_ssize_t*>(size_loc)
                                                   : *static_cast<int*>(size_loc);
                // The terminating null needs room too: with capacity 4, "abc" fits (3 + 1) and
                // "abcd" fails (4 + 1).
                if (size + 1 > room) FAIL("(buffer overflow)");
            }
            std::memcpy(*buffer, ptr, size);
            (*buffer)[size] = '\0';
            store_size(size_loc, size);
        } else {
            // Without '#' no length is returned, so an embedded null would hide the rest of the
            // text from the caller.
            if (static_cast<Zv_ssize_t>(std::strlen(ptr)) != size)
                FAIL("encoded string without NULL bytes");
            *buffer = static_cast<char*>(ZvMem_Malloc(size + 1));
            if (!*buffer) {
                ZvErr_NoMemory();
                FAIL("(memory error)");
            }
            if (cleanup->add_ptr(*buffer) < 0) {
                *buffer = nullptr;
                FAIL("(cleanup problem)");
            }
            std::memcpy(*buffer, ptr, size);
            (*buffer)[size] = '\0';
        }
        break;
    }
    case 'S': {
        // The object is stored without taking a reference, as under 'Y', 'U' and 'O'. The caller
        // must take its own to keep it beyond the life of the arguments.
        auto* p = va_arg(*va, ZvObject**);
        if (!ZvBytes_Check(arg)) FAIL("bytes");
        *p = arg;
        break;
    }
    case 'Y': {
        auto* p = va_arg(*va, ZvObject**);
        if (!is_bytearray(arg)) FAIL("buffer");
        *p = arg;
        break;
    }
    case 'U': {
        auto* p = va_arg(*va, ZvObject**);
        if (!ZvUnicode_Check(arg)) FAIL("str");
        *p = arg;
        break;
    }
    case 'O': {
        // 'O!' takes a type and then the output, 'O?' a predicate and then the output, 'O&' a
        // converter and then the address passed to it, and a bare 'O' just the output. Subtypes
        // satisfy 'O!'.
        if (*format == '!') {
            auto* type = va_arg(*va, ZvTypeInstance*);
            auto* p = va_arg(*va, ZvObject**);
            format++;
            if (!ZvType_IsSubtype(Zv_TYPE(arg), type)) FAIL(type->tp_name);
            *p = arg;
        } else if (*format == '?') {
            auto pred = va_arg(*va, ZvInquiryFn);
            auto* p = va_arg(*va, ZvObject**);
            format++;
            if (!pred(arg)) FAIL("(unspecified)");
            *p = arg;
        } else if (*format == '&') {
            auto converter = va_arg(*va, Converter);
            void* addr = va_arg(*va, void*);
            format++;
            // The converter writes to addr itself and usually sets its own exception, which
            // seterror then keeps in place of "(unspecified)".
            int res = converter(arg, addr);
            if (!res) FAIL("(unspecified)");
            // Only a converter that returns ZV_CONVERTER_CLEANUP is called again with a null
            // object if a later unit fails; any other non-zero result leaves nothing to undo.
            if (res == ZV_CONVERTER_CLEANUP && cleanup->add_converter(addr, converter) < 0)
                FAIL("(cleanup problem)");
        } else {
            *va_arg(*va, ZvObject**) = arg;
        }
        break;
    }
    case 'w': {
        if (*format == '*') {
            auto* view = va_arg(*va, ZvBufferView*);
            format++;
            if (ZvObject_GetBuffer(arg, view, ZV_BUF_WRITABLE) < 0) {
                // The exporter's exception is cleared so that the message about a read-write
                // buffer is the one reported.
                ZvErr_Clear();
                FAIL("read-write buffer");
            }
            if (cleanup->add_buffer(view) < 0) FAIL("(cleanup problem)");
            // A recorded view is given back with the rest when the parse fails.
            if (!ZvBuffer_IsContiguous(view, 'C')) FAIL("contiguous buffer");
            break;
        }
        auto* p = va_arg(*va, void**);
        void* size_loc = *format == '#' ? fetch_size() : nullptr;
        ZvBufferSlots* pb = Zv_TYPE(arg)->tp_buffer_slots;
        // As in convertbuffer, the pointer is used after the view is given back, so an exporter
        // with a release operation is refused; 'w*' is the form that keeps the view.
        if (pb && pb->bf_release) FAIL("pinned buffer");
        ZvBufferView view;
        if (!pb || !pb->bf_getbuffer || ZvObject_GetBuffer(arg, &view, ZV_BUF_SIMPLE) != 0)
            FAIL("single-segment read-write buffer");
        // The request was a simple one, which does not demand write access, so the read-only mark
        // has to be checked here.
        if (view.readonly) {
            ZvBuffer_Release(&view);
            FAIL("single-segment read-write buffer");
        }
        Zv_ssize_t count = view.length;
        *p = view.data;
        ZvBuffer_Release(&view);
        if (count < 0) FAIL("(unspecified)");
        if (size_loc) {
            store_size(size_loc, count);
            format++;
        }
        break;
    }
    case 't': {
        if (*format != '#') FAIL("invalid use of 't' format character");
        auto* p = va_arg(*va, const char**);
        void* size_loc = fetch_size();
        format++;
        ZvBufferSlots* pb = Zv_TYPE(arg)->tp_buffer_slots;
        if (!pb || !pb->bf_getbuffer) FAIL("bytes or read-only character buffer");
        ZvBufferView view;
        if (ZvObject_GetBuffer(arg, &view, ZV_BUF_SIMPLE) != 0)
            FAIL("string or single-segment read-only buffer");
        Zv_ssize_t count = view.length;
        *p = static_cast<const char*>(view.data);
        ZvBuffer_Release(&view);
        // Tested after the view has been given back, so this failure leaves nothing held.
        if (pb->bf_release) FAIL("string or pinned buffer");
        if (count < 0) FAIL("(unspecified)");
        store_size(size_loc, count);
        break;
    }
    default:
        FAIL("impossible<bad format char>");
    }
#undef FAIL
    *p_format = format;
    return nullptr;
}

// Passes over one unit whose argument is absent, taking exactly the output locations its
// conversion would take. NULL, or the reason it cannot.
const char* skipitem(const char** p_format, va_list* va, int flags) {
    const char* format = *p_format;
    char c = *format++;
    switch (c) {
    case 'b': case 'B': case 'h': case 'H': case 'i': case 'I': case 'l': case 'k':
    case 'L': case 'K': case 'n': case 'f': case 'd': case 'D': case 'c': case 'C':
    case 'S': case 'Y': case 'U':
        (void)va_arg(*va, void*);
        break;
    // Takes the encoding name, then falls through for the buffer address and the optional length,
    // which have the same layout as the other string units.
    case 'e':
        (void)va_arg(*va, const char*);
        if (*format != 's' && *format != 't') return "impossible<bad format char>";
        format++;
        [[fallthrough]];
    case 's': case 'z': case 'y': case 'u': case 'Z': case 't': case 'w':
        (void)va_arg(*va, void*);
        if (*format == '#') {
            if (flags & kSizeT)
                (void)va_arg(*va, Zv_ssize_t*);
            else
                (void)va_arg(*va, int*);
            format++;
        } else if ((c == 's' || c == 'z' || c == 'y' || c == 'w') && *format == '*') {
            format++;
        }
        break;
    case 'O':
        if (*format == '!' || *format == '?' || *format == '&') {
            format++;
            (void)va_arg(*va, void*);  // type, predicate or converter
        }
        (void)va_arg(*va, void*);
        break;
    case '(':
        // The group itself takes no argument; its members are skipped one by one, recursing for
        // inner groups.
        for (;;) {
            if (*format == ')') break;
            if (end_of_format(*format)) return "Unmatched left paren in format string";
            if (const char* msg = skipitem(&format, va, flags)) return msg;
        }
        format++;
        break;
    case ')':
        return "Unmatched right paren in format string";
    default:
        return "impossible<bad format char>";
    }
    *p_format = format;
    return nullptr;
}

// ---- The three parsers ----------------------------------------------------------------------

int vgetargs1(ZvObject* args, const char* format, va_list* va, int flags, bool compat) {
    const char* formatsave = format;
    const char* fname = nullptr;
    const char* message = nullptr;
    int min = -1, max = 0, level = 0;
    // Only depth 0 counts, and a group is one argument. For "s|es#(ii):f" min is 1 and max is 3:
    // s, es# and the group, with f as the function name.
    for (bool end = false; !end;) {
        char c = *format++;
        switch (c) {
        case '(':
            if (level == 0) max++;
            // Groups can be at most 29 deep after this check, so the last position goes into
            // levels[28] and its terminating 0 into levels[29], within the 32 entries.
            if (++level >= kMaxNesting)
                Zv_FatalError("too many tuple nesting levels in argument format string");
            break;
        case ')':
            if (level == 0) Zv_FatalError("excess ')' in getargs format");
            level--;
            break;
        case '\0':
            end = true;
            break;
        case ':':
            fname = format;
            end = true;
            break;
        case ';':
            message = format;
            end = true;
            break;
        default:
            if (level == 0) {
                if (is_alpha(c)) {
                    if (c != 'e') max++;
                } else if (c == '|') {
                    // Arguments counted so far are required and those after the bar optional.
                    min = max;
                }
            }
            break;
        }
    }
    if (level != 0) Zv_FatalError("missing ')' in getargs format");
    // Without a bar at depth 0 every argument is required.
    if (min < 0) min = max;
    format = formatsave;

    Cleanup cleanup;
    Parser parser{va, flags, &cleanup};
    int levels[kLevels] = {};
    char msgbuf[256];

    // Old-style call: args is the object itself, so the format may describe no argument or exactly
    // one required one.
    if (compat) {
        if (max == 0) {
            if (!args) return 1;
            char buf[256];
            ZvOS_snprintf(buf, sizeof buf, "%.200s%s takes no arguments", fname ? fname : "function",
                          fname ? "()" : "");
            ZvErr_SetString(ZvExc_TypeError, buf);
            return 0;
        }
        if (min == 1 && max == 1) {
            if (!args) {
                char buf[256];
                ZvOS_snprintf(buf, sizeof buf, "%.200s%s takes at least one argument",
                              fname ? fname : "function", fname ? "()" : "");
                ZvErr_SetString(ZvExc_TypeError, buf);
                return 0;
            }
            const char* msg = parser.convertitem(args, &format, levels, msgbuf, sizeof msgbuf);
            if (!msg) return cleanup.finish(1);
            // Argument number 0 makes the message say "argument" without a number, as there is
            // only one.
            seterror(0, msg, levels, fname, message);
            return cleanup.finish(0);
        }
        ZvErr_SetString(ZvExc_SystemError, "old style getargs format uses new features");
        return 0;
    }

    if (!args || !ZvTuple_Check(args)) {
        ZvErr_SetString(ZvExc_SystemError, "new style getargs format but argument is not a tuple");
        return 0;
    }
    Zv_ssize_t len = ZvTuple_GET_SIZE(args);
    // Checked before any unit runs, so returning directly is fine: the clean-up list is still
    // empty. A message after ';' replaces the generated one here too.
    if (len < min || len > max) {
        if (!message) {
            int n = len < min ? min : max;
            ZvOS_snprintf(msgbuf, sizeof msgbuf, "%.150s%s takes %s %d argument%s (%ld given)",
                          fname ? fname : "function", fname ? "()" : "",
                          min == max ? "exactly" : len < min ? "at least" : "at most", n,
                          n == 1 ? "" : "s", static_cast<long>(len));
            message = msgbuf;
        }
        ZvErr_SetString(ZvExc_TypeError, message);
        return 0;
    }
    for (Zv_ssize_t i = 0; i < len; i++) {
        // The bar stands between units and convertitem does not know it, so it is passed over
        // here.
        if (*format == '|') format++;
        const char* msg =
            parser.convertitem(ZvTuple_GET_ITEM(args, i), &format, levels, msgbuf, sizeof msgbuf);
        if (msg) {
            seterror(static_cast<int>(i + 1), msg, levels, fname, message);
            return cleanup.finish(0);
        }
    }
    // With fewer arguments than max, format may stop at a bar or an optional unit, whose outputs
    // stay untouched. Anything else is a stray marker: "i#" with one argument stops at '#' and is
    // reported.
    char c = *format;
    if (c != '\0' && !is_alpha(c) && c != '(' && c != '|' && c != ':' && c != ';') {
        char buf[256];
        ZvOS_snprintf(buf, sizeof buf, "bad format string: %.200s", formatsave);
        ZvErr_SetString(ZvExc_SystemError, buf);
        return cleanup.finish(0);
    }
    return cleanup.finish(1);
}

// Entry i of kwlist names unit i of the format at depth 0, and a null pointer ends the list. Each
// entry is looked up by name and then by position. nkeywords counts the keywords not yet matched,
// which decides when the parse may stop early and whether unknown names remain.
int vgetargskeywords(ZvObject* args, ZvObject* keywords, const char* format, char** kwlist,
                     va_list* va, int flags) {
    const char* fname = std::strchr(format, ':');
    const char* custom = nullptr;
    if (fname) {
        fname++;
    } else if ((custom = std::strchr(format, ';'))) {
        custom++;
    }
    int len = 0;
    while (kwlist[len]) len++;
    Zv_ssize_t nargs = ZvTuple_GET_SIZE(args);
    Zv_ssize_t nkeywords = keywords ? ZvDict_Size(keywords) : 0;
    char buf[512];
    // More arguments than names cannot all be matched, so this is refused before anything is
    // converted.
    if (nargs + nkeywords > len) {
        ZvOS_snprintf(buf, sizeof buf, "%s%s takes at most %d argument%s (%d given)",
                      fname ? fname : "function", fname ? "()" : "", len, len == 1 ? "" : "s",
                      static_cast<int>(nargs + nkeywords));
        ZvErr_SetString(ZvExc_TypeError, buf);
        return 0;
    }

    Cleanup cleanup;
    Parser parser{va, flags, &cleanup};
    int levels[kLevels] = {};
    char msgbuf[512];
    // Until a bar is met every index is below min, so every argument is required.
    int min = INT_MAX;
    for (int i = 0; i < len; i++) {
        const char* keyword = kwlist[i];
        if (*format == '|') {
            min = i;
            format++;
        }
        // kwlist still has a name but the format has no unit left, which is a mistake in the
        // calling code and so a RuntimeError.
        if (end_of_format(*format)) {
            ZvOS_snprintf(buf, sizeof buf, "More keyword list entries (%d) than format specifiers (%d)",
                          len, i);
            ZvErr_SetString(ZvExc_RuntimeError, buf);
            return cleanup.finish(0);
        }
        ZvObject* current = nullptr;
        if (nkeywords) current = ZvDict_GetItemString(keywords, keyword);
        if (current) {
            // Counted as matched before the position test. If i is below nargs, the same parameter
            // was given twice, and the call is refused.
            --nkeywords;
            if (i < nargs) {
                ZvOS_snprintf(buf, sizeof buf, "Argument given by name ('%s') and position (%d)",
                              keyword, i + 1);
                ZvErr_SetString(ZvExc_TypeError, buf);
                return cleanup.finish(0);
            }
        } else if (nkeywords && ZvErr_Occurred()) {
            return cleanup.finish(0);
        } else if (i < nargs) {
            current = ZvTuple_GET_ITEM(args, i);
        }
        if (current) {
            const char* msg = parser.convertitem(current, &format, levels, msgbuf, sizeof msgbuf);
            if (msg) {
                seterror(i + 1, msg, levels, fname, custom);
                return cleanup.finish(0);
            }
            continue;
        }
        if (i < min) {
            ZvOS_snprintf(buf, sizeof buf, "Required argument '%s' (pos %d) not found", keyword, i + 1);
            ZvErr_SetString(ZvExc_TypeError, buf);
            return cleanup.finish(0);
        }
        // Nothing more to fill: the outputs of the remaining optional units stay as they are.
        if (!nkeywords) return cleanup.finish(1);
        // Keywords are still unmatched, so the walk goes on to later names. The absent unit's
        // output locations must be taken from va, or the next unit would write into them.
        if (const char* msg = skipitem(&format, va, flags)) {
            ZvOS_snprintf(buf, sizeof buf, "%s: '%s'", msg, format);
            ZvErr_SetString(ZvExc_RuntimeError, buf);
            return cleanup.finish(0);
        }
    }
    // The names ran out while units remain. A bar is tolerated here because it may end a format
    // whose arguments are all required.
    if (!end_of_format(*format) && *format != '|') {
        ZvOS_snprintf(buf, sizeof buf,
                      "more argument specifiers than keyword list entries (remaining format:'%s')",
                      format);
        ZvErr_SetString(ZvExc_RuntimeError, buf);
        return cleanup.finish(0);
    }
    // Some keyword matched no entry, and the scan finds which. With names a and b, format "|ii"
    // and the keyword c, both units are skipped, nkeywords stays 1 and 'c' is reported.
    if (nkeywords > 0) {
        Zv_ssize_t pos = 0;
        ZvObject *key, *value;
        while (ZvDict_Next(keywords, &pos, &key, &value)) {
            if (!ZvUnicode_Check(key)) {
                ZvErr_SetString(ZvExc_TypeError, "keywords must be strings");
                return cleanup.finish(0);
            }
            const char* ks = _ZvUnicode_AsString(key);
            if (!ks) return cleanup.finish(0);
            bool match = false;
            for (int i = 0; i < len && !match; i++) match = std::strcmp(ks, kwlist[i]) == 0;
            if (!match) {
                ZvOS_snprintf(buf, sizeof buf, "'%s' is an invalid keyword argument for this function",
                              ks);
                ZvErr_SetString(ZvExc_TypeError, buf);
                return cleanup.finish(0);
            }
        }
    }
    return cleanup.finish(1);
}

// Shared check for the four keyword entry points. kwargs may be null, but a null or wrongly typed
// value elsewhere is an internal error, as vgetargskeywords uses these without testing.
int keywords_call(ZvObject* args, ZvObject* kwargs, const char* format, char** kwlist,
                  va_list* va, int flags) {
    if (!args || !ZvTuple_Check(args) || (kwargs && !ZvDict_Check(kwargs)) || !format || !kwlist) {
        ZV_BAD_INTERNAL_CALL();
        return 0;
    }
    return vgetargskeywords(args, kwargs, format, kwlist, va, flags);
}

}  // namespace

namespace zv {

// Expects l to be outside min..max. With l = 3, min = 1 and max = 2 the text reads "at most 2
// arguments, got 3"; with min equal to max the bound word is left out. A null name selects the
// wording for an unpacked tuple.
void arg_count_error(const char* name, Zv_ssize_t l, Zv_ssize_t min, Zv_ssize_t max) {
    const char* bound = min == max ? "" : l < min ? "at least " : "at most ";
    Zv_ssize_t n = l < min ? min : max;
    char buf[256];
    if (name)
        ZvOS_snprintf(buf, sizeof buf, "%s expected %s%zd arguments, got %zd", name, bound, n, l);
    else
        ZvOS_snprintf(buf, sizeof buf, "unpacked tuple should have %s%zd elements, but has %zd", bound, n, l);
    ZvErr_SetString(ZvExc_TypeError, buf);
}

}  // namespace zv

extern "C" {

// Returns 1 on success or 0 with an exception set. Lengths after '#' are written through int*, so
// the caller's length variables must be int.
int ZvArg_ParseTuple(ZvObject* args, const char* format, ...) {
    va_list va;
    va_start(va, format);
    int r = vgetargs1(args, format, &va, 0, false);
    va_end(va);
    return r;
}

// Same parse with kSizeT set: the caller's length variables must be Zv_ssize_t.
int _ZvArg_ParseTuple_SizeT(ZvObject* args, const char* format, ...) {
    va_list va;
    va_start(va, format);
    int r = vgetargs1(args, format, &va, kSizeT, false);
    va_end(va);
    return r;
}

int ZvArg_VaParse(ZvObject* args, const char* format, va_list va) {
    va_list lva;
    // The parser needs the address of a va_list. Where that type is an array, a parameter of it
    // has decayed to a pointer and its address has the wrong type, so a local copy is used; the
    // copy also has to be ended here.
    va_copy(lva, va);
    int r = vgetargs1(args, format, &lva, 0, false);
    va_end(lva);
    return r;
}

int _ZvArg_VaParse_SizeT(ZvObject* args, const char* format, va_list va) {
    va_list lva;
    va_copy(lva, va);
    int r = vgetargs1(args, format, &lva, kSizeT, false);
    va_end(lva);
    return r;
}

// Parses one object instead of a tuple: compat is true, so a format with several arguments or
// optional ones is refused with SystemError.
int ZvArg_Parse(ZvObject* arg, const char* format, ...) {
    va_list va;
    va_start(va, format);
    int r = vgetargs1(arg, format, &va, 0, true);
    va_end(va);
    return r;
}

int _ZvArg_Parse_SizeT(ZvObject* arg, const char* format, ...) {
    va_list va;
    va_start(va, format);
    int r = vgetargs1(arg, format, &va, kSizeT, true);
    va_end(va);
    return r;
}

int ZvArg_ParseTupleAndKeywords(ZvObject* args, ZvObject* kwargs, const char* format,
                                char** kwlist, ...) {
    va_list va;
    va_start(va, kwlist);
    // The variable arguments are read in format order, not in the order the keywords were given.
    int r = keywords_call(args, kwargs, format, kwlist, &va, 0);
    va_end(va);
    return r;
}

int _ZvArg_ParseTupleAndKeywords_SizeT(ZvObject* args, ZvObject* kwargs, const char* format,
                                       char** kwlist, ...) {
    va_list va;
    va_start(va, kwlist);
    int r = keywords_call(args, kwargs, format, kwlist, &va, kSizeT);
    va_end(va);
    return r;
}

// Works on a copy of va for the same reason as ZvArg_VaParse.
int ZvArg_VaParseTupleAndKeywords(ZvObject* args, ZvObject* kwargs, const char* format,
                                  char** kwlist, va_list va) {
    va_list lva;
    va_copy(lva, va);
    int r = keywords_call(args, kwargs, format, kwlist, &lva, 0);
    va_end(lva);
    return r;
}

int _ZvArg_VaParseTupleAndKeywords_SizeT(ZvObject* args, ZvObject* kwargs, const char* format,
                                         char** kwlist, va_list va) {
    va_list lva;
    va_copy(lva, va);
    int r = keywords_call(args, kwargs, format, kwlist, &lva, kSizeT);
    va_end(lva);
    return r;
}

// Stores the tuple's items without a format or type checks. The variable arguments must be max
// addresses of ZvObject*.
int ZvArg_UnpackTuple(ZvObject* args, const char* name, Zv_ssize_t min, Zv_ssize_t max, ...) {
    if (!args || !ZvTuple_Check(args)) {
        ZvErr_SetString(ZvExc_SystemError, "ZvArg_UnpackTuple() argument list is not a tuple");
        return 0;
    }
    Zv_ssize_t l = ZvTuple_GET_SIZE(args);
    if (l < min || l > max) {
        zv::arg_count_error(name, l, min, max);
        return 0;
    }
    va_list va;
    va_start(va, max);
    // Stops at the tuple's length, so the outputs for absent optional items keep what the caller
    // put there. The items are stored without taking references.
    for (Zv_ssize_t i = 0; i < l; i++) *va_arg(va, ZvObject**) = ZvTuple_GET_ITEM(args, i);
    va_end(va);
    return 1;
}

// Returns 1 when no keywords were given, whether kwargs is null or an empty dict, and 0 with an
// exception otherwise.
int _ZvArg_NoKeywords(const char* funcname, ZvObject* kwargs) {
    if (!kwargs) return 1;
    // Anything but an exact dict, including a dict subclass, counts as an internal error and not
    // as a mistake in the call.
    if (!ZvDict_CheckExact(kwargs)) {
        ZV_BAD_INTERNAL_CALL();
        return 0;
    }
    if (ZvDict_Size(kwargs) == 0) return 1;
    char buf[256];
    ZvOS_snprintf(buf, sizeof buf, "%s does not take keyword arguments", funcname);
    ZvErr_SetString(ZvExc_TypeError, buf);
    return 0;
}

}  // extern "C"
