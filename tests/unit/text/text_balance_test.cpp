// Reference balance of the text code on its success and error paths, and when any one of
// its allocations fails: no object is leaked and nothing crashes. Needs a ZV_TESTING build
// (live-object counts, allocation failure injection); other builds skip.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "codec_test_util.hpp"
#include "formatter.hpp"
#include "stringlib/fastsearch.hpp"
#include "support/runtime.hpp"
#include "unicode_format_engine.hpp"
#include "zelvan.h"

namespace {

// One operation: makes its inputs, runs, releases everything, and clears any error.
struct Operation {
    const char* name;
    // Gets called many times over: four times in the first test, and once per armed failure after
    // a warm-up run in the second. The lambdas therefore capture nothing and build their inputs
    // afresh.
    std::function<void()> run;
};

// Gives a new reference, or null with an error set when the allocation fails. Callers test the
// result before use, because the failure-injection test makes this call fail on purpose.
ZvObject* str(const char* s) { return ZvUnicode_FromString(s); }

// Takes over the caller's reference and accepts null, so a call that may fail can be wrapped
// directly. The object goes first and the error after it, which leaves no error behind from either
// step.
void drop(ZvObject* o) {
    Zv_XDECREF(o);
    ZvErr_Clear();
}

// Borrows the items. The tuple gets a reference of its own to each, so releasing args gives back
// what was added here and the caller still releases its own objects.
void format_call(const char* fmt, std::initializer_list<ZvObject*> items) {
    ZvObject* self = str(fmt);
    ZvObject* args = ZvTuple_New((Zv_ssize_t)items.size());
    // Both objects are made before the test. If one is missing, formatting is skipped and the
    // XDECREFs below release the other.
    if (self && args) {
        Zv_ssize_t i = 0;
        for (ZvObject* o : items) {
            Zv_INCREF(o);
            ZvTuple_SET_ITEM(args, i++, o);
        }
        drop(zv::do_string_format(self, args, nullptr));
    }
    Zv_XDECREF(args);
    Zv_XDECREF(self);
    ZvErr_Clear();
}

// Borrows args, which may be null when the caller could not build it; the format string is then
// made and released without a formatting call.
void printf_call(const char* fmt, ZvObject* args) {
    ZvObject* f = str(fmt);
    if (f && args) drop(ZvUnicode_Format(f, args));
    Zv_XDECREF(f);
    ZvErr_Clear();
}

std::vector<Operation> operations() {
    return {
        {"utf8 decode replace", [] { drop(ZvUnicode_DecodeUTF8("a\xff\xc0\x41" "b\xe2\x82", 7, "replace")); }},
        {"utf8 decode surrogateescape",
         [] { drop(ZvUnicode_DecodeUTF8("\xfc\x84\x80\x80\x80\x81z", 7, "surrogateescape")); }},
        {"utf8 decode strict error", [] { drop(ZvUnicode_DecodeUTF8("ok\xff", 3, nullptr)); }},
        {"utf8 encode surrogatepass",
         [] {
             const ZvCodeUnit u[] = {'a', 0xD800, 'b', 0xDC00};
             drop(ZvUnicode_EncodeUTF8(u, 4, "surrogatepass"));
         }},
        {"utf8 encode error",
         [] {
             const ZvCodeUnit u[] = {'a', 0xD800};
             drop(ZvUnicode_EncodeUTF8(u, 2, "replace"));
         }},
        {"file-system round trip",
         [] {
             ZvObject* name = ZvUnicode_DecodeFSDefault("n\xff");
             ZvObject* back = nullptr;
             // The converter hands over a reference through back when it succeeds, so back is
             // released on that path alone. The drop below covers the name and any error from
             // either step.
             if (name && ZvUnicode_FSConverter(name, &back)) Zv_XDECREF(back);
             drop(name);
         }},
        {"format fields",
         [] {
             ZvObject* a = str("ab");
             ZvObject* n = ZvLong_FromLong(-1234567);
             if (a && n) format_call("{0:^7}|{1:,}|{1:#x}|{0!r:>6}|{{}}", {a, n});
             Zv_XDECREF(a);
             Zv_XDECREF(n);
         }},
        {"format errors",
         [] {
             ZvObject* a = str("ab");
             if (a) {
                 // The calls are independent: format_call clears the error it caused before the
                 // next one starts, so these five error paths cannot mask one another.
                 format_call("{0:{1:{2}}}", {a, a, a});
                 format_call("{0[", {a});
                 format_call("{0!x}", {a});
                 format_call("{0:d}", {a});
                 format_call("{5}", {a});
             }
             Zv_XDECREF(a);
         }},
        {"printf",
         [] {
             ZvObject* n = ZvLong_FromLong(255);
             ZvObject* s = str("xyz");
             // Stays null when n, s or the tuple itself could not be made; printf_call then skips
             // formatting. The tuple has references of its own, so n and s are still released
             // separately below.
             ZvObject* t = n && s ? ZvTuple_Pack(5, n, n, s, n, n) : nullptr;
             printf_call("%#08x|%-5d|%.2s|%c|%*d", t);
             printf_call("%d %d %d %d %d %d", t);
             printf_call("%s", t);
             Zv_XDECREF(t);
             Zv_XDECREF(n);
             Zv_XDECREF(s);
         }},
        {"printf mapping",
         [] {
             ZvObject* d = ZvDict_New();
             ZvObject* v = str("v");
             if (d && v && ZvDict_SetItemString(d, "k", v) == 0) {
                 printf_call("%(k)s %(k)r", d);
                 printf_call("%(missing)s", d);
             }
             Zv_XDECREF(d);
             Zv_XDECREF(v);
             // Needed when the setup fails: no printf_call has then run to clear the error.
             ZvErr_Clear();
         }},
        {"partition",
         [] {
             ZvObject* s = str("a.b.c");
             ZvObject* sep = str(".");
             if (s && sep) {
                 // The lengths 5 and 1 are the unit counts of the two strs. The separator occurs
                 // twice, so cutting from the left and from the right gives different pieces.
                 drop(zv::stringlib::partition<zv::stringlib::StrTraits>(s, ZvUnicode_AS_UNICODE(s), 5, sep,
                                                                        ZvUnicode_AS_UNICODE(sep), 1));
                 drop(zv::stringlib::rpartition<zv::stringlib::StrTraits>(s, ZvUnicode_AS_UNICODE(s), 5, sep,
                                                                         ZvUnicode_AS_UNICODE(sep), 1));
             }
             Zv_XDECREF(s);
             Zv_XDECREF(sep);
         }},
        {"bytes escape and format",
         [] {
             // The length 13 counts source bytes, not results: 1 for a, 4 for \x41, 4 for \101, 2
             // for \q and 2 for the UTF-8 pair. The next call ends after one hex digit.
             drop(ZvBytes_DecodeEscape("a\\x41\\101\\q\xc3\xa9", 13, nullptr, 0, "latin-1"));
             drop(ZvBytes_DecodeEscape("\\x4", 3, nullptr, 0, nullptr));
             drop(ZvBytes_FromFormat("%s|%d|%p|%5s", "text", 42, (void*)0, "abcdefgh"));
         }},
        {"str builder",
         [] {
             ZvObject* s = str("obj");
             if (s) drop(ZvUnicode_FromFormat("%s|%U|%R|%d|%V", "x\xc3\xa9", s, s, 7, s, "unused"));
             Zv_XDECREF(s);
         }},
    };
}

// Skips unless the exception classes exist and an allocation failure can be armed, since the
// second test would otherwise prove nothing.
class TextBalance : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zvtest::exceptions_ready()) GTEST_SKIP() << "exception classes unavailable";
        // Only a ZV_TESTING build can arm a failure (other tests may leave the live count
        // anywhere, so it is no test of the build).
        bool testing_build = _ZvMem_FailNthAllocation(1) != 0;
        // Disarms the probe; left armed, it would fail the first allocation of the test body.
        _ZvMem_FailNthAllocation(0);
        if (!testing_build) GTEST_SKIP() << "needs a ZV_TESTING build";
    }
};

// The count is taken after one warm-up run, so objects that stay cached do not look like leaks.
// Three more runs follow, so one object lost per run shows as a difference of three.
TEST_F(TextBalance, EveryOperationReleasesWhatItMakes) {
    for (const Operation& op : operations()) {
        op.run();  // warms the shared objects, caches and the registry
        Zv_ssize_t before = _Zv_LiveObjects();
        for (int i = 0; i < 3; ++i) op.run();
        EXPECT_EQ(_Zv_LiveObjects(), before) << op.name;
        EXPECT_EQ(ZvErr_Occurred(), nullptr) << op.name;
    }
}

// Walks the failure through an operation one allocation at a time. With 12 allocations, nth 1 to
// 12 each hit one; at 13 the failure is still pending after the run and the loop stops. The cap of
// 60 bounds longer operations.
TEST_F(TextBalance, AnyFailedAllocationLeaksNothing) {
    for (const Operation& op : operations()) {
        op.run();
        for (Zv_ssize_t nth = 1; nth <= 60; ++nth) {
            Zv_ssize_t before = _Zv_LiveObjects();
            _ZvMem_FailNthAllocation(nth);
            op.run();
            // Read before the disarming call, while the pending count still tells whether the
            // failure was used up.
            bool fired = _ZvMem_PendingFailure() == 0;
            // Disarmed whether or not it fired, so that a leftover failure cannot strike the next
            // operation's warm-up run.
            _ZvMem_FailNthAllocation(0);
            EXPECT_EQ(_Zv_LiveObjects(), before) << op.name << " failing allocation " << nth;
            if (!fired) break;  // the operation needs fewer allocations than that
        }
    }
}

}  // namespace
