// Reference balance of the str slots and methods on their success and error paths, and
// when any one of their allocations fails. Needs a ZV_TESTING build (live-object counts,
// allocation failure injection); other builds skip.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "support/runtime.hpp"
#include "unicodeobject.hpp"

namespace {

// One named scenario. The closure creates its inputs inside run and releases them there, so it can
// be repeated under different failure settings; name only labels a failed expectation.
struct Operation {
    const char* name;
    std::function<void()> run;
};

ZvObject* str(const char* s) { return ZvUnicode_FromString(s); }

// Takes the caller's reference, and accepts null, so the result of a call that failed can be
// passed straight in. The pending error is cleared so that the next step starts without one.
void drop(ZvObject* o) {
    Zv_XDECREF(o);
    ZvErr_Clear();
}

// Calls a method of the table with positional arguments (each released afterwards).
void method(const char* text, const char* name, std::initializer_list<ZvObject*> items) {
    ZvObject* self = str(text);
    ZvObject* args = ZvTuple_New((Zv_ssize_t)items.size());
    bool ok = self && args;
    Zv_ssize_t i = 0;
    // The items were created before this function was entered, so one being null does not free the
    // others. The loop therefore goes on after a failure, handing an item to the tuple or
    // releasing it.
    for (ZvObject* o : items) {
        if (o && args) {
            // The tuple takes over the reference, so releasing args later also releases the item.
            ZvTuple_SET_ITEM(args, i, o);
        } else {
            // An unfilled slot must not reach the method, so the call is skipped and only the
            // clean-up runs.
            ok = false;
            Zv_XDECREF(o);
        }
        ++i;
    }
    if (ok) {
        // The table ends at an entry with a null name. The text has to match an entry exactly,
        // since a name that matches none runs nothing.
        for (const ZvMethodEntry* e = zv::unicode_methods; e->name; ++e) {
            if (std::strcmp(e->name, name) != 0) continue;
            // The flags decide how the function expects its arguments: null for none, the bare
            // first item for one, otherwise the whole tuple. A one-argument method therefore needs
            // one item in the list.
            if (e->flags & METH_NO_ARGS)
                drop(e->function(self, nullptr));
            else if (e->flags & METH_ONE_ARG)
                drop(e->function(self, ZvTuple_GET_ITEM(args, 0)));
            else
                drop(e->function(self, args));
        }
    }
    Zv_XDECREF(args);
    Zv_XDECREF(self);
    ZvErr_Clear();
}

// Inputs are made inside the closures and not here, so their allocations also count towards the
// one chosen to fail.
std::vector<Operation> operations() {
    return {
        {"split", [] { method("a b  c ", "split", {}); }},
        {"rsplit sep", [] { method("a,b,,c", "rsplit", {str(","), ZvLong_FromLong(2)}); }},
        {"split substring", [] { method("a--b--c", "split", {str("--")}); }},
        {"split bad sep", [] { method("a", "split", {ZvLong_FromLong(1)}); }},
        {"splitlines", [] { method("a\r\nb\nc", "splitlines", {ZvLong_FromLong(1)}); }},
        {"join", [] { method("-", "join", {ZvTuple_Pack(0)}); }},
        {"join list",
         [] {
             ZvObject* a = str("x");
             ZvObject* l = a ? ZvList_New(0) : nullptr;
             if (l) {
                 // The list keeps its own two references to the same str, which is why the local
                 // one can be released before the call.
                 ZvList_Append(l, a);
                 ZvList_Append(l, a);
             }
             Zv_XDECREF(a);
             method(", ", "join", {l});
         }},
        {"join bad item",
         [] {
             ZvObject* a = str("x");
             ZvObject* n = ZvLong_FromLong(1);
             // The valid str comes first, so join accepts one item before it meets the int. If an
             // allocation failed, t is null and method() skips the call.
             ZvObject* t = a && n ? ZvTuple_Pack(2, a, n) : nullptr;
             Zv_XDECREF(a);
             Zv_XDECREF(n);
             method(", ", "join", {t});
         }},
        {"replace grow", [] { method("abab", "replace", {str("b"), str("xyz")}); }},
        {"replace same", [] { method("abab", "replace", {str("ab"), str("cd")}); }},
        {"replace empty", [] { method("ab", "replace", {str(""), str("-")}); }},
        {"partition", [] { method("a=b", "partition", {str("=")}); }},
        {"startswith tuple",
         [] {
             ZvObject* a = str("x");
             ZvObject* b = str("a");
             // "x" does not match the start of "abc" and "a" does, so the search goes past a miss
             // before it succeeds.
             ZvObject* t = a && b ? ZvTuple_Pack(2, a, b) : nullptr;
             Zv_XDECREF(a);
             Zv_XDECREF(b);
             method("abc", "startswith", {t});
         }},
        {"find", [] { method("abcabc", "rfind", {str("bc"), ZvLong_FromLong(1)}); }},
        {"index missing", [] { method("abc", "index", {str("z")}); }},
        {"center", [] { method("ab", "center", {ZvLong_FromLong(7), str("*")}); }},
        {"strip chars", [] { method("xxaxx", "strip", {str("x")}); }},
        {"upper", [] { method("abc", "upper", {}); }},
        {"title", [] { method("ab cd", "title", {}); }},
        {"expandtabs", [] { method("a\tb\n\tc", "expandtabs", {}); }},
        {"maketrans", [] { method("", "maketrans", {str("ab"), str("cd"), str("e")}); }},
        {"translate",
         [] {
             ZvObject* d = ZvDict_New();
             ZvObject* k = ZvLong_FromLong('a');
             // Mapping the code of 'a' to None deletes that character. Only k is released here,
             // because method() takes over d.
             if (d && k) ZvDict_SetItem(d, k, Zv_None);
             Zv_XDECREF(k);
             method("abc", "translate", {d});
         }},
        {"repr", [] {
             // The length is in bytes: three ASCII characters, two bytes for U+00AD and four for
             // U+1F600 make 9. The text mixes a quote, a control character, a soft hyphen and a
             // surrogate pair.
             ZvObject* s = ZvUnicode_FromStringAndSize("a'\n\xc2\xad\xf0\x9f\x98\x80", 9);
             if (s) drop(ZvObject_Repr(s));
             Zv_XDECREF(s);
             ZvErr_Clear();
         }},
        {"repeat and concat", [] {
             ZvObject* s = str("ab");
             // Five repeats of "ab" give ten units and the concatenation twelve. Each step runs
             // only if the one before it succeeded, and the releases below accept null.
             ZvObject* r = s ? ZvUnicode_Type.tp_sequence_slots->sq_mul(s, 5) : nullptr;
             ZvObject* c = r ? ZvUnicode_Concat(r, s) : nullptr;
             Zv_XDECREF(c);
             Zv_XDECREF(r);
             Zv_XDECREF(s);
             ZvErr_Clear();
         }},
    };
}

class StrBalance : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zvtest::exceptions_ready()) GTEST_SKIP() << "exception classes unavailable";
        // Arming the failure tells whether injection exists, as zero comes back without it. It is
        // disarmed at once, or the next allocation would fail.
        bool testing_build = _ZvMem_FailNthAllocation(1) != 0;
        _ZvMem_FailNthAllocation(0);
        if (!testing_build) GTEST_SKIP() << "needs a ZV_TESTING build";
    }
};

TEST_F(StrBalance, EveryOperationReleasesWhatItMakes) {
    for (const Operation& op : operations()) {
        // The first run lets objects that stay alive, such as shared one-unit strs, come into
        // being before the count is taken.
        op.run();
        Zv_ssize_t before = _Zv_LiveObjects();
        // A reference lost once per run shows up as a difference of three, and one released too
        // often can show as a lower count.
        for (int i = 0; i < 3; ++i) op.run();
        EXPECT_EQ(_Zv_LiveObjects(), before) << op.name;
        EXPECT_EQ(ZvErr_Occurred(), nullptr) << op.name;
    }
}

TEST_F(StrBalance, AnyFailedAllocationLeaksNothing) {
    for (const Operation& op : operations()) {
        op.run();
        // Each round moves the failure one allocation deeper. If a run makes six allocations,
        // rounds 1 to 6 fail in turn and round 7 completes, which ends the loop; 40 is the upper
        // bound.
        for (Zv_ssize_t nth = 1; nth <= 40; ++nth) {
            Zv_ssize_t before = _Zv_LiveObjects();
            _ZvMem_FailNthAllocation(nth);
            op.run();
            // Read before disarming, since the next line resets the setting. Zero means that the
            // chosen allocation was reached.
            bool fired = _ZvMem_PendingFailure() == 0;
            _ZvMem_FailNthAllocation(0);
            EXPECT_EQ(_Zv_LiveObjects(), before) << op.name << " failing allocation " << nth;
            if (!fired) break;
        }
    }
}

}  // namespace
