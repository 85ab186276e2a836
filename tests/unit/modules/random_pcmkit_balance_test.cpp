// Reference balance of the _random and pcmkit modules on their success and error paths,
// and when any one of their allocations fails: nothing is leaked, and a call that would
// have succeeded fails with MemoryError. The modules are the ones built in the tree.
// Needs a ZV_TESTING build (live-object counts, allocation failure injection); others skip.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>
#include <string>
#include <vector>

#include "support/module_calls.hpp"
#include "support/runtime.hpp"
#include "zelvan.h"

namespace {

// The module is loaded on the first call and the pointer is kept for the whole run, a null from a
// failed load included. SetUp makes that first call while no allocation failure is armed.
ZvObject* pcmkit() {
    static ZvObject* module = zvtest::load_extension(ZV_TEST_PCMKIT_MODULE, "ZvInit_pcmkit");
    return module;
}

ZvObject* random_module() {
    static ZvObject* module = zvtest::load_extension(ZV_TEST_RANDOM_MODULE, "ZvInit__random");
    return module;
}

// 64 frames of two 16-bit channels.
const std::string& fragment() {
    static const std::string f = [] {
        std::string s;
        for (int i = 0; i < 128; i++) {
            // The samples stay between -30000 and 29999, inside 16 bits. For i = 8 the product
            // 63352 leaves 3352, which gives -26648.
            int v = (i * 7919) % 60000 - 30000;
            // The low byte goes first: -30000 is 0x8AD0 in 16 bits and is stored as D0, 8A.
            s += static_cast<char>(v & 0xff);
            s += static_cast<char>((v >> 8) & 0xff);
        }
        return s;
    }();
    return f;
}

// Expands to the two arguments that a y# format takes. The cast matters because variadic arguments
// are not converted to the width the callee reads.
#define FRAG fragment().data(), static_cast<Zv_ssize_t>(fragment().size())

// One call, and whether it succeeds when every allocation does.
struct Operation {
    const char* name;
    bool succeeds;
    std::function<ZvObject*()> run;
};

// Hands its variadic arguments on as a va_list. The result belongs to the caller, who gets null
// when the call failed.
ZvObject* pcm(const char* fn, const char* format, ...) {
    va_list va;
    va_start(va, format);
    ZvObject* r = zvtest::call_attr_va(pcmkit(), fn, format, va);
    va_end(va);
    return r;
}

// A method call on a fresh generator seeded with 5.
ZvObject* gen(const char* fn, const char* format, ...) {
    // Making the generator is part of the measured operation, so the failure injection reaches its
    // allocations too, and no state carries over from one run to the next.
    ZvObject* r = zvtest::call_attr(random_module(), "Random", "(i)", 5);
    if (!r) return nullptr;
    va_list va;
    va_start(va, format);
    ZvObject* result = zvtest::call_attr_va(r, fn, format, va);
    va_end(va);
    // The generator is released whether or not the method succeeded, leaving the result as the one
    // reference handed out.
    Zv_DECREF(r);
    return result;
}

// gen(fn, value), the value released afterwards; a null value gives null.
ZvObject* gen_with(const char* fn, ZvObject* value) {
    // With an injected failure the inner call that makes the value can itself fail, and its error
    // is then left in place for the caller.
    if (!value) return nullptr;
    ZvObject* r = gen(fn, "(O)", value);
    Zv_DECREF(value);
    return r;
}

// A generator restored from the state of another.
ZvObject* restored() { return gen_with("setstate", gen("getstate", nullptr)); }

// The arguments are built inside the lambdas, so each run makes them afresh and their allocations
// are counted and failed along with those of the call. Entries marked false must return null even
// when memory is plentiful.
std::vector<Operation> operations() {
    return {
        {"max", true, [] { return pcm("max", "(y#i)", FRAG, 2); }},
        {"minmax", true, [] { return pcm("minmax", "(y#i)", FRAG, 4); }},
        {"avgpp", true, [] { return pcm("avgpp", "(y#i)", FRAG, 1); }},
        {"findfit", true, [] { return pcm("findfit", "(y#y#)", FRAG, fragment().data(), Zv_ssize_t{20}); }},
        {"mul", true, [] { return pcm("mul", "(y#id)", FRAG, 2, 1.5); }},
        {"add", true, [] { return pcm("add", "(y#y#i)", FRAG, FRAG, 4); }},
        {"tomono", true, [] { return pcm("tomono", "(y#idd)", FRAG, 2, 0.5, 0.5); }},
        {"tostereo", true, [] { return pcm("tostereo", "(y#idd)", FRAG, 1, 0.5, 2.0); }},
        {"lin2lin", true, [] { return pcm("lin2lin", "(y#ii)", FRAG, 2, 4); }},
        {"ratecv", true, [] { return pcm("ratecv", "(y#iiiiO)", FRAG, 2, 2, 8000, 11025, Zv_None); }},
        {"ratecv with a state", true,
         [] { return pcm("ratecv", "(y#iiii(i((ii)(ii)))ii)", FRAG, 2, 2, 3, 2, -1, 5, 6, 7, 8, 2, 1); }},
        {"ratecv bad state", false,
         [] { return pcm("ratecv", "(y#iiii(i((ii))))", FRAG, 2, 2, 3, 2, -1, 5, 6); }},
        {"lin2ulaw", true, [] { return pcm("lin2ulaw", "(y#i)", FRAG, 2); }},
        {"alaw2lin", true, [] { return pcm("alaw2lin", "(y#i)", FRAG, 4); }},
        {"lin2adpcm", true, [] { return pcm("lin2adpcm", "(y#i(ii))", FRAG, 2, 100, 40); }},
        {"adpcm2lin", true, [] { return pcm("adpcm2lin", "(y#iO)", FRAG, 1, Zv_None); }},
        {"adpcm bad state", false, [] { return pcm("adpcm2lin", "(y#i(ii))", FRAG, 1, 0, 89); }},
        {"partial sample", false, [] { return pcm("reverse", "(y#i)", fragment().data(), Zv_ssize_t{3}, 2); }},
        {"random", true, [] { return gen("random", nullptr); }},
        {"getrandbits", true, [] { return gen("getrandbits", "(i)", 1000); }},
        {"getstate", true, [] { return gen("getstate", nullptr); }},
        {"setstate", true, restored},
        {"seed with a long int", true,
         [] { return gen_with("seed", ZvLong_FromString("1234567890123456789012345678901234567890", nullptr, 10)); }},
        {"seed with a str", true, [] { return gen("seed", "(s)", "zelvan"); }},
        {"seed unhashable", false, [] { return gen_with("seed", ZvList_New(0)); }},
        {"setstate wrong size", false, [] { return gen("setstate", "((ii))", 1, 2); }},
    };
}

class RandomPcmkitBalance : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zvtest::exceptions_ready()) GTEST_SKIP() << "exception classes unavailable";
        // Arming a failure reports nonzero where injection is built in, which is how the build is
        // recognised. It is disarmed at once, before the skip, so that no later allocation is hit.
        bool testing_build = _ZvMem_FailNthAllocation(1) != 0;
        _ZvMem_FailNthAllocation(0);
        if (!testing_build) GTEST_SKIP() << "needs a ZV_TESTING build";
        ASSERT_NE(pcmkit(), nullptr) << dlerror();
        ASSERT_NE(random_module(), nullptr) << dlerror();
    }
};

TEST_F(RandomPcmkitBalance, EveryOperationReleasesWhatItMakes) {
    for (const Operation& op : operations()) {
        Zv_XDECREF(op.run());  // warms the shared objects and caches
        ZvErr_Clear();
        // The count is taken after the warm-up run, so objects that are made once and kept do not
        // look like leaks.
        Zv_ssize_t before = _Zv_LiveObjects();
        for (int i = 0; i < 3; ++i) {
            ZvObject* r = op.run();
            EXPECT_EQ(r != nullptr, op.succeeds) << op.name;
            Zv_XDECREF(r);
            // A pending exception holds live objects, so it has to go before the count is
            // compared.
            ZvErr_Clear();
        }
        EXPECT_EQ(_Zv_LiveObjects(), before) << op.name;
    }
}

TEST_F(RandomPcmkitBalance, AnyFailedAllocationLeaksNothing) {
    for (const Operation& op : operations()) {
        Zv_XDECREF(op.run());
        ZvErr_Clear();
        // Fails the first allocation, then the second, and so on until a run ends without reaching
        // the chosen one. An operation with 12 allocations fires for 1 to 12 and stops the loop at
        // 13; 400 is the upper bound.
        for (Zv_ssize_t nth = 1; nth <= 400; ++nth) {
            Zv_ssize_t before = _Zv_LiveObjects();
            _ZvMem_FailNthAllocation(nth);
            ZvObject* r = op.run();
            // Zero means the armed failure was used up. This must be read before the next line
            // disarms it, or the answer would be lost.
            bool fired = _ZvMem_PendingFailure() == 0;
            _ZvMem_FailNthAllocation(0);
            // A call may get over a failed allocation and still return a result, so the error is
            // checked just for null results. Operations that fail anyway are left out, since their
            // own error may come first.
            if (fired && !r && op.succeeds) {
                EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_MemoryError)) << op.name << " failing allocation " << nth;
            }
            Zv_XDECREF(r);
            ZvErr_Clear();
            EXPECT_EQ(_Zv_LiveObjects(), before) << op.name << " failing allocation " << nth;
            // The break comes after the count is checked, so the last run, in which nothing was
            // refused, is covered as well.
            if (!fired) break;
        }
    }
}

}  // namespace
