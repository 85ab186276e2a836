// Number dispatch: which operand's slot runs, in which order, how declining and errors
// travel, the sequence fallbacks for + and *, and the index/int conversions.
#include <string>
#include <vector>

#include "types/type_fixture.hpp"

using zv::Ref;
using zvtest::take_error;

namespace {

// Slot calls recorded as "<type of the slot>:<left type>,<right type>".
std::vector<std::string> g_calls;
// Types whose slots decline (return NotImplemented), and one whose slot fails.
std::vector<ZvTypeInstance*> g_decliners;
// Read after g_decliners in answer(), so a type listed in both declines instead of failing. SetUp
// puts it back to null before each test.
ZvTypeInstance* g_failer = nullptr;

// Shared body of the add and power slots. The call is logged before its outcome is chosen, so
// declined and failed calls appear in g_calls too. The operands are logged as received, and they
// arrive in source order even when the right operand's slot runs: A + B handled by B gives
// "B:A,B".
ZvObject* answer(ZvTypeInstance* owner, ZvObject* v, ZvObject* w) {
    g_calls.push_back(std::string(owner->tp_name) + ":" + Zv_TYPE(v)->tp_name + "," + Zv_TYPE(w)->tp_name);
    for (ZvTypeInstance* t : g_decliners)
        if (t == owner) Zv_RETURN_NOTIMPLEMENTED;
    // A null return with an error set means failure and must end the dispatch, whereas
    // NotImplemented lets the next candidate run.
    if (owner == g_failer) {
        ZvErr_SetString(ZvExc_ValueError, "slot failed");
        return nullptr;
    }
    // The result carries the owner's name, so a test can tell from the value alone which slot
    // produced it.
    return ZvUnicode_FromString(owner->tp_name);
}

// The instances own no references, so giving back their memory is all that is needed.
void plain_destroy(ZvObject* o) { ZvObject_Free(o); }

// Each counting type has its own slot functions, so slots of different types differ.
template <int N>
struct Counting {
    // A slot receives only the operands, so it reads this pointer to know whose slot it is.
    // counting_type<N>() fills it in before any instance exists.
    static ZvTypeInstance* type;
    static ZvObject* add(ZvObject* v, ZvObject* w) { return answer(type, v, w); }
    // Logs "A.iadd" without operands and answers with a fixed text, so an in-place answer can't be
    // mistaken for a binary one. It obeys g_decliners but doesn't look at g_failer.
    static ZvObject* iadd(ZvObject* v, ZvObject* w) {
        g_calls.push_back(std::string(type->tp_name) + ".iadd");
        for (ZvTypeInstance* t : g_decliners)
            if (t == type) Zv_RETURN_NOTIMPLEMENTED;
        return ZvUnicode_FromString("in place");
    }
    // The modulus is dropped, so a power entry shows base and exponent only. When C's slot is
    // asked because of the modulus in pow(A, A, C), the entry reads "C:A,A".
    static ZvObject* pow(ZvObject* v, ZvObject* w, ZvObject*) { return answer(type, v, w); }
    static ZvNumberSlots slots;
};
// Null means that the type for this N has not been built yet.
template <int N>
ZvTypeInstance* Counting<N>::type = nullptr;
template <int N>
ZvNumberSlots Counting<N>::slots = {.nb_add = add, .nb_pow = pow, .nb_iadd = iadd};

// Builds the type for N on the first call and returns the same one afterwards, so name and base
// count only that first time. Each N stands for one type; reusing an N under another name would
// give back the earlier type.
template <int N>
ZvTypeInstance* counting_type(const char* name, ZvTypeInstance* base = nullptr) {
    if (!Counting<N>::type) {
        ZvTypeInstance* t = zvtest::static_type(name, base);
        t->tp_basicsize = sizeof(ZvObject);
        t->tp_destroy = plain_destroy;
        t->tp_number_slots = &Counting<N>::slots;
        t->tp_flags |= ZV_TYPE_SUBCLASSABLE;
        EXPECT_EQ(ZvType_Ready(t), 0);
        // Stored once the type is ready and before an instance can be made, because the slots read
        // tp_name through this pointer.
        Counting<N>::type = t;
    }
    return Counting<N>::type;
}

Ref instance(ZvTypeInstance* t) { return Ref::steal(_ZvObject_New(t)); }

// Flattens the log into one string with single spaces, so one comparison checks both which slots
// ran and in which order. An empty log gives an empty string.
std::string joined(const std::vector<std::string>& calls) {
    std::string s;
    for (const std::string& c : calls) s += (s.empty() ? "" : " ") + c;
    return s;
}

// Fixture for the tests that follow slot calls. The types live on between tests, and the log and
// both switches are globals, so SetUp clears them: a decliner left over from an earlier test would
// change the next dispatch.
class NumberDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        ZVTEST_REQUIRE_EXCEPTIONS();
        zvtest::ready_core_types();
        // A has to be built before B, which takes it as its base.
        a = counting_type<0>("A");
        b = counting_type<1>("B", a);  // a proper subtype of A with its own slot
        c = counting_type<2>("C");     // unrelated to A
        g_calls.clear();
        g_decliners.clear();
        g_failer = nullptr;
    }
    ZvTypeInstance *a = nullptr, *b = nullptr, *c = nullptr;
};

// Each row runs one addition and checks the log as well as the outcome. With A + B and B
// declining, B's slot goes first because B is a proper subtype with its own slot; it declines, A's
// slot then answers, and the log reads "B:A,B A:A,B" with "A" as the result.
TEST_F(NumberDispatch, SlotOrderFollowsTheSubtypeRule) {
    struct Case {
        const char* name;
        int left, right;                      // 0 A, 1 B, 2 C
        // Addresses of the fixture's pointers, followed only when the row runs and its types are
        // copied into g_decliners.
        std::vector<ZvTypeInstance**> decline;
        const char* calls;
        const char* result;                   // name of the answering type, or "" for TypeError
    };
    ZvTypeInstance** A = &a;
    ZvTypeInstance** B = &b;
    ZvTypeInstance** C = &c;
    const Case cases[] = {
        {"same type runs once", 0, 0, {}, "A:A,A", "A"},
        {"same type declining is not retried", 0, 0, {A}, "A:A,A", ""},
        {"proper subtype on the right goes first", 0, 1, {}, "B:A,B", "B"},
        {"subtype declines, left answers", 0, 1, {B}, "B:A,B A:A,B", "A"},
        {"subtype tried once when both decline", 0, 1, {A, B}, "B:A,B A:A,B", ""},
        {"subtype on the left keeps source order", 1, 0, {B}, "B:B,A A:B,A", "A"},
        {"unrelated: left first", 0, 2, {}, "A:A,C", "A"},
        {"unrelated: right after the left declines", 0, 2, {A}, "A:A,C C:A,C", "C"},
    };
    ZvTypeInstance* types[] = {a, b, c};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // SetUp runs once for the whole table, so each row has to clear what the row before it
        // left behind.
        g_calls.clear();
        g_decliners.clear();
        for (ZvTypeInstance** t : k.decline) g_decliners.push_back(*t);
        Ref v = instance(types[k.left]);
        Ref w = instance(types[k.right]);
        Ref r = Ref::steal(ZvNumber_Add(v.get(), w.get()));
        EXPECT_EQ(joined(g_calls), k.calls);
        // An empty name marks a row in which each slot that was tried declined, so the addition
        // has to return null with an error set.
        if (*k.result) {
            ASSERT_TRUE(r);
            EXPECT_EQ(zvtest::text_of(r.get()), k.result);
        } else {
            EXPECT_FALSE(r);
            // The types are named in source order, also in the row where B's slot ran before A's.
            std::string expected = std::string("unsupported operand type(s) for +: '") +
                                   types[k.left]->tp_name + "' and '" + types[k.right]->tp_name + "'";
            EXPECT_EQ(take_error(), expected);
        }
    }
}

// For A + B the slot of B runs first and fails. A's slot would have answered, yet it is not asked:
// the log holds one entry, and the slot's own message arrives instead of the "unsupported operand"
// text.
TEST_F(NumberDispatch, AnErrorFromASlotStopsTheDispatch) {
    g_failer = b;
    Ref v = instance(a);
    Ref w = instance(b);
    EXPECT_FALSE(Ref::steal(ZvNumber_Add(v.get(), w.get())));
    EXPECT_EQ(joined(g_calls), "B:A,B");
    EXPECT_EQ(take_error(), "slot failed");
}

// Runs A += B three times, with nobody declining, then A, then both. A's in-place slot comes first
// each time, and when it answers, no binary slot runs.
TEST_F(NumberDispatch, InPlaceTriesOnlyTheLeftInPlaceSlotThenTheFullBinaryDispatch) {
    Ref v = instance(a);
    Ref w = instance(b);
    Ref r = Ref::steal(ZvNumber_InPlaceAdd(v.get(), w.get()));
    EXPECT_EQ(joined(g_calls), "A.iadd");
    EXPECT_EQ(zvtest::text_of(r.get()), "in place");

    // A listed type declines in both its in-place and its binary slot. After "A.iadd" gives up,
    // the ordinary addition order applies, so B as the subtype on the right answers before A's
    // binary slot has its turn.
    g_calls.clear();
    g_decliners = {a};
    r = Ref::steal(ZvNumber_InPlaceAdd(v.get(), w.get()));
    EXPECT_EQ(joined(g_calls), "A.iadd B:A,B");  // w's reflected slot still answers
    EXPECT_EQ(zvtest::text_of(r.get()), "B");

    g_calls.clear();
    g_decliners = {a, b};
    r = Ref::steal(ZvNumber_InPlaceAdd(v.get(), w.get()));
    EXPECT_EQ(joined(g_calls), "A.iadd B:A,B A:A,B");  // B's in-place slot never runs
    // The binary slots were the last ones tried, but the message still names the += the caller
    // asked for.
    EXPECT_EQ(take_error(), "unsupported operand type(s) for +=: 'A' and 'B'");
}

// Base and exponent share type A, so A's slot is asked once. Only when it declines does the slot
// of the modulus type C run, and it still receives the base and exponent as its first two
// arguments.
TEST_F(NumberDispatch, PowerAsksTheModulusLast) {
    Ref x = instance(a);
    Ref z = instance(c);
    g_decliners = {a};
    Ref r = Ref::steal(ZvNumber_Power(x.get(), x.get(), z.get()));
    EXPECT_EQ(joined(g_calls), "A:A,A C:A,A");
    EXPECT_EQ(zvtest::text_of(r.get()), "C");

    g_calls.clear();
    // Once the modulus type declines as well, the message lists the types of base, exponent and
    // modulus in that order.
    g_decliners = {a, c};
    EXPECT_FALSE(Ref::steal(ZvNumber_Power(x.get(), x.get(), z.get())));
    EXPECT_EQ(take_error(), "unsupported operand type(s) for pow(): 'A', 'A', 'C'");

    // None as modulus means a power of two operands, so the message leaves the third type out. The
    // in-place call reports the same text here, without an operator of its own.
    Ref obj = Ref::steal(_ZvObject_New(&ZvBaseObject_Type));
    Ref two = Ref::steal(ZvLong_FromLong(2));
    EXPECT_FALSE(Ref::steal(ZvNumber_Power(obj.get(), two.get(), Zv_None)));
    EXPECT_EQ(take_error(), "unsupported operand type(s) for ** or pow(): 'object' and 'int'");
    EXPECT_FALSE(Ref::steal(ZvNumber_InPlacePower(obj.get(), two.get(), Zv_None)));
    EXPECT_EQ(take_error(), "unsupported operand type(s) for ** or pow(): 'object' and 'int'");
}

// Fixture for conversions and operators on the built-in types. It doesn't touch the slot log; its
// static helpers only make operands.
class NumberOnCoreTypes : public ::testing::Test {
protected:
    void SetUp() override {
        ZVTEST_REQUIRE_EXCEPTIONS();
        zvtest::ready_core_types();
    }
    static Ref num(long v) { return Ref::steal(ZvLong_FromLong(v)); }
    // Shifts 1 or -1 to the left, so big(100) is 2^100 and big(100, true) is -2^100. Both lie
    // outside the range of Zv_ssize_t, which the overflow checks rely on.
    static Ref big(int shift, bool negative = false) {
        Ref one = num(negative ? -1 : 1);
        Ref s = num(shift);
        return Ref::steal(ZvNumber_Lshift(one.get(), s.get()));
    }
    // The local reference to each int ends with its loop pass, so the list has to hold one of its
    // own.
    static Ref list_of(std::initializer_list<long> items) {
        Ref l = Ref::steal(ZvList_New(0));
        for (long i : items) {
            Ref n = num(i);
            EXPECT_EQ(ZvList_Append(l.get(), n.get()), 0);
        }
        return l;
    }
};

// For + the left operand's concatenation decides, so swapping list and tuple swaps the type names
// in the message. For * the sequence may stand on either side of the count.
TEST_F(NumberOnCoreTypes, SequenceFallbacksUseTheLeftConcatenationAndEitherRepetition) {
    Ref list = list_of({1, 2});
    Ref one = num(3);
    Ref tuple = Ref::steal(ZvTuple_Pack(1, one.get()));
    EXPECT_FALSE(Ref::steal(ZvNumber_Add(list.get(), tuple.get())));
    EXPECT_EQ(take_error(), "can only concatenate list (not \"tuple\") to list");
    EXPECT_FALSE(Ref::steal(ZvNumber_Add(tuple.get(), list.get())));
    EXPECT_EQ(take_error(), "can only concatenate tuple (not \"list\") to tuple");

    Ref single = list_of({1});
    Ref three = num(3);
    for (bool seq_first : {true, false}) {
        Ref r = Ref::steal(seq_first ? ZvNumber_Multiply(single.get(), three.get())
                                     : ZvNumber_Multiply(three.get(), single.get()));
        ASSERT_TRUE(r);
        EXPECT_EQ(ZvList_GET_SIZE(r.get()), 3);
    }
    Ref half = Ref::steal(ZvFloat_FromDouble(2.5));
    if (half) {
        EXPECT_FALSE(Ref::steal(ZvNumber_Multiply(single.get(), half.get())));
        EXPECT_EQ(take_error(), "can't multiply sequence by non-int of type 'float'");
    }
    // 2^100 is an int, but too large for a repeat count. The class is checked along with the text,
    // since the same text comes with IndexError when ZvNumber_AsSsize_t is given that class.
    Ref huge = big(100);
    EXPECT_FALSE(Ref::steal(ZvNumber_Multiply(single.get(), huge.get())));
    ZvObject* type = nullptr;
    EXPECT_EQ(take_error(&type), "cannot fit 'int' into an index-sized integer");
    EXPECT_EQ(type, ZvExc_OverflowError);
}

// For a list, += must give back the very object it was called on, grown here from 1 item to 3.
// Comparing contents alone would not show that.
TEST_F(NumberOnCoreTypes, InPlaceAddOfAListExtendsTheSameList) {
    Ref list = list_of({1});
    Ref more = list_of({2, 3});
    Ref r = Ref::steal(ZvNumber_InPlaceAdd(list.get(), more.get()));
    EXPECT_EQ(r.get(), list.get());
    EXPECT_EQ(ZvList_GET_SIZE(list.get()), 3);

    // A tuple can't change, so += falls back to concatenation and yields a new object. The same
    // tuple on both sides gives 1 + 1 = 2 items.
    Ref one = num(1);
    Ref tuple = Ref::steal(ZvTuple_Pack(1, one.get()));
    Ref grown = Ref::steal(ZvNumber_InPlaceAdd(tuple.get(), tuple.get()));
    ASSERT_TRUE(grown);
    EXPECT_NE(grown.get(), tuple.get());
    EXPECT_EQ(ZvTuple_GET_SIZE(grown.get()), 2);
}

// A null class asks for clipping, so 2^100 becomes ZV_SSIZE_T_MAX and -2^100 becomes
// ZV_SSIZE_T_MIN with no error set. Given a class, the same overflow returns -1 and raises that
// class.
TEST_F(NumberOnCoreTypes, AsSsizeTClipsOrRaisesTheGivenClass) {
    Ref pos = big(100);
    Ref neg = big(100, true);
    EXPECT_EQ(ZvNumber_AsSsize_t(pos.get(), nullptr), ZV_SSIZE_T_MAX);
    EXPECT_EQ(ZvNumber_AsSsize_t(neg.get(), nullptr), ZV_SSIZE_T_MIN);
    EXPECT_FALSE(ZvErr_Occurred());
    EXPECT_EQ(ZvNumber_AsSsize_t(pos.get(), ZvExc_IndexError), -1);
    ZvObject* type = nullptr;
    EXPECT_EQ(take_error(&type), "cannot fit 'int' into an index-sized integer");
    EXPECT_EQ(type, ZvExc_IndexError);
    // -1 is also a legitimate value, so only ZvErr_Occurred() tells it apart from a failure.
    Ref minus_one = num(-1);
    EXPECT_EQ(ZvNumber_AsSsize_t(minus_one.get(), ZvExc_IndexError), -1);
    EXPECT_FALSE(ZvErr_Occurred());

    // Clipping applies to size alone. An operand that is no integer raises even with a null class,
    // and the digits in the text are not parsed as ZvNumber_Long would do.
    Ref text = zvtest::str("7");
    EXPECT_EQ(ZvNumber_AsSsize_t(text.get(), nullptr), -1);
    EXPECT_EQ(take_error(), "'str' object cannot be interpreted as an integer");
}

TEST_F(NumberOnCoreTypes, IntOfTextAndTheToBasePrefixes) {
    Ref bytes = Ref::steal(ZvBytes_FromString("12"));
    Ref r = Ref::steal(ZvNumber_Long(bytes.get()));
    ASSERT_TRUE(r);
    EXPECT_EQ(ZvLong_AsLong(r.get()), 12);

    // The explicit length of 4 keeps what follows the null byte; a plain C string would end after
    // "12". The literal is in two pieces because "\03" would be read as a single octal escape.
    Ref with_nul = Ref::steal(ZvBytes_FromStringAndSize("12\0" "3", 4));
    EXPECT_FALSE(Ref::steal(ZvNumber_Long(with_nul.get())));
    EXPECT_EQ(take_error(), "null byte in argument for int()");

    Ref text = zvtest::str("-42");
    r = Ref::steal(ZvNumber_Long(text.get()));
    ASSERT_TRUE(r);
    EXPECT_EQ(ZvLong_AsLong(r.get()), -42);

    Ref list = list_of({});
    EXPECT_FALSE(Ref::steal(ZvNumber_Long(list.get())));
    EXPECT_EQ(take_error(), "int() argument must be a string or a number, not 'list'");

    // The sign goes in front of the prefix, and base 10 has none. Octal 12 is 8 + 2, hence "-0o12"
    // for -10.
    Ref n = num(-10);
    const struct {
        int base;
        const char* text;
    } bases[] = {{2, "-0b1010"}, {8, "-0o12"}, {10, "-10"}, {16, "-0xa"}};
    for (auto& k : bases) {
        Ref s = Ref::steal(ZvNumber_ToBase(n.get(), k.base));
        ASSERT_TRUE(s);
        EXPECT_EQ(zvtest::text_of(s.get()), k.text);
    }
}

// A list supports none of these operators, so each call has to fail with its own operator in the
// text; a message shared between them would be caught here.
TEST_F(NumberOnCoreTypes, UnaryOperatorsNameTheOperandType) {
    Ref list = list_of({});
    const struct {
        ZvObject* (*op)(ZvObject*);
        const char* message;
    } cases[] = {
        {ZvNumber_Negative, "bad operand type for unary -: 'list'"},
        {ZvNumber_Positive, "bad operand type for unary +: 'list'"},
        {ZvNumber_Invert, "bad operand type for unary ~: 'list'"},
        {ZvNumber_Absolute, "bad operand type for abs(): 'list'"},
    };
    for (auto& k : cases) {
        EXPECT_FALSE(Ref::steal(k.op(list.get())));
        EXPECT_EQ(take_error(), k.message);
    }
    // A null operand makes ZvNumber_Negative raise, while ZvNumber_Check simply answers 0 for it.
    EXPECT_FALSE(Ref::steal(ZvNumber_Negative(nullptr)));
    EXPECT_EQ(take_error(), "null argument to internal routine");
    EXPECT_EQ(ZvNumber_Check(nullptr), 0);
    EXPECT_EQ(ZvNumber_Check(list.get()), 0);
    Ref one = num(1);
    EXPECT_EQ(ZvNumber_Check(one.get()), 1);
}

}  // namespace
