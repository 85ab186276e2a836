// The list sort: order and stability over many input shapes, the reverse trick, keys,
// and what a failing or meddling comparison leaves behind.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "test_types.hpp"
#include "container_common.hpp"
#include "listobject.hpp"
#include "listsort.hpp"
#include "ref.hpp"

using namespace zvtest;
using zv::Ref;

namespace {

// Runs the native list sort through zv::list_sort_items, ZvList_Sort and zv::list_sort and checks
// the outcome by item identity, id order, comparison counts and reference counts. Most lists hold
// Key objects, whose comparisons bump key_comparisons and then run key_compare_hook, so a test can
// count comparisons, make them fail or change the list from inside one. Key functions are native
// Callable objects that count their calls in g_key_calls. The fixture resets the Key counter and
// hook but none of the g_ variables here, so a test that relies on one of those sets it before
// sorting.
class Sort : public ContainerTest {};

// ---- A native callable for key functions ----------------------------------------------
struct Callable {
    // Has to stay the first member, because the code casts between ZvObject* and Callable* in both
    // directions.
    ZvObject ob_base;
    // Receives a borrowed item and returns a new reference, or null with an exception set.
    ZvObject* (*fn)(ZvObject* item);
};

// Bumped before the function runs, so a key function sees the number of its own call: 3 during the
// third one.
int g_key_calls = 0;

// Reads argument 0 without checking the tuple's size, so a caller must pass at least one
// positional argument. Keywords are ignored.
ZvObject* callable_call(ZvObject* self, ZvObject* args, ZvObject*) {
    ++g_key_calls;
    return reinterpret_cast<Callable*>(self)->fn(ZvTuple_GET_ITEM(args, 0));
}

// A Callable owns no other object, so giving back its memory is all there is to do.
void callable_destroy(ZvObject* o) { ZvObject_Free(o); }

ZvTypeInstance CallableType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "testcallable",
    .tp_basicsize = sizeof(Callable),
    .tp_destroy = callable_destroy,
    .tp_call = callable_call,
    .tp_flags = ZV_TYPE_HAS_VERSION,
};

// Fills in the header by hand and returns the object with a count of 1, which the caller owns. The
// static type gains no reference here, which matches callable_destroy releasing none.
ZvObject* new_callable(ZvObject* (*fn)(ZvObject*)) {
    auto* c = static_cast<Callable*>(ZvObject_Malloc(sizeof(Callable)));
    c->ob_base.refcount = 1;
    c->ob_base.type = &CallableType;
    c->fn = fn;
    return reinterpret_cast<ZvObject*>(c);
}

// The cast is unchecked, so the object has to be a Key. A list of ints or sort wrappers must not
// be passed through here.
long id_of(ZvObject* o) { return reinterpret_cast<Key*>(o)->id; }

// A key: the negated id, as a new key object.
ZvObject* negated_key(ZvObject* item) { return new_key(-id_of(item)); }

// ---- Fixtures -------------------------------------------------------------------------

ZvObject* list_of_ids(const std::vector<long>& ids) {
    ZvObject* l = ZvList_New(static_cast<Zv_ssize_t>(ids.size()));
    // The list takes over the new reference and becomes the item's sole owner. The later checks
    // for a count of exactly 1 depend on that.
    for (size_t i = 0; i < ids.size(); i++) ZvList_SET_ITEM(l, i, new_key(ids[i]));
    return l;
}

// Copies borrowed pointers, which stay usable while the list or another owner keeps the items
// alive. Comparing two such snapshots compares identities, not ids.
std::vector<ZvObject*> items_of(ZvObject* l) {
    // For an empty list both ends are null, which gives an empty range without addressing slot 0.
    return std::vector<ZvObject*>(ZvList_GET_SIZE(l) ? &ZvList_GET_ITEM(l, 0) : nullptr,
                                  ZvList_GET_SIZE(l) ? &ZvList_GET_ITEM(l, 0) + ZvList_GET_SIZE(l) : nullptr);
}

std::vector<long> ids_of(ZvObject* l) {
    std::vector<long> out;
    for (ZvObject* o : items_of(l)) out.push_back(id_of(o));
    return out;
}

// The order a stable sort must give, as item identities.
std::vector<ZvObject*> stable_order(std::vector<ZvObject*> items, bool reverse) {
    // Reverse swaps the operands instead of turning the result round, so equal ids keep their
    // input order in both directions. Items 1a, 1b, 2 sorted in reverse must give 2, 1a, 1b and
    // not 2, 1b, 1a.
    std::stable_sort(items.begin(), items.end(), [reverse](ZvObject* a, ZvObject* b) {
        return reverse ? id_of(b) < id_of(a) : id_of(a) < id_of(b);
    });
    return items;
}

std::vector<long> shape(const std::string& kind, long n, std::mt19937& rng) {
    std::vector<long> v(n);
    // The ascending base that the branches below rearrange or overwrite. The kind "ascending"
    // matches no branch and returns this as it is, and so would a misspelt kind.
    for (long i = 0; i < n; i++) v[i] = i;
    if (kind == "random") {
        std::shuffle(v.begin(), v.end(), rng);
    } else if (kind == "few-distinct") {
        for (long& x : v) x = static_cast<long>(rng() % 4);
    } else if (kind == "descending") {
        std::reverse(v.begin(), v.end());
    } else if (kind == "descending-with-ties") {
        // Integer division makes ties inside the descent: n = 10 gives 3 3 2 2 2 1 1 1 0 0, which
        // is not strictly descending.
        for (long i = 0; i < n; i++) v[i] = (n - i) / 3;
    } else if (kind == "sawtooth") {
        for (long i = 0; i < n; i++) v[i] = i % 100;
    } else if (kind == "two-interleaving-runs") {
        // Two long ascending runs whose values interleave in stretches: long gallops.
        for (long i = 0; i < n; i++) v[i] = i < n / 2 ? (i / 50) * 100 + i % 50 : ((i - n / 2) / 50) * 100 + 50 + i % 50;
    } else if (kind == "mostly-sorted") {
        // Swaps at most five random pairs. The n > 1 test also keeps the remainder from dividing
        // by zero when n is 0.
        for (int s = 0; s < 5 && n > 1; s++) std::swap(v[rng() % n], v[rng() % n]);
    }
    return v;
}

// ---- Tests ----------------------------------------------------------------------------

TEST_F(Sort, OrderAndStabilityAcrossShapesAndSizes) {
    // A fixed seed, so a failing combination comes back on the next run.
    std::mt19937 rng(12345);
    const char* kinds[] = {"random", "few-distinct", "ascending", "descending", "descending-with-ties",
                           "sawtooth", "two-interleaving-runs", "mostly-sorted"};
    // The sizes crowd around 64 because the minimum run length changes there: 63 gives 63, but 64
    // gives 32 and 65 gives 33.
    for (long n : {0L, 1L, 2L, 3L, 63L, 64L, 65L, 257L, 1000L, 5000L}) {
        for (const char* kind : kinds) {
            for (int reverse = 0; reverse <= 1; reverse++) {
                // Ids repeat (each value twice) so stability is visible.
                std::vector<long> ids = shape(kind, n, rng);
                // Halving turns 6 and 7 both into 3. It also changes some shapes: descending 5 4 3
                // 2 1 0 becomes 2 2 1 1 0 0, and few-distinct keeps just the values 0 and 1.
                for (long& x : ids) x /= 2;
                Ref l = Ref::steal(list_of_ids(ids));
                // Has to be computed before the sort, while the list still shows the input order.
                std::vector<ZvObject*> expected = stable_order(items_of(l.get()), reverse);
                Ref r = Ref::steal(zv::list_sort_items(l.get(), nullptr, reverse));
                ASSERT_EQ(r.get(), Zv_None) << kind << " " << n;
                ASSERT_TRUE(items_of(l.get()) == expected) << kind << " n=" << n << " reverse=" << reverse;
            }
        }
    }
}

TEST_F(Sort, NaturalRunsCostOneComparisonPerItem) {
    struct Case {
        std::vector<long> ids;
        int comparisons;
    };
    std::vector<long> up(1000), down(1000);
    for (long i = 0; i < 1000; i++) up[i] = i, down[i] = 1000 - i;
    // Recognising one run over n items takes n - 1 comparisons, hence 999 for 1000 items in either
    // direction. The descending input has no ties, so it counts as a single run. Lists of one or
    // no item need none.
    for (const Case& c : {Case{up, 999}, Case{down, 999}, Case{{5}, 0}, Case{{}, 0}}) {
        Ref l = Ref::steal(list_of_ids(c.ids));
        key_comparisons = 0;
        Ref::steal(zv::list_sort_items(l.get(), nullptr, 0)).reset();
        EXPECT_EQ(key_comparisons, c.comparisons) << c.ids.size();
        std::vector<long> sorted = c.ids;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(ids_of(l.get()), sorted);
    }
}

TEST_F(Sort, MinimumRunLengths) {
    struct Case {
        Zv_ssize_t n, minrun;
    };
    // The expected values fit this rule: halve n until it is below 64, then add 1 if a 1 bit was
    // shifted out. 1000 goes through 500, 250 and 125 to 62 and loses a 1 from 125, giving 63. 128
    // goes to 64 and 32 and loses nothing, giving 32.
    for (Case c : {Case{0, 0}, {1, 1}, {63, 63}, {64, 32}, {65, 33}, {127, 64}, {128, 32}, {1000, 63},
                   {1000000, 62}})
        EXPECT_EQ(zv::merge_compute_minrun(c.n), c.minrun) << c.n;
}

TEST_F(Sort, KeyFunctionIsCalledOncePerItemAndItemsComeBack) {
    Ref key = Ref::steal(new_callable(negated_key));
    struct Case {
        std::vector<long> ids;
        int reverse;
        std::vector<long> expect;
    };
    // Keys are negated ids, so 3 1 2 sorts by -3 -1 -2 and comes out as 3 2 1, and reverse gives 1
    // 2 3. The short lists check that a key function does not disturb the trivial cases.
    for (const Case& c : {Case{{3, 1, 2}, 0, {3, 2, 1}}, Case{{3, 1, 2}, 1, {1, 2, 3}}, Case{{7}, 0, {7}},
                          Case{{}, 0, {}}}) {
        Ref l = Ref::steal(list_of_ids(c.ids));
        std::vector<ZvObject*> before = items_of(l.get());
        g_key_calls = 0;
        key_comparisons = 0;
        Ref r = Ref::steal(zv::list_sort_items(l.get(), key.get(), c.reverse));
        ASSERT_EQ(r.get(), Zv_None);
        // Holds for the one-item list too: its key is computed although nothing is compared.
        EXPECT_EQ(g_key_calls, static_cast<int>(c.ids.size()));
        if (c.ids.size() < 2) {
            EXPECT_EQ(key_comparisons, 0);
        }
        // ids_of casts blindly to Key, so this also relies on the sort having put the items back
        // in place of its wrappers.
        EXPECT_EQ(ids_of(l.get()), c.expect);
        // The very item objects return, each holding only the list's reference.
        for (ZvObject* o : items_of(l.get())) {
            EXPECT_NE(std::find(before.begin(), before.end(), o), before.end());
            EXPECT_EQ(Zv_REFCNT(o), 1);
        }
    }
}

ZvObject* key_raising_on_third(ZvObject* item) {
    // By the third call two keys already exist, so the failure also exercises releasing the work
    // done so far.
    if (g_key_calls == 3) {
        ZvErr_SetString(ZvExc_KeyError, "third");
        return nullptr;
    }
    return negated_key(item);
}

TEST_F(Sort, FailingKeyLeavesTheInputOrder) {
    Ref key = Ref::steal(new_callable(key_raising_on_third));
    Ref l = Ref::steal(list_of_ids({1, 2, 3, 4, 5}));
    std::vector<ZvObject*> before = items_of(l.get());
    g_key_calls = 0;
    // Sorting with reverse set means that a list turned round ahead of the keys and not turned
    // back would show up as a changed order.
    EXPECT_EQ(zv::list_sort_items(l.get(), key.get(), 1), nullptr);
    EXPECT_TRUE(took_error(ZvExc_KeyError));
    EXPECT_EQ(items_of(l.get()), before);
    // A count of 1 shows that no wrapper made before the failure still holds an item.
    for (ZvObject* o : before) EXPECT_EQ(Zv_REFCNT(o), 1);
}

int g_fail_after = 0;
// key_richcompare counts before it calls the hook, so the first g_fail_after comparisons succeed:
// 0 fails the very first and 5 fails the sixth.
int fail_after_some(Key*, ZvObject*) { return key_comparisons > g_fail_after; }

TEST_F(Sort, FailingComparisonLeavesAPermutation) {
    std::mt19937 rng(7);
    for (long n : {10L, 64L, 300L, 3000L}) {
        // The limits reach from the first comparison to more than a short list needs. Ten items
        // finish long before 20000, so the test accepts success as well as failure.
        for (int fail_after : {0, 5, 50, 500, 5000, 20000}) {
            std::vector<long> ids = shape(n > 100 ? "two-interleaving-runs" : "random", n, rng);
            // Breaks up the first 600 items while 600 to 1499 and 1500 to 2999 remain ascending
            // runs, so failures can fall into short-run sorting as well as long merges.
            if (n == 3000) std::shuffle(ids.begin(), ids.begin() + 600, rng);
            Ref l = Ref::steal(list_of_ids(ids));
            std::vector<ZvObject*> before = items_of(l.get());
            g_fail_after = fail_after;
            key_comparisons = 0;
            key_compare_hook = fail_after_some;
            ZvObject* r = zv::list_sort_items(l.get(), nullptr, 0);
            key_compare_hook = nullptr;
            bool failed = r == nullptr;
            Zv_XDECREF(r);
            if (failed) {
                EXPECT_TRUE(took_error(ZvExc_RuntimeError));
            }
            std::vector<ZvObject*> after = items_of(l.get());
            ASSERT_EQ(after.size(), before.size());
            // Sorting both snapshots by address makes equality mean the same set of objects, with
            // none lost and none duplicated, whatever order the failed sort left.
            std::sort(after.begin(), after.end());
            std::sort(before.begin(), before.end());
            ASSERT_TRUE(after == before) << "n=" << n << " fail_after=" << fail_after;
        }
    }
}

// The list under sort, for the meddling comparisons.
ZvObject* g_sorting = nullptr;
// Stays -1 if no comparison ran, which the test can tell apart from a seen length of 0.
Zv_ssize_t g_seen_length = -1;
ZvObject* g_intruder = nullptr;

// Acts on the first comparison alone, since the counter is already 1 when the hook first runs.
// Returning 0 lets the sort carry on to its end, so the change is found afterwards.
int append_once(Key*, ZvObject*) {
    if (key_comparisons == 1) g_seen_length = Zv_SIZE(g_sorting);
    if (key_comparisons == 1) ZvList_Append(g_sorting, g_intruder);
    return 0;
}

TEST_F(Sort, ListChangedDuringTheSortIsReportedAndKeepsTheSortedInput) {
    Ref l = Ref::steal(list_of_ids({4, 2, 9, 1, 7}));
    Ref intruder = Ref::steal(new_key(100));
    g_sorting = l.get();
    g_intruder = intruder.get();
    key_compare_hook = append_once;
    EXPECT_EQ(zv::list_sort_items(l.get(), nullptr, 0), nullptr);
    key_compare_hook = nullptr;
    EXPECT_EQ(g_seen_length, 0) << "comparisons must see an empty list";
    ZvObject *t, *v, *tb;
    // Fetched by hand instead of with took_error, because the message is checked as well as the
    // class.
    ZvErr_Fetch(&t, &v, &tb);
    EXPECT_EQ(t, ZvExc_ValueError);
    ASSERT_TRUE(v && ZvUnicode_Check(v));
    Ref bytes = Ref::steal(ZvUnicodeUCS2_AsUTF8String(v));
    EXPECT_STREQ(ZvBytes_AsString(bytes.get()), "list modified during sort");
    Zv_XDECREF(t);
    Zv_XDECREF(v);
    Zv_XDECREF(tb);
    EXPECT_EQ(ids_of(l.get()), (std::vector<long>{1, 2, 4, 7, 9}));
    EXPECT_EQ(Zv_REFCNT(intruder.get()), 1) << "the appended item was released";
    // The capacity must cover the five restored items, not describe whatever the append set up
    // while the list looked empty.
    EXPECT_GE(reinterpret_cast<ZvListInstance*>(l.get())->allocated, 5);
}

TEST_F(Sort, WrappersCompareOnlyWithWrappers) {
    // These stay raw pointers because the wrappers take over the references.
    ZvObject* key1 = new_key(1);
    ZvObject* key2 = new_key(2);
    ZvObject* val1 = new_key(10);
    ZvObject* val2 = new_key(20);
    Ref w1 = Ref::steal(zv::build_sortwrapper(key1, val1));
    Ref w2 = Ref::steal(zv::build_sortwrapper(key2, val2));
    ASSERT_TRUE(w1 && w2);
    EXPECT_EQ(ZvObject_RichCompareBool(w1.get(), w2.get(), ZV_CMP_LESS), 1);
    EXPECT_EQ(ZvObject_RichCompareBool(w2.get(), w1.get(), ZV_CMP_LESS), 0);
    Ref other = Ref::steal(new_key(1));
    // Goes straight to the type slot, so the null result and TypeError are those of the wrapper's
    // own comparison.
    ZvObject* r = ZvSortWrapper_Type.tp_richcompare(w1.get(), other.get(), ZV_CMP_LESS);
    EXPECT_EQ(r, nullptr);
    EXPECT_TRUE(took_error(ZvExc_TypeError));
    Ref value = Ref::steal(zv::sortwrapper_getvalue(w2.get()));
    EXPECT_EQ(value.get(), val2);
    EXPECT_EQ(zv::sortwrapper_getvalue(other.get()), nullptr);
    EXPECT_TRUE(took_error(ZvExc_TypeError));
}

TEST_F(Sort, NativeCallRefusesNonLists) {
    // This entry point reports through an int, 0 or -1, unlike list_sort_items, which returns None
    // or null.
    EXPECT_EQ(ZvList_Sort(nullptr), -1);
    EXPECT_TRUE(took_error(ZvExc_SystemError));
    Ref t = Ref::steal(ZvTuple_New(0));
    EXPECT_EQ(ZvList_Sort(t.get()), -1);
    EXPECT_TRUE(took_error(ZvExc_SystemError));
    Ref l = Ref::steal(list_of_ids({2, 1}));
    EXPECT_EQ(ZvList_Sort(l.get()), 0);
    EXPECT_EQ(ids_of(l.get()), (std::vector<long>{1, 2}));
}

TEST_F(Sort, TemporarySpaceThatCannotBeHadIsMemoryError) {
    // Passing 0 disarms the injection, and a false result means this build has none.
    if (!_ZvMem_FailNthAllocation(0)) GTEST_SKIP() << "needs allocation-failure injection";
    // Two ascending runs of 1000 whose values interleave: the merge needs more than the
    // 256 inline slots, and that request is the sort's first allocation.
    std::vector<long> ids(2000);
    // The runs are 0, 2 .. 1998 and 1, 3 .. 1999. Just 0 and 1999 are already in their final
    // places, so about 999 items on either side still need merging.
    for (long i = 0; i < 1000; i++) ids[i] = 2 * i, ids[1000 + i] = 2 * i + 1;
    Ref l = Ref::steal(list_of_ids(ids));
    std::vector<ZvObject*> before = items_of(l.get());
    // Armed after the list and snapshot exist, so that the failure hits the sort and not the
    // setup. It is disarmed again before the checks.
    _ZvMem_FailNthAllocation(1);
    EXPECT_EQ(zv::list_sort_items(l.get(), nullptr, 0), nullptr);
    _ZvMem_FailNthAllocation(0);
    EXPECT_TRUE(took_error(ZvExc_MemoryError));
    std::vector<ZvObject*> after = items_of(l.get());
    std::sort(after.begin(), after.end());
    std::sort(before.begin(), before.end());
    EXPECT_TRUE(after == before);
}

// The method itself: positional arguments are refused, once arguments can be parsed.
TEST_F(Sort, MethodRefusesAPositionalKey) {
    Ref probe = Ref::steal(ZvTuple_New(0));
    ZvObject* o = nullptr;
    int flag = 0;
    static const char* kw[] = {"key", "reverse", nullptr};
    // Both arguments are optional, so an empty tuple must parse. A failure here means that parsing
    // itself is unavailable, not that the call was wrong.
    if (!ZvArg_ParseTupleAndKeywords(probe.get(), nullptr, "|Oi:probe", const_cast<char**>(kw), &o, &flag)) {
        ZvErr_Clear();
        GTEST_SKIP() << "needs argument parsing";
    }
    Ref key = Ref::steal(new_callable(negated_key));
    Ref args = Ref::steal(ZvTuple_Pack(1, key.get()));
    Ref l = Ref::steal(list_of_ids({2, 1}));
    EXPECT_EQ(zv::list_sort(l.get(), args.get(), nullptr), nullptr);
    EXPECT_TRUE(took_error(ZvExc_TypeError));
    // The refused call must not have sorted anything.
    EXPECT_EQ(ids_of(l.get()), (std::vector<long>{2, 1}));
    // key=None is no key.
    Ref none_args = Ref::steal(ZvTuple_New(0));
    Ref kwargs = Ref::steal(ZvDict_New());
    ZvDict_SetItemString(kwargs.get(), "key", Zv_None);
    Ref r = Ref::steal(zv::list_sort(l.get(), none_args.get(), kwargs.get()));
    EXPECT_EQ(r.get(), Zv_None);
    EXPECT_EQ(ids_of(l.get()), (std::vector<long>{1, 2}));
}

// Ints take a direct comparison: big and negative values must still order by value.
TEST_F(Sort, IntsOrderByValueWhateverTheirSize) {
    // Includes both sides of 2 to the 30th, 2 to the 64th, and values far beyond 64 bits in both
    // signs, so a comparison that truncates or ignores the sign would misplace something.
    const char* texts[] = {"5", "-3", "123456789012345678901234567890", "0", "-123456789012345678901234567890",
                           "1073741824", "-1", "1073741823", "18446744073709551616", "2"};
    Ref l = Ref::steal(ZvList_New(0));
    for (const char* t : texts) {
        Ref v = Ref::steal(ZvLong_FromString(t, nullptr, 10));
        if (!v) {
            ZvErr_Clear();
            GTEST_SKIP() << "needs int parsing";
        }
        ZvList_Append(l.get(), v.get());
    }
    Ref r = Ref::steal(zv::list_sort_items(l.get(), nullptr, 0));
    ASSERT_EQ(r.get(), Zv_None);
    // Results are compared as text because the largest values fit no C integer.
    std::vector<std::string> got;
    for (ZvObject* o : items_of(l.get())) {
        Ref s = Ref::steal(ZvObject_Str(o));
        Ref b = Ref::steal(ZvUnicodeUCS2_AsUTF8String(s.get()));
        got.push_back(ZvBytes_AsString(b.get()));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"-123456789012345678901234567890", "-3", "-1", "0",
                                             "2", "5", "1073741823", "1073741824", "18446744073709551616",
                                             "123456789012345678901234567890"}));
}

}  // namespace
