// The _apiprobe module: self-checks that exercise the executable's extension interface
// from native code (containers, numbers, strings, codecs, capsules, argument parsing,
// threads and pending calls). Each check returns None, or raises _apiprobe.error naming
// what went wrong; a few functions echo what the argument parser produced.
#include <sys/time.h>

#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "method_table.hpp"
#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

using zv::kw_fn;

// The exception class behind _apiprobe.error. It is null until ZvInit__apiprobe creates it, so no
// check may run before that. The checks reach it through raiseTestError or use it directly.
ZvObject* TestError = nullptr;

// Sets TestError to "test_name: msg" and returns a null pointer, so a check can fail in one
// statement with "return raiseTestError(...)". An exception that is already pending is replaced,
// which is why some callers clear theirs first.
ZvObject* raiseTestError(const char* test_name, const char* msg) {
    char buf[2048];
    // The 50 spare bytes cover the ": " separator and the terminator. The longest accepted pair is
    // 1998 characters, which needs 2001 bytes of the 2048. Longer input gets a fixed message
    // instead of a cut one.
    if (std::strlen(test_name) + std::strlen(msg) > sizeof buf - 50) {
        ZvErr_SetString(TestError, "internal error msg too large");
    } else {
        std::snprintf(buf, sizeof buf, "%s: %s", test_name, msg);
        ZvErr_SetString(TestError, buf);
    }
    return nullptr;
}

// Raises the given exception class with the argument tuple (0, 1, ..., num_args - 1). With
// num_args 3 the exception gets the arguments (0, 1, 2). A null result is the expected outcome
// here, since raising is the purpose.
ZvObject* apiprobe_raise_exception(ZvObject*, ZvObject* args) {
    ZvObject* exc;
    int num_args;
    if (!ZvArg_ParseTuple(args, "Oi:raise_exception", &exc, &num_args)) return nullptr;
    Ref exc_args = Ref::steal(ZvTuple_New(num_args));
    if (!exc_args) return nullptr;
    for (int i = 0; i < num_args; ++i) {
        ZvObject* v = ZvLong_FromLong(i);
        if (!v) return nullptr;
        // The tuple slot takes over the reference to v, so v is not released here. If a later int
        // cannot be made, exc_args gives up the tuple and the items stored so far.
        ZvTuple_SET_ITEM(exc_args.get(), i, v);
    }
    ZvErr_SetObject(exc, exc_args.get());
    return nullptr;
}

// ZvErr_NoMemory sets the exception and its null result is passed straight on, so the caller sees
// a MemoryError although no allocation failed.
ZvObject* apiprobe_raise_memoryerror(ZvObject*, ZvObject*) { return ZvErr_NoMemory(); }

// The configured sizes of the C types, as the compiler gives them for this build.
#define ZV_CHECK_SIZEOF(name, type)                                                                      \
    if (name != sizeof(type)) {                                                                          \
        ZvErr_Format(TestError, "%.200s #define == %d but sizeof(%.200s) == %d", #name, static_cast<int>(name), \
                     #type, static_cast<int>(sizeof(type)));                                             \
        return nullptr;                                                                                  \
    }

// These constants come from compiler macros, while ZV_CHECK_SIZEOF compares them with sizeof of
// the real type. The macro also prints the constant's name through #name, so renaming one changes
// the error text.
constexpr int SIZEOF_SHORT = __SIZEOF_SHORT__;
constexpr int SIZEOF_INT = __SIZEOF_INT__;
constexpr int SIZEOF_LONG = __SIZEOF_LONG__;
constexpr int SIZEOF_VOID_P = __SIZEOF_POINTER__;
constexpr int SIZEOF_TIME_T = __SIZEOF_LONG__;  // time_t is a long on this platform
constexpr int SIZEOF_LONG_LONG = __SIZEOF_LONG_LONG__;

// Each macro use expands to an if that returns null from this function on a mismatch, so the first
// wrong size ends the check and the later ones are not looked at.
ZvObject* apiprobe_test_config(ZvObject*, ZvObject*) {
    ZV_CHECK_SIZEOF(SIZEOF_SHORT, short);
    ZV_CHECK_SIZEOF(SIZEOF_INT, int);
    ZV_CHECK_SIZEOF(SIZEOF_LONG, long);
    ZV_CHECK_SIZEOF(SIZEOF_VOID_P, void*);
    ZV_CHECK_SIZEOF(SIZEOF_TIME_T, time_t);
    ZV_CHECK_SIZEOF(SIZEOF_LONG_LONG, long long);
    Zv_RETURN_NONE;
}

#undef ZV_CHECK_SIZEOF

// Fills a list with 0..29, reverses it in place and expects slot i to hold 29 - i: slot 0 holds 29
// and slot 29 holds 0.
ZvObject* apiprobe_test_list_api(ZvObject*, ZvObject*) {
    constexpr int NLIST = 30;
    Ref list = Ref::steal(ZvList_New(NLIST));
    if (!list) return nullptr;
    for (int i = 0; i < NLIST; ++i) {
        ZvObject* anint = ZvLong_FromLong(i);
        if (!anint) return nullptr;
        // A new list of NLIST has empty slots, and this store moves the reference into one of
        // them. All slots must be filled before ZvList_Reverse and the reads below.
        ZvList_SET_ITEM(list.get(), i, anint);
    }
    if (ZvList_Reverse(list.get()) < 0) return nullptr;
    for (int i = 0; i < NLIST; ++i) {
        if (ZvLong_AsLong(ZvList_GET_ITEM(list.get(), i)) != NLIST - 1 - i)
            return raiseTestError("test_list_api", "reverse screwed up");
    }
    Zv_RETURN_NONE;
}

// 0 when walking a dict of count items visits them all while every value is replaced.
int test_dict_inner(int count) {
    Ref dict = Ref::steal(ZvDict_New());
    if (!dict) return -1;
    for (int i = 0; i < count; i++) {
        Ref v = Ref::steal(ZvLong_FromLong(i));
        // The same int serves as key and value. ZvDict_SetItem leaves the caller's reference
        // alone, so v still releases its own at the end of each round.
        if (!v || ZvDict_SetItem(dict.get(), v.get(), v.get()) < 0) return -1;
    }
    // The position is owned by the walk: it must start at 0 and is moved on by ZvDict_Next alone.
    // The k and v it yields are borrowed and are not released here.
    Zv_ssize_t pos = 0;
    ZvObject *k, *v;
    int iterations = 0;
    while (ZvDict_Next(dict.get(), &pos, &k, &v)) {
        iterations++;
        // The value is read before it is replaced, because the store below may drop the dict's
        // reference to v.
        long i = ZvLong_AsLong(v) + 1;
        Ref o = Ref::steal(ZvLong_FromLong(i));
        if (!o) return -1;
        // Stores under a key that the dict already holds, so the number of entries stays the same
        // during the walk. Adding or removing keys here would break the condition that the check
        // is about.
        if (ZvDict_SetItem(dict.get(), k, o.get()) < 0) return -1;
    }
    // Catches both a walk that ends early and one that visits an entry twice, since either makes
    // the count differ. With count 0 the loop body never runs and 0 equals 0.
    if (iterations != count) {
        ZvErr_SetString(TestError, "test_dict_iteration: dict iteration went wrong ");
        return -1;
    }
    return 0;
}

// Runs the walk for dicts of 0 to 199 entries, so the empty dict and many different fill levels
// are covered. The exception set by test_dict_inner is passed on unchanged.
ZvObject* apiprobe_test_dict_iteration(ZvObject*, ZvObject*) {
    for (int i = 0; i < 200; i++)
        if (test_dict_inner(i) < 0) return nullptr;
    Zv_RETURN_NONE;
}

// Frees the object's memory and nothing else. It suits the types below because their instances
// hold no references in fields of their own; a type that gains an object field needs a destroy
// function that releases it first.
void bare_destroy(ZvObject* o) { ZvObject_Free(o); }

// A minimal type that sets no tp_hash and is not readied at module start.
// apiprobe_test_lazy_hash_inheritance needs it in that state to see hashing ready the type on
// demand.
ZvTypeInstance _HashInheritanceTester_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "hashinheritancetester",
    .tp_basicsize = sizeof(ZvObject),
    .tp_destroy = bare_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_new = ZvType_GenericNew,
};

// Checks that making an instance leaves the type unreadied and that the first hash readies it. A
// filled tp_dict is the sign of a readied type. The type stays readied afterwards, so the check
// does its work once per process and later calls return None at once.
ZvObject* apiprobe_test_lazy_hash_inheritance(ZvObject*, ZvObject*) {
    ZvTypeInstance* type = &_HashInheritanceTester_Type;
    if (type->tp_dict) Zv_RETURN_NONE;  // readied by an earlier run
    Ref obj = Ref::steal(_ZvObject_New(type));
    if (!obj) {
        // Drops the original exception so that the caller sees the check's own message in its
        // place.
        ZvErr_Clear();
        return raiseTestError("test_lazy_hash_inheritance", "failed to create object");
    }
    // This must come before the hash call. If creating the object had already readied the type,
    // the test after hashing would prove nothing.
    if (type->tp_dict) return raiseTestError("test_lazy_hash_inheritance", "type initialised too soon");
    Zv_hash_t hash = ZvObject_Hash(obj.get());
    // A result of -1 counts as failure only together with a pending exception, so both are tested.
    if (hash == -1 && ZvErr_Occurred()) {
        ZvErr_Clear();
        return raiseTestError("test_lazy_hash_inheritance", "could not hash object");
    }
    if (!type->tp_dict) return raiseTestError("test_lazy_hash_inheritance", "type not initialised by hash()");
    // Once readied, the type must have inherited its hash function. It is compared with the slot
    // of ZvType_Type, which is expected to hold the same inherited function.
    if (type->tp_hash != ZvType_Type.tp_hash)
        return raiseTestError("test_lazy_hash_inheritance", "unexpected hash function");
    Zv_RETURN_NONE;
}

// A buffer request that fails for any flags. It leaves the view untouched and reports the failure
// through the exception and -1.
int broken_buffer_getbuffer(ZvObject*, ZvBufferView*, int) {
    ZvErr_SetString(TestError, "test_broken_memoryview: expected error in bf_getbuffer");
    return -1;
}

// Only the get function is given. No buffer is ever handed out by this type, so there is nothing
// for a release function to do.
ZvBufferSlots memoryviewtester_as_buffer = {broken_buffer_getbuffer, nullptr};

ZvTypeInstance _MemoryViewTester_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "memoryviewtester",
    .tp_basicsize = sizeof(ZvObject),
    .tp_destroy = bare_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_buffer_slots = &memoryviewtester_as_buffer,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_new = ZvType_GenericNew,
};

// Succeeds when building a memoryview over the failing object yields null. A non-null result means
// the error from broken_buffer_getbuffer got lost on the way.
ZvObject* apiprobe_test_broken_memoryview(ZvObject*, ZvObject*) {
    Ref obj = Ref::steal(_ZvObject_New(&_MemoryViewTester_Type));
    if (!obj) return nullptr;
    Ref res = Ref::steal(ZvMemoryView_FromObject(obj.get()));
    if (res) return raiseTestError("test_broken_memoryview", "memoryview() didn't raise an Exception");
    // The exception was expected, so it must be cleared before None is returned. Which exception
    // it was is not checked.
    ZvErr_Clear();
    Zv_RETURN_NONE;
}

// The round trips of a signed and an unsigned 64-bit C type through ints, and their
// overflow errors. Sign and Unsigned name the C types; the four functions convert.
template <class Signed, class Unsigned, ZvObject* (*FromSigned)(Signed), ZvObject* (*FromUnsigned)(Unsigned),
          Signed (*AsSigned)(ZvObject*), Unsigned (*AsUnsigned)(ZvObject*)>
ZvObject* test_long_api_inner(const char* test_name) {
    // Binds the test name, so the long and long long instantiations report failures under their
    // own names.
    auto fail = [test_name](const char* msg) { return raiseTestError(test_name, msg); };
    Unsigned base = 1;
    // Walks the powers of two 1, 2, 4, ..., 2^63. In the 65th round the bit has been shifted out
    // of the 64-bit type and base is 0, which brings in the values around zero.
    for (int i = 0; i < 65; ++i, base <<= 1) {
        for (int j = 0; j < 6; ++j) {
            Unsigned uin = j < 3 ? base : static_cast<Unsigned>(-static_cast<Signed>(base));
            // Adds -1, 0 or 1, so each power is tested with its neighbours. For base 8, j = 0..2
            // gives 7, 8, 9, and j = 3..5 gives -9, -8, -7 as unsigned values modulo 2^64.
            uin += static_cast<Unsigned>(static_cast<Signed>(j % 3) - 1);
            Ref pyresult = Ref::steal(FromUnsigned(uin));
            if (!pyresult) return fail("unsigned unexpected null result");
            Unsigned uout = AsUnsigned(pyresult.get());
            // All ones is also a legal value, for example base 0 with j = 0. Only a pending
            // exception tells an error from that result.
            if (uout == static_cast<Unsigned>(-1) && ZvErr_Occurred()) return fail("unsigned unexpected -1 result");
            if (uout != uin) return fail("unsigned output != input");
            // The same 64 bits are read again as a signed number, so one loop covers both pairs of
            // conversions. Here -1 is a legal value too, hence the second look at ZvErr_Occurred.
            Signed in = static_cast<Signed>(uin);
            pyresult = Ref::steal(FromSigned(in));
            if (!pyresult) return fail("signed unexpected null result");
            Signed out = AsSigned(pyresult.get());
            if (out == -1 && ZvErr_Occurred()) return fail("signed unexpected -1 result");
            if (out != in) return fail("signed output != input");
        }
    }
    // From here on the values lie just outside the range of the C type. Each step expects the
    // error value -1 and an OverflowError, and clears the error before the next step so that it
    // cannot be mistaken for a new one.
    Ref num = Ref::steal(ZvLong_FromLong(-1));
    if (!num) return fail("unexpected NULL from ZvLong_FromLong");
    Unsigned uout = AsUnsigned(num.get());
    if (uout != static_cast<Unsigned>(-1)) return fail("ZvLong_AsUnsignedXXX(-1) didn't complain");
    if (!ZvErr_ExceptionMatches(ZvExc_OverflowError))
        return fail("ZvLong_AsUnsignedXXX(-1) raised something other than OverflowError");
    ZvErr_Clear();

    Ref one = Ref::steal(ZvLong_FromLong(1));
    Ref shift = Ref::steal(ZvLong_FromLong(64));
    if (!one || !shift) return fail("unexpected NULL from ZvLong_FromLong");
    // 1 << 64 is 2^64, the first value above the unsigned range. The fixed shift of 64 ties this
    // function to 64-bit C types; a narrower type would need its own width here.
    num = Ref::steal(ZvNumber_Lshift(one.get(), shift.get()));
    if (!num) return fail("unexpected NULL from ZvNumber_Lshift");
    uout = AsUnsigned(num.get());
    if (uout != static_cast<Unsigned>(-1)) return fail("ZvLong_AsUnsignedXXX(2**NBITS) didn't complain");
    if (!ZvErr_ExceptionMatches(ZvExc_OverflowError))
        return fail("ZvLong_AsUnsignedXXX(2**NBITS) raised something other than OverflowError");
    ZvErr_Clear();

    // Halves the previous number to get 2^63, one more than the largest signed value 2^63 - 1. num
    // is carried from step to step, so the order of these blocks matters.
    num = Ref::steal(ZvNumber_Rshift(num.get(), one.get()));
    if (!num) return fail("unexpected NULL from ZvNumber_Rshift");
    Signed out = AsSigned(num.get());
    if (out != -1) return fail("ZvLong_AsXXX(2**(NBITS-1)) didn't complain");
    if (!ZvErr_ExceptionMatches(ZvExc_OverflowError))
        return fail("ZvLong_AsXXX(2**(NBITS-1)) raised something other than OverflowError");
    ZvErr_Clear();

    // -2^63 itself still fits the signed type, so one more is subtracted to get -2^63 - 1, the
    // first value below the range.
    num = Ref::steal(ZvNumber_Negative(num.get()));
    if (!num) return fail("unexpected NULL from ZvNumber_Negative");
    num = Ref::steal(ZvNumber_Subtract(num.get(), one.get()));
    if (!num) return fail("unexpected NULL from ZvNumber_Subtract");
    out = AsSigned(num.get());
    if (out != -1) return fail("ZvLong_AsXXX(-2**(NBITS-1)-1) didn't complain");
    if (!ZvErr_ExceptionMatches(ZvExc_OverflowError))
        return fail("ZvLong_AsXXX(-2**(NBITS-1)-1) raised something other than OverflowError");
    ZvErr_Clear();
    Zv_RETURN_NONE;
}

// Runs the shared checks on the long conversions. The template arguments alternate signed and
// unsigned, first the two functions that make ints and then the two that read them.
ZvObject* apiprobe_test_long_api(ZvObject*, ZvObject*) {
    return test_long_api_inner<long, unsigned long, ZvLong_FromLong, ZvLong_FromUnsignedLong, ZvLong_AsLong,
                               ZvLong_AsUnsignedLong>("test_long_api");
}

ZvObject* apiprobe_test_longlong_api(ZvObject*, ZvObject*) {
    return test_long_api_inner<long long, unsigned long long, ZvLong_FromLongLong, ZvLong_FromUnsignedLongLong,
                               ZvLong_AsLongLong, ZvLong_AsUnsignedLongLong>("test_longlong_api");
}

// Checks bit count and sign against a table. The count is that of the magnitude, without a sign
// bit: 4 is 100 in binary and has 3 bits, and so has -4. Zero has 0 bits and sign 0.
ZvObject* apiprobe_test_long_numbits(ZvObject*, ZvObject*) {
    struct {
        long input;
        size_t nbits;
        int sign;
    } testcases[] = {{0, 0, 0},          {1L, 1, 1},          {-1L, 1, -1},        {2L, 2, 1},
                     {-2L, 2, -1},       {3L, 2, 1},          {-3L, 2, -1},        {4L, 3, 1},
                     {-4L, 3, -1},       {0x7fffL, 15, 1},    {-0x7fffL, 15, -1},  {0xffffL, 16, 1},
                     {-0xffffL, 16, -1}, {0xfffffffL, 28, 1}, {-0xfffffffL, 28, -1}};
    for (const auto& t : testcases) {
        Ref plong = Ref::steal(ZvLong_FromLong(t.input));
        if (!plong) return nullptr;
        size_t nbits = _ZvLong_NumBits(plong.get());
        int sign = _ZvLong_Sign(plong.get());
        if (nbits != t.nbits) return raiseTestError("test_long_numbits", "wrong result for _ZvLong_NumBits");
        if (sign != t.sign) return raiseTestError("test_long_numbits", "wrong result for _ZvLong_Sign");
    }
    Zv_RETURN_NONE;
}

// Checks that both ZvLong_AsUnsignedLongMask and the "k" format keep the low bits of an int that
// is too large for unsigned long, instead of raising an overflow error.
ZvObject* apiprobe_test_k_code(ZvObject*, ZvObject*) {
    Ref tuple = Ref::steal(ZvTuple_New(1));
    if (!tuple) return nullptr;
    // 24 hex digits F are 96 one bits. Cut to the low 64 bits they are still all ones, which
    // equals ULONG_MAX.
    ZvObject* num = ZvLong_FromString("FFFFFFFFFFFFFFFFFFFFFFFF", nullptr, 16);
    if (!num) return nullptr;
    unsigned long value = ZvLong_AsUnsignedLongMask(num);
    if (value != ULONG_MAX)
        return raiseTestError("test_k_code", "ZvLong_AsUnsignedLongMask() returned wrong value for long 0xFFF...FFF");
    ZvTuple_SET_ITEM(tuple.get(), 0, num);
    // Resetting value keeps the result of the direct conversion from passing as the result of the
    // parser.
    value = 0;
    if (!ZvArg_ParseTuple(tuple.get(), "k:test_k_code", &value)) return nullptr;
    if (value != ULONG_MAX) return raiseTestError("test_k_code", "k code returned wrong value for long 0xFFF...FFF");

    // The low 64 bits of the magnitude are 0x42. Reduction modulo 2^64 keeps the sign's effect, so
    // the result is 2^64 - 0x42, the same bits as -0x42.
    num = ZvLong_FromString("-FFFFFFFF000000000000000042", nullptr, 16);
    if (!num) return nullptr;
    value = ZvLong_AsUnsignedLongMask(num);
    if (value != static_cast<unsigned long>(-0x42))
        return raiseTestError("test_k_code", "ZvLong_AsUnsignedLongMask() returned wrong value for long 0xFFF...FFF");
    // ZvTuple_SET_ITEM overwrites the slot without releasing what was there, so the first number
    // is released by hand before the second takes its place.
    Zv_DECREF(ZvTuple_GET_ITEM(tuple.get(), 0));
    ZvTuple_SET_ITEM(tuple.get(), 0, num);
    value = 0;
    if (!ZvArg_ParseTuple(tuple.get(), "k:test_k_code", &value)) return nullptr;
    if (value != static_cast<unsigned long>(-0x42))
        return raiseTestError("test_k_code", "k code returned wrong value for long -0xFFF..000042");
    Zv_RETURN_NONE;
}

ZvObject* apiprobe_test_empty_argparse(ZvObject*, ZvObject*) {
    // An empty format with an empty argument tuple, with and without keywords.
    char* kwlist[] = {nullptr};
    Ref tuple = Ref::steal(ZvTuple_New(0));
    if (!tuple) return nullptr;
    if (!ZvArg_ParseTuple(tuple.get(), "|:test_empty_argparse")) return nullptr;
    Ref dict = Ref::steal(ZvDict_New());
    if (!dict) return nullptr;
    // The keyword list holds just its terminator, matching a format with no codes. Both the dict
    // and the tuple are empty, so the parser has to accept a call with nothing to store.
    if (!ZvArg_ParseTupleAndKeywords(tuple.get(), dict.get(), "|:test_empty_argparse", kwlist)) return nullptr;
    Zv_RETURN_NONE;
}

// Passes b by keyword and leaves out a, which comes before it. The parser has to step over the
// first "C" together with its output pointer; otherwise the value for b would land in the wrong
// variable.
ZvObject* apiprobe_test_skipped_keyword_codes(ZvObject*, ZvObject*) {
    char* keywords[] = {const_cast<char*>("a"), const_cast<char*>("b"), nullptr};
    Ref tuple = Ref::steal(ZvTuple_New(0));
    Ref dict = Ref::steal(ZvDict_New());
    Ref b = Ref::steal(ZvUnicode_FromString("b"));
    if (!tuple || !dict || !b || ZvDict_SetItemString(dict.get(), "b", b.get()) < 0) return nullptr;
    // -1 is not a character, so a_val still being -1 shows that the parser did not write to it.
    // b_val must become the code of 'b'.
    int a_val = -1, b_val = -1;
    if (!ZvArg_ParseTupleAndKeywords(tuple.get(), dict.get(), "|CC", keywords, &a_val, &b_val)) return nullptr;
    if (a_val != -1) return raiseTestError("test_skipped_keyword_codes", "C format code not skipped properly");
    if (b_val != 'b') return raiseTestError("test_skipped_keyword_codes", "C format code returned wrong value");
    Zv_RETURN_NONE;
}

// Asks for the string form of a null pointer twice and returns both results as a pair, leaving the
// judgement to the caller. ZvTuple_Pack takes references of its own, as o1 and o2 still release
// theirs.
ZvObject* apiprobe_test_null_strings(ZvObject*, ZvObject*) {
    Ref o1 = Ref::steal(ZvObject_Str(nullptr));
    Ref o2 = Ref::steal(ZvObject_Str(nullptr));
    if (!o1 || !o2) return nullptr;
    return ZvTuple_Pack(2, o1.get(), o2.get());
}

// Formats the number 1 with each integer conversion and expects the text "1".
ZvObject* apiprobe_test_string_from_format(ZvObject*, ZvObject*) {
    struct {
        const char* format;
        const char* failure;
    } cases[] = {{"%d", "%d failed at 1"},   {"%ld", "%ld failed at 1"}, {"%zd", "%zd failed at 1"},
                 {"%u", "%u failed at 1"},   {"%lu", "%lu failed at 1"}, {"%zu", "%zu failed at 1"}};
    for (const auto& c : cases) {
        Ref result;
        // The argument is variadic, so its C type must be exactly the one the format reads. The
        // branches exist to pass 1 as int, long, Zv_ssize_t and so on; the last branch serves
        // "%zu".
        if (std::strcmp(c.format, "%d") == 0) result = Ref::steal(ZvUnicodeUCS2_FromFormat(c.format, 1));
        else if (std::strcmp(c.format, "%ld") == 0) result = Ref::steal(ZvUnicodeUCS2_FromFormat(c.format, 1L));
        else if (std::strcmp(c.format, "%zd") == 0)
            result = Ref::steal(ZvUnicodeUCS2_FromFormat(c.format, static_cast<Zv_ssize_t>(1)));
        else if (std::strcmp(c.format, "%u") == 0) result = Ref::steal(ZvUnicodeUCS2_FromFormat(c.format, 1U));
        else if (std::strcmp(c.format, "%lu") == 0) result = Ref::steal(ZvUnicodeUCS2_FromFormat(c.format, 1UL));
        else result = Ref::steal(ZvUnicodeUCS2_FromFormat(c.format, static_cast<size_t>(1)));
        if (!result) return nullptr;
        if (ZvUnicode_CompareWithASCIIString(result.get(), "1") != 0)
            return raiseTestError("test_string_from_format", c.failure);
    }
    Zv_RETURN_NONE;
}

// Does nothing by itself. What matters is its entry in apiprobe_functions, which is the one there
// that carries a docstring.
ZvObject* apiprobe_test_with_docstring(ZvObject*, ZvObject*) { Zv_RETURN_NONE; }

// Parses good texts to exact values and expects ValueError for bad ones. The bad texts have
// leading or trailing whitespace or trailing letters, so the whole text has to be a number when no
// end pointer is passed.
ZvObject* apiprobe_test_string_to_double(ZvObject*, ZvObject*) {
    struct {
        const char* text;
        double value;
    } good[] = {{"0.1", 0.1}, {"1.234", 1.234}, {"-1.35", -1.35}, {".1e01", 1.0}, {"2.e-2", 0.02}};
    for (const auto& g : good) {
        double result = ZvOS_string_to_double(g.text, nullptr, nullptr);
        if (result == -1.0 && ZvErr_Occurred()) return nullptr;
        // An exact comparison is intended: the parser must give the same double as the compiler
        // does for the literal, with no tolerance.
        if (result != g.value) {
            char msg[100];
            std::snprintf(msg, sizeof msg, "conversion of %s to float failed", g.text);
            return raiseTestError("test_string_to_double", msg);
        }
    }
    const char* bad[] = {" 0.1", "\t\n-3", ".123 ", "3\n", "123abc"};
    for (const char* text : bad) {
        double result = ZvOS_string_to_double(text, nullptr, nullptr);
        if (result == -1.0 && ZvErr_Occurred()) {
            // An exception of another kind is not swallowed: it stays set and goes to the caller
            // as it is. Only ValueError counts as the expected refusal.
            if (!ZvErr_ExceptionMatches(ZvExc_ValueError)) return nullptr;
            ZvErr_Clear();
            continue;
        }
        char msg[100];
        std::snprintf(msg, sizeof msg, "conversion of %s didn't raise ValueError", text);
        return raiseTestError("test_string_to_double", msg);
    }
    Zv_RETURN_NONE;
}

ZvObject* apiprobe_test_unicode_compare_with_ascii(ZvObject*, ZvObject*) {
    // The explicit length 4 keeps the embedded zero unit in the string. A length taken from the
    // terminator would give 3, and the comparison below would then rightly be equal.
    Ref py_s = Ref::steal(ZvUnicode_FromStringAndSize("str\0", 4));
    if (!py_s) return nullptr;
    if (ZvUnicode_CompareWithASCIIString(py_s.get(), "str") == 0) {
        ZvErr_SetString(TestError, "Zelvan string ending in NULL should not compare equal to c string.");
        return nullptr;
    }
    Zv_RETURN_NONE;
}

// The capsule checks: the destructor counts its calls and records the first mismatch.
const char capsule_name[] = "capsule name";
// The capsule checks compare these arrays by address, not by content. The same array must
// therefore be used when a value is set and when it is compared.
const char capsule_pointer[] = "capsule pointer";
const char capsule_context[] = "capsule context";
// Points to a string literal or is null, so it is never freed. It and the call count are shared
// with capsule_destructor and have to be reset before each round of checks.
const char* capsule_error = nullptr;
int capsule_destructor_call_count = 0;

// Serves both as the real destructor of a capsule and as a plain function that the checks call on
// a live one. It cannot raise or return a result, so it reports through capsule_error and the call
// count.
void capsule_destructor(ZvObject* o) {
    capsule_destructor_call_count++;
    if (ZvCapsule_GetContext(o) != capsule_context) capsule_error = "context did not match in destructor!";
    else if (ZvCapsule_GetDestructor(o) != capsule_destructor)
        capsule_error = "destructor did not match in destructor!  (woah!)";
    else if (ZvCapsule_GetName(o) != capsule_name) capsule_error = "name did not match in destructor!";
    else if (ZvCapsule_GetPointer(o, capsule_name) != capsule_pointer)
        capsule_error = "pointer did not match in destructor!";
}

// Names a capsule published by another module. The two parts are joined as "module.attribute" for
// ZvCapsule_Import, while the module name alone is used to try the import first.
struct KnownCapsule {
    const char* module;
    const char* attribute;
};

// Checks capsules in three stages: one set up by its constructor, one whose fields are all
// replaced through setters, and those that known modules publish. The asserts on a wrong name
// recur in the last two stages.
ZvObject* apiprobe_test_capsule(ZvObject*, ZvObject*) {
    const char* error = nullptr;
    // Calls the destructor function by hand first, which checks the fields while the capsule is
    // alive and brings the count to 1. Then it gives up the capsule's reference, which must run
    // the destructor again and bring the count to 2. On success the object is gone.
    auto check_destructor = [&](ZvObject* object) -> bool {
        capsule_error = nullptr;
        capsule_destructor_call_count = 0;
        capsule_destructor(object);
        if (capsule_destructor_call_count != 1 && !capsule_error) capsule_error = "destructor not called!";
        if (capsule_error) {
            error = capsule_error;
            return false;
        }
        Zv_DECREF(object);
        if (capsule_destructor_call_count != 2) {
            error = "destructor not called!";
            return false;
        }
        return true;
    };
    ZvObject* object = ZvCapsule_New(const_cast<char*>(capsule_pointer), capsule_name, capsule_destructor);
    if (!object) return nullptr;
    ZvCapsule_SetContext(object, const_cast<char*>(capsule_context));
    if (!check_destructor(object)) {
        Zv_DECREF(object);
        return raiseTestError("test_capsule", error);
    }

    char buffer[256];
    // Starts with a pointer, a name and a destructor that all differ from the expected ones. If
    // one of the setters below had no effect, the comparison in capsule_destructor would find it.
    // Only the address of buffer matters; its bytes are not read.
    object = ZvCapsule_New(buffer, "ignored", nullptr);
    if (!object) return nullptr;
    ZvCapsule_SetPointer(object, const_cast<char*>(capsule_pointer));
    ZvCapsule_SetName(object, capsule_name);
    ZvCapsule_SetDestructor(object, capsule_destructor);
    ZvCapsule_SetContext(object, const_cast<char*>(capsule_context));
    capsule_error = nullptr;
    capsule_destructor_call_count = 0;
    capsule_destructor(object);
    if (capsule_error || capsule_destructor_call_count != 1) {
        error = capsule_error ? capsule_error : "destructor not called!";
        Zv_DECREF(object);
        return raiseTestError("test_capsule", error);
    }
    // Asking with a name that does not match must return null and set an exception. Both are
    // tested, and the exception is cleared afterwards because it was expected.
    void* pointer = ZvCapsule_GetPointer(object, "the wrong name");
    if (!ZvErr_Occurred()) error = "ZvCapsule_GetPointer should have failed but did not!";
    else if (pointer == capsule_pointer) error = "ZvCapsule_GetPointer should not have returned the internal pointer!";
    else if (pointer) error = "ZvCapsule_GetPointer should have returned NULL pointer but did not!";
    ZvErr_Clear();
    // With the destructor removed, releasing the capsule must not call it. The count therefore has
    // to stay at the 1 left by the call made by hand.
    ZvCapsule_SetDestructor(object, nullptr);
    Zv_DECREF(object);
    if (!error && capsule_destructor_call_count != 1) error = "destructor called when it should not have been!";
    if (error) return raiseTestError("test_capsule", error);

    const KnownCapsule known[] = {
        {"_socket", "CAPI"}, {"_curses", "_C_API"}, {"dayclock", "dayclock_CAPI"}};
    for (const auto& k : known) {
        Ref module = Ref::steal(ZvImport_ImportModule(k.module));
        if (!module) {
            // A module that cannot be imported is passed over without an error, because not every
            // build or platform has all of them.
            ZvErr_Clear();
            continue;
        }
        char full[128];
        std::snprintf(full, sizeof full, "%s.%s", k.module, k.attribute);
        void* imported = ZvCapsule_Import(full, 0);
        if (!imported) {
            ZvErr_Clear();
            error = "ZvCapsule_GetPointer returned NULL unexpectedly!";
        } else {
            // Fetches the capsule object itself as well, since ZvCapsule_Import gives just the
            // pointer stored in it. The object is needed to repeat the query with a wrong name.
            Ref attr = Ref::steal(ZvObject_GetAttrString(module.get(), k.attribute));
            if (!attr) return nullptr;
            pointer = ZvCapsule_GetPointer(attr.get(), "the wrong name");
            if (!ZvErr_Occurred()) error = "ZvCapsule_GetPointer should have failed but did not!";
            else if (pointer == imported)
                error = "ZvCapsule_GetPointer should not have returned the internal pointer!";
            else if (pointer) error = "ZvCapsule_GetPointer should have returned NULL pointer but did not!";
            ZvErr_Clear();
        }
        if (error) {
            char msg[512];
            std::snprintf(msg, sizeof msg, "%s module: \"%s\" attribute: \"%s\"", error, k.module, k.attribute);
            return raiseTestError("test_capsule", msg);
        }
    }
    Zv_RETURN_NONE;
}

// Parses an int followed by a nested pair and returns the three numbers flat: the arguments (1,
// (2, 3)) give (1, 2, 3).
ZvObject* apiprobe_getargs_tuple(ZvObject*, ZvObject* args) {
    int a, b, c;
    if (!ZvArg_ParseTuple(args, "i(ii)", &a, &b, &c)) return nullptr;
    return Zv_BuildValue("iii", a, b, c);
}

// Parses five arguments with nested tuples, of which the first two are required, and returns the
// ten ints flat. Each may come by position or by name.
ZvObject* apiprobe_getargs_keywords(ZvObject*, ZvObject* args, ZvObject* kwargs) {
    char* keywords[] = {const_cast<char*>("arg1"), const_cast<char*>("arg2"), const_cast<char*>("arg3"),
                        const_cast<char*>("arg4"), const_cast<char*>("arg5"), nullptr};
    // -1 marks what the caller left out. For the arguments (1, 2), 3 the result is 1, 2, 3
    // followed by seven times -1.
    int int_args[10] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "(ii)i|(i(ii))(iii)i", keywords, &int_args[0], &int_args[1],
                                     &int_args[2], &int_args[3], &int_args[4], &int_args[5], &int_args[6],
                                     &int_args[7], &int_args[8], &int_args[9]))
        return nullptr;
    return Zv_BuildValue("iiiiiiiiii", int_args[0], int_args[1], int_args[2], int_args[3], int_args[4],
                         int_args[5], int_args[6], int_args[7], int_args[8], int_args[9]);
}

// One value parsed with one code, as an int.
template <class T, char Code, bool Unsigned>
ZvObject* getargs_one(ZvObject*, ZvObject* args) {
    T value;
    // Builds the one-letter format from the template argument. T must be the C type that the
    // parser writes for that letter, because the pointer is passed through a variadic call that
    // cannot check it.
    const char format[2] = {Code, '\0'};
    if (!ZvArg_ParseTuple(args, format, &value)) return nullptr;
    // Unsigned values take the unsigned route so that those above LLONG_MAX, possible with the "K"
    // code, do not turn negative.
    if constexpr (Unsigned) return ZvLong_FromUnsignedLongLong(static_cast<unsigned long long>(value));
    else return ZvLong_FromLongLong(static_cast<long long>(value));
}

// Parses 42 with the "L" code. value is set to -1 before each parse, so a parser that stores
// nothing is noticed.
ZvObject* apiprobe_test_L_code(ZvObject*, ZvObject*) {
    Ref tuple = Ref::steal(ZvTuple_New(1));
    if (!tuple) return nullptr;
    ZvObject* num = ZvLong_FromLong(42);
    if (!num) return nullptr;
    ZvTuple_SET_ITEM(tuple.get(), 0, num);
    long long value = -1;
    if (!ZvArg_ParseTuple(tuple.get(), "L:test_L_code", &value)) return nullptr;
    if (value != 42) return raiseTestError("test_L_code", "L code returned wrong value for long 42");
    value = -1;
    if (!ZvArg_ParseTuple(tuple.get(), "L:test_L_code", &value)) return nullptr;
    if (value != 42) return raiseTestError("test_L_code", "L code returned wrong value for int 42");
    Zv_RETURN_NONE;
}

// errors stays null when the second argument is missing and is handed on as null. The result or
// the exception of the codec call goes to the caller unchanged.
ZvObject* apiprobe_codec_incrementalencoder(ZvObject*, ZvObject* args) {
    const char* encoding;
    const char* errors = nullptr;
    if (!ZvArg_ParseTuple(args, "s|s:test_incrementalencoder", &encoding, &errors)) return nullptr;
    return ZvCodec_IncrementalEncoder(encoding, errors);
}

ZvObject* apiprobe_codec_incrementaldecoder(ZvObject*, ZvObject* args) {
    const char* encoding;
    const char* errors = nullptr;
    if (!ZvArg_ParseTuple(args, "s|s:test_incrementaldecoder", &encoding, &errors)) return nullptr;
    return ZvCodec_IncrementalDecoder(encoding, errors);
}

// Passes a string with a non-ASCII character to the "s" and "z" codes and expects both to accept
// it. The bytes they deliver are not compared.
ZvObject* apiprobe_test_s_code(ZvObject*, ZvObject*) {
    Ref tuple = Ref::steal(ZvTuple_New(1));
    if (!tuple) return nullptr;
    // The escape \xea ends at the letter t, which is no hex digit, so the literal is the four
    // bytes t, 0xEA, t, e, matching the length 4.
    ZvObject* obj = ZvUnicode_DecodeLatin1("t\xeate", 4, nullptr);
    if (!obj) return nullptr;
    ZvTuple_SET_ITEM(tuple.get(), 0, obj);
    const char* value;
    if (!ZvArg_ParseTuple(tuple.get(), "s:test_s_code1", &value)) return nullptr;
    if (!ZvArg_ParseTuple(tuple.get(), "z:test_s_code2", &value)) return nullptr;
    Zv_RETURN_NONE;
}

// Checks that "u" gives the address of the string's own unit buffer, not a copy, and that "u#"
// adds the length. The pointer is valid while the tuple keeps obj alive.
ZvObject* apiprobe_test_u_code(ZvObject*, ZvObject*) {
    Ref tuple = Ref::steal(ZvTuple_New(1));
    if (!tuple) return nullptr;
    ZvObject* obj = ZvUnicode_FromString("test");
    if (!obj) return nullptr;
    ZvTuple_SET_ITEM(tuple.get(), 0, obj);
    const ZvCodeUnit* value = nullptr;
    if (!ZvArg_ParseTuple(tuple.get(), "u:test_u_code", &value)) return nullptr;
    if (value != ZvUnicode_AS_UNICODE(obj)) return raiseTestError("test_u_code", "u code returned wrong value for u'test'");
    value = nullptr;
    int len = -1;
    if (!ZvArg_ParseTuple(tuple.get(), "u#:test_u_code", &value, &len)) return nullptr;
    if (value != ZvUnicode_AS_UNICODE(obj) || len != ZvUnicode_GET_SIZE(obj))
        return raiseTestError("test_u_code", "u# code returned wrong values for u'test'");
    Zv_RETURN_NONE;
}

// Like the "u" check, but with None as the second argument, which the "Z" codes must turn into a
// null pointer and, for "Z#", a length of 0.
ZvObject* apiprobe_test_Z_code(ZvObject*, ZvObject*) {
    Ref tuple = Ref::steal(ZvTuple_New(2));
    if (!tuple) return nullptr;
    ZvObject* obj = ZvUnicode_FromString("test");
    if (!obj) return nullptr;
    ZvTuple_SET_ITEM(tuple.get(), 0, obj);
    // The tuple will release its items when it goes, so None needs a reference of its own before
    // it is stored.
    Zv_INCREF(Zv_None);
    ZvTuple_SET_ITEM(tuple.get(), 1, Zv_None);
    const ZvCodeUnit* value1 = nullptr;
    // A non-null start value that is never dereferenced. It shows that the parser really wrote
    // null for None and did not just leave the variable alone.
    const ZvCodeUnit* value2 = reinterpret_cast<const ZvCodeUnit*>(1);
    if (!ZvArg_ParseTuple(tuple.get(), "ZZ:test_Z_code", &value1, &value2)) return nullptr;
    if (value1 != ZvUnicode_AS_UNICODE(obj)) return raiseTestError("test_Z_code", "Z code returned wrong value for 'test'");
    if (value2 != nullptr) return raiseTestError("test_Z_code", "Z code returned wrong value for None");
    value1 = nullptr;
    value2 = reinterpret_cast<const ZvCodeUnit*>(1);
    int len1 = -1, len2 = -1;
    if (!ZvArg_ParseTuple(tuple.get(), "Z#Z#:test_Z_code", &value1, &len1, &value2, &len2)) return nullptr;
    if (value1 != ZvUnicode_AS_UNICODE(obj) || len1 != ZvUnicode_GET_SIZE(obj))
        return raiseTestError("test_Z_code", "Z# code returned wrong values for 'test'");
    if (value2 != nullptr || len2 != 0) return raiseTestError("test_Z_code", "Z# code returned wrong values for None'");
    Zv_RETURN_NONE;
}

ZvObject* apiprobe_test_widechar(ZvObject*, ZvObject*) {
    // U+10ABCD lies above U+FFFF, so it does not fit one 16-bit unit. The four UTF-8 bytes carry
    // the bits 0x100000 + 0xA000 + 0xBC0 + 0xD, which is the same code point, and both routes must
    // build equal strings.
    const wchar_t wtext[2] = {static_cast<wchar_t>(0x10ABCD), 0};
    const char utf8[] = "\xf4\x8a\xaf\x8d";
    Ref wide = Ref::steal(ZvUnicode_FromWideChar(wtext, 1));
    if (!wide) return nullptr;
    Ref fromutf8 = Ref::steal(ZvUnicode_DecodeUTF8(utf8, 4, nullptr));
    if (!fromutf8) return nullptr;
    if (ZvUnicode_GET_SIZE(wide.get()) != ZvUnicode_GET_SIZE(fromutf8.get()))
        return raiseTestError("test_widechar", "wide string and utf8 string have different length");
    // The comparison returns 0 when the strings do not differ. Testing for anything but 0 also
    // treats a failed comparison as a failed check.
    if (ZvObject_RichCompareBool(wide.get(), fromutf8.get(), ZV_CMP_NOT_EQUAL) != 0)
        return raiseTestError("test_widechar", "wide string and utf8 string are different");
    Zv_RETURN_NONE;
}

// The thread checks: the callable is called in new threads and in this one, with and
// without the global lock, through the GIL-state calls.
struct ThreadCheck {
    // Borrowed from the argument tuple of apiprobe_test_thread_state, which waits for its threads
    // before it returns, so the callable outlives their use of it.
    ZvObject* callable;
    // Used as a signal: the starter holds it while a thread runs, and the thread releases it as
    // its last step.
    ZvThreadLock done;
};

// Calls the callable from the current thread, whether or not that thread holds the global lock;
// the Ensure and Release pair must match. An exception is not cleared here, so that
// apiprobe_test_thread_state can look for it afterwards.
void make_call(ZvObject* callable) {
    ZvGILState_STATE s = ZvGILState_Ensure();
    ZvObject* r = ZvObject_CallFunction(callable, nullptr);
    Zv_XDECREF(r);
    ZvGILState_Release(s);
}

void make_call_from_thread(void* arg) {
    ThreadCheck* check = static_cast<ThreadCheck*>(arg);
    {
        ZvGILState_STATE s = ZvGILState_Ensure();
        ZvObject* r = ZvObject_CallFunction(check->callable, nullptr);
        Zv_XDECREF(r);
        // Errors of the other thread stay with it.
        ZvErr_Clear();
        ZvGILState_Release(s);
    }
    // Must come last. After this release the starting function may return, and check lives on its
    // stack. It also comes after the global lock has been given back, so the waiting thread can go
    // on.
    ZvThread_release_lock(check->done);
}

// Calls fn five times: in a new thread and here with the global lock held, here with it released,
// then again in a new thread and here with it released. An exception counts only for the calls
// made in this thread.
ZvObject* apiprobe_test_thread_state(ZvObject*, ZvObject* args) {
    ZvObject* fn;
    if (!ZvArg_ParseTuple(args, "O:test_thread_state", &fn)) return nullptr;
    if (!ZvCallable_Check(fn)) {
        ZvErr_Format(ZvExc_TypeError, "'%s' object is not callable", Zv_TYPE(fn)->tp_name);
        return nullptr;
    }
    ZvEval_InitThreads();
    ThreadCheck check = {fn, ZvThread_allocate_lock()};
    if (!check.done) return ZvErr_NoMemory();
    // Takes the lock in advance, so that the next acquire blocks until the first thread releases
    // it.
    ZvThread_acquire_lock(check.done, WAIT_LOCK);
    bool failed = false;
    ZvThread_start_new_thread(make_call_from_thread, &check);
    make_call(fn);
    // Remembers an error of the first call here, whatever the later calls do to the exception
    // state.
    failed = failed || ZvErr_Occurred();
    {
        // The global lock must be given up before the wait on done. The new thread needs it to
        // call fn, and waiting with it held would leave both threads stuck.
        ZvThreadState* ts = ZvEval_SaveThread();
        make_call(fn);
        // Waits for the first thread. The lock is then held again, which is the state the second
        // round needs before its thread starts.
        ZvThread_acquire_lock(check.done, WAIT_LOCK);
        ZvEval_RestoreThread(ts);
    }
    {
        ZvThreadState* ts = ZvEval_SaveThread();
        ZvThread_start_new_thread(make_call_from_thread, &check);
        make_call(fn);
        // Waits for the second thread. Past this point no thread uses check, so the lock can be
        // released and freed below.
        ZvThread_acquire_lock(check.done, WAIT_LOCK);
        ZvEval_RestoreThread(ts);
    }
    ZvThread_release_lock(check.done);
    ZvThread_free_lock(check.done);
    if (failed || ZvErr_Occurred()) return nullptr;
    Zv_RETURN_NONE;
}

// Runs later as a pending call and owns the reference that apiprobe_pending_threadfunc took, so it
// must release the callable whether the call worked or not. The -1 tells the caller that an
// exception is set.
int pending_callback(void* arg) {
    ZvObject* callable = static_cast<ZvObject*>(arg);
    ZvObject* r = ZvObject_CallFunction(callable, nullptr);
    Zv_DECREF(callable);
    Zv_XDECREF(r);
    return r ? 0 : -1;
}

ZvObject* apiprobe_pending_threadfunc(ZvObject*, ZvObject* args) {
    ZvObject* callable;
    if (!ZvArg_ParseTuple(args, "O", &callable)) return nullptr;
    // The reference must be taken before the call is queued, since the callback may run and
    // release it as soon as it is in the queue.
    Zv_INCREF(callable);
    int r;
    {
        // Queues the call with the global lock released, which shows that Zv_AddPendingCall works
        // without it.
        ZvThreadState* ts = ZvEval_SaveThread();
        r = Zv_AddPendingCall(pending_callback, callable);
        ZvEval_RestoreThread(ts);
    }
    if (r < 0) {
        // The call was not queued, so no callback will release the reference and it is taken back
        // here. False tells the caller to try again or give up; no exception is raised.
        Zv_DECREF(callable);
        Zv_RETURN_FALSE;
    }
    Zv_RETURN_TRUE;
}

void print_delta(int test, const timeval* s, const timeval* e) {
    long sec = e->tv_sec - s->tv_sec;
    long usec = e->tv_usec - s->tv_usec;
    // Borrows one second when the microseconds come out negative. From 1 s 900000 us to 3 s 100000
    // us the differences are 2 and -800000, which become 1 and 200000, printed as 1.200000s.
    if (usec < 0) {
        sec -= 1;
        usec += 1000000;
    }
    std::printf("Test %d: %d.%06ds\n", test, static_cast<int>(sec), static_cast<int>(usec));
}

// Times seven patterns of int use and prints a line for each to standard output. Nothing is
// judged, so None means just that the run finished.
ZvObject* apiprobe_profile_int(ZvObject*, ZvObject*) {
    timeval start, stop;
    // Ints made and released at once, small and not.
    for (int test = 1; test <= 2; test++) {
        // Test 1 makes the values 0..999 and test 2 the values 1000000..1000999, each 20000 times,
        // which gives 20 million ints per test.
        long base = test == 1 ? 0 : 1000000;
        gettimeofday(&start, nullptr);
        for (int k = 0; k < 20000; k++) {
            for (long i = 0; i < 1000; i++) {
                ZvObject* single = ZvLong_FromLong(base + i);
                Zv_XDECREF(single);
            }
        }
        gettimeofday(&stop, nullptr);
        print_delta(test, &start, &stop);
    }
    // Arrays of ints made, then released together.
    struct {
        // Rounds times count gives the number of ints made: 20 million in tests 3 and 4 and 10
        // million in test 5. The first two differ in how many are alive at once, 1000 against a
        // million.
        int test;
        int rounds;
        long count;
        long base;
    } arrays[] = {{3, 20000, 1000, 1000000}, {4, 20, 1000000, 1000000}, {5, 10, 1000000, 1000}};
    for (const auto& a : arrays) {
        ZvObject** multiple = static_cast<ZvObject**>(ZvMem_Malloc(sizeof(ZvObject*) * a.count));
        if (!multiple) return ZvErr_NoMemory();
        gettimeofday(&start, nullptr);
        for (int k = 0; k < a.rounds; k++) {
            // All ints of a round are alive together before the first is released, unlike in tests
            // 1 and 2. A failed creation leaves a null slot, which Zv_XDECREF accepts.
            for (long i = 0; i < a.count; i++) multiple[i] = ZvLong_FromLong(a.base + i);
            for (long i = 0; i < a.count; i++) Zv_XDECREF(multiple[i]);
        }
        gettimeofday(&stop, nullptr);
        ZvMem_Free(multiple);
        print_delta(a.test, &start, &stop);
    }
    // Additions.
    for (int test = 6; test <= 7; test++) {
        // Adds 1 + 1 in test 6 and 1000 + 1000 in test 7. The operand is made once outside the
        // timed part, so the loop measures the addition and the release of its result.
        Ref op1 = Ref::steal(ZvLong_FromLong(test == 6 ? 1 : 1000));
        if (!op1) return nullptr;
        gettimeofday(&start, nullptr);
        for (int i = 0; i < 10000000; i++) {
            ZvObject* result = ZvNumber_Add(op1.get(), op1.get());
            Zv_XDECREF(result);
        }
        gettimeofday(&stop, nullptr);
        print_delta(test, &start, &stop);
    }
    Zv_RETURN_NONE;
}

// Hands both objects to ZvTraceBack_Print without checks of its own; a wrong type or a failing
// write shows up as the exception that call sets.
ZvObject* apiprobe_traceback_print(ZvObject*, ZvObject* args) {
    ZvObject* traceback;
    ZvObject* file;
    if (!ZvArg_ParseTuple(args, "OO:traceback_print", &traceback, &file)) return nullptr;
    if (ZvTraceBack_Print(traceback, file) < 0) return nullptr;
    Zv_RETURN_NONE;
}

ZvObject* apiprobe_exception_print(ZvObject*, ZvObject* args) {
    ZvObject* value;
    if (!ZvArg_ParseTuple(args, "O:exception_print", &value)) return nullptr;
    // The type test must come first, because the traceback lookup and the display below treat
    // value as an exception instance.
    if (!ZvExceptionInstance_Check(value)) {
        ZvErr_Format(ZvExc_TypeError, "an exception instance is required");
        return nullptr;
    }
    // An exception that was never raised may have no traceback; the null held by tb is then passed
    // on as it is.
    Ref tb = Ref::steal(ZvException_GetTraceback(value));
    ZvErr_Display(reinterpret_cast<ZvObject*>(Zv_TYPE(value)), value, tb.get());
    Zv_RETURN_NONE;
}

// The second converter keeps what the first produced (with one more reference) and fails.
ZvObject* str1 = nullptr;

// Gets the address of the variable that the first converter filled. The extra reference keeps the
// object alive after the parser cleans up, and returning 0 makes the parser fail at this point.
int failing_converter(ZvObject*, void* arg) {
    ZvObject** str2 = static_cast<ZvObject**>(arg);
    Zv_INCREF(*str2);
    str1 = *str2;
    return 0;
}

// Measures what the argument parser does with a converted object when a later converter fails. It
// returns the reference count left after the clean-up: 1 when the converter made a new object and
// the parser released it, one more if the parser kept its reference.
ZvObject* apiprobe_argparsing(ZvObject*, ZvObject* args) {
    ZvObject* str2 = nullptr;
    // str1 outlives a call, so it is reset to keep the object test below from seeing a value of an
    // earlier run.
    str1 = nullptr;
    if (!ZvArg_ParseTuple(args, "O&O&", ZvUnicodeUCS2_FSConverter, &str2, failing_converter, &str2)) {
        if (!str1) return nullptr;  // the second converter never ran
        // The parser has released its own reference: what is left is ours.
        ZvObject* result = ZvLong_FromSsize_t(Zv_REFCNT(str1));
        Zv_CLEAR(str1);
        // The parse failure was provoked on purpose, so its exception is dropped before a normal
        // result is returned.
        ZvErr_Clear();
        return result;
    }
    Zv_RETURN_NONE;
}


// The flags must fit each function's signature: a function with a third parameter goes through
// kw_fn and carries METH_WITH_KEYWORDS. Each getargs_ entry is one instance of getargs_one for the
// letter in its name. The null entry ends the table.
ZvMethodEntry apiprobe_functions[] = {
    {"raise_exception", apiprobe_raise_exception, METH_POSITIONAL, nullptr},
    {"raise_memoryerror", apiprobe_raise_memoryerror, METH_NO_ARGS, nullptr},
    {"test_config", apiprobe_test_config, METH_NO_ARGS, nullptr},
    {"test_list_api", apiprobe_test_list_api, METH_NO_ARGS, nullptr},
    {"test_dict_iteration", apiprobe_test_dict_iteration, METH_NO_ARGS, nullptr},
    {"test_lazy_hash_inheritance", apiprobe_test_lazy_hash_inheritance, METH_NO_ARGS, nullptr},
    {"test_broken_memoryview", apiprobe_test_broken_memoryview, METH_NO_ARGS, nullptr},
    {"test_long_api", apiprobe_test_long_api, METH_NO_ARGS, nullptr},
    {"test_longlong_api", apiprobe_test_longlong_api, METH_NO_ARGS, nullptr},
    {"test_long_numbits", apiprobe_test_long_numbits, METH_NO_ARGS, nullptr},
    {"test_k_code", apiprobe_test_k_code, METH_NO_ARGS, nullptr},
    {"test_empty_argparse", apiprobe_test_empty_argparse, METH_NO_ARGS, nullptr},
    {"test_skipped_keyword_codes", apiprobe_test_skipped_keyword_codes, METH_NO_ARGS, nullptr},
    {"test_null_strings", apiprobe_test_null_strings, METH_NO_ARGS, nullptr},
    {"test_string_from_format", apiprobe_test_string_from_format, METH_NO_ARGS, nullptr},
    {"test_with_docstring", apiprobe_test_with_docstring, METH_NO_ARGS, "This is a pretty normal docstring."},
    {"test_string_to_double", apiprobe_test_string_to_double, METH_NO_ARGS, nullptr},
    {"test_unicode_compare_with_ascii", apiprobe_test_unicode_compare_with_ascii, METH_NO_ARGS, nullptr},
    {"test_capsule", apiprobe_test_capsule, METH_NO_ARGS, nullptr},
    {"getargs_tuple", apiprobe_getargs_tuple, METH_POSITIONAL, nullptr},
    {"getargs_keywords", kw_fn(apiprobe_getargs_keywords), METH_POSITIONAL | METH_WITH_KEYWORDS, nullptr},
    {"getargs_b", getargs_one<unsigned char, 'b', true>, METH_POSITIONAL, nullptr},
    {"getargs_B", getargs_one<unsigned char, 'B', true>, METH_POSITIONAL, nullptr},
    {"getargs_H", getargs_one<unsigned short, 'H', true>, METH_POSITIONAL, nullptr},
    {"getargs_I", getargs_one<unsigned int, 'I', true>, METH_POSITIONAL, nullptr},
    {"getargs_k", getargs_one<unsigned long, 'k', true>, METH_POSITIONAL, nullptr},
    {"getargs_i", getargs_one<int, 'i', false>, METH_POSITIONAL, nullptr},
    {"getargs_l", getargs_one<long, 'l', false>, METH_POSITIONAL, nullptr},
    {"getargs_n", getargs_one<Zv_ssize_t, 'n', false>, METH_POSITIONAL, nullptr},
    {"getargs_L", getargs_one<long long, 'L', false>, METH_POSITIONAL, nullptr},
    {"getargs_K", getargs_one<unsigned long long, 'K', true>, METH_POSITIONAL, nullptr},
    {"test_L_code", apiprobe_test_L_code, METH_NO_ARGS, nullptr},
    {"codec_incrementalencoder", apiprobe_codec_incrementalencoder, METH_POSITIONAL, nullptr},
    {"codec_incrementaldecoder", apiprobe_codec_incrementaldecoder, METH_POSITIONAL, nullptr},
    {"test_s_code", apiprobe_test_s_code, METH_NO_ARGS, nullptr},
    {"test_u_code", apiprobe_test_u_code, METH_NO_ARGS, nullptr},
    {"test_Z_code", apiprobe_test_Z_code, METH_NO_ARGS, nullptr},
    {"test_widechar", apiprobe_test_widechar, METH_NO_ARGS, nullptr},
    {"_test_thread_state", apiprobe_test_thread_state, METH_POSITIONAL, nullptr},
    {"_pending_threadfunc", apiprobe_pending_threadfunc, METH_POSITIONAL, nullptr},
    {"profile_int", apiprobe_profile_int, METH_NO_ARGS, nullptr},
    {"traceback_print", apiprobe_traceback_print, METH_POSITIONAL, nullptr},
    {"exception_print", apiprobe_exception_print, METH_POSITIONAL, nullptr},
    {"argparsing", apiprobe_argparsing, METH_POSITIONAL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A type with one writable attribute of every member kind.
struct ZvStructMembersInstance {
    // Has to stay the first member, because instances are cast between this struct and ZvObject,
    // and test_structmembers_new clears exactly what follows the header.
    ZvObject ob_base;
    // A plain char that test_members exposes as a boolean. The constructor fills it through the
    // "b" code, like the byte next to it.
    char bool_member;
    signed char byte_member;
    unsigned char ubyte_member;
    short short_member;
    unsigned short ushort_member;
    int int_member;
    unsigned int uint_member;
    long long_member;
    unsigned long ulong_member;
    float float_member;
    double double_member;
    long long longlong_member;
    unsigned long long ulonglong_member;
};

// Ties each attribute name to a field by kind and offset. The kind must match the C type of the
// field, since it decides how many bytes are read and written there. The null entry ends the
// table.
ZvMemberEntry test_members[] = {
    {"T_BOOL", ZV_MEMBER_BOOL, offsetof(ZvStructMembersInstance, bool_member), 0, nullptr},
    {"T_BYTE", ZV_MEMBER_BYTE, offsetof(ZvStructMembersInstance, byte_member), 0, nullptr},
    {"T_UBYTE", ZV_MEMBER_UBYTE, offsetof(ZvStructMembersInstance, ubyte_member), 0, nullptr},
    {"T_SHORT", ZV_MEMBER_SHORT, offsetof(ZvStructMembersInstance, short_member), 0, nullptr},
    {"T_USHORT", ZV_MEMBER_USHORT, offsetof(ZvStructMembersInstance, ushort_member), 0, nullptr},
    {"T_INT", ZV_MEMBER_INT, offsetof(ZvStructMembersInstance, int_member), 0, nullptr},
    {"T_UINT", ZV_MEMBER_UINT, offsetof(ZvStructMembersInstance, uint_member), 0, nullptr},
    {"T_LONG", ZV_MEMBER_LONG, offsetof(ZvStructMembersInstance, long_member), 0, nullptr},
    {"T_ULONG", ZV_MEMBER_ULONG, offsetof(ZvStructMembersInstance, ulong_member), 0, nullptr},
    {"T_FLOAT", ZV_MEMBER_FLOAT, offsetof(ZvStructMembersInstance, float_member), 0, nullptr},
    {"T_DOUBLE", ZV_MEMBER_DOUBLE, offsetof(ZvStructMembersInstance, double_member), 0, nullptr},
    {"T_LONGLONG", ZV_MEMBER_LONGLONG, offsetof(ZvStructMembersInstance, longlong_member), 0, nullptr},
    {"T_ULONGLONG", ZV_MEMBER_ULONGLONG, offsetof(ZvStructMembersInstance, ulonglong_member), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The order must agree with the format letters and the addresses in test_structmembers_new: 13
// names for the 13 letters of "bbBhHiIlkfdLK". A new field needs an entry in all three, plus one
// in test_members.
char* structmembers_kwlist[] = {
    const_cast<char*>("T_BOOL"),   const_cast<char*>("T_BYTE"),     const_cast<char*>("T_UBYTE"),
    const_cast<char*>("T_SHORT"),  const_cast<char*>("T_USHORT"),   const_cast<char*>("T_INT"),
    const_cast<char*>("T_UINT"),   const_cast<char*>("T_LONG"),     const_cast<char*>("T_ULONG"),
    const_cast<char*>("T_FLOAT"),  const_cast<char*>("T_DOUBLE"),   const_cast<char*>("T_LONGLONG"),
    const_cast<char*>("T_ULONGLONG"), nullptr};

// Allocates an instance, clears its fields and lets the parser write straight into them. All
// arguments are optional and may come by position or by name.
ZvObject* test_structmembers_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwargs) {
    ZvStructMembersInstance* ob = reinterpret_cast<ZvStructMembersInstance*>(_ZvObject_New(type));
    if (!ob) return nullptr;
    // Zeroes all after the object header, which _ZvObject_New has already set up. Fields whose
    // arguments are left out therefore read as 0.
    std::memset(reinterpret_cast<char*>(ob) + sizeof(ZvObject), 0, sizeof *ob - sizeof(ZvObject));
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "|bbBhHiIlkfdLK", structmembers_kwlist, &ob->bool_member,
                                     &ob->byte_member, &ob->ubyte_member, &ob->short_member, &ob->ushort_member,
                                     &ob->int_member, &ob->uint_member, &ob->long_member, &ob->ulong_member,
                                     &ob->float_member, &ob->double_member, &ob->longlong_member,
                                     &ob->ulonglong_member)) {
        // Releasing the half-filled instance is enough here, since its fields are plain numbers.
        // The parser's exception stays set for the caller.
        Zv_DECREF(reinterpret_cast<ZvObject*>(ob));
        return nullptr;
    }
    return reinterpret_cast<ZvObject*>(ob);
}

// Its attributes come from test_members and are reached through the generic get and set functions,
// so reading and writing each kind of field can be tried from outside. bare_destroy fits because
// no field holds a reference.
ZvTypeInstance test_structmembersType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "test_structmembersType",
    .tp_basicsize = sizeof(ZvStructMembersInstance),
    .tp_destroy = bare_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_doc = "Type containing all structmember types",
    .tp_member_entries = test_members,
    .tp_new = test_structmembers_new,
};

ZvModuleDef apiprobe_module = {
    ZvModuleDefHead_INIT,
    "_apiprobe",
    nullptr,
    -1,
    apiprobe_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Builds the module: completes the static types, publishes the limits of the C types for
// comparison with parser results, and creates the error class. Returns null with the exception set
// if the module itself cannot be made.
extern "C" ZV_API ZvObject* ZvInit__apiprobe(void) {
    ZvObject* m = ZvModule_Create2(&apiprobe_module, ZV_API_VERSION);
    if (!m) return nullptr;
    // The three types stay unreadied: the lazy-readying check depends on it.
    ZvTypeInstance* unreadied[] = {&_HashInheritanceTester_Type, &_MemoryViewTester_Type, &test_structmembersType};
    // The static initialisers leave the type pointer of these objects null, so it is filled in
    // here, before an instance of them is made.
    for (ZvTypeInstance* t : unreadied)
        Zv_TYPE(t) = &ZvType_Type;
    // ZvModule_AddObject takes over the reference it is given. The fresh numbers below can be
    // passed directly, but a static type needs an extra reference first.
    Zv_INCREF(&test_structmembersType);
    ZvModule_AddObject(m, "test_structmembersType", reinterpret_cast<ZvObject*>(&test_structmembersType));
    ZvModule_AddObject(m, "CHAR_MAX", ZvLong_FromLong(CHAR_MAX));
    ZvModule_AddObject(m, "CHAR_MIN", ZvLong_FromLong(CHAR_MIN));
    ZvModule_AddObject(m, "UCHAR_MAX", ZvLong_FromLong(UCHAR_MAX));
    ZvModule_AddObject(m, "SHRT_MAX", ZvLong_FromLong(SHRT_MAX));
    ZvModule_AddObject(m, "SHRT_MIN", ZvLong_FromLong(SHRT_MIN));
    ZvModule_AddObject(m, "USHRT_MAX", ZvLong_FromLong(USHRT_MAX));
    ZvModule_AddObject(m, "INT_MAX", ZvLong_FromLong(INT_MAX));
    ZvModule_AddObject(m, "INT_MIN", ZvLong_FromLong(INT_MIN));
    ZvModule_AddObject(m, "UINT_MAX", ZvLong_FromUnsignedLong(UINT_MAX));
    ZvModule_AddObject(m, "LONG_MAX", ZvLong_FromLong(LONG_MAX));
    ZvModule_AddObject(m, "LONG_MIN", ZvLong_FromLong(LONG_MIN));
    // The unsigned conversion is needed because ULONG_MAX is above LONG_MAX and would become -1 as
    // a long.
    ZvModule_AddObject(m, "ULONG_MAX", ZvLong_FromUnsignedLong(ULONG_MAX));
    ZvModule_AddObject(m, "FLT_MAX", ZvFloat_FromDouble(FLT_MAX));
    ZvModule_AddObject(m, "FLT_MIN", ZvFloat_FromDouble(FLT_MIN));
    ZvModule_AddObject(m, "DBL_MAX", ZvFloat_FromDouble(DBL_MAX));
    ZvModule_AddObject(m, "DBL_MIN", ZvFloat_FromDouble(DBL_MIN));
    ZvModule_AddObject(m, "LLONG_MAX", ZvLong_FromLongLong(LLONG_MAX));
    ZvModule_AddObject(m, "LLONG_MIN", ZvLong_FromLongLong(LLONG_MIN));
    ZvModule_AddObject(m, "ULLONG_MAX", ZvLong_FromUnsignedLongLong(ULLONG_MAX));
    ZvModule_AddObject(m, "ZV_SSIZE_T_MAX", ZvLong_FromSsize_t(ZV_SSIZE_T_MAX));
    ZvModule_AddObject(m, "ZV_SSIZE_T_MIN", ZvLong_FromSsize_t(ZV_SSIZE_T_MIN));
    // Publishes the size of the header used for cycle-collected objects, so that size checks
    // outside this module can account for it.
    ZvModule_AddObject(m, "SIZEOF_ZVGC_HEAD", ZvLong_FromSsize_t(sizeof(ZvGCHeader)));
    Zv_INCREF(&ZvInstanceMethod_Type);
    ZvModule_AddObject(m, "instancemethod", reinterpret_cast<ZvObject*>(&ZvInstanceMethod_Type));
    // Keeps the class of an earlier run of this function, so an exception raised before and a
    // handler set up later refer to the same class.
    if (!TestError) TestError = ZvErr_NewException("_apiprobe.error", nullptr, nullptr);
    // The module gets a reference of its own, and the one in TestError remains for raiseTestError.
    // The X form accepts null in case the class could not be created.
    Zv_XINCREF(TestError);
    ZvModule_AddObject(m, "error", TestError);
    return m;
}
