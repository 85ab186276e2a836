// The builtins module, called through its dict as a program would reach it.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "ref.hpp"
#include "support/runtime.hpp"
#include "vm/vm_support.hpp"
#include "zelvan.h"

using zv::Ref;
using vmtest::int_;
using vmtest::raised;
using vmtest::str_;

namespace {

// Fixture that calls builtins by name. The module is created once and shared by the tests, so a
// test that changed its dict would affect the ones after it.
class Builtins : public ::testing::Test {
protected:
    void SetUp() override {
        ZVTEST_REQUIRE_EXCEPTIONS();
        if (!module_) module_ = _ZvBuiltin_Init();
        // A fatal check, since the next line needs a module.
        ASSERT_NE(module_, nullptr);
        dict_ = ZvModule_GetDict(module_);
    }

    // Gives a pointer borrowed from the module dict, which callers must not release, or null when
    // the name is absent.
    ZvObject* fn(const char* name) { return ZvDict_GetItemString(dict_, name); }

    // Calls builtins.name(*args, **kwargs); kwargs may be null.
    Ref call(const char* name, std::initializer_list<ZvObject*> args, ZvObject* kwargs = nullptr) {
        // The arguments are often raw pointers from temporaries such as str_("A").get(). These
        // live until the caller's full expression ends and so outlast the call.
        ZvObject* f = fn(name);
        EXPECT_NE(f, nullptr) << name;
        // EXPECT_NE only records the failure and goes on, so this return keeps a null callable out
        // of ZvObject_Call.
        if (!f) return {};
        Ref tuple = Ref::steal(ZvTuple_New(static_cast<Zv_ssize_t>(args.size())));
        Zv_ssize_t i = 0;
        for (ZvObject* a : args) {
            // ZvTuple_SET_ITEM takes over a reference, but the caller has only lent its arguments.
            // Without the increment the tuple would give up references it never owned.
            Zv_INCREF(a);
            ZvTuple_SET_ITEM(tuple.get(), i++, a);
        }
        return Ref::steal(ZvObject_Call(f, tuple.get(), kwargs));
    }

    // Needs no increment as in call(), because ZvList_Append takes a reference of its own.
    static Ref list(std::initializer_list<ZvObject*> items) {
        Ref l = Ref::steal(ZvList_New(0));
        for (ZvObject* o : items) ZvList_Append(l.get(), o);
        return l;
    }

    // Makes a dict with one keyword; a test that needs a second one adds it to the returned dict.
    static Ref kwargs(const char* key, ZvObject* value) {
        Ref d = Ref::steal(ZvDict_New());
        ZvDict_SetItemString(d.get(), key, value);
        return d;
    }

    // A null operand, or a comparison that itself fails and gives -1, counts as not equal. A call
    // that returned nothing therefore shows up as a failed expectation.
    static bool equal(ZvObject* a, ZvObject* b) {
        return a && b && ZvObject_RichCompareBool(a, b, ZV_CMP_EQUAL) == 1;
    }

    // Holds one reference for the rest of the process, so the dict and the functions borrowed from
    // it stay alive between tests.
    static inline ZvObject* module_ = nullptr;
    ZvObject* dict_ = nullptr;
};

// Compares pointers, because the dict must expose the singletons and type objects themselves. The
// functions are only checked to be present and callable.
TEST_F(Builtins, ModuleHoldsConstantsTypesAndDebugFlag) {
    EXPECT_STREQ(ZvModule_GetName(module_), "builtins");
    struct Row {
        const char* name;
        ZvObject* value;
    };
    const Row rows[] = {
        {"None", Zv_None},
        {"Ellipsis", Zv_Ellipsis},
        {"NotImplemented", Zv_NotImplemented},
        {"True", Zv_True},
        {"False", Zv_False},
        {"int", reinterpret_cast<ZvObject*>(&ZvLong_Type)},
        {"str", reinterpret_cast<ZvObject*>(&ZvUnicode_Type)},
        {"object", reinterpret_cast<ZvObject*>(&ZvBaseObject_Type)},
        {"type", reinterpret_cast<ZvObject*>(&ZvType_Type)},
        {"__debug__", Zv_True},
    };
    for (const Row& r : rows) EXPECT_EQ(fn(r.name), r.value) << r.name;
    for (const char* name : {"abs", "len", "sorted", "print", "getattr", "round", "vars"})
        EXPECT_TRUE(fn(name) && ZvCallable_Check(fn(name))) << name;
}

TEST_F(Builtins, OrdAcceptsOneCharacterOrASurrogatePair) {
    // A high and a low surrogate in the right order form one character: 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    const ZvCodeUnit pair[] = {0xD83D, 0xDE00};
    // The same two units the other way round are no pair, so ord() sees a string of length 2.
    const ZvCodeUnit not_pair[] = {0xDE00, 0xD83D};
    Ref s_pair = Ref::steal(ZvUnicodeUCS2_FromUnicode(pair, 2));
    Ref s_other = Ref::steal(ZvUnicodeUCS2_FromUnicode(not_pair, 2));
    // The byte 0xff has to come out as 255, not as the -1 a signed char would give.
    Ref b = Ref::steal(ZvBytes_FromStringAndSize("\xff", 1));

    EXPECT_EQ(vmtest::as_long(call("ord", {str_("A").get()}).get()), 65);
    EXPECT_EQ(vmtest::as_long(call("ord", {s_pair.get()}).get()), 0x1F600);
    EXPECT_EQ(vmtest::as_long(call("ord", {b.get()}).get()), 255);

    EXPECT_FALSE(call("ord", {s_other.get()}));
    EXPECT_TRUE(raised(ZvExc_TypeError, "ord() expected a character, but string of length 2 found"));
    EXPECT_FALSE(call("ord", {str_("").get()}));
    EXPECT_TRUE(raised(ZvExc_TypeError, "ord() expected a character, but string of length 0 found"));
    EXPECT_FALSE(call("ord", {int_(5).get()}));
    EXPECT_TRUE(raised(ZvExc_TypeError, "ord() expected string of length 1, but int found"));
}

// 1 and 1.0 compare equal, so only the pointer shows which one was kept. max(1, 1.0) must return
// the int and min(1.0, 1) the float, the first argument in both calls.
TEST_F(Builtins, MinMaxKeepTheFirstOfEqualItems) {
    Ref one = int_(1);
    Ref onef = Ref::steal(ZvFloat_FromDouble(1.0));
    Ref r = call("max", {one.get(), onef.get()});
    EXPECT_EQ(r.get(), one.get());
    r = call("min", {onef.get(), one.get()});
    EXPECT_EQ(r.get(), onef.get());
    Ref l = list({int_(3).get(), int_(7).get(), int_(2).get()});
    EXPECT_EQ(vmtest::as_long(call("max", {l.get()}).get()), 7);
    EXPECT_EQ(vmtest::as_long(call("min", {l.get()}).get()), 2);
    // A key picks by its value but returns the item.
    Ref key = kwargs("key", fn("abs"));
    // By abs the items count as 9 and 4, so -9 wins, and the result is -9 rather than the key
    // value 9.
    Ref neg = list({int_(-9).get(), int_(4).get()});
    EXPECT_EQ(vmtest::as_long(call("max", {neg.get()}, key.get()).get()), -9);
}

// An empty sequence is a ValueError, with or without a key, whereas calling max() with no argument
// at all is a TypeError.
TEST_F(Builtins, MinMaxRefuseEmptyInputAndStrayKeywords) {
    Ref empty = list({});
    Ref key = kwargs("key", fn("abs"));
    EXPECT_FALSE(call("max", {empty.get()}, key.get()));
    EXPECT_TRUE(raised(ZvExc_ValueError, "max() arg is an empty sequence"));
    EXPECT_FALSE(call("min", {empty.get()}));
    EXPECT_TRUE(raised(ZvExc_ValueError, "min() arg is an empty sequence"));

    Ref l = list({int_(1).get()});
    Ref stray = kwargs("foo", fn("abs"));
    EXPECT_FALSE(call("max", {l.get()}, stray.get()));
    EXPECT_TRUE(raised(ZvExc_TypeError, "max() got an unexpected keyword argument"));
    // The dict now holds both foo and key; a valid keyword must not hide the stray one beside it.
    ZvDict_SetItemString(stray.get(), "key", fn("abs"));
    EXPECT_FALSE(call("max", {l.get()}, stray.get()));
    EXPECT_TRUE(raised(ZvExc_TypeError, "max() got an unexpected keyword argument"));
    EXPECT_FALSE(call("max", {}));
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_TypeError));
    ZvErr_Clear();
}

// LONG_MAX + 1 no longer fits a C long, so the sum has to go on with int objects and lose nothing.
// The expected LONG_MAX + 2 has no C long form either and is computed with ZvNumber_Add.
TEST_F(Builtins, SumLeavesTheCLongPathExactly) {
    Ref big = int_(LONG_MAX);
    Ref items = list({big.get(), int_(1).get(), int_(1).get()});
    Ref got = call("sum", {items.get()});
    Ref two = int_(2);
    Ref want = Ref::steal(ZvNumber_Add(big.get(), two.get()));
    EXPECT_TRUE(equal(got.get(), want.get()));
    // Equality alone might also hold for a number of another type, so the result must be exactly
    // an int.
    EXPECT_TRUE(ZvLong_CheckExact(got.get()));

    // An int after a float is added into the double.
    Ref mixed = list({Ref::steal(ZvFloat_FromDouble(0.1)).get(), int_(1).get()});
    got = call("sum", {mixed.get()});
    ASSERT_TRUE(got && ZvFloat_CheckExact(got.get()));
    EXPECT_DOUBLE_EQ(ZvFloat_AS_DOUBLE(got.get()), 1.1);

    // A start that is a float takes the float path from the first item.
    Ref ints = list({int_(2).get(), int_(3).get()});
    // 0.5 + 2 + 3 = 5.5. All the items are ints, so the float result can come only from the start
    // value.
    got = call("sum", {ints.get(), Ref::steal(ZvFloat_FromDouble(0.5)).get()});
    ASSERT_TRUE(got && ZvFloat_CheckExact(got.get()));
    EXPECT_DOUBLE_EQ(ZvFloat_AS_DOUBLE(got.get()), 5.5);

    // Items that are no numbers go through the general addition.
    Ref tuples = list({Ref::steal(ZvTuple_New(0)).get()});
    got = call("sum", {tuples.get(), Ref::steal(ZvTuple_New(0)).get()});
    EXPECT_TRUE(got && ZvTuple_CheckExact(got.get()));
}

// The type of the start value is checked even when there is nothing to add. With the bytes start,
// the empty list leaves the start untouched, and the same object comes back.
TEST_F(Builtins, SumRefusesStrStartEvenForEmptyInput) {
    Ref empty = list({});
    EXPECT_FALSE(call("sum", {empty.get(), str_("").get()}));
    EXPECT_TRUE(raised(ZvExc_TypeError, "sum() can't sum strings [use ''.join(seq) instead]"));
    // A bytes start is accepted.
    Ref b = Ref::steal(ZvBytes_FromStringAndSize("", 0));
    EXPECT_EQ(call("sum", {empty.get(), b.get()}).get(), b.get());
}

// The list has one item, so the iterator is used up after the first next(). From then on a default
// is returned as it is, and without one StopIteration is raised.
TEST_F(Builtins, NextWithDefaultAndIterWithSentinel) {
    Ref l = list({int_(4).get()});
    Ref it = call("iter", {l.get()});
    ASSERT_TRUE(it);
    EXPECT_EQ(vmtest::as_long(call("next", {it.get()}).get()), 4);
    Ref d = str_("done");
    EXPECT_EQ(call("next", {it.get(), d.get()}).get(), d.get());
    EXPECT_FALSE(call("next", {it.get()}));
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_StopIteration));
    ZvErr_Clear();

    // A list can be iterated but is not an iterator itself, so next() refuses it.
    EXPECT_FALSE(call("next", {l.get()}));
    EXPECT_TRUE(raised(ZvExc_TypeError, "list object is not an iterator"));
    // With two arguments, iter() expects a callable and a sentinel, and an int can't be called.
    EXPECT_FALSE(call("iter", {int_(1).get(), int_(2).get()}));
    EXPECT_TRUE(raised(ZvExc_TypeError, "iter(v, w): v must be callable"));
}

// For empty input all() is true and any() is false, as no item speaks against the one or for the
// other.
TEST_F(Builtins, AllAndAny) {
    struct Row {
        std::initializer_list<long> items;
        bool all, any;
    };
    const Row rows[] = {{{}, true, false}, {{1, 2}, true, true}, {{0, 1}, false, true}, {{0, 0}, false, false}};
    for (const Row& r : rows) {
        Ref l = list({});
        for (long v : r.items) ZvList_Append(l.get(), int_(v).get());
        // Compares with the bool singletons, so a result that is merely true or false in value
        // would not pass.
        EXPECT_EQ(call("all", {l.get()}).get(), ZvBool_FromLong(r.all)) << r.items.size();
        EXPECT_EQ(call("any", {l.get()}).get(), ZvBool_FromLong(r.any)) << r.items.size();
    }
    EXPECT_FALSE(call("all", {int_(3).get()}));
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_TypeError));
    ZvErr_Clear();
}

// sorted() must return a new list instead of the one it was given. The reverse keyword takes
// effect, turning 3, 1, 2 into 3, 2, 1.
TEST_F(Builtins, SortedCopiesAndPassesKeywordsToSort) {
    Ref l = list({int_(3).get(), int_(1).get(), int_(2).get()});
    Ref rev = kwargs("reverse", int_(1).get());
    Ref got = call("sorted", {l.get()}, rev.get());
    ASSERT_TRUE(got);
    EXPECT_NE(got.get(), l.get());
    Ref want = list({int_(3).get(), int_(2).get(), int_(1).get()});
    EXPECT_TRUE(equal(got.get(), want.get()));
    // The keyword iterable reaches list.sort, which refuses it.
    Ref as_kw = kwargs("iterable", l.get());
    EXPECT_FALSE(call("sorted", {}, as_kw.get()));
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_TypeError));
    ZvErr_Clear();
}

// The default of getattr() stands in for a missing attribute only; a name that is no string raises
// even when a default is given. hasattr() likewise raises for such a name instead of answering
// False.
TEST_F(Builtins, AttributeFunctions) {
    Ref l = list({});
    Ref missing = str_("no_such_attribute");
    Ref d = str_("fallback");
    EXPECT_EQ(call("getattr", {l.get(), missing.get(), d.get()}).get(), d.get());
    EXPECT_FALSE(call("getattr", {l.get(), missing.get()}));
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_AttributeError));
    ZvErr_Clear();
    EXPECT_FALSE(call("getattr", {l.get(), int_(1).get(), d.get()}));
    EXPECT_TRUE(raised(ZvExc_TypeError, "getattr(): attribute name must be string"));
    EXPECT_FALSE(call("hasattr", {l.get(), int_(1).get()}));
    EXPECT_TRUE(raised(ZvExc_TypeError, "hasattr(): attribute name must be string"));
    EXPECT_EQ(call("hasattr", {l.get(), missing.get()}).get(), Zv_False);
    EXPECT_EQ(call("hasattr", {l.get(), str_("append").get()}).get(), Zv_True);
}

// A list has no __round__, and round() reports that as a TypeError naming the type.
TEST_F(Builtins, RoundLooksOnlyAtTheType) {
    Ref l = list({});
    EXPECT_FALSE(call("round", {l.get()}));
    EXPECT_TRUE(raised(ZvExc_TypeError, "type list doesn't define __round__ method"));
}

TEST_F(Builtins, NumberWrappers) {
    struct Row {
        const char* fn;
        long arg;
        const char* want;
    };
    const Row rows[] = {{"bin", 5, "0b101"}, {"oct", 8, "0o10"}, {"hex", 255, "0xff"}, {"repr", -3, "-3"}};
    for (const Row& r : rows) {
        Ref got = call(r.fn, {int_(r.arg).get()});
        EXPECT_TRUE(equal(got.get(), str_(r.want).get())) << r.fn;
        // Clears an error a failed row may have left, so that it can't disturb the next one.
        ZvErr_Clear();
    }
    EXPECT_EQ(vmtest::as_long(call("abs", {int_(-7).get()}).get()), 7);
    // 3 to the 4th is 81, and 81 modulo 5 is 1.
    EXPECT_EQ(vmtest::as_long(call("pow", {int_(3).get(), int_(4).get(), int_(5).get()}).get()), 1);
    // The quotient is rounded down, not towards zero: -7 = -4 * 2 + 1, so the remainder has the
    // sign of the divisor.
    Ref dm = call("divmod", {int_(-7).get(), int_(2).get()});
    ASSERT_TRUE(dm && ZvTuple_CheckExact(dm.get()));
    EXPECT_EQ(vmtest::as_long(ZvTuple_GET_ITEM(dm.get(), 0)), -4);
    EXPECT_EQ(vmtest::as_long(ZvTuple_GET_ITEM(dm.get(), 1)), 1);
    EXPECT_EQ(vmtest::as_long(call("len", {list({Zv_None, Zv_None}).get()}).get()), 2);
    Ref c = call("chr", {int_(0x41).get()});
    EXPECT_TRUE(equal(c.get(), str_("A").get()));
    // 0x110000 is one past the last Unicode code point, so it is the smallest value above the
    // range that chr() must refuse.
    EXPECT_FALSE(call("chr", {int_(0x110000).get()}));
    EXPECT_TRUE(raised(ZvExc_ValueError, "chr() arg not in range(0x110000)"));
    EXPECT_FALSE(call("divmod", {int_(1).get()}));
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_TypeError));
    ZvErr_Clear();
    // bool derives from int, so True is an instance of int, but int is not a subclass of bool.
    EXPECT_EQ(call("isinstance", {Zv_True, reinterpret_cast<ZvObject*>(&ZvLong_Type)}).get(), Zv_True);
    EXPECT_EQ(call("issubclass", {reinterpret_cast<ZvObject*>(&ZvLong_Type),
                                  reinterpret_cast<ZvObject*>(&ZvBool_Type)}).get(),
              Zv_False);
}

// Both keywords are checked by type, and the message names the one at fault. The second call has
// nothing to print, yet the bad end is still refused.
TEST_F(Builtins, PrintRefusesBadSepBeforeWriting) {
    Ref sep = kwargs("sep", int_(3).get());
    EXPECT_FALSE(call("print", {int_(1).get()}, sep.get()));
    EXPECT_TRUE(raised(ZvExc_TypeError, "sep must be None or a string, not int"));
    Ref end = kwargs("end", int_(3).get());
    EXPECT_FALSE(call("print", {}, end.get()));
    EXPECT_TRUE(raised(ZvExc_TypeError, "end must be None or a string, not int"));
}

// Works on process-wide globals, so their old values are put aside first and restored in the last
// lines.
TEST_F(Builtins, FileSystemEncodingIsCopied) {
    char* saved = Zv_FileSystemDefaultEncoding;
    int saved_flag = Zv_HasFileSystemDefaultEncoding;
    // Detaches the saved string first, so that replacing the name can't touch it before it is
    // restored.
    Zv_FileSystemDefaultEncoding = nullptr;
    ASSERT_EQ(_Zv_SetFileSystemEncoding(str_("latin-1").get()), 0);
    // The str object passed in was a temporary and is gone by now, so the name is readable only
    // because the setter made its own copy.
    EXPECT_STREQ(Zv_FileSystemDefaultEncoding, "latin-1");
    EXPECT_EQ(Zv_HasFileSystemDefaultEncoding, 0);
    ASSERT_EQ(_Zv_SetFileSystemEncoding(str_("utf-8").get()), 0);
    EXPECT_STREQ(Zv_FileSystemDefaultEncoding, "utf-8");
    // An argument that is not a string gives -1 and SystemError.
    EXPECT_EQ(_Zv_SetFileSystemEncoding(int_(1).get()), -1);
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_SystemError));
    ZvErr_Clear();
    // The copy made by the setter would be lost when the saved pointer goes back, so it is freed
    // here. This requires the setter to allocate it with malloc.
    std::free(Zv_FileSystemDefaultEncoding);
    Zv_FileSystemDefaultEncoding = saved;
    Zv_HasFileSystemDefaultEncoding = saved_flag;
}

}  // namespace
