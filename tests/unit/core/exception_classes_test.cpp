// The built-in exception classes: construction of each record kind, the str and repr
// forms, pickling support, the computed attributes and the Unicode error accessors.
#include <string>
#include <vector>

#include "types/type_fixture.hpp"

using zv::Ref;
using zvtest::take_error;

namespace {

// Argument builders: each returns a new reference, which T and make take over.
ZvObject* I(long v) { return ZvLong_FromLong(v); }
ZvObject* S(const char* s) { return ZvUnicode_FromString(s); }
ZvObject* B(const char* s, Zv_ssize_t n) { return ZvBytes_FromStringAndSize(s, n); }
// Shared singletons such as Zv_True and Zv_None go through here, because the tuple built by T
// takes over one reference per item and would otherwise use up one that the test doesn't own.
ZvObject* N(ZvObject* o) {
    Zv_INCREF(o);
    return o;
}
// Units are given as numbers, so a test can place 0xe9 or 0x1234 in the text without depending on
// how the source file is encoded.
ZvObject* U(std::initializer_list<ZvCodeUnit> units) {
    std::vector<ZvCodeUnit> v(units);
    return ZvUnicode_FromUnicode(v.data(), static_cast<Zv_ssize_t>(v.size()));
}
// The size is fixed from the list before any slot is filled, and each slot is then written exactly
// once. The result is itself a new reference, so one T can be an item of another, as in the syntax
// error details.
ZvObject* T(std::initializer_list<ZvObject*> items) {
    ZvObject* t = ZvTuple_New(static_cast<Zv_ssize_t>(items.size()));
    Zv_ssize_t i = 0;
    for (ZvObject* item : items) ZvTuple_SET_ITEM(t, i++, item);
    return t;
}

// cls(*args), or NULL with the error set.
Ref make(ZvObject* cls, std::initializer_list<ZvObject*> args) {
    // The tuple holds the only references made for the arguments, so they are released on return
    // unless the new exception has kept its own.
    Ref tuple = Ref::steal(T(args));
    return Ref::steal(ZvObject_Call(cls, tuple.get(), nullptr));
}

// A failed str becomes readable text, so a comparison fails with the error message in view and no
// null object is read.
std::string str_of(ZvObject* o) {
    Ref s = Ref::steal(ZvObject_Str(o));
    return s ? zvtest::text_of(s.get()) : "<error: " + take_error() + ">";
}

// The cast is unchecked and the pointer is borrowed: the caller must know the record kind and keep
// the Ref alive while using the result.
template <class Record>
Record* as(const Ref& r) {
    return reinterpret_cast<Record*>(r.get());
}

class ExceptionClasses : public ::testing::Test {
protected:
    void SetUp() override {
        ZVTEST_REQUIRE_EXCEPTIONS();
        zvtest::ready_core_types();
    }
};

TEST_F(ExceptionClasses, StrFormsOfEachRecordKind) {
    // Each exception is built while the array is initialised, before the loop starts. The name is
    // what tells a failing row apart, through SCOPED_TRACE.
    struct Case {
        const char* name;
        Ref exc;
        const char* text;
    };
    // In the Unicode rows the end is exclusive, so start 0 and end 2 print as "0-1". The
    // single-character form needs a range of length one that lies inside the object: with one
    // unit, start 5 and end 6 also span one position, but the text falls back to the range form
    // and prints "5-5". In the syntax rows only the last part of the path is shown, "dir/f.zv"
    // giving "f.zv", and a bool is not accepted as a line number.
    Case cases[] = {
        {"no args", make(ZvExc_ValueError, {}), ""},
        {"one arg", make(ZvExc_ValueError, {I(1)}), "1"},
        {"key error shows the key's repr", make(ZvExc_KeyError, {S("k")}), "'k'"},
        {"key error without args", make(ZvExc_KeyError, {}), ""},
        {"errno, strerror, filename", make(ZvExc_IOError, {I(2), S("No such file"), S("f")}),
         "[Errno 2] No such file: 'f'"},
        {"errno and strerror", make(ZvExc_IOError, {I(2), S("x")}), "[Errno 2] x"},
        {"one environment arg", make(ZvExc_OSError, {S("x")}), "x"},
        {"syntax with file and line", make(ZvExc_SyntaxError, {S("bad"), T({S("dir/f.zv"), I(4), I(2), S("x = ")})}),
         "bad (f.zv, line 4)"},
        {"syntax line that is a bool", make(ZvExc_SyntaxError, {S("bad"), T({S("dir/f.zv"), N(Zv_True), I(2), S("x")})}),
         "bad (f.zv)"},
        {"syntax with a line only", make(ZvExc_IndentationError, {S("bad"), T({N(Zv_None), I(7), I(2), S("x")})}),
         "bad (line 7)"},
        {"syntax message only", make(ZvExc_TabError, {S("bad")}), "bad"},
        {"encode, one unit", make(ZvExc_UnicodeEncodeError, {S("ascii"), U({'a', 0xe9}), I(1), I(2), S("ordinal not in range(128)")}),
         "'ascii' codec can't encode character '\\xe9' in position 1: ordinal not in range(128)"},
        {"encode, a wide unit", make(ZvExc_UnicodeEncodeError, {S("latin-1"), U({0x1234}), I(0), I(1), S("r")}),
         "'latin-1' codec can't encode character '\\u1234' in position 0: r"},
        {"encode, a range", make(ZvExc_UnicodeEncodeError, {S("ascii"), U({'a', 0xe9}), I(0), I(2), S("r")}),
         "'ascii' codec can't encode characters in position 0-1: r"},
        {"encode, start past the end", make(ZvExc_UnicodeEncodeError, {S("ascii"), U({'a'}), I(5), I(6), S("r")}),
         "'ascii' codec can't encode characters in position 5-5: r"},
        {"decode, one byte", make(ZvExc_UnicodeDecodeError, {S("utf-8"), B("\xff", 1), I(0), I(1), S("invalid start byte")}),
         "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
        {"decode, a range", make(ZvExc_UnicodeDecodeError, {S("utf-8"), B("ab", 2), I(0), I(2), S("r")}),
         "'utf-8' codec can't decode bytes in position 0-1: r"},
        {"translate, one unit", make(ZvExc_UnicodeTranslateError, {U({0x41}), I(0), I(1), S("r")}),
         "can't translate character '\\x41' in position 0: r"},
        {"translate, a range", make(ZvExc_UnicodeTranslateError, {U({0x41, 0x42}), I(0), I(2), S("r")}),
         "can't translate characters in position 0-1: r"},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Stops here when construction failed, since str_of needs a real object.
        ASSERT_TRUE(k.exc) << take_error();
        EXPECT_EQ(str_of(k.exc.get()), k.text);
    }
}

// Empty args still print their parentheses, and no module name comes before the class.
TEST_F(ExceptionClasses, ReprIsTheBareClassNameAndTheArgs) {
    Ref e = make(ZvExc_UnboundLocalError, {});
    Ref r = Ref::steal(ZvObject_Repr(e.get()));
    ASSERT_TRUE(r) << take_error();
    EXPECT_EQ(zvtest::text_of(r.get()), "UnboundLocalError()");
}

TEST_F(ExceptionClasses, EnvironmentErrorFieldsAndReduce) {
    Ref e = make(ZvExc_IOError, {I(2), S("No such file"), S("f")});
    ASSERT_TRUE(e);
    // The three values are kept as separate fields while args shrinks to errno and strerror, so
    // the file name can be read only from its field.
    auto* rec = as<ZvEnvironmentErrorInstance>(e);
    EXPECT_EQ(ZvLong_AsLong(rec->errno_), 2);
    EXPECT_EQ(zvtest::text_of(rec->strerror), "No such file");
    EXPECT_EQ(zvtest::text_of(rec->filename), "f");
    EXPECT_EQ(ZvTuple_GET_SIZE(rec->base.args), 2);  // the file name leaves args

    // Pickling calls the first item with the second as its arguments. Since args has lost the file
    // name, __reduce__ has to put it back as the third argument, or the rebuilt exception would
    // lack it.
    Ref reduce = Ref::steal(ZvObject_CallMethod(e.get(), "__reduce__", nullptr));
    ASSERT_TRUE(reduce) << take_error();
    ASSERT_EQ(ZvTuple_GET_SIZE(reduce.get()), 2);
    EXPECT_EQ(ZvTuple_GET_ITEM(reduce.get(), 0), ZvExc_IOError);
    ZvObject* args = ZvTuple_GET_ITEM(reduce.get(), 1);
    ASSERT_EQ(ZvTuple_GET_SIZE(args), 3);
    EXPECT_EQ(zvtest::text_of(ZvTuple_GET_ITEM(args, 2)), "f");

    // Four arguments match none of the known shapes: the fields stay unset, and args keeps all
    // four values.
    Ref four = make(ZvExc_IOError, {I(1), I(2), I(3), I(4)});
    EXPECT_EQ(as<ZvEnvironmentErrorInstance>(four)->errno_, nullptr);
    EXPECT_EQ(ZvTuple_GET_SIZE(as<ZvBaseExceptionInstance>(four)->args), 4);
}

TEST_F(ExceptionClasses, SystemExitCodeAndSyntaxErrorDetails) {
    // The code depends on the argument count: null for none, the value itself for one, and for two
    // the args tuple itself, which the last check compares by pointer.
    Ref none = make(ZvExc_SystemExit, {});
    EXPECT_EQ(as<ZvSystemExitInstance>(none)->code, nullptr);
    Ref three = make(ZvExc_SystemExit, {I(3)});
    EXPECT_EQ(ZvLong_AsLong(as<ZvSystemExitInstance>(three)->code), 3);
    Ref pair = make(ZvExc_SystemExit, {I(1), I(2)});
    EXPECT_EQ(as<ZvSystemExitInstance>(pair)->code, as<ZvBaseExceptionInstance>(pair)->args);

    // The details must hold four items. Two make the constructor fail with IndexError, so make
    // returns an empty Ref and leaves the error for take_error.
    EXPECT_FALSE(make(ZvExc_SyntaxError, {S("bad"), T({I(1), I(2)})}));
    ZvObject* type = nullptr;
    EXPECT_EQ(take_error(&type), "tuple index out of range");
    EXPECT_EQ(type, ZvExc_IndexError);
    // The order inside the details tuple is file name, line, offset, text, so 4 is the offset here
    // and 3 the line.
    Ref full = make(ZvExc_SyntaxError, {S("m"), T({S("f"), I(3), I(4), S("t")})});
    auto* rec = as<ZvSyntaxErrorInstance>(full);
    EXPECT_EQ(ZvLong_AsLong(rec->offset), 4);
    EXPECT_EQ(zvtest::text_of(rec->text), "t");
}

TEST_F(ExceptionClasses, ComputedAttributes) {
    Ref e = make(ZvExc_ValueError, {S("x")});
    // One integer serves as the wrong-typed value for the context, the cause and the traceback,
    // and later as a keyword value.
    Ref five = Ref::steal(I(5));
    EXPECT_EQ(ZvObject_SetAttrString(e.get(), "__context__", five.get()), -1);
    EXPECT_EQ(take_error(), "exception context must be None or derive from BaseException");
    EXPECT_EQ(ZvObject_SetAttrString(e.get(), "__cause__", five.get()), -1);
    EXPECT_EQ(take_error(), "exception cause must be None or derive from BaseException");
    // None is accepted where the integer was refused, and it reads back as None.
    ASSERT_EQ(ZvObject_SetAttrString(e.get(), "__context__", Zv_None), 0);
    Ref ctx = Ref::steal(ZvObject_GetAttrString(e.get(), "__context__"));
    EXPECT_EQ(ctx.get(), Zv_None);
    // A null value asks for deletion, which has its own message, distinct from the one for a wrong
    // type.
    EXPECT_EQ(ZvObject_SetAttrString(e.get(), "__context__", nullptr), -1);
    EXPECT_EQ(take_error(), "__context__ may not be deleted");

    EXPECT_EQ(ZvObject_SetAttrString(e.get(), "args", nullptr), -1);
    EXPECT_EQ(take_error(), "args may not be deleted");
    // The setter takes a list but stores a tuple, so args reads back as an exact tuple of the same
    // length. The temporary Refs drop their references after each append, leaving the list as the
    // holder of its items.
    Ref list = Ref::steal(ZvList_New(0));
    ZvList_Append(list.get(), Ref::steal(I(1)).get());
    ZvList_Append(list.get(), Ref::steal(I(2)).get());
    ASSERT_EQ(ZvObject_SetAttrString(e.get(), "args", list.get()), 0);
    Ref args = Ref::steal(ZvObject_GetAttrString(e.get(), "args"));
    ASSERT_TRUE(args && ZvTuple_CheckExact(args.get()));
    EXPECT_EQ(ZvTuple_GET_SIZE(args.get()), 2);

    // with_traceback hands back the exception itself as a new reference, which is why the result
    // is stolen and then compared by pointer.
    Ref same = Ref::steal(ZvObject_CallMethod(e.get(), "with_traceback", "O", Zv_None));
    EXPECT_EQ(same.get(), e.get());
    Ref tb = Ref::steal(ZvObject_GetAttrString(e.get(), "__traceback__"));
    EXPECT_EQ(tb.get(), Zv_None);
    EXPECT_EQ(ZvObject_SetAttrString(e.get(), "__traceback__", five.get()), -1);
    EXPECT_EQ(take_error(), "__traceback__ must be a traceback or None");

    // make passes no keywords, so this call is written out with an empty positional tuple, which
    // leaves the keyword as the only reason to refuse.
    Ref kwargs = Ref::steal(ZvDict_New());
    ZvDict_SetItemString(kwargs.get(), "x", five.get());
    Ref empty = Ref::steal(ZvTuple_New(0));
    EXPECT_FALSE(Ref::steal(ZvObject_Call(ZvExc_KeyError, empty.get(), kwargs.get())));
    EXPECT_EQ(take_error(), "KeyError does not take keyword arguments");
}

TEST_F(ExceptionClasses, UnicodeErrorAccessorsClampAndCheckTypes) {
    struct Case {
        const char* name;
        long start, end;
        int units;
        Zv_ssize_t want_start, want_end;
    };
    // Start is kept within 0 and size - 1, end within 1 and size. With three units, -4 and -1
    // become 0 and 1, while 7 and 9 become 2 and 3. The upper limit wins when the two conflict: an
    // empty object gives start -1 and end 0.
    const Case cases[] = {
        {"inside", 1, 2, 3, 1, 2},
        {"negative start, end below 1", -4, -1, 3, 0, 1},
        {"both past the end", 7, 9, 3, 2, 3},
        {"empty object", 0, 0, 0, -1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<ZvCodeUnit> units(k.units, 'a');
        Ref e = Ref::steal(ZvUnicodeEncodeError_Create("ascii", units.data(), k.units, k.start, k.end, "r"));
        ASSERT_TRUE(e) << take_error();
        // No case expects 99, so a getter that reports success without writing its result is
        // caught.
        Zv_ssize_t start = 99, end = 99;
        ASSERT_EQ(ZvUnicodeEncodeError_GetStart(e.get(), &start), 0);
        ASSERT_EQ(ZvUnicodeEncodeError_GetEnd(e.get(), &end), 0);
        EXPECT_EQ(start, k.want_start);
        EXPECT_EQ(end, k.want_end);
    }

    Ref d = Ref::steal(ZvUnicodeDecodeError_Create("utf-8", "\xc3", 1, 0, 1, "unexpected end of data"));
    ASSERT_TRUE(d) << take_error();
    Ref object = Ref::steal(ZvUnicodeDecodeError_GetObject(d.get()));
    ASSERT_TRUE(object && ZvBytes_Check(object.get()));
    Ref encoding = Ref::steal(ZvUnicodeDecodeError_GetEncoding(d.get()));
    EXPECT_EQ(zvtest::text_of(encoding.get()), "utf-8");
    ASSERT_EQ(ZvUnicodeDecodeError_SetReason(d.get(), "changed"), 0);
    Ref reason = Ref::steal(ZvUnicodeDecodeError_GetReason(d.get()));
    EXPECT_EQ(zvtest::text_of(reason.get()), "changed");
    // Clamping happens on reading, not on writing: the setter succeeds and the record keeps the
    // raw value.
    ASSERT_EQ(ZvUnicodeDecodeError_SetStart(d.get(), -7), 0);
    EXPECT_EQ(as<ZvUnicodeErrorInstance>(d)->start, -7);  // stored unchecked

    // An object replaced by one of the wrong kind: the getters refuse it and the text
    // takes the range form.
    ZvObject*& field = as<ZvUnicodeErrorInstance>(d)->object;
    // The record owns this field, so the old bytes are released before the new string's reference
    // takes their place. The Ref named object still holds its own reference to the bytes.
    Zv_XDECREF(field);
    field = S("x");
    Zv_ssize_t start;
    EXPECT_EQ(ZvUnicodeDecodeError_GetStart(d.get(), &start), -1);
    EXPECT_EQ(take_error(), "object attribute must be bytes");
    // The text uses the stored numbers without clamping: start is -7, and end 1 is printed as 1 -
    // 1 = 0.
    EXPECT_EQ(str_of(d.get()), "'utf-8' codec can't decode bytes in position -7-0: changed");

    Ref t = Ref::steal(ZvUnicodeTranslateError_Create(nullptr, 0, 0, 1, "r"));
    ASSERT_TRUE(t) << take_error();
    // A translate error carries no encoding, so the getter finds the field unset and raises an
    // error.
    EXPECT_FALSE(Ref::steal(ZvUnicodeEncodeError_GetEncoding(t.get())));
    EXPECT_EQ(take_error(), "encoding attribute not set");
}

TEST_F(ExceptionClasses, UnicodeErrorConstructorsCheckTheirArguments) {
    // Bytes stand where text is required, and the translate call below passes two arguments where
    // four are needed. Only the presence of a message is checked, so its wording may change.
    EXPECT_FALSE(make(ZvExc_UnicodeEncodeError, {S("ascii"), B("x", 1), I(0), I(1), S("r")}));
    EXPECT_FALSE(take_error().empty());
    EXPECT_FALSE(make(ZvExc_UnicodeTranslateError, {U({'a'}), I(0)}));
    EXPECT_FALSE(take_error().empty());
    // A failed constructor leaves the fields unset; the text stays safe.
    Ref raw = Ref::steal(reinterpret_cast<ZvTypeInstance*>(ZvExc_UnicodeEncodeError)
                             ->tp_new(reinterpret_cast<ZvTypeInstance*>(ZvExc_UnicodeEncodeError), nullptr, nullptr));
    ASSERT_TRUE(raw);
    // tp_new alone ran, so encoding and reason are null and print as <NULL>. Start and end are
    // both 0, and the end is printed less one, hence "0--1".
    EXPECT_EQ(str_of(raw.get()), "'<NULL>' codec can't encode characters in position 0--1: <NULL>");
}

}  // namespace

namespace zv {
// Returns null on success. It is declared here so that the test can run the set-up again after
// shutdown.
const char* exceptions_bootstrap();
}

namespace {

// The order matters: shutdown comes before the fresh error, and the bootstrap comes last so that
// tests running later in the same process find the shared instance again.
TEST_F(ExceptionClasses, StartUpNeedsTheBuiltinsModuleAndShutdownDropsTheMemoryErrorInstance) {
    // Until the import system lands, importing builtins fails and start-up must stop.
    std::string message;
    if (!Ref::steal(ZvImport_ImportModule("builtins"))) {
        // The failed import leaves an error set, which is cleared so that start-up is tried from a
        // clean state.
        ZvErr_Clear();
        EXPECT_TRUE(zvtest::ends_fatally([] { _ZvExc_Init(); }, &message));
        EXPECT_EQ(message, "exceptions bootstrapping error.");
        ZvErr_Clear();
    }

    ASSERT_NE(ZvExc_MemoryErrorInst, nullptr);
    ZvObject* recursion = ZvExc_RecursionErrorInst;
    _ZvExc_Fini();
    EXPECT_EQ(ZvExc_MemoryErrorInst, nullptr);
    EXPECT_EQ(ZvExc_RecursionErrorInst, recursion);  // kept for the life of the process
    // The shared instance is gone by now, so this shows that a MemoryError can still be raised
    // without it.
    ZvErr_NoMemory();  // the fresh path
    ZvObject* type = nullptr;
    take_error(&type);
    EXPECT_EQ(type, ZvExc_MemoryError);
    ASSERT_EQ(zv::exceptions_bootstrap(), nullptr);
    EXPECT_NE(ZvExc_MemoryErrorInst, nullptr);
    EXPECT_EQ(ZvTuple_GET_SIZE(reinterpret_cast<ZvBaseExceptionInstance*>(ZvExc_MemoryErrorInst)->args), 0);
    Ref text = Ref::steal(ZvObject_Str(ZvExc_RecursionErrorInst));
    EXPECT_EQ(zvtest::text_of(text.get()), "maximum recursion depth exceeded");
}

}  // namespace
