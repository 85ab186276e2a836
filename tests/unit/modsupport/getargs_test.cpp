// Argument parsing: format units, counts and messages, groups, keywords, skipping and the
// clean-up of what earlier units acquired.
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "ref.hpp"
#include "modsupport/modsupport_support.hpp"
#include "support/runtime.hpp"

using zv::Ref;

namespace {

using modtest::take_error;

// Builds small argument tuples, runs the argument parser over them with one format string at a
// time, and compares the stored C values and the exact error text. Most checks follow one path:
// make objects held by Ref, pack them, call a ZvArg function, then read the outputs or call
// take_error. take_error also clears the pending exception, so a check that expects a failure has
// to call it before the next parse. Cases that depend on floats, sequences or buffers probe for
// them first and skip when they are absent. The converter tests share global counters, which are
// reset before use.
Ref pylong(long long v) { return Ref::steal(ZvLong_FromLongLong(v)); }
Ref str(const char* s) { return Ref::steal(ZvUnicode_FromString(s)); }
// Pack takes its own reference to o, so callers can pass the pointer of a Ref that goes on owning
// the object.
Ref tuple1(ZvObject* o) { return Ref::steal(ZvTuple_Pack(1, o)); }

// ---- Integer codes --------------------------------------------------------------------------

struct IntCase {
    // The first character doubles as the code handed to read_back, so the unit under test has to
    // come first in the string.
    const char* format;
    // A function rather than a ready object, so that the loop creates the argument itself and can
    // skip the case when creation fails.
    Ref (*arg)();
    long long stored;          // read back with the width of the code
    const char* error;         // nullptr: success
    // The address of the global exception variable, not its value; the loop dereferences it when
    // it compares classes.
    ZvObject** error_type;
};

// Reads the buffer with the C type that the format code writes, then widens to long long so that
// one table column can hold every expectation. Unsigned 64-bit results wrap on the way: after
// parsing -1 with 'k' the buffer holds the largest unsigned long, which comes back as -1.
long long read_back(char code, const unsigned char* out) {
    switch (code) {
    case 'b': case 'B': return *reinterpret_cast<const unsigned char*>(out);
    case 'h': return *reinterpret_cast<const short*>(out);
    case 'H': return *reinterpret_cast<const unsigned short*>(out);
    case 'i': return *reinterpret_cast<const int*>(out);
    case 'I': return *reinterpret_cast<const unsigned int*>(out);
    case 'n': return *reinterpret_cast<const Zv_ssize_t*>(out);
    case 'l': return *reinterpret_cast<const long*>(out);
    case 'k': return static_cast<long long>(*reinterpret_cast<const unsigned long*>(out));
    case 'L': return *reinterpret_cast<const long long*>(out);
    case 'K': return static_cast<long long>(*reinterpret_cast<const unsigned long long*>(out));
    }
    // No row expects this value, so a code missing from the switch shows up as a failed comparison
    // instead of passing by accident.
    return -12345;
}

TEST(GetArgsIntegers, RangesMasksAndRefusals) {
    // Lower-case 'b', 'h' and 'i' check the range, while 'B', 'H', 'I', 'k' and 'K' keep the low
    // bits. So 256 is refused by 'b', but 257 through 'B' stores 257 - 256 = 1, 65537 through 'H'
    // stores 1, and 2**32 + 5 through 'I' stores 5. The text after ':' becomes the "f() " prefix
    // in the parser's own messages; the last row has no name and so no prefix.
    const IntCase cases[] = {
        {"b:f", [] { return pylong(255); }, 255, nullptr, nullptr},
        {"b:f", [] { return pylong(-1); }, 0, "unsigned byte integer is less than minimum", &ZvExc_OverflowError},
        {"b:f", [] { return pylong(256); }, 0, "unsigned byte integer is greater than maximum", &ZvExc_OverflowError},
        {"B:f", [] { return pylong(257); }, 1, nullptr, nullptr},
        {"B:f", [] { return pylong(-1); }, 255, nullptr, nullptr},
        {"h:f", [] { return pylong(-32768); }, -32768, nullptr, nullptr},
        {"h:f", [] { return pylong(-32769); }, 0, "signed short integer is less than minimum", &ZvExc_OverflowError},
        {"h:f", [] { return pylong(32768); }, 0, "signed short integer is greater than maximum", &ZvExc_OverflowError},
        {"H:f", [] { return pylong(65537); }, 1, nullptr, nullptr},
        {"i:f", [] { return pylong(-2147483648LL); }, INT_MIN, nullptr, nullptr},
        {"i:f", [] { return pylong(2147483648LL); }, 0, "signed integer is greater than maximum", &ZvExc_OverflowError},
        {"i:f", [] { return pylong(-2147483649LL); }, 0, "signed integer is less than minimum", &ZvExc_OverflowError},
        {"I:f", [] { return pylong((1LL << 32) + 5); }, 5, nullptr, nullptr},
        {"l:f", [] { return pylong(-5); }, -5, nullptr, nullptr},
        {"n:f", [] { return pylong(1LL << 40); }, 1LL << 40, nullptr, nullptr},
        {"k:f", [] { return pylong(-1); }, -1, nullptr, nullptr},
        {"K:f", [] { return pylong(-2); }, -2, nullptr, nullptr},
        {"L:f", [] { return pylong(LLONG_MIN); }, LLONG_MIN, nullptr, nullptr},
        {"i:f", [] { return Ref::steal(ZvFloat_FromDouble(1.5)); }, 0, "integer argument expected, got float", &ZvExc_TypeError},
        {"n:f", [] { return Ref::steal(ZvFloat_FromDouble(1.5)); }, 0, "integer argument expected, got float", &ZvExc_TypeError},
        {"k:f", [] { return str("x"); }, 0, "f() argument 1 must be integer<k>, not str", &ZvExc_TypeError},
        {"K", [] { return Ref::steal(ZvFloat_FromDouble(1.5)); }, 0, "argument 1 must be integer<K>, not float", &ZvExc_TypeError},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.format);
        Ref arg = c.arg();
        if (!arg) {  // the float cases wait for the float type
            ZvErr_Clear();
            continue;
        }
        Ref args = tuple1(arg.get());
        // Zeroed and aligned for the widest code, since read_back reinterprets these bytes as
        // types up to eight bytes long.
        alignas(8) unsigned char out[16] = {};
        int ok = ZvArg_ParseTuple(args.get(), c.format, out);
        if (!c.error) {
            EXPECT_EQ(ok, 1) << take_error();
            EXPECT_EQ(read_back(c.format[0], out), c.stored);
        } else {
            EXPECT_EQ(ok, 0);
            // Filled by take_error with the class of the exception it cleared, so that message and
            // class are checked from a single fetch.
            ZvObject* type = nullptr;
            EXPECT_EQ(take_error(&type), c.error);
            EXPECT_EQ(type, *c.error_type);
        }
    }
}

TEST(GetArgsIntegers, LongLongDoesNotRefuseFloats) {
    Ref f = Ref::steal(ZvFloat_FromDouble(1.5));
    if (!f) GTEST_SKIP() << "the float type has not landed";
    Ref args = tuple1(f.get());
    long long out = 0;
    // Both outcomes are accepted. If the call fails, the message must differ from the one that 'i'
    // and 'n' give for a float, and reading it also clears the exception.
    if (!ZvArg_ParseTuple(args.get(), "L", &out)) {
        // Whatever the int conversion says, it is not the float refusal.
        EXPECT_NE(take_error(), "integer argument expected, got float");
    }
}

// ---- Text and object codes ------------------------------------------------------------------

TEST(GetArgsText, StringsAndTheirNulChecks) {
    // The length is passed explicitly because a builder that takes a C string would stop at the
    // zero in the middle.
    ZvCodeUnit units[] = {'a', 0, 'b'};
    Ref with_nul = Ref::steal(ZvUnicode_FromUnicode(units, 3));
    Ref args = tuple1(with_nul.get());
    const char* s = nullptr;
    // Plain "s" hands out a pointer without a length, so the caller could not see past an embedded
    // NUL; the parser refuses the string instead.
    EXPECT_EQ(ZvArg_ParseTuple(args.get(), "s:f", &s), 0);
    EXPECT_EQ(take_error(), "f() argument 1 must be string without null bytes, not str");

    // s# takes the UTF-8 form with its length, NULs included; int and size modes.
    int n = 0;
    // The plain entry point writes the '#' length as an int, and the _SizeT one further down
    // writes a Zv_ssize_t. The variable has to match the function that is called, or the write has
    // the wrong width.
    ASSERT_EQ(ZvArg_ParseTuple(args.get(), "s#", &s, &n), 1);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(std::memcmp(s, "a\0b", 3), 0);
    Zv_ssize_t n2 = 0;
    ASSERT_EQ(_ZvArg_ParseTuple_SizeT(args.get(), "s#", &s, &n2), 1);
    EXPECT_EQ(n2, 3);

    Ref seven = pylong(7);
    Ref int_args = tuple1(seven.get());
    EXPECT_EQ(ZvArg_ParseTuple(int_args.get(), "s", &s), 0);
    EXPECT_EQ(take_error(), "argument 1 must be string, not int");
    // The same failing object gives a different expectation text, because 'z' also accepts None.
    EXPECT_EQ(ZvArg_ParseTuple(int_args.get(), "z", &s), 0);
    EXPECT_EQ(take_error(), "argument 1 must be string or None, not int");

    Ref none_args = tuple1(Zv_None);
    s = "untouched";
    // None is reported as a null pointer. The variable starts as "untouched" to prove that the
    // parser really writes the null; the 'z#' check below does the same with a length of 9 that
    // must become 0.
    ASSERT_EQ(ZvArg_ParseTuple(none_args.get(), "z", &s), 1);
    EXPECT_EQ(s, nullptr);
    s = "untouched";
    n = 9;
    ASSERT_EQ(ZvArg_ParseTuple(none_args.get(), "z#", &s, &n), 1);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(n, 0);
    const ZvCodeUnit* u = units;
    ASSERT_EQ(ZvArg_ParseTuple(none_args.get(), "Z", &u), 1);
    EXPECT_EQ(u, nullptr);

    Ref bytes = Ref::steal(ZvBytes_FromString("raw"));
    Ref bytes_args = tuple1(bytes.get());
    ASSERT_EQ(ZvArg_ParseTuple(bytes_args.get(), "z", &s), 1);
    EXPECT_STREQ(s, "raw");
}

TEST(GetArgsText, UnitsCharactersAndObjectKinds) {
    Ref text = str("hey");
    Ref args = tuple1(text.get());
    const ZvCodeUnit* u = nullptr;
    int n = 0;
    // 'u#' returns a pointer to the string's own code units and not a copy, as the comparison
    // below proves. It therefore stays valid no longer than the string does, and the caller does
    // not free it.
    ASSERT_EQ(ZvArg_ParseTuple(args.get(), "u#", &u, &n), 1);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(u, ZvUnicode_AS_UNICODE(text.get()));
    ZvObject* o = nullptr;
    // The object units store the very object found in the tuple, borrowed from it; the test never
    // releases o.
    ASSERT_EQ(ZvArg_ParseTuple(args.get(), "U", &o), 1);
    EXPECT_EQ(o, text.get());
    EXPECT_EQ(ZvArg_ParseTuple(args.get(), "S", &o), 0);
    EXPECT_EQ(take_error(), "argument 1 must be bytes, not str");
    // 'C' wants a str of exactly one character and stores its code in an int; "hey" has three
    // characters and fails, while "x" below succeeds.
    EXPECT_EQ(ZvArg_ParseTuple(args.get(), "C", &n), 0);
    EXPECT_EQ(take_error(), "argument 1 must be a unicode character, not str");

    Ref one = str("x");
    Ref one_args = tuple1(one.get());
    ASSERT_EQ(ZvArg_ParseTuple(one_args.get(), "C", &n), 1);
    EXPECT_EQ(n, 'x');
    Ref b = Ref::steal(ZvBytes_FromString("q"));
    Ref b_args = tuple1(b.get());
    char c = 0;
    ASSERT_EQ(ZvArg_ParseTuple(b_args.get(), "c", &c), 1);
    EXPECT_EQ(c, 'q');
    Ref b2 = Ref::steal(ZvBytes_FromString("qq"));
    Ref b2_args = tuple1(b2.get());
    // 'c' is the byte counterpart of 'C': it takes bytes of length 1 and stores a char. The type
    // of "qq" is right, so the refusal rests on the length, although the message still ends with
    // the type name.
    EXPECT_EQ(ZvArg_ParseTuple(b2_args.get(), "c:g", &c), 0);
    EXPECT_EQ(take_error(), "g() argument 1 must be a byte string of length 1, not bytes");

    // O! names the expected type; O? asks a predicate.
    EXPECT_EQ(ZvArg_ParseTuple(args.get(), "O!:h", &ZvList_Type, &o), 0);
    EXPECT_EQ(take_error(), "h() argument 1 must be list, not str");
    ASSERT_EQ(ZvArg_ParseTuple(args.get(), "O!", &ZvUnicode_Type, &o), 1);
    auto is_str = [](ZvObject* x) { return ZvUnicode_Check(x) ? 1 : 0; };
    // The cast turns the captureless lambda into a plain function pointer. Without it the closure
    // object itself would travel through the variable arguments, where the parser expects a
    // pointer.
    ASSERT_EQ(ZvArg_ParseTuple(args.get(), "O?", static_cast<ZvInquiryFn>(is_str), &o), 1);
    // A predicate carries no type name, so a zero answer is reported as "(unspecified)".
    EXPECT_EQ(ZvArg_ParseTuple(b_args.get(), "O?", static_cast<ZvInquiryFn>(is_str), &o), 0);
    EXPECT_EQ(take_error(), "argument 1 must be (unspecified), not bytes");
}

TEST(GetArgsText, EncodedCopies) {
    Ref text = str("abcd");
    Ref args = tuple1(text.get());
    char* out = nullptr;
    // The encoding name is read from the arguments before the output pointer. The result is newly
    // allocated memory that the caller owns and gives back with ZvMem_Free.
    ASSERT_EQ(ZvArg_ParseTuple(args.get(), "es", "utf-8", &out), 1) << take_error();
    EXPECT_STREQ(out, "abcd");
    ZvMem_Free(out);

    // With '#', a NULL pointer gets a new buffer; a caller buffer must hold the NUL too.
    out = nullptr;
    int n = 0;
    ASSERT_EQ(ZvArg_ParseTuple(args.get(), "es#", "utf-8", &out, &n), 1);
    EXPECT_EQ(n, 4);
    EXPECT_STREQ(out, "abcd");
    ZvMem_Free(out);
    // "abcd" needs four bytes plus the NUL, five in all, so a buffer of four must be refused and
    // one of five must do. On entry n holds the capacity; on success it holds the length without
    // the NUL, so it goes from 5 to 4.
    char small[4] = {'x', 'x', 'x', 'x'};
    out = small;
    n = sizeof small;
    EXPECT_EQ(ZvArg_ParseTuple(args.get(), "es#", "utf-8", &out, &n), 0);
    EXPECT_EQ(take_error(), "argument 1 must be (buffer overflow), not str");
    char fits[5];
    out = fits;
    n = sizeof fits;
    ASSERT_EQ(ZvArg_ParseTuple(args.get(), "es#", "utf-8", &out, &n), 1);
    EXPECT_EQ(n, 4);
    EXPECT_STREQ(fits, "abcd");

    // A failure after the copy was made gives the memory back: nothing is left to free.
    Ref pair = Ref::steal(ZvTuple_Pack(2, text.get(), text.get()));
    out = nullptr;
    int i = 0;
    ZvObject* later = nullptr;
    // The first unit allocates its copy before 'S' rejects the second str. The parser releases
    // that copy itself, so the test must not free out after the failure.
    EXPECT_EQ(ZvArg_ParseTuple(pair.get(), "esS", "utf-8", &out, &later), 0);
    EXPECT_EQ(take_error(), "argument 2 must be bytes, not str");
    (void)i;

    // et passes bytes through unchanged.
    Ref raw = Ref::steal(ZvBytes_FromString("\xff\xfe"));
    Ref raw_args = tuple1(raw.get());
    out = nullptr;
    if (ZvArg_ParseTuple(raw_args.get(), "et", "utf-8", &out)) {
        EXPECT_STREQ(out, "\xff\xfe");
        ZvMem_Free(out);
    } else {
        take_error();  // needs the char-buffer call of the buffer protocol
    }
    // 'e' has to be followed by 's' or 't'; any other letter is reported as an unknown marker
    // combination.
    EXPECT_EQ(ZvArg_ParseTuple(args.get(), "eq", "utf-8", &out), 0);
    EXPECT_EQ(take_error(), "argument 1 must be (unknown parser marker combination), not str");
}

// ---- Converters and clean-up ------------------------------------------------------------------

int g_convert_calls = 0;
// Globals, because the converter is a plain C callback and its one free parameter is already taken
// by the output address.
int g_cleanup_calls = 0;
void* g_cleanup_addr = nullptr;

// Serves two kinds of call. With an object it converts, and returns ZV_CONVERTER_CLEANUP to ask
// for a second call if parsing fails later. With a null object it is that second call, and addr is
// the same output address, so whatever was stored there can be undone.
int cleanup_converter(ZvObject* obj, void* addr) {
    if (!obj) {
        g_cleanup_calls++;
        g_cleanup_addr = addr;
        return 0;
    }
    g_convert_calls++;
    *static_cast<int*>(addr) = 42;
    return ZV_CONVERTER_CLEANUP;
}

// Refuses without setting an exception, so the parser has to supply the message itself.
int refusing_converter(ZvObject*, void*) { return 0; }

TEST(GetArgsCleanup, ConverterIsCalledBackOnlyWhenALaterUnitFails) {
    Ref seven = pylong(7);
    Ref text = str("x");
    Ref good = Ref::steal(ZvTuple_Pack(2, seven.get(), seven.get()));
    Ref bad = Ref::steal(ZvTuple_Pack(2, seven.get(), text.get()));
    int slot = 0, i = 0;
    // The expected counts below cover both parses: two conversions, one for good and one for bad,
    // and a single clean-up, which comes from bad.
    g_convert_calls = g_cleanup_calls = 0;
    ASSERT_EQ(ZvArg_ParseTuple(good.get(), "O&i", cleanup_converter, &slot, &i), 1);
    EXPECT_EQ(slot, 42);
    EXPECT_EQ(g_cleanup_calls, 0);

    ZvObject* later = nullptr;
    EXPECT_EQ(ZvArg_ParseTuple(bad.get(), "O&S:f", cleanup_converter, &slot, &later), 0);
    EXPECT_EQ(take_error(), "f() argument 2 must be bytes, not str");
    EXPECT_EQ(g_convert_calls, 2);
    EXPECT_EQ(g_cleanup_calls, 1);
    EXPECT_EQ(g_cleanup_addr, &slot);

    EXPECT_EQ(ZvArg_ParseTuple(good.get(), "O&i", refusing_converter, &slot, &i), 0);
    EXPECT_EQ(take_error(), "argument 1 must be (unspecified), not int");
}

// A byte exporter for the buffer units, over a fixed array.
char g_exported[] = "buffer!";
// Exports 7 bytes, which is "buffer!" without its terminating NUL, and marks them read-only.
// FillInfo records self as the owner of the view, and that is what the reference counts in the
// next test measure.
int export_bytes(ZvObject* self, ZvBufferView* view, int flags) {
    return ZvBuffer_FillInfo(view, self, g_exported, 7, 1, flags);
}
ZvBufferSlots g_export_slots = {export_bytes, nullptr};
ZvTypeInstance g_exporter_type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "exporter",
    .tp_basicsize = sizeof(ZvObject),
    .tp_buffer_slots = &g_export_slots,
    .tp_flags = ZV_TYPE_HAS_VERSION,
};

TEST(GetArgsCleanup, ViewsAreGivenBackWhenALaterUnitFails) {
    // This object lives on the stack, so its count must never reach zero; the large starting value
    // keeps releases from trying to free it. It is also declared before the tuples, which
    // therefore drop their references while it still exists.
    ZvObject exporter = ZV_OBJECT_HEAD_INIT(&g_exporter_type);
    exporter.refcount = 1 << 20;
    ZvBufferView probe;
    if (ZvObject_GetBuffer(&exporter, &probe, 0) < 0) {
        ZvErr_Clear();
        GTEST_SKIP() << "the buffer protocol has not landed";
    }
    ZvBuffer_Release(&probe);
    Ref text = str("x");
    Ref args = Ref::steal(ZvTuple_Pack(2, &exporter, text.get()));
    Ref one = tuple1(&exporter);
    // Taken after both tuples were built, so that their references are part of the baseline and a
    // difference can come from a view alone.
    Zv_ssize_t before = exporter.refcount;
    ZvBufferView view;
    int i;
    // 'y*' fills the view first, then 'i' fails on the str. The parser must release the view it
    // already acquired, which brings the count back to the baseline.
    EXPECT_EQ(ZvArg_ParseTuple(args.get(), "y*i", &view, &i), 0);
    take_error();
    EXPECT_EQ(exporter.refcount, before);  // the view's owner reference was dropped

    ASSERT_EQ(ZvArg_ParseTuple(one.get(), "y*", &view), 1);
    EXPECT_EQ(view.length, 7);
    EXPECT_EQ(exporter.refcount, before + 1);  // the caller owns the view now
    ZvBuffer_Release(&view);
    const void* data = nullptr;
    int n = 0;
    // Unlike 'y*', this unit returns a bare pointer and a length and leaves no view for the caller
    // to release. The pointer is the exporter's own memory.
    ASSERT_EQ(ZvArg_ParseTuple(one.get(), "y#", &data, &n), 1);
    EXPECT_EQ(data, g_exported);
    EXPECT_EQ(n, 7);
}

// ---- Counts, groups, old style --------------------------------------------------------------

TEST(GetArgsCounts, WrongCountMessages) {
    Ref one = Ref::steal(Zv_BuildValue("(i)", 1));
    Ref none = Ref::steal(ZvTuple_New(0));
    Ref three = Ref::steal(Zv_BuildValue("(iii)", 1, 2, 3));
    int a, b;
    struct Case {
        ZvObject* args;
        const char* format;
        const char* message;
    };
    // The wording depends on the format. Without '|' it says "exactly"; with '|' it says "at
    // least" or "at most", depending on which bound is broken. The noun agrees with the bound, not
    // with the number given. Text after ';' replaces the whole message, and with neither ':' nor
    // ';' the name becomes "function".
    const Case cases[] = {
        {one.get(), "ii:f", "f() takes exactly 2 arguments (1 given)"},
        {three.get(), "i|i:f", "f() takes at most 2 arguments (3 given)"},
        {none.get(), "i|i", "function takes at least 1 argument (0 given)"},
        {none.get(), "ii", "function takes exactly 2 arguments (0 given)"},
        {three.get(), "i", "function takes exactly 1 argument (3 given)"},
        {none.get(), "i;nothing to work with", "nothing to work with"},
    };
    for (const Case& c : cases) {
        // Two output pointers are passed even for one-unit formats; surplus variable arguments are
        // simply not read.
        EXPECT_EQ(ZvArg_ParseTuple(c.args, c.format, &a, &b), 0);
        EXPECT_EQ(take_error(), c.message);
    }
    // Optional units without an argument keep their outputs.
    b = 99;
    ASSERT_EQ(ZvArg_ParseTuple(one.get(), "i|i", &a, &b), 1);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 99);
}

TEST(GetArgsCounts, FormatAndCallerErrors) {
    Ref one = Ref::steal(Zv_BuildValue("(i)", 1));
    int a;
    ZvObject* type = nullptr;
    // A wrong container or a malformed format is a mistake of the C caller, hence SystemError and
    // not the TypeError seen for bad argument values.
    EXPECT_EQ(ZvArg_ParseTuple(Zv_None, "i", &a), 0);
    EXPECT_EQ(take_error(&type), "new style getargs format but argument is not a tuple");
    EXPECT_EQ(type, ZvExc_SystemError);
    EXPECT_EQ(ZvArg_ParseTuple(one.get(), "i#", &a), 0);
    EXPECT_EQ(take_error(&type), "bad format string: i#");
    EXPECT_EQ(type, ZvExc_SystemError);
    EXPECT_EQ(ZvArg_ParseTuple(one.get(), "X", &a), 0);
    EXPECT_EQ(take_error(), "argument 1 must be impossible<bad format char>, not int");

    std::string message;
    // The format is scanned for balanced parentheses before the arguments are looked at, so null
    // can stand for the tuple and the outputs. These errors end the process, and ends_fatally
    // catches that and hands back the message.
    EXPECT_TRUE(zvtest::ends_fatally([] { ZvArg_ParseTuple(nullptr, "(i", nullptr); }, &message));
    EXPECT_EQ(message, "missing ')' in getargs format");
    EXPECT_TRUE(zvtest::ends_fatally([] { ZvArg_ParseTuple(nullptr, "i)", nullptr); }, &message));
    EXPECT_EQ(message, "excess ')' in getargs format");
    // The fatal exit leaves by longjmp, so the format must not live in an object with a
    // destructor.
    static char deep[31];
    // Thirty opening parentheses fill all but the last element, which stays zero from static
    // initialisation and terminates the string.
    std::memset(deep, '(', 30);
    EXPECT_TRUE(zvtest::ends_fatally([] { ZvArg_ParseTuple(nullptr, deep, nullptr); }, &message));
    EXPECT_EQ(message, "too many tuple nesting levels in argument format string");
}

// Probes whether a tuple is recognised as a sequence. Any error the probe leaves is cleared, so
// that it cannot leak into the test that asks.
bool sequences_available() {
    Ref t = Ref::steal(ZvTuple_New(0));
    bool ok = ZvSequence_Check(t.get()) == 1;
    ZvErr_Clear();
    return ok;
}

TEST(GetArgsGroups, ItemsAndTheirPositions) {
    if (!sequences_available()) GTEST_SKIP() << "the sequence protocol has not landed";
    int a = 0, b = 0;
    Ref pair = Ref::steal(Zv_BuildValue("((ii))", 1, 2));
    ASSERT_EQ(ZvArg_ParseTuple(pair.get(), "(ii):f", &a, &b), 1);
    EXPECT_EQ(a + b, 3);
    Ref triple = Ref::steal(Zv_BuildValue("((iii))", 1, 2, 3));
    EXPECT_EQ(ZvArg_ParseTuple(triple.get(), "(ii):f", &a, &b), 0);
    EXPECT_EQ(take_error(), "f() argument 1 must be sequence of length 2, not 3");
    const char *s1, *s2;
    // Arguments count from 1 but items inside a group count from 0, so the first item of the first
    // argument is "argument 1, item 0".
    EXPECT_EQ(ZvArg_ParseTuple(pair.get(), "(ss):f", &s1, &s2), 0);
    EXPECT_EQ(take_error(), "f() argument 1, item 0 must be string, not int");
    // Builds (0, (1, (2, "x"))). Argument 2 is (1, (2, "x")), its item 1 is (2, "x"), and item 1
    // of that is "x", which 'S' rejects. The message spells out this path level by level.
    Ref nested = Ref::steal(Zv_BuildValue("(i(i(is)))", 0, 1, 2, "x"));
    int c = 0;
    ZvObject* d = nullptr;
    EXPECT_EQ(ZvArg_ParseTuple(nested.get(), "i(i(iS)):f", &a, &b, &c, &d), 0);
    EXPECT_EQ(take_error(), "f() argument 2, item 1, item 1 must be bytes, not str");
    Ref flat = Ref::steal(Zv_BuildValue("(i)", 5));
    // A non-sequence is reported by the number of items the group wanted, in different words from
    // a sequence of the wrong length.
    EXPECT_EQ(ZvArg_ParseTuple(flat.get(), "(ii)", &a, &b), 0);
    EXPECT_EQ(take_error(), "argument 1 must be 2-item sequence, not int");
    // An es unit inside a group counts once.
    Ref text = Ref::steal(Zv_BuildValue("((s))", "enc"));
    char* out = nullptr;
    ASSERT_EQ(ZvArg_ParseTuple(text.get(), "(es)", "utf-8", &out), 1) << take_error();
    EXPECT_STREQ(out, "enc");
    ZvMem_Free(out);
}

TEST(GetArgsOldStyle, OneObjectInsteadOfATuple) {
    Ref seven = pylong(7);
    int a = 0;
    // ZvArg_Parse takes a single object in place of a tuple, and null means that there is no
    // argument. An empty format therefore accepts null but refuses an object.
    EXPECT_EQ(ZvArg_Parse(nullptr, ""), 1);
    EXPECT_EQ(ZvArg_Parse(seven.get(), ":f"), 0);
    EXPECT_EQ(take_error(), "f() takes no arguments");
    EXPECT_EQ(ZvArg_Parse(nullptr, "i"), 0);
    EXPECT_EQ(take_error(), "function takes at least one argument");
    ASSERT_EQ(ZvArg_Parse(seven.get(), "i", &a), 1);
    EXPECT_EQ(a, 7);
    Ref text = str("x");
    ZvObject* o = nullptr;
    // With one object there is no position to report, so the message says "argument" without a
    // number.
    EXPECT_EQ(ZvArg_Parse(text.get(), "S:f", &o), 0);
    EXPECT_EQ(take_error(), "f() argument must be bytes, not str");
    // A conversion that raises keeps its own error.
    EXPECT_EQ(ZvArg_Parse(text.get(), "i:f", &a), 0);
    EXPECT_EQ(take_error(), "an integer is required");
    ZvObject* type = nullptr;
    // The old style can fill one unit at most; a second one is a caller error and raises
    // SystemError.
    EXPECT_EQ(ZvArg_Parse(seven.get(), "ii", &a, &a), 0);
    EXPECT_EQ(take_error(&type), "old style getargs format uses new features");
    EXPECT_EQ(type, ZvExc_SystemError);
}

// ---- Keywords ---------------------------------------------------------------------------------

struct Kw {
    Ref args = Ref::steal(ZvTuple_New(0));
    Ref kwargs = Ref::steal(ZvDict_New());
    // Replaces the whole positional tuple, while kw adds to the dict. Both are callable on
    // temporaries alone and return by move, which allows chains such as Kw().pos({1}).kw("b", 5).
    Kw pos(std::initializer_list<long> values) && {
        args = Ref::steal(ZvTuple_New(static_cast<Zv_ssize_t>(values.size())));
        Zv_ssize_t i = 0;
        // SET_ITEM takes over the new reference from FromLong without counting it, so nothing has
        // to be released here.
        for (long v : values) ZvTuple_SET_ITEM(args.get(), i++, ZvLong_FromLong(v));
        return std::move(*this);
    }
    Kw kw(const char* name, long v) && {
        Ref value = pylong(v);
        ZvDict_SetItemString(kwargs.get(), name, value.get());
        return std::move(*this);
    }
};

TEST(GetArgsKeywords, PositionNameAndInvalidKeywords) {
    static const char* names[] = {"a", "b", nullptr};
    char** kwlist = const_cast<char**>(names);
    int a = 0, b = 0;
    struct Case {
        Kw call;
        const char* message;  // nullptr: success
        int a, b;
    };
    // The rows also fix the order of the checks. With a=1 and c=2 the total is within the limit,
    // so the unknown name is reported. With two positional values and c=3 the total of 3 exceeds
    // 2, and the count message wins over the name.
    Case cases[] = {
        {Kw().pos({1, 2}), nullptr, 1, 2},
        {Kw().pos({1}).kw("b", 5), nullptr, 1, 5},
        {Kw().kw("b", 5).kw("a", 4), nullptr, 4, 5},
        {Kw().kw("b", 1), "Required argument 'a' (pos 1) not found", 0, 0},
        {Kw().kw("a", 1).kw("c", 2), "'c' is an invalid keyword argument for this function", 0, 0},
        {Kw().pos({1}).kw("a", 1), "Argument given by name ('a') and position (1)", 0, 0},
        {Kw().pos({1, 2}).kw("c", 3), "f() takes at most 2 arguments (3 given)", 0, 0},
    };
    for (Case& c : cases) {
        // Cleared for each row so that a value left by the previous one cannot satisfy the check.
        a = b = 0;
        int ok = ZvArg_ParseTupleAndKeywords(c.call.args.get(), c.call.kwargs.get(), "i|i:f", kwlist,
                                             &a, &b);
        if (!c.message) {
            EXPECT_EQ(ok, 1) << take_error();
            EXPECT_EQ(a, c.a);
            EXPECT_EQ(b, c.b);
        } else {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(take_error(), c.message);
        }
    }
    Kw bad_key;
    Ref seven = pylong(7);
    ZvDict_SetItem(bad_key.kwargs.get(), seven.get(), seven.get());
    EXPECT_EQ(ZvArg_ParseTupleAndKeywords(bad_key.args.get(), bad_key.kwargs.get(), "|ii", kwlist,
                                          &a, &b), 0);
    EXPECT_EQ(take_error(), "keywords must be strings");

    // Conversion failures name the argument's position.
    Kw wrong;
    Ref text = str("x");
    // "b" is second in the name list, so the failure reads "argument 2" although the value was
    // given by name.
    ZvDict_SetItemString(wrong.kwargs.get(), "b", text.get());
    ZvObject* o = nullptr;
    EXPECT_EQ(ZvArg_ParseTupleAndKeywords(wrong.args.get(), wrong.kwargs.get(), "|iS:f", kwlist, &a,
                                          &o), 0);
    EXPECT_EQ(take_error(), "f() argument 2 must be bytes, not str");
}

TEST(GetArgsKeywords, NameListAndFormatMustAgree) {
    static const char* three[] = {"a", "b", "c", nullptr};
    static const char* one[] = {"a", nullptr};
    Kw call = Kw().pos({1}).kw("c", 3);
    int a, b, c;
    ZvObject* type = nullptr;
    // Three names against two units is a RuntimeError, raised even though the call itself passes a
    // keyword that is in the list. The opposite mismatch below quotes the part of the format that
    // has no name left.
    EXPECT_EQ(ZvArg_ParseTupleAndKeywords(call.args.get(), call.kwargs.get(), "i|i",
                                          const_cast<char**>(three), &a, &b, &c), 0);
    EXPECT_EQ(take_error(&type), "More keyword list entries (3) than format specifiers (2)");
    EXPECT_EQ(type, ZvExc_RuntimeError);
    Kw plain = Kw().pos({1});
    EXPECT_EQ(ZvArg_ParseTupleAndKeywords(plain.args.get(), plain.kwargs.get(), "ii",
                                          const_cast<char**>(one), &a, &b), 0);
    EXPECT_EQ(take_error(&type),
              "more argument specifiers than keyword list entries (remaining format:'i')");
    EXPECT_EQ(ZvArg_ParseTupleAndKeywords(Zv_None, nullptr, "i", const_cast<char**>(one), &a), 0);
    take_error(&type);
    EXPECT_EQ(type, ZvExc_SystemError);
}

TEST(GetArgsKeywords, AbsentOptionalUnitsAreSkippedUntouched) {
    static const char* names[] = {"z", "w", "o", "e", "g", "last", nullptr};
    Kw call = Kw().kw("last", 5);
    // Recognisable dummy values for the outputs; they are compared afterwards and never
    // dereferenced. Any write by a skipped unit would change them.
    const ZvCodeUnit* z = reinterpret_cast<const ZvCodeUnit*>(0x10);
    ZvBufferView view;
    std::memset(&view, 0xab, sizeof view);
    ZvObject* o = reinterpret_cast<ZvObject*>(0x20);
    char* e = reinterpret_cast<char*>(0x30);
    int e_len = -3, g1 = -4, g2 = -5, last = 0;
    auto pred = [](ZvObject*) { return 1; };
    // Skipping a unit must still consume all of its variable arguments: one for 'Z', one for 'w*',
    // two for 'O?', three for 'es#' and two for '(ii)'. One too many or too few would send the
    // final 5 to the wrong address. The group counts as a single name, so six names match six
    // units.
    ASSERT_EQ(ZvArg_ParseTupleAndKeywords(call.args.get(), call.kwargs.get(), "|Zw*O?es#(ii)i",
                                          const_cast<char**>(names), &z, &view,
                                          static_cast<ZvInquiryFn>(pred), &o, "utf-8", &e, &e_len,
                                          &g1, &g2, &last),
              1)
        << take_error();
    EXPECT_EQ(last, 5);
    EXPECT_EQ(z, reinterpret_cast<const ZvCodeUnit*>(0x10));
    EXPECT_EQ(view.length, static_cast<Zv_ssize_t>(0xabababababababab));
    EXPECT_EQ(o, reinterpret_cast<ZvObject*>(0x20));
    EXPECT_EQ(e, reinterpret_cast<char*>(0x30));
    EXPECT_EQ(e_len, -3);
    EXPECT_EQ(g1 + g2, -9);
}

// ---- Unpacking ---------------------------------------------------------------------------------

TEST(UnpackTuple, CountsAndBorrowedItems) {
    Ref three = Ref::steal(Zv_BuildValue("(iii)", 1, 2, 3));
    Ref one = Ref::steal(Zv_BuildValue("(i)", 1));
    Ref none = Ref::steal(ZvTuple_New(0));
    ZvObject *a = nullptr, *b = nullptr;
    // The two numbers are the least and the greatest count allowed. The function name selects the
    // wording: with null the message speaks of an unpacked tuple. When both bounds are equal, "at
    // least" and "at most" are dropped.
    EXPECT_EQ(ZvArg_UnpackTuple(three.get(), "f", 1, 2, &a, &b), 0);
    EXPECT_EQ(take_error(), "f expected at most 2 arguments, got 3");
    EXPECT_EQ(ZvArg_UnpackTuple(one.get(), nullptr, 2, 3, &a, &b), 0);
    EXPECT_EQ(take_error(), "unpacked tuple should have at least 2 elements, but has 1");
    EXPECT_EQ(ZvArg_UnpackTuple(none.get(), "g", 1, 1, &a), 0);
    EXPECT_EQ(take_error(), "g expected 1 arguments, got 0");
    b = Zv_None;
    ASSERT_EQ(ZvArg_UnpackTuple(one.get(), "f", 1, 2, &a, &b), 1);
    // The stored pointer is the tuple's own item, borrowed, so the caller must not release it. The
    // optional second output keeps the None it was given.
    EXPECT_EQ(a, ZvTuple_GET_ITEM(one.get(), 0));
    EXPECT_EQ(b, Zv_None);
    ZvObject* type = nullptr;
    EXPECT_EQ(ZvArg_UnpackTuple(Zv_None, "f", 0, 1, &a), 0);
    EXPECT_EQ(take_error(&type), "ZvArg_UnpackTuple() argument list is not a tuple");
    EXPECT_EQ(type, ZvExc_SystemError);
}

TEST(NoKeywords, EmptyOrMissingDictsOnly) {
    Ref empty = Ref::steal(ZvDict_New());
    EXPECT_EQ(_ZvArg_NoKeywords("f", nullptr), 1);
    EXPECT_EQ(_ZvArg_NoKeywords("f", empty.get()), 1);
    Ref seven = pylong(7);
    // The dict that was just accepted while empty now gets an entry, so the refusal depends on its
    // contents and not on its presence.
    ZvDict_SetItemString(empty.get(), "k", seven.get());
    EXPECT_EQ(_ZvArg_NoKeywords("f", empty.get()), 0);
    EXPECT_EQ(take_error(), "f does not take keyword arguments");
}

}  // namespace

namespace {

TEST(GetArgsBuffers, ViewsOfStrAndBytes) {
    Ref bytes = Ref::steal(ZvBytes_FromString("data"));
    Ref text = str("t\xc3\xa9xt");
    // s* of a str is a read-only view of its UTF-8 form, owned by the str.
    Ref t_args = tuple1(text.get());
    ZvBufferView view;
    ASSERT_EQ(ZvArg_ParseTuple(t_args.get(), "s*", &view), 1) << take_error();
    // Four characters but five bytes, since the accented letter takes two in UTF-8; the view
    // counts bytes.
    EXPECT_EQ(view.length, 5);
    EXPECT_EQ(view.owner, text.get());
    EXPECT_TRUE(view.readonly);
    ZvBuffer_Release(&view);

    ZvBufferView probe;
    // str views work without the buffer protocol of bytes, so the probe comes after the str checks
    // and skips just the rest.
    if (ZvObject_GetBuffer(bytes.get(), &probe, 0) < 0) {
        ZvErr_Clear();
        GTEST_SKIP() << "bytes does not export a buffer yet";
    }
    ZvBuffer_Release(&probe);

    Ref b_args = tuple1(bytes.get());
    const char* p = nullptr;
    int n = 0;
    ASSERT_EQ(ZvArg_ParseTuple(b_args.get(), "t#", &p, &n), 1) << take_error();
    EXPECT_EQ(std::string(p, n), "data");
    ASSERT_EQ(ZvArg_ParseTuple(b_args.get(), "y*", &view), 1) << take_error();
    EXPECT_EQ(view.length, 4);
    ZvBuffer_Release(&view);
    // bytes is read-only.
    EXPECT_EQ(ZvArg_ParseTuple(b_args.get(), "w*", &view), 0);
    EXPECT_EQ(take_error(), "argument 1 must be read-write buffer, not bytes");
    void* w = nullptr;
    // Without '*' the caller gets a bare pointer, and the message asks for a single-segment buffer
    // as well as a writable one.
    EXPECT_EQ(ZvArg_ParseTuple(b_args.get(), "w", &w), 0);
    EXPECT_EQ(take_error(), "argument 1 must be single-segment read-write buffer, not bytes");
}

}  // namespace
