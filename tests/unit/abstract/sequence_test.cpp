// Sequence, mapping and iteration calls over the core containers and over small native
// types that supply only some slots.
#include <string>

#include "types/type_fixture.hpp"

using zv::Ref;
using zvtest::take_error;

namespace {

Ref num(long v) { return Ref::steal(ZvLong_FromLong(v)); }

// Uses EXPECT_EQ because the fatal ASSERT macros return without a value and so can't be used in a
// function that returns a Ref.
Ref list_of(std::initializer_list<long> items) {
    Ref l = Ref::steal(ZvList_New(0));
    for (long i : items) {
        Ref n = num(i);
        EXPECT_EQ(ZvList_Append(l.get(), n.get()), 0);
    }
    return l;
}

// Serves Counter, Indexable and Odd alike, since their instances own no references.
void plain_destroy(ZvObject* o) { ZvObject_Free(o); }

// "Counter": an iterator that yields 0 .. g_count-1 and hints g_hint; its length slot
// fails when g_len_fails, so it reaches the hint.
struct CounterInstance {
    // Must remain the first member: the slots cast between ZvObject* and CounterInstance*, which
    // needs the object header at offset 0.
    ZvObject ob_base;
    // The value the next step yields; iteration ends when it reaches g_count.
    long next;
};
// Shared by all Counter instances, so a later counter() call also moves the limit of those still
// alive.
long g_count = 0;
long g_hint = 10;
// Chooses the error class of counter_len, which fails either way: ValueError when true, TypeError
// when false.
bool g_len_fails = false;
// Lets a test prove that the item slot was not reached, which the returned error alone would not
// show.
int g_getitem_calls = 0;

// Null without an error set is how an iterator reports its end. next is left alone at that point,
// so further calls go on reporting the end.
ZvObject* counter_next(ZvObject* o) {
    auto* c = reinterpret_cast<CounterInstance*>(o);
    if (c->next >= g_count) return nullptr;
    return ZvLong_FromLong(c->next++);
}
// Passes g_hint on unchanged, even when it is zero, negative or far from the true count, so that
// tests can supply misleading hints.
ZvObject* counter_hint(ZvObject*, ZvObject*) { return ZvLong_FromLong(g_hint); }
// Counter has no usable length. A TypeError counts as "no length" and lets ZvSequence_Tuple carry
// on, whereas a ValueError is a real failure and reaches the caller.
Zv_ssize_t counter_len(ZvObject*) {
    if (g_len_fails) ZvErr_SetString(ZvExc_ValueError, "no length");
    else ZvErr_SetString(ZvExc_TypeError, "no length");
    return -1;
}
// Gives the index back as the item, so the result shows which index arrived. It has no upper bound
// and ignores g_count.
ZvObject* counter_getitem(ZvObject*, Zv_ssize_t i) {
    ++g_getitem_calls;
    return ZvLong_FromSsize_t(i);
}
ZvMethodEntry counter_methods[] = {
    {"__length_hint__", counter_hint, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
ZvSequenceSlots counter_seq = {.sq_len = counter_len, .sq_getitem = counter_getitem};

// Builds the type on the first call and keeps it in a static pointer, so every later call gets the
// same ready type.
ZvTypeInstance* counter_type() {
    static ZvTypeInstance* t = nullptr;
    if (!t) {
        t = zvtest::static_type("Counter");
        t->tp_basicsize = sizeof(CounterInstance);
        t->tp_destroy = plain_destroy;
        // A Counter is its own iterator, so it can be walked only once and each check needs a new
        // one.
        t->tp_iter = ZvObject_SelfIter;
        t->tp_next = counter_next;
        t->tp_method_entries = counter_methods;
        t->tp_sequence_slots = &counter_seq;
        EXPECT_EQ(ZvType_Ready(t), 0);
    }
    return t;
}

// Sets the global limit and then starts the new instance at 0 explicitly, so the count doesn't
// depend on what the allocation left in next.
Ref counter(long count) {
    g_count = count;
    Ref c = Ref::steal(_ZvObject_New(counter_type()));
    reinterpret_cast<CounterInstance*>(c.get())->next = 0;
    return c;
}

// Resets the Counter switches but not g_count, which counter() sets for each instance it makes.
// g_odd_hint isn't reset either, so a test that depends on it has to set it first.
class SequenceCalls : public ::testing::Test {
protected:
    void SetUp() override {
        ZVTEST_REQUIRE_EXCEPTIONS();
        zvtest::ready_core_types();
        g_hint = 10;
        g_len_fails = false;
        g_getitem_calls = 0;
    }
};

// Goes through the generic subscript calls, where the key is an object. In [10, 20, 30] the key -1
// counts from the end and gives 30.
TEST_F(SequenceCalls, GetItemConvertsIndexKeysAndNamesWrongOnes) {
    Ref list = list_of({10, 20, 30});
    Ref minus_one = num(-1);
    Ref r = Ref::steal(ZvObject_GetItem(list.get(), minus_one.get()));
    ASSERT_TRUE(r);
    EXPECT_EQ(ZvLong_AsLong(r.get()), 30);

    Ref one = num(1);
    // The temporary holding the shift count lives until the end of the full expression, so its raw
    // pointer stays valid during the call.
    Ref huge = Ref::steal(ZvNumber_Lshift(one.get(), Ref::steal(ZvLong_FromLong(100)).get()));
    EXPECT_FALSE(Ref::steal(ZvObject_GetItem(list.get(), huge.get())));
    ZvObject* type = nullptr;
    EXPECT_EQ(take_error(&type), "cannot fit 'int' into an index-sized integer");
    // As a subscript, an int that is too large raises IndexError; as a repeat count the same value
    // raises OverflowError with the same text.
    EXPECT_EQ(type, ZvExc_IndexError);

    // A sequence-only type reaches the key checks of the sequence branch.
    Ref c = counter(3);
    Ref text = zvtest::str("x");
    EXPECT_FALSE(Ref::steal(ZvObject_GetItem(c.get(), text.get())));
    EXPECT_EQ(take_error(), "sequence index must be integer, not 'str'");
    // An int can't be subscripted in any way, and reading, assigning and deleting each have a
    // message of their own. Reading fails with null, the other two with -1.
    EXPECT_FALSE(Ref::steal(ZvObject_GetItem(one.get(), one.get())));
    EXPECT_EQ(take_error(), "'int' object is not subscriptable");
    EXPECT_EQ(ZvObject_SetItem(one.get(), one.get(), one.get()), -1);
    EXPECT_EQ(take_error(), "'int' object does not support item assignment");
    EXPECT_EQ(ZvObject_DelItem(one.get(), one.get()), -1);
    EXPECT_EQ(take_error(), "'int' object does not support item deletion");
}

// A negative index has to be added to the length before the item slot can use it. Counter's length
// slot fails, so -1 ends there, while index 2 needs no length and goes to the item slot directly.
TEST_F(SequenceCalls, NegativeIndexNeedsTheLengthFirst) {
    Ref c = counter(3);
    // The length slot raises: the item slot is never called.
    EXPECT_FALSE(Ref::steal(ZvSequence_GetItem(c.get(), -1)));
    EXPECT_EQ(take_error(), "no length");
    EXPECT_EQ(g_getitem_calls, 0);
    Ref r = Ref::steal(ZvSequence_GetItem(c.get(), 2));
    EXPECT_EQ(g_getitem_calls, 1);
    EXPECT_EQ(ZvLong_AsLong(r.get()), 2);

    Ref one = num(1);
    EXPECT_FALSE(Ref::steal(ZvSequence_GetSlice(one.get(), 0, 1)));
    EXPECT_EQ(take_error(), "'int' object is unsliceable");
}

// Counter gives no length, so the tuple is sized from the hint. The rows cover an empty result,
// counts just below, equal to and above a hint of 10, hints of zero and below, and 1000 items
// against a hint of 3. In each the size must end up as the true count.
TEST_F(SequenceCalls, TupleOfAnIterableGrowsFromTheHintAndIsCutToSize) {
    struct Case {
        long hint, count;
    };
    const Case cases[] = {{10, 0}, {10, 9}, {10, 10}, {10, 25}, {10, 26}, {0, 5}, {-5, 3}, {3, 1000}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.hint) + " hint, " + std::to_string(k.count) + " items");
        g_hint = k.hint;
        Ref c = counter(k.count);
        Ref t = Ref::steal(ZvSequence_Tuple(c.get()));
        ASSERT_TRUE(t) << take_error();
        ASSERT_EQ(ZvTuple_GET_SIZE(t.get()), k.count);
        // Checks the values too, because growing or cutting the tuple must neither lose nor
        // reorder items.
        for (long i = 0; i < k.count; ++i) ASSERT_EQ(ZvLong_AsLong(ZvTuple_GET_ITEM(t.get(), i)), i);
    }
    g_len_fails = true;  // an error other than TypeError from the length is passed on
    Ref c = counter(3);
    EXPECT_FALSE(Ref::steal(ZvSequence_Tuple(c.get())));
    EXPECT_EQ(take_error(), "no length");
}

// In [1, 2, 1, 3] the count of 1 is 2, and the value 3 is found at index 3. A missing item is an
// error for ZvSequence_Index but an ordinary 0 for a membership test.
TEST_F(SequenceCalls, SearchesCountFindAndTestMembership) {
    Ref list = list_of({1, 2, 1, 3});
    Ref one = num(1);
    Ref three = num(3);
    Ref nine = num(9);
    EXPECT_EQ(ZvSequence_Count(list.get(), one.get()), 2);
    EXPECT_EQ(ZvSequence_Index(list.get(), three.get()), 3);
    EXPECT_EQ(ZvSequence_Index(list.get(), nine.get()), -1);
    EXPECT_EQ(take_error(), "sequence.index(x): x not in sequence");
    EXPECT_EQ(_ZvSequence_IterSearch(list.get(), nine.get(), ZV_ITERSEARCH_CONTAINS), 0);
    EXPECT_EQ(ZvSequence_Contains(list.get(), three.get()), 1);
    EXPECT_EQ(ZvSequence_Index(one.get(), one.get()), -1);
    EXPECT_EQ(take_error(), "argument of type 'int' is not iterable");

    // A dict answers membership by its keys through its own slot.
    Ref dict = Ref::steal(ZvDict_New());
    ASSERT_EQ(ZvDict_SetItem(dict.get(), one.get(), nine.get()), 0);
    EXPECT_EQ(ZvSequence_Contains(dict.get(), one.get()), 1);
    // The dict maps 1 to 9, so 9 is there only as a value and must not be found.
    EXPECT_EQ(ZvSequence_Contains(dict.get(), nine.get()), 0);
}

// The checks give a plain 0 or 1, also for null, and leave no error behind. ZvObject_Size, in
// contrast, returns -1 with an error for an object without a length.
TEST_F(SequenceCalls, ChecksOfSequencesAndMappings) {
    Ref list = list_of({});
    Ref dict = Ref::steal(ZvDict_New());
    Ref one = num(1);
    EXPECT_EQ(ZvSequence_Check(list.get()), 1);
    EXPECT_EQ(ZvMapping_Check(list.get()), 1);  // lists subscript with any key
    EXPECT_EQ(ZvSequence_Check(dict.get()), 0);
    EXPECT_EQ(ZvSequence_Check(one.get()), 0);
    EXPECT_EQ(ZvSequence_Check(nullptr), 0);
    EXPECT_EQ(ZvMapping_Check(nullptr), 0);
    EXPECT_FALSE(ZvErr_Occurred());
    EXPECT_EQ(ZvObject_Size(one.get()), -1);
    EXPECT_EQ(take_error(), "object of type 'int' has no len()");
}

TEST_F(SequenceCalls, IterationOverSequencesWithoutAnIterSlot) {
    Ref c = counter(0);
    // Counter has an iter slot; a type with only sq_getitem gets the sequence iterator.
    static ZvTypeInstance* indexable = nullptr;
    // The lambda captures nothing, so it converts to the plain function pointer a slot needs.
    // IndexError from index 3 on tells the sequence iterator to stop, so the items are 0, 10 and
    // 20. The table is static because the type keeps pointing to it across calls.
    static ZvSequenceSlots seq = {.sq_getitem = [](ZvObject*, Zv_ssize_t i) -> ZvObject* {
        if (i >= 3) {
            ZvErr_SetString(ZvExc_IndexError, "done");
            return nullptr;
        }
        return ZvLong_FromSsize_t(i * 10);
    }};
    if (!indexable) {
        indexable = zvtest::static_type("Indexable");
        indexable->tp_basicsize = sizeof(ZvObject);
        indexable->tp_destroy = plain_destroy;
        indexable->tp_sequence_slots = &seq;
        ASSERT_EQ(ZvType_Ready(indexable), 0);
    }
    Ref obj = Ref::steal(_ZvObject_New(indexable));
    Ref it = Ref::steal(ZvObject_GetIter(obj.get()));
    ASSERT_TRUE(it) << take_error();
    EXPECT_EQ(Zv_TYPE(it.get()), &ZvSeqIter_Type);
    Ref items = Ref::steal(ZvSequence_List(it.get()));
    ASSERT_TRUE(items);
    EXPECT_EQ(ZvList_GET_SIZE(items.get()), 3);
    EXPECT_EQ(ZvLong_AsLong(ZvList_GET_ITEM(items.get(), 2)), 20);
    // A used-up iterator stays finished: another step gives null, and the IndexError that ended it
    // is not left pending.
    EXPECT_FALSE(Ref::steal(ZvIter_Next(it.get())));
    EXPECT_FALSE(ZvErr_Occurred());

    Ref one = num(1);
    EXPECT_FALSE(Ref::steal(ZvObject_GetIter(one.get())));
    EXPECT_EQ(take_error(), "'int' object is not iterable");
    // The caller's own text replaces the general "not iterable" message.
    EXPECT_FALSE(Ref::steal(ZvSequence_Fast(one.get(), "need an iterable")));
    EXPECT_EQ(take_error(), "need an iterable");
}

// Follows one entry through the string-key calls: it is stored, found, listed and deleted, after
// which the size is 0. A missing key is a plain 0 for ZvMapping_HasKeyString, with no error left
// over.
TEST_F(SequenceCalls, MappingCallsOnDicts) {
    Ref dict = Ref::steal(ZvDict_New());
    Ref one = num(1);
    ASSERT_EQ(ZvMapping_SetItemString(dict.get(), "k", one.get()), 0);
    EXPECT_EQ(ZvMapping_HasKeyString(dict.get(), "k"), 1);
    EXPECT_EQ(ZvMapping_HasKeyString(dict.get(), "absent"), 0);
    EXPECT_FALSE(ZvErr_Occurred());
    Ref list = list_of({});
    EXPECT_EQ(ZvMapping_HasKey(list.get(), list.get()), 0);  // a TypeError is hidden too
    EXPECT_FALSE(ZvErr_Occurred());
    Ref keys = Ref::steal(ZvMapping_Keys(dict.get()));
    ASSERT_TRUE(keys);
    EXPECT_EQ(ZvList_GET_SIZE(keys.get()), 1);
    Ref values = Ref::steal(ZvMapping_Values(dict.get()));
    // Compares pointers, because the values list must hold the stored object itself and not an
    // equal one.
    EXPECT_EQ(ZvList_GET_ITEM(values.get(), 0), one.get());
    EXPECT_EQ(ZvObject_DelItemString(dict.get(), "k"), 0);
    EXPECT_EQ(ZvMapping_Size(dict.get()), 0);
    EXPECT_FALSE(Ref::steal(ZvMapping_GetItemString(dict.get(), nullptr)));
    EXPECT_EQ(take_error(), "null argument to internal routine");
}

}  // namespace

namespace {

// "Odd": keys() gives 5, items() a tuple, values() a Counter; its iter slot returns an
// int; its __length_hint__ answers as g_odd_hint says.
enum class Hint { Text, Raise, Number };
// Decides what odd_hint answers; it is read at each call, so a test can switch it on an existing
// instance.
Hint g_odd_hint = Hint::Text;

ZvObject* odd_keys(ZvObject*, ZvObject*) { return ZvLong_FromLong(5); }
ZvObject* odd_items(ZvObject*, ZvObject*) { return ZvTuple_New(0); }
// release() gives up the reference without dropping it, so it passes to the caller instead of
// ending with the temporary Ref. The call also sets g_count to 3, which fixes the length of the
// resulting list.
ZvObject* odd_values(ZvObject*, ZvObject*) { return counter(3).release(); }
ZvObject* odd_hint(ZvObject*, ZvObject*) {
    switch (g_odd_hint) {
    case Hint::Text:
        return ZvUnicode_FromString("x");
    case Hint::Raise:
        ZvErr_SetString(ZvExc_ValueError, "hint failed");
        return nullptr;
    default:
        return ZvLong_FromLong(42);
    }
}
// An int has no next step, so ZvObject_GetIter has to reject what this slot returns.
ZvObject* odd_iter(ZvObject*) { return ZvLong_FromLong(1); }

ZvMethodEntry odd_methods[] = {
    {"keys", odd_keys, METH_NO_ARGS, nullptr},
    {"items", odd_items, METH_NO_ARGS, nullptr},
    {"values", odd_values, METH_NO_ARGS, nullptr},
    {"__length_hint__", odd_hint, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Odd gets neither sequence nor mapping slots, so the mapping view calls have only its methods to
// go by.
ZvTypeInstance* odd_type() {
    static ZvTypeInstance* t = nullptr;
    if (!t) {
        t = zvtest::static_type("Odd");
        t->tp_basicsize = sizeof(ZvObject);
        t->tp_destroy = plain_destroy;
        t->tp_iter = odd_iter;
        t->tp_method_entries = odd_methods;
        EXPECT_EQ(ZvType_Ready(t), 0);
    }
    return t;
}

// The results are held to different standards: the int from keys() can't be iterated and is
// refused, the tuple from items() passes through, and the Counter from values() is drained into a
// list of 3.
TEST_F(SequenceCalls, MappingViewsOfOtherObjectsGoThroughTheirMethods) {
    Ref odd = Ref::steal(_ZvObject_New(odd_type()));
    EXPECT_FALSE(Ref::steal(ZvMapping_Keys(odd.get())));
    EXPECT_EQ(take_error(), "o.keys() are not iterable");
    Ref items = Ref::steal(ZvMapping_Items(odd.get()));
    ASSERT_TRUE(items) << take_error();
    EXPECT_TRUE(ZvTuple_CheckExact(items.get()));  // a tuple is returned itself
    Ref values = Ref::steal(ZvMapping_Values(odd.get()));
    ASSERT_TRUE(values) << take_error();
    EXPECT_TRUE(ZvList_CheckExact(values.get()));  // other iterables become a list
    EXPECT_EQ(ZvList_GET_SIZE(values.get()), 3);
}

TEST_F(SequenceCalls, IterSlotResultsAndLengthHints) {
    Ref odd = Ref::steal(_ZvObject_New(odd_type()));
    EXPECT_FALSE(Ref::steal(ZvObject_GetIter(odd.get())));
    EXPECT_EQ(take_error(), "iter() returned non-iterator of type 'int'");

    // The second argument is the default. A hint that is no number is ignored and gives 7, a
    // number replaces the default, and a ValueError raised by the hint method yields -1 with the
    // error kept.
    g_odd_hint = Hint::Text;
    EXPECT_EQ(_ZvObject_LengthHint(odd.get(), 7), 7);
    g_odd_hint = Hint::Number;
    EXPECT_EQ(_ZvObject_LengthHint(odd.get(), 7), 42);
    g_odd_hint = Hint::Raise;
    EXPECT_EQ(_ZvObject_LengthHint(odd.get(), 7), -1);
    EXPECT_EQ(take_error(), "hint failed");
    Ref one = num(1);
    EXPECT_EQ(_ZvObject_LengthHint(one.get(), 7), 7);  // no length, no hint
    EXPECT_FALSE(ZvErr_Occurred());
}

}  // namespace
